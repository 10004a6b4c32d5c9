#pragma once
// Loading native shared libraries (dlopen/dlsym/dlclose).

#include <cstdint>
#include <string>

namespace platform {

// The suffix this platform's native libraries carry.
inline constexpr const char* kNativeLibrarySuffix = ".so";
// The native library suffixes of the other platforms.
inline constexpr const char* kForeignNativeLibrarySuffixes[] = {".dll", ".dylib"};

// Loads the library at `path` with all its symbols bound at once, kept private to its users.
// A path without a folder is taken relative to the working directory, never looked up in the
// system's library search path. Returns null on failure and puts the loader's reason in `error`.
void* openNativeLibrary(const std::string& path, std::string& error);
// The address of the exported symbol `name`, or null.
void* findNativeSymbol(void* library, const char* name);
// Releases one reference on a library that openNativeLibrary returned.
void closeNativeLibrary(void* library);

// How many symbol look-ups and releases have reached the system loader in this process; lets tests
// see what the caching above this layer saves.
uint64_t nativeSymbolLookupCount();
uint64_t nativeLibraryCloseCount();

// The folder of the running executable, ending in "/"; empty when it cannot be resolved.
std::string executableFolder();

}  // namespace platform
