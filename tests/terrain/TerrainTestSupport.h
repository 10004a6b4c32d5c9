#pragma once
// Helpers of the terrain tests: reading what this thread logged, plain LuaJIT states that know
// the scripts' vector values, and running script text in a state.

#include <span>
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "common/LuaTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"

namespace terrain_test {

using foundation_test::LogCapture;

// A LuaJIT state with the standard libraries, the scripts' folder on the search path, a global
// "vxrequire" and vector constructors vec2, vec3, vec4 (FFI values of the vector module's types,
// holding their doubles), also reachable as the fields of module "common/vxm".
class LuaState {
 public:
  LuaState() {
    L = luaL_newstate();
    luaL_openlibs(L);
    run(R"LUA(
      local ffi = require("ffi")
      ffi.cdef([[
        typedef struct { double x, y; } vxm_vec2;
        typedef struct { double x, y, z; } vxm_vec3;
        typedef struct { double x, y, z, w; } vxm_vec4;
      ]])
      local vec2, vec3, vec4 = ffi.typeof("vxm_vec2"), ffi.typeof("vxm_vec3"), ffi.typeof("vxm_vec4")
      package.preload["common/vxm"] = function()
        return { vec2 = vec2, vec3 = vec3, vec4 = vec4 }
      end
      vxrequire = require
      _G.vec2, _G.vec3, _G.vec4 = vec2, vec3, vec4
    )LUA");
    lua_pop(L, 1);
    // The resource scripts first on the search path.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    std::string path = getResourcePath("scripts/?.lua") + ";" + lua_tostring(L, -1);
    lua_pop(L, 1);
    lua_pushstring(L, path.c_str());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
  }
  ~LuaState() { lua_close(L); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  // Runs a chunk, leaving its first result (or nil) on the stack; fails the test on an error.
  void run(const char* code) {
    if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
      ADD_FAILURE() << "Lua error: " << lua_tostring(L, -1);
    }
  }
  // Runs a protected C function with one upvalue-free light userdata argument; returns the error
  // text, or "" when it succeeded.
  std::string pcallC(lua_CFunction fn, void* data) {
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, data);
    if (lua_pcall(L, 1, 0, 0) != 0) {
      std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(non-string error)";
      lua_pop(L, 1);
      return message;
    }
    return "";
  }

  lua_State* L = nullptr;
};

// --- Running script text ------------------------------------------------------------------------

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using pelmora_test::errorOf;
using pelmora_test::eval;
using pelmora_test::number;
using pelmora_test::run;

// A statement that must fail, and a part of the error message it must give.
struct FailingStatement {
  const char* statement;
  const char* message;
};
// Checks that every statement fails with its message.
inline void expectFailures(lua_State* L, std::span<const FailingStatement> cases) {
  for (const FailingStatement& c : cases) {
    const std::string error = errorOf(L, c.statement);
    EXPECT_TRUE(contains(error, c.message)) << c.statement << ": " << error;
  }
}

// The same in an environment's state.
inline void run(VXLuaEnvironment& environment, const std::string& code) {
  run(environment.state(), code);
}
inline std::string eval(VXLuaEnvironment& environment, const std::string& expression) {
  return eval(environment.state(), expression);
}
inline std::string errorOf(VXLuaEnvironment& environment, const std::string& statement) {
  return errorOf(environment.state(), statement);
}
inline double number(VXLuaEnvironment& environment, const std::string& expression) {
  return number(environment.state(), expression);
}

}  // namespace terrain_test
