/*
 * Wraps one native shared library opened through the platform layer. The constructor chooses the
 * load path and opens it. getSymbol looks up exports through a per-object cache. The destructor
 * closes the handle only if one was opened.
 */
#include "scripting/DynamicLibrary.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/NativeLibrary.h"

DynamicLibrary::DynamicLibrary(const std::string& path_) : path(path_) {
  std::string extension = fileExtensionFromPath(path);
  // A foreign suffix returns before anything is opened or logged, leaving moduleHandle null.
  for (const char* foreign : platform::kForeignNativeLibrarySuffixes) {
    if (extension == foreign) return;
  }
  std::string loadPath = path;
  if (extension != platform::kNativeLibrarySuffix) loadPath += platform::kNativeLibrarySuffix;

  std::string error;
  moduleHandle = platform::openNativeLibrary(loadPath, error);
  if (!moduleHandle) {
    VXLog("Failed to load dll at path:%s", loadPath);
    VXLog("Loader reported:%s", error);
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (moduleHandle) platform::closeNativeLibrary(moduleHandle);
}

bool DynamicLibrary::getSymbol(const std::string& name, void*& out) {
  out = nullptr;
  if (!moduleHandle) return false;
  // Misses are cached as null too, so a name that is not exported reaches findNativeSymbol at most
  // once.
  auto found = symbolCache_.find(name);
  if (found == symbolCache_.end()) {
    void* address = platform::findNativeSymbol(moduleHandle, name.c_str());
    found = symbolCache_.emplace(name, address).first;
  }
  out = found->second;
  return out != nullptr;
}
