/*
 * Loads the ZIDuzidu library once and fills a table of its entry points that lives for the rest of
 * the process. zidFunctions keeps the result of loadFunctions in a function-local static, so the
 * load and lookup run at most once. A missing symbol is logged and its entry stays null, and
 * complete tells callers whether every entry was found.
 */
#include "scripting/ZIDuzidu.h"

#include "foundation/Log.h"
#include "platform/NativeLibrary.h"
#include "scripting/DynamicLibrary.h"

std::string zidLibraryPath() { return platform::executableFolder() + "ZIDuzidu"; }

bool ZIDuziduFunctions::complete() const {
  return setLogFunction && noiseNew && noiseGet && noiseDelete && randNew && randDelete &&
         randGetUInt32 && randGetDouble && vec3Mul;
}

namespace {

ZIDuziduFunctions loadFunctions() {
  ZIDuziduFunctions functions;
  // Never released: native libraries and handles created through it live until the process ends.
  static DynamicLibrary* library = new DynamicLibrary(zidLibraryPath());
  // If the load fails, the table is returned with every entry null, so complete() reports false.
  if (!library->moduleHandle) {
    VXLog("ERROR: Failed to load ZIDuzidu library from:%s", zidLibraryPath());
    return functions;
  }
  // The generic lambda fills function pointers of any type, and a missing name is only logged.
  auto find = [&](const char* name, auto& out) {
    if (!library->getSymbol(name, out)) VXLog("ERROR: No %s symbol found in ZIDuzidu library", name);
  };
  find("qbSetLogFunction", functions.setLogFunction);
  find("qbNoiseNew", functions.noiseNew);
  find("qbNoiseGet", functions.noiseGet);
  find("qbNoiseDelete", functions.noiseDelete);
  find("qbRandNew", functions.randNew);
  find("qbRandDelete", functions.randDelete);
  find("qbRandGetUInt32", functions.randGetUInt32);
  find("qbRandGetDouble", functions.randGetDouble);
  find("qbVec3Mul", functions.vec3Mul);
  return functions;
}

}  // namespace

const ZIDuziduFunctions& zidFunctions() {
  // A function-local static is initialised once, even when the first calls run concurrently.
  static const ZIDuziduFunctions functions = loadFunctions();
  return functions;
}
