/*
 * Gives the scripting tests short ways to reach Lua: the engine's scripts folder, a temporary
 * folder for extra module files, and three runners that hand text to an environment's state. run
 * and eval report a Lua error as a non-fatal test failure that names the text, then drop the
 * message so later checks see the stack as before, while evalRef returns a nil reference on error.
 */
#include "ScriptingTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace scripting_test {

// Each capture has a folder of its own, so captures made at once on several threads never share a
// file.
std::string scriptsFolder() { return getResourcePath("scripts/"); }

std::string makeModuleFolder() { return pelmora_test::makeTempDir("pelmora-modules") + "/"; }

void writeModule(const std::string& folder, const std::string& path, const std::string& source) {
  std::filesystem::path file = folder + path + ".lua";
  // A nested module path such as "test/vectors" needs its folders made before the file can be
  // written.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << source;
}

void run(VXLuaEnvironment& environment, const std::string& text) {
  lua_State* L = environment.state();
  if (luaL_dostring(L, text.c_str()) != 0) {
    ADD_FAILURE() << "Lua error: " << lua_tostring(L, -1) << "\nin: " << text;
    lua_pop(L, 1);
  }
}

std::string eval(VXLuaEnvironment& environment, const std::string& expression) {
  lua_State* L = environment.state();
  int top = lua_gettop(L);
  // Wrapping the expression in tostring turns numbers, booleans and nil into text, so 1 comes back
  // as "1".
  std::string chunk = "return tostring(" + expression + ")";
  std::string result;
  if (luaL_dostring(L, chunk.c_str()) != 0) {
    ADD_FAILURE() << "Lua error: " << lua_tostring(L, -1) << "\nin: " << expression;
  } else if (lua_isstring(L, -1)) {
    result = lua_tostring(L, -1);
  }
  // Restoring the saved top drops the result or the error message in one step.
  lua_settop(L, top);
  return result;
}

LuaRef evalRef(VXLuaEnvironment& environment, const std::string& expression) {
  lua_State* L = environment.state();
  std::string chunk = "return " + expression;
  if (luaL_dostring(L, chunk.c_str()) != 0) {
    ADD_FAILURE() << "Lua error: " << lua_tostring(L, -1) << "\nin: " << expression;
    lua_pop(L, 1);
    return LuaRef(L);
  }
  // On success the returned value is popped into the reference, leaving the stack as it was.
  return LuaRef::popFromStack(L);
}

}  // namespace scripting_test
