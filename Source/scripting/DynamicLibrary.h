#pragma once
// One loaded native shared library: the maker's ZIDuzidu, the game's base library ZORidezud or a
// mod's library. Exported functions are looked up by name and every answer, found or not, is
// remembered, so asking again for a name never goes back to the system loader.

#include <map>
#include <string>
#include <type_traits>

class DynamicLibrary {
 public:
  // Loads the library at `path` (UTF-8, absolute or relative to the working directory). A path
  // whose extension is exactly ".so" is loaded as given; one ending in another platform's suffix
  // (".dll", ".dylib") loads nothing and logs nothing; any other path gets ".so" appended, so
  // "mods/ZORidezud" loads "mods/ZORidezud.so" and "a/b.x.so" loads "a/b.x.so.so". A load that fails
  // logs "Failed to load dll at path:<path with suffix>" and leaves moduleHandle null.
  explicit DynamicLibrary(const std::string& path);
  ~DynamicLibrary();

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // True with the address in `out` when the library exports `name`; false otherwise (`out` is then
  // null). Always false, without asking the loader, when the library did not load.
  bool getSymbol(const std::string& name, void*& out);

  // The same for a function-pointer variable of the caller.
  template <typename FunctionPointer>
  bool getSymbol(const std::string& name, FunctionPointer& out) {
    static_assert(std::is_pointer_v<FunctionPointer> &&
                      std::is_function_v<std::remove_pointer_t<FunctionPointer>>,
                  "getSymbol stores into a function pointer or a void*");
    void* address = nullptr;
    bool found = getSymbol(name, address);
    out = found ? reinterpret_cast<FunctionPointer>(address) : nullptr;
    return found;
  }

  // The system's handle of the library; null when the path was skipped or loading failed.
  void* moduleHandle = nullptr;

  // The path the library was made with, as given (for messages that name the library).
  std::string path;

 private:
  std::map<std::string, void*> symbolCache_;
};
