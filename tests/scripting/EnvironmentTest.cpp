// Environments, module calls, references and their log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "ScriptingTestSupport.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

using namespace scripting_test;

namespace {

// Bound into Lua by the tests that need it, so a script can call hit() on an engine object and the
// test can count those calls through hits.
struct Probe {
  int hits = 0;
  void hit() { ++hits; }
};

// Each test gets a fresh module folder holding test/counted and a new environment named Test that
// searches it. The module's global loads counts how often its chunk runs. Its functions give
// multiple results, no result, errors with string and table values, argument echoing and self
// checks.
class EnvironmentTest : public ::testing::Test {
 protected:
  // The module file is written before the environment exists, and its folder is added after
  // construction, so nothing is loaded until a test calls getModule.
  void SetUp() override {
    modules = makeModuleFolder();
    writeModule(modules, "test/counted",
                "loads = (loads or 0) + 1\n"
                "local m = {}\n"
                "function m:three() return 1, 2, 3 end\n"
                "function m:nothing() end\n"
                "function m:boom() error('exploded here') end\n"
                "function m:tableError() error({ code = 1 }) end\n"
                "function m:echo(...) return select('#', ...), ... end\n"
                "function m:args(a, b, c, d, e, f) return table.concat({ tostring(a), tostring(b),"
                " tostring(c), tostring(d), tostring(e), tostring(f) }, ',') end\n"
                "function m:self() return self == package.loaded['test/counted'] end\n"
                "function m:isNil(v) return v == nil end\n"
                "function m:setBridge(probe) self.probe = probe; probe:hit() end\n"
                "function m:vec(v) return v end\n"
                "return m\n");
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    addSearchFolder(*environment, modules);
  }

  std::string modules;
  // Records log output so tests can check lines with contains; it is built before the environment,
  // so it also sees lines written during construction.
  LogCapture log;
  std::unique_ptr<VXLuaEnvironment> environment;
};

TEST_F(EnvironmentTest, ConstructionLoadsTheCoreScriptsAndHelpers) {
  // The main state maps back to the environment that owns it.
  EXPECT_EQ(VXLuaEnvironment::environmentForState(environment->state()), environment.get());
  EXPECT_EQ(eval(*environment, "type(vx)"), "table");
  EXPECT_EQ(eval(*environment, "type(vxrequire)"), "function");
  // Each helper reference must be set and must hold neither nil nor false once construction ends.
  for (VXLuaRef* helper : {environment->serializeFunction(), environment->unserializeFunction(),
                           environment->p2vec2Function(), environment->p2vec3Function(),
                           environment->p2vec4Function(), environment->p2mat3Function()}) {
    ASSERT_NE(helper, nullptr);
    EXPECT_FALSE(helper->isNilOrFalse());
  }
  EXPECT_EQ(environment->name(), "Test");
  // No "Lua error" line means every core script loaded without failing.
  EXPECT_FALSE(log.contains("Lua error"));
}

TEST_F(EnvironmentTest, SearchPathPutsTheScriptFolderFirst) {
  std::string path = eval(*environment, "package.path");
  // rfind with start 0 can only match at position 0, so this is a prefix test: the standardized
  // script folder's "?.lua;" pattern comes before every other entry.
  EXPECT_EQ(path.rfind(standardizePath(scriptsFolder()) + "?.lua;", 0), 0u) << path;
  EXPECT_NE(path.find(";./GameResources/scripts/?.lua"), std::string::npos);
}

TEST_F(EnvironmentTest, LogMethodWritesOneLineWithTheText) {
  // Both the method on LuaEnvironment and the plain global log reach the same log; each line ends
  // with the text after a colon, then a newline.
  run(*environment, "LuaEnvironment:log('hello from a script')");
  run(*environment, "log('through the global')");
  EXPECT_TRUE(log.contains(":hello from a script\n"));
  EXPECT_TRUE(log.contains(":through the global\n"));
}

TEST_F(EnvironmentTest, GetModuleCachesAndRunsTheLoaderOnce) {
  // Two lookups of one path give the same module object, and loads reading 1 shows the chunk ran
  // once.
  VXLuaModule* first = environment->getModule("test/counted");
  VXLuaModule* second = environment->getModule("test/counted");
  EXPECT_EQ(first, second);
  EXPECT_EQ(eval(*environment, "loads"), "1");
  EXPECT_EQ(first->path(), "test/counted");
}

TEST_F(EnvironmentTest, CallFunctionResults) {
  VXLuaModule* m = environment->getModule("test/counted");
  // three returns 1, 2, 3; cast reads the first result, 1.
  EXPECT_EQ(m->callFunction("three").cast<int>(), 1);
  EXPECT_TRUE(m->callFunction("nothing").isNil());
  // Calls use colon form, so self is the module table stored in package.loaded.
  EXPECT_TRUE(m->callFunction("self").cast<bool>());
  // echo returns the argument count first, so cast<int> reads 3 from its four results. In the args
  // call below, the 32-bit maximum stays decimal, the 64-bit all-ones value becomes 16 hex digits,
  // and the explicit length 3 keeps the zero byte, so the expected text is 5+11+4+4+17+3 = 44
  // bytes.
  EXPECT_EQ(m->callFunction("echo", 1, 2.5, "x").cast<int>(), 3);
  // Each argument kind converted as the engine's conventions say.
  EXPECT_EQ(m->callFunction("args", true, 4294967295u, uint8_t(200), 1.5f,
                            uint64_t(0xffffffffffffffffull), std::string("s\0t", 3))
                .cast<std::string>(),
            std::string("true,4294967295,200,1.5,ffffffffffffffff,s\0t", 44));
  // A null C string arrives as nil rather than as an empty string.
  EXPECT_TRUE(m->callFunction("isNil", static_cast<const char*>(nullptr)).cast<bool>());
  // No call leaves its function or its results on the stack.
  EXPECT_EQ(lua_gettop(environment->state()), 0);
}

// A call made with values on the stack takes away exactly what it put there, whatever the result
// (held inline or through a reference) and whether it ends in a result, a missing function or a
// script error; the values below keep their places.
TEST_F(EnvironmentTest, CallsLeaveTheValuesBelowThemInPlace) {
  VXLuaModule* m = environment->getModule("test/counted");
  lua_State* L = environment->state();
  Probe probe;
  // Probe must be bound before it is passed, so that the engine-object cases push a userdata.
  vxbind::getGlobalNamespace(L).beginClass<Probe>("Probe").addFunction("hit", &Probe::hit).endClass();
  int marker = 0;
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // Each entry covers a different result kind or failure path; EXPECT_THROW inside the lambdas
  // catches the exceptions, so the stack check still runs after them.
  const Case cases[] = {
      {"number", [&] { EXPECT_EQ(m->callFunction("echo", 1, 2.5).cast<int>(), 2); }},
      {"nil", [&] { EXPECT_TRUE(m->callFunction("nothing").isNil()); }},
      {"boolean", [&] { EXPECT_TRUE(m->callFunction("isNil", static_cast<const char*>(nullptr)).cast<bool>()); }},
      {"string", [&] { EXPECT_EQ(m->callFunction("args", "a", std::string("b")).cast<std::string>(), "a,b,nil,nil,nil,nil"); }},
      {"light userdata", [&] { EXPECT_EQ(m->callFunction("vec", static_cast<void*>(&marker)).cast<void*>(), &marker); }},
      {"userdata, engine object argument",
       [&] { EXPECT_TRUE(m->callFunction("vec", &probe).isUserdata()); }},
      {"missing function", [&] { EXPECT_TRUE(m->callFunction("absent", 1.0).isNil()); }},
      {"script error", [&] { EXPECT_THROW(m->callFunction("boom", 1.0), LuaException); }},
      {"script error, engine object argument", [&] { EXPECT_THROW(m->callFunction("boom", &probe), LuaException); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from exactly two known values: a string at slot 1 and the number 7 at slot
    // 2.
    lua_settop(L, 0);
    lua_pushstring(L, "below");
    lua_pushnumber(L, 7);
    c.call();
    // ASSERT ends the test at the first case that unbalances the stack, since the later checks
    // would read the wrong slots.
    ASSERT_EQ(lua_gettop(L), 2);
    EXPECT_STREQ(lua_tostring(L, 1), "below");
    EXPECT_EQ(lua_tonumber(L, 2), 7);
  }
  lua_settop(L, 0);
}

TEST_F(EnvironmentTest, MissingFunctionIsLoggedAndGivesNil) {
  VXLuaModule* m = environment->getModule("test/counted");
  // A missing function is logged and gives nil without throwing.
  EXPECT_TRUE(m->callFunction("doesNotExist", 1).isNil());
  EXPECT_TRUE(log.contains("Engine couldn't find expected function:doesNotExist in module:test/counted"));
  // Removing the field after loading makes the next call miss it, so the function is looked up in
  // the loaded table at call time.
  run(*environment, "package.loaded['test/counted'].three = nil");
  EXPECT_TRUE(m->callFunction("three").isNil());
  EXPECT_TRUE(log.contains("Engine couldn't find expected function:three in module:test/counted"));
}

// A missing function is told apart from script errors that look like it only by both its
// message and its slot: each of these is a script error, logged and thrown.
TEST_F(EnvironmentTest, ErrorsResemblingAMissingFunctionAreScriptErrors) {
  VXLuaModule* m = environment->getModule("test/counted");
  struct Case {
    const char* name;
    const char* definition;  // Lua run before the call, with M the module
  };
  // raisesTheText raises the missing-function text itself, removesItself empties its own slot
  // before failing, callsANilField makes a real call of nil inside, and notAFunction leaves a
  // number in the slot.
  const Case cases[] = {
      {"raisesTheText", "function M.raisesTheText() error('attempt to call a nil value', 0) end"},
      {"removesItself", "function M.removesItself(self) self.removesItself = nil error('gone') end"},
      {"callsANilField", "function M.callsANilField(self) return self.nothingHere() end"},
      {"notAFunction", "M.notAFunction = 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each definition changes the module table that getModule already cached, so m sees the change
    // without reloading.
    run(*environment, std::string("local M = package.loaded['test/counted'] ") + c.definition);
    EXPECT_THROW(m->callFunction(c.name), LuaException);
    // The space after the name is part of the expected log text.
    EXPECT_TRUE(log.contains(std::string("Exception calling lua function ") + c.name + " "));
    EXPECT_FALSE(log.contains(std::string("couldn't find expected function:") + c.name));
    EXPECT_EQ(lua_gettop(environment->state()), 0);
  }
}

TEST_F(EnvironmentTest, ScriptErrorIsLoggedWithTracebackAndRethrown) {
  VXLuaModule* m = environment->getModule("test/counted");
  try {
    // The exception text carries both the script's message and a traceback.
    m->callFunction("boom");
    FAIL() << "no exception";
  } catch (const LuaException& e) {
    EXPECT_NE(std::string(e.what()).find("exploded here"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("stack traceback"), std::string::npos);
  }
  EXPECT_TRUE(log.contains("Exception calling lua function boom "));
  EXPECT_TRUE(log.contains("stack traceback"));
  // A table error value passes the handler untouched: the text is empty.
  try {
    m->callFunction("tableError");
    FAIL() << "no exception";
  } catch (const LuaException& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(lua_gettop(environment->state()), 0);
  // After both failures the module still answers normal calls.
  EXPECT_EQ(m->callFunction("three").cast<int>(), 1);
}

TEST_F(EnvironmentTest, EngineObjectsArriveAsBoundUserdataAndNullAsNil) {
  Probe probe;
  // Binding Probe makes &probe arrive as userdata with a hit method; setBridge stores it on the
  // module and calls hit once.
  vxbind::getGlobalNamespace(environment->state())
      .beginClass<Probe>("Probe")
      .addFunction("hit", &Probe::hit)
      .endClass();
  VXLuaModule* m = environment->getModule("test/counted");
  m->callFunction("setBridge", &probe);
  EXPECT_EQ(probe.hits, 1);
  // A null typed pointer is passed as nil, not as a userdata.
  EXPECT_TRUE(m->callFunction("isNil", static_cast<Probe*>(nullptr)).cast<bool>());
}

TEST_F(EnvironmentTest, CallGlobalFunctionLogsMissingAndFailingGlobals) {
  // Unlike module calls, callGlobalFunction does not throw: a missing or failing global writes a
  // log line and gives nil.
  EXPECT_TRUE(environment->callGlobalFunction("noSuchGlobal", "x").isNil());
  // The log names VXLuaEnvironment.cpp and a line, not this test's file.
  EXPECT_TRUE(log.contains("Lua function not found VXLuaEnvironment.cpp:"));
  EXPECT_TRUE(log.contains(" : noSuchGlobal"));
  run(*environment, "function failing(s) error('bad ' .. s) end");
  EXPECT_TRUE(environment->callGlobalFunction("failing", "input").isNil());
  EXPECT_TRUE(log.contains("Exception calling global lua function VXLuaEnvironment.cpp:"));
  EXPECT_TRUE(log.contains("failing: "));
  EXPECT_TRUE(log.contains("bad input"));
  run(*environment, "function upper(s) return s:upper(), 2 end");
  // upper returns "ABC" and 2; only the first result is read.
  EXPECT_EQ(environment->callGlobalFunction("upper", "abc").cast<std::string>(), "ABC");
}

TEST_F(EnvironmentTest, RunStringReportsErrorsWithTheEnvironmentName) {
  // runString returns false for both a syntax error and a runtime error, logs under the
  // environment name, and leaves the stack empty either way.
  EXPECT_TRUE(environment->runString("x = 1 + 1"));
  EXPECT_FALSE(environment->runString("this is not lua"));
  EXPECT_TRUE(log.contains("Lua error Test: "));
  EXPECT_FALSE(environment->runString("error('at run time')"));
  EXPECT_TRUE(log.contains("at run time"));
  EXPECT_EQ(lua_gettop(environment->state()), 0);
}

TEST_F(EnvironmentTest, ReferencesCallTheirFunctionAndReportTheCallSite) {
  lua_State* L = environment->state();
  run(*environment, "function add(a, b) return a + b end function fails() error('ref failed') end");
  // VXLuaRefCall logs failures with this file's name, while the call method on the reference logs
  // VXLuaRef.h.
  VXLuaRef add(LuaRef::getGlobal(L, "add"));
  EXPECT_EQ(VXLuaRefCall(add, 2, 3).cast<int>(), 5);
  VXLuaRef nothing{LuaRef(L)};
  // A reference holding false is refused as a function just like nil, yet reading it back still
  // gives false.
  VXLuaRef falseRef(LuaRef(L, false));
  EXPECT_TRUE(VXLuaRefCall(nothing, 1).isNil());
  EXPECT_TRUE(log.contains("Trying to call nil function EnvironmentTest.cpp:"));
  EXPECT_TRUE(falseRef.call().isNil());
  EXPECT_TRUE(log.contains("Trying to call nil function VXLuaRef.h:"));
  EXPECT_FALSE(falseRef.get().isNil());  // false reads back as false
  VXLuaRef fails(LuaRef::getGlobal(L, "fails"));
  // A failing reference call throws after logging the call site and the script's message.
  EXPECT_THROW(VXLuaRefCall(fails), LuaException);
  EXPECT_TRUE(log.contains("Exception calling lua function EnvironmentTest.cpp:"));
  EXPECT_TRUE(log.contains("ref failed"));
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(EnvironmentTest, ObjectIDCallsPassTheIdAsLowerCaseHexTextAndReportTheCallSite) {
  lua_State* L = environment->state();
  // echo joins the argument count to the first argument, so "1:35" shows that exactly one
  // argument, the text 35, was passed.
  run(*environment,
      "function echo(...) return select('#', ...) .. ':' .. tostring(...) end\n"
      "function delta(id) if id == '35' then return nil end return { id = id } end\n"
      "function fails(id) error('no delta for ' .. id) end");
  VXLuaRef echo(LuaRef::getGlobal(L, "echo"));
  struct IDCase {
    uint64_t id;
    const char* text;
  };
  // Ids become lowercase hex text with no leading zeros or prefix: 0 gives "0", 0x35 gives "35",
  // and the all-ones value gives sixteen f digits.
  const IDCase cases[] = {{0, "0"},
                          {0x35, "35"},
                          {0xABCDEF0123456789ull, "abcdef0123456789"},
                          {~uint64_t{0}, "ffffffffffffffff"}};
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(echo.callWithObjectID(c.id).cast<std::string>(), std::string("1:") + c.text);
  }

  // What the shared-state delta hook serialises: a value, or nil for no delta.
  VXLuaRef delta(LuaRef::getGlobal(L, "delta"));
  // delta gives nil for id 0x35, whose text is "35", and a table for any other id.
  EXPECT_TRUE(delta.callWithObjectID(0x35).isNil());
  LuaRef value = delta.callWithObjectID(0x55);
  ASSERT_TRUE(value.isTable());
  EXPECT_EQ(value["id"].get().cast<std::string>(), "55");
  EXPECT_FALSE(serializeLuaValue(value).empty());

  VXLuaRef nothing{LuaRef(L)};
  VXLuaRef falseRef(LuaRef(L, false));
  // __LINE__ + 1 is the line of the call below, so the log must name that exact line, not only the
  // file.
  const int nilLine = __LINE__ + 1;
  EXPECT_TRUE(nothing.callWithObjectID(0x35).isNil());
  EXPECT_TRUE(log.contains("Trying to call nil function EnvironmentTest.cpp:" + std::to_string(nilLine)));
  const int falseLine = __LINE__ + 1;
  EXPECT_TRUE(falseRef.callWithObjectID(0x35).isNil());
  EXPECT_TRUE(log.contains("Trying to call nil function EnvironmentTest.cpp:" + std::to_string(falseLine)));

  VXLuaRef fails(LuaRef::getGlobal(L, "fails"));
  const int failLine = __LINE__ + 1;
  // 0x1f5 reaches the script as "1f5", which then appears in the error message.
  EXPECT_THROW(fails.callWithObjectID(0x1f5), LuaException);
  EXPECT_TRUE(log.contains("Exception calling lua function EnvironmentTest.cpp:" + std::to_string(failLine)));
  EXPECT_TRUE(log.contains("no delta for 1f5"));
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(EnvironmentTest, CallbackPropertiesTreatFalseAsEmpty) {
  lua_State* L = environment->state();
  std::unique_ptr<VXLuaRef> held;
  // Assigning false leaves the holder empty, and reading an empty holder gives nil.
  assignLuaCallbackProperty(held, LuaRef(L, false));
  EXPECT_EQ(held, nullptr);
  EXPECT_TRUE(luaCallbackPropertyValue(L, held).isNil());
  run(*environment, "function cb() return 9 end");
  // A function is kept as a reference; assigning nil afterwards empties the holder again.
  assignLuaCallbackProperty(held, LuaRef::getGlobal(L, "cb"));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(luaCallbackPropertyValue(L, held).isFunction(), true);
  assignLuaCallbackProperty(held, LuaRef(L));
  EXPECT_EQ(held, nullptr);
}

// References holding nil or false can be released on a thread other than the one that made them
// without stopping the process.
TEST(VXLuaRefThreads, NilReferenceMayBeDestroyedOnAnyThread) {
  VXLuaEnvironment environment(scriptsFolder(), "Test");
  auto nilRef = std::make_unique<VXLuaRef>(LuaRef(environment.state()));
  auto falseRef = std::make_unique<VXLuaRef>(LuaRef(environment.state(), false));
  std::thread([&] {
    nilRef.reset();
    falseRef.reset();
  }).join();
  SUCCEED();
}

TEST(VXLuaRefThreadsDeathTest, UseFromAnotherThreadStopsTheProcess) {
  // The threadsafe style re-runs the test binary for the death check, since the statement starts a
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reading a reference that holds a value from another thread fails the thread-ID assertion whose
  // text the regex matches.
  EXPECT_DEATH(
      {
        VXLuaEnvironment environment(scriptsFolder(), "Test");
        VXLuaRef ref(LuaRef(environment.state(), 42));
        std::thread([&] { ref.get(); }).join();
      },
      "std::this_thread::get_id\\(\\) == threadID");
}

TEST(VXLuaRefThreadsDeathTest, CallsFromAnotherThreadStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string modules = makeModuleFolder();
  writeModule(modules, "test/threaded", "local m = {}\nfunction m:f() return 1 end\nreturn m\n");
  struct Case {
    const char* name;
    void (*callFromOtherThread)(VXLuaEnvironment&);
  };
  // Captureless lambdas convert to the function pointer in Case; each makes one call from a new
  // thread, either through a module function or through a reference to the global tostring.
  const Case cases[] = {
      {"module function",
       [](VXLuaEnvironment& e) {
         VXLuaModule* module = e.getModule("test/threaded");
         std::thread([module] { module->callFunction("f"); }).join();
       }},
      {"reference call",
       [](VXLuaEnvironment& e) {
         VXLuaRef ref(LuaRef::getGlobal(e.state(), "tostring"));
         std::thread([&ref] { ref.call(1); }).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is built inside the death statement, so only the child process ever owns it.
    EXPECT_DEATH(
        {
          VXLuaEnvironment environment(scriptsFolder(), "Test");
          addSearchFolder(environment, modules);
          c.callFromOtherThread(environment);
        },
        "std::this_thread::get_id\\(\\) == threadID");
  }
}

TEST(VXLuaModuleDeathTest, UnloadableModuleEndsTheProcessWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Loading an unknown module logs the not-found line and exits with code 1 instead of returning
  // null.
  EXPECT_EXIT(
      {
        VXLuaEnvironment environment(scriptsFolder(), "Test");
        environment.getModule("no/such/module");
      },
      ::testing::ExitedWithCode(1), "Error, module not found:no/such/module");
}

TEST(VXLuaModuleDeathTest, ModuleThatRaisesWhileLoadingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string folder = makeModuleFolder();
  writeModule(folder, "bad/module", "error('broken module')");
  // The load error's own message is expected first, then the not-found line; (.|\n)* lets other
  // lines sit between them.
  EXPECT_EXIT(
      {
        VXLuaEnvironment environment(scriptsFolder(), "Test");
        addSearchFolder(environment, folder);
        environment.getModule("bad/module");
      },
      ::testing::ExitedWithCode(1), "broken module(.|\n)*Error, module not found:bad/module");
}

// A chunk that returns no table cannot have its functions called: it takes the load-failure path
// (a log line naming the module, exit code 1) instead of a Lua panic at the first call.
TEST(VXLuaModuleDeathTest, ModuleThatReturnsNoTableEndsTheProcessWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string folder = makeModuleFolder();
  const struct {
    const char* path;
    const char* chunk;
    const char* type;
  } cases[] = {
      {"returns/nothing", "local x = 1", "boolean"},  // require gives true
      {"returns/number", "return 42", "number"},
      {"returns/string", "return 'module'", "string"},
      {"returns/function", "return function() end", "function"},
      {"returns/false", "return false", "boolean"},
  };
  // Each case writes one more file into the shared folder. For returns/number, the expected text
  // is "ERROR:module returns/number returned a number instead of a table", followed later by the
  // not-found line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    writeModule(folder, c.path, c.chunk);
    EXPECT_EXIT(
        {
          VXLuaEnvironment environment(scriptsFolder(), "Test");
          addSearchFolder(environment, folder);
          environment.getModule(c.path)->callFunction("update", 1.0);
        },
        ::testing::ExitedWithCode(1),
        std::string("ERROR:module ") + c.path + " returned a " + c.type +
            " instead of a table(.|\n)*Error, module not found:" + c.path);
  }
}

TEST(LuaEnvironmentRegistryTest, EntriesAreReplacedAndUnknownStatesThrow) {
  LuaEnvironmentRegistry registry;
  // The registry is checked here only by pointer identity: lookup must return the exact pointer
  // last entered for a state.
  auto* state = reinterpret_cast<lua_State*>(0x1000);
  auto* a = reinterpret_cast<VXLuaEnvironment*>(0x2000);
  auto* b = reinterpret_cast<VXLuaEnvironment*>(0x3000);
  registry.enter(state, a);
  // A second enter for the same state replaces the first entry.
  registry.enter(state, b);
  EXPECT_EQ(registry.lookup(state), b);
  registry.remove(state, a);  // names another environment: kept
  EXPECT_EQ(registry.lookup(state), b);
  registry.remove(state, b);
  // A state with no entry makes lookup throw std::out_of_range.
  EXPECT_THROW(registry.lookup(state), std::out_of_range);
  lua_State* coroutineState = nullptr;
  {
    VXLuaEnvironment environment(scriptsFolder(), "Test");
    // A coroutine thread has its own lua_State with no registry entry, so environmentForState
    // throws for it.
    coroutineState = lua_newthread(environment.state());
    EXPECT_THROW(VXLuaEnvironment::environmentForState(coroutineState), std::out_of_range);
    // lua_newthread pushed the thread onto the main stack; popping it keeps that stack balanced.
    lua_pop(environment.state(), 1);
  }
}

TEST(LuaEnvironmentSetupTest, RegistrationsRunInTheirPlaceDuringConstruction) {
  // Static so that captureless lambdas can reach it; it is set back to nullptr afterwards, so any
  // later construction that runs these callbacks records nothing.
  static std::vector<std::string>* order = nullptr;
  std::vector<std::string> seen;
  order = &seen;
  addLuaEnvironmentSetup(LuaSetupPoint::Bindings, [](VXLuaEnvironment& e) {
    if (!order) return;
    // After common/vx, before common/vxs.
    order->push_back(std::string("bindings vx=") + (e.callGlobalFunction("type", "x").isNil() ? "?" : "ok") +
                     " vxs=" + (e.serializeFunction() ? "set" : "unset"));
  });
  addLuaEnvironmentSetup(LuaSetupPoint::Services, [](VXLuaEnvironment& e) {
    if (!order) return;
    order->push_back(std::string("services p2mat3=") + (e.p2mat3Function() ? "set" : "unset"));
  });
  { VXLuaEnvironment environment(scriptsFolder(), "Test"); }
  order = nullptr;
  ASSERT_EQ(seen.size(), 2u);
  // At the Bindings point global functions are already callable but serializeFunction is still
  // null; by the Services point p2mat3Function is set.
  EXPECT_EQ(seen[0], "bindings vx=ok vxs=unset");
  EXPECT_EQ(seen[1], "services p2mat3=set");
}

}  // namespace
