// The core scripts' other duties, the search path's edge cases and the panic handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ScriptingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

using namespace scripting_test;

namespace {

TEST(TimerScriptTest, ForwardsToTheBridgeTheEngineSet) {
  VXLuaEnvironment environment(scriptsFolder(), "Test");
  VXLuaModule* timer = environment.getModule("common/timer");
  // Before the engine sets the bridge, uses fail clearly. Every environment sets it while it is
  // built, so this looks at a fresh copy of the script.
  EXPECT_NE(eval(environment, "select(2, pcall(function() return assert(loadfile('" +
                                  scriptsFolder() + "common/timer.lua'))()"
                              ":addUpdateTimer(print) end))")
                .find("has not set the timer service"),
            std::string::npos);
  run(environment, R"lua(
    calls = {}
    fakeService = {
      addCallbackTimer = function(self, seconds, f) calls[#calls + 1] = "callback " .. seconds; return 1 end,
      addUpdateTimer = function(self, f) calls[#calls + 1] = "update"; return 2 end,
      removeTimer = function(self, id) calls[#calls + 1] = "remove " .. id end,
    }
  )lua");
  timer->callFunction("setBridge", LuaRef::getGlobal(environment.state(), "fakeService"));
  EXPECT_EQ(eval(environment, "vxrequire('common/timer'):addCallbackTimer(0.5, print)"), "1");
  EXPECT_EQ(eval(environment, "vxrequire('common/timer'):addUpdateTimer(print)"), "2");
  run(environment, "vxrequire('common/timer'):removeTimer(2)");
  EXPECT_EQ(eval(environment, "table.concat(calls, ',')"), "callback 0.5,update,remove 2");
}

TEST(SearchPathTest, FolderTextIsNeverRunAsLua) {
  LogCapture log;
  // A quote in the folder name would break Lua text with the folder pasted in; through the API
  // it is just part of the path.
  std::string quoted = pelmora_test::makeTempDir("pelmora-it's") + "/";
  writeModule(quoted, "test/quoted", "return { ok = true }");
  VXLuaEnvironment environment(quoted, "Quoted");
  EXPECT_EQ(eval(environment, "package.path").rfind(quoted + "?.lua;", 0), 0u);
  EXPECT_EQ(environment.getModule("test/quoted")->getField("ok").cast<bool>(), true);
  EXPECT_FALSE(log.contains("Lua error"));
  // The engine's scripts were found through "./GameResources/scripts/".
  EXPECT_FALSE(environment.serializeFunction()->isNilOrFalse());

  std::string separator = pelmora_test::makeTempDir("pelmora-semi;colon") + "/";
  VXLuaEnvironment refused(separator, "Separator");
  EXPECT_TRUE(log.contains("Lua error Separator: script folder cannot be used in the search path"));
  EXPECT_EQ(eval(refused, "package.path").find(separator), std::string::npos);
}

TEST(SearchPathTest, ScriptFolderComesBeforeTheWorkingDirectory) {
  // A "common/vx.lua" in the working directory cannot stand in for the engine's.
  std::string work = pelmora_test::makeTempDir("pelmora-cwd");
  writeModule(work + "/", "common/vx", "error('impostor loaded')");
  std::filesystem::path previous = std::filesystem::current_path();
  std::string folder = scriptsFolder();
  std::filesystem::current_path(work);
  LogCapture log;
  {
    VXLuaEnvironment environment(folder, "Test");
    EXPECT_EQ(eval(environment, "type(vxrequire)"), "function");
  }
  std::filesystem::current_path(previous);
  EXPECT_FALSE(log.contains("impostor"));
}

TEST(LuaPanicDeathTest, PanicWritesTheMessageToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // On a thread of its own, so that no C++ handler (the test runner's) catches the
        // unwinding Lua error before Lua gives up and calls the panic function.
        std::thread([] {
          VXLuaEnvironment environment(scriptsFolder(), "Test");
          lua_State* L = environment.state();
          luaL_loadstring(L, "error('unprotected failure')");
          lua_call(L, 0, 0);
        }).join();
      },
      "PANIC: unprotected error in call to Lua API \\(.*unprotected failure\\)");
}

}  // namespace
