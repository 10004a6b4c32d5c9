#pragma once
// Puts a folder of extra modules on an environment's search path, for the tests and benchmarks
// that load modules of their own. Header only, so that benchmarks can use it without the test
// library. The path is changed through the C API: the folder's text is never pasted into Lua code.

#include <string>

#include "scripting/VXLuaEnvironment.h"

namespace pelmora_test {

// Appends "<folder>?.lua" to package.path; `folder` ends with a separator.
inline void addSearchFolder(VXLuaEnvironment& environment, const std::string& folder) {
  lua_State* L = environment.state();
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  std::string path = std::string(lua_tostring(L, -1)) + ";" + folder + "?.lua";
  lua_pop(L, 1);
  lua_pushlstring(L, path.data(), path.size());
  lua_setfield(L, -2, "path");
  lua_pop(L, 1);
}

}  // namespace pelmora_test
