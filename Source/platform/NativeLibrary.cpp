/*
 * Wraps dlopen, dlsym and dlclose, and counts look-ups and closes in two relaxed atomic counters.
 * The counters are only ever read as totals, never to order other memory. The executable's folder
 * comes from SDL.
 */
#include "platform/NativeLibrary.h"

#include <SDL2/SDL_filesystem.h>
#include <SDL2/SDL_stdinc.h>
#include <dlfcn.h>

#include <atomic>

namespace platform {
namespace {
std::atomic<uint64_t> symbolLookups{0};
std::atomic<uint64_t> libraryCloses{0};
}  // namespace

void* openNativeLibrary(const std::string& path, std::string& error) {
  // dlopen searches the system's library path for a name without a slash; the callers mean a file
  // relative to the working directory.
  std::string target = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW reports unresolved symbols here instead of at a later call; RTLD_LOCAL keeps this
  // library's symbols out of libraries loaded afterwards.
  void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    error = reason ? reason : "unknown error";
  } else {
    error.clear();
  }
  return library;
}

void* findNativeSymbol(void* library, const char* name) {
  // Null arguments return null without counting or calling dlsym.
  if (!library || !name) return nullptr;
  symbolLookups.fetch_add(1, std::memory_order_relaxed);
  return dlsym(library, name);
}

void closeNativeLibrary(void* library) {
  if (!library) return;
  libraryCloses.fetch_add(1, std::memory_order_relaxed);
  dlclose(library);
}

uint64_t nativeSymbolLookupCount() { return symbolLookups.load(std::memory_order_relaxed); }
uint64_t nativeLibraryCloseCount() { return libraryCloses.load(std::memory_order_relaxed); }

std::string executableFolder() {
  char* base = SDL_GetBasePath();
  if (!base) return std::string();
  std::string folder = base;
  SDL_free(base);
  // The separator is added only when missing, so callers can always append a file name.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace platform
