#pragma once
// Running script text in a Lua state from a test. Header only.

#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

namespace pelmora_test {

// Runs Lua text that must succeed (fails the test otherwise).
inline void run(lua_State* L, const std::string& code) {
  if (luaL_dostring(L, code.c_str()) != 0) {
    ADD_FAILURE() << "Lua error: " << lua_tostring(L, -1) << "\nin: " << code;
    lua_pop(L, 1);
  }
}

// tostring of the expression's first value, or "error: <message>" when it fails.
inline std::string eval(lua_State* L, const std::string& expression) {
  const int top = lua_gettop(L);
  const std::string chunk = "return tostring(" + expression + ")";
  std::string result;
  if (luaL_dostring(L, chunk.c_str()) != 0) {
    result = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
  } else if (lua_isstring(L, -1)) {
    result = lua_tostring(L, -1);
  }
  lua_settop(L, top);
  return result;
}

// The error text of a statement that must fail.
inline std::string errorOf(lua_State* L, const std::string& statement) {
  return eval(L, "select(2, pcall(function() " + statement + " end))");
}

// The expression's value as a number, read back from its full-precision text.
inline double number(lua_State* L, const std::string& expression) {
  return std::stod(eval(L, "string.format('%.17g', " + expression + ")"));
}

}  // namespace pelmora_test
