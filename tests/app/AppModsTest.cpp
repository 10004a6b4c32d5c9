// The enabled application mods: "enabledAppMods.xml", the one-time move of the legacy list out of
// the application database, and the scripts' two functions, on the process's Controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "app/TestWorld.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

namespace fs = std::filesystem;

class AppModsTest : public app_test::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    path = getSavePath("enabledAppMods.xml");
  }
  void TearDown() override {
    fs::remove(path + ".tmp");
    writeSet({});
    controller().enabledAppMods.clear();
    lua("controller.appDatabase:removeDataForKey('enabledMods')");
    WorldTest::TearDown();
  }
  std::set<std::string> storedSet() {
    EnabledAppModsConfig record;
    EXPECT_TRUE(loadEnabledAppModsConfig(record, path));
    return record.enabledAppMods;
  }
  void writeSet(const std::set<std::string>& names) {
    EnabledAppModsConfig record;
    record.enabledAppMods = names;
    ASSERT_TRUE(saveEnabledAppModsConfig(record, path));
  }
  // The set table's keys, sorted and joined, or "nil".
  std::string describe(const LuaRef& set) {
    if (set.isNil()) return "nil";
    vxbind::setGlobal(set.state(), "__set", set);
    return eval("(function() local k = {} for name, v in pairs(__set) do k[#k + 1] = name .. '=' .. tostring(v) end\n"
                "table.sort(k) return table.concat(k, ' ') end)()");
  }

  std::string path;
};

TEST_F(AppModsTest, AFreshRunWritesAnEmptySetAndHandsNil) {
  Controller& c = controller();
  // The start-up migrated nothing into an empty file.
  EXPECT_TRUE(storedSet().empty());
  fs::remove(path);
  EXPECT_EQ(describe(c.loadEnabledAppMods()), "nil");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(storedSet().empty());
  EXPECT_TRUE(c.enabledAppMods.empty());
}

TEST_F(AppModsTest, TheLegacyListMovesIntoTheFileOnce) {
  Controller& c = controller();
  fs::remove(path);
  foundation_test::LogCapture log;
  lua("controller.appDatabase:setDataForKey({A = true, B = false, [3] = true, ['../up'] = true, C = 0}, 'enabledMods')");
  EXPECT_EQ(describe(c.loadEnabledAppMods()), "3=true A=true C=true");
  EXPECT_EQ(storedSet(), (std::set<std::string>{"3", "A", "C"}));
  EXPECT_EQ(c.enabledAppMods, (std::set<std::string>{"3", "A", "C"}));
  EXPECT_EQ(eval("controller.appDatabase:hasKey('enabledMods')"), "false");
  EXPECT_TRUE(log.contains("ERROR:Migrating the enabled app mods refused the mod name \"../up\""));

  // A file that exists is never migrated into again.
  lua("controller.appDatabase:setDataForKey({D = true}, 'enabledMods')");
  EXPECT_EQ(describe(c.loadEnabledAppMods()), "3=true A=true C=true");
  EXPECT_EQ(eval("controller.appDatabase:hasKey('enabledMods')"), "true");
}

TEST_F(AppModsTest, AFailedMigrationKeepsTheLegacyKeyForTheNextAttempt) {
  Controller& c = controller();
  fs::remove(path);
  // The atomic write cannot open its temporary file: that name leads to a folder.
  fs::create_directory_symlink(pelmora_test::makeTempDir("pelmora-blocker"), path + ".tmp");
  lua("controller.appDatabase:setDataForKey({A = true}, 'enabledMods')");
  foundation_test::LogCapture log;
  EXPECT_EQ(describe(c.loadEnabledAppMods()), "nil");
  EXPECT_TRUE(log.contains(":ERROR:Failed to migrate enabled app mod list\n"));
  EXPECT_FALSE(fs::is_regular_file(path));
  EXPECT_EQ(eval("controller.appDatabase:hasKey('enabledMods')"), "true");

  // The blocker goes (the reader may have taken it up as the file).
  fs::remove(path);
  fs::remove(path + ".tmp");
  EXPECT_EQ(describe(c.loadEnabledAppMods()), "A=true");
  EXPECT_EQ(eval("controller.appDatabase:hasKey('enabledMods')"), "false");
}

TEST_F(AppModsTest, ChangesAreSeenAtOnceAndWrittenOnlyWhenTheSetChanges) {
  lua("controller:changeAppModEnabled('x', true)");
  EXPECT_EQ(eval("controller:appModIsEnabled('x')"), "true");
  EXPECT_EQ(storedSet(), std::set<std::string>{"x"});
  // No change, no write: a removed file stays removed.
  fs::remove(path);
  lua("controller:changeAppModEnabled('x', true)\ncontroller:changeAppModEnabled('y', false)");
  EXPECT_FALSE(fs::exists(path));
  lua("controller:changeAppModEnabled('x', false)");
  EXPECT_EQ(eval("controller:appModIsEnabled('x')"), "false");
  EXPECT_TRUE(storedSet().empty());

  // A name that is not one folder name is refused.
  foundation_test::LogCapture log;
  lua("controller:changeAppModEnabled('a/b', true)");
  EXPECT_EQ(eval("controller:appModIsEnabled('a/b')"), "false");
  EXPECT_TRUE(storedSet().empty());
  EXPECT_TRUE(log.contains("ERROR:changeAppModEnabled refused the mod name \"a/b\""));
}

TEST_F(AppModsTest, TheFileIsReadAtEveryRebuildAndRefusedNamesAreSkipped) {
  Controller& c = controller();
  writeSet({"good", "..", "bad\\name"});
  // The file is read before the rebuild reopens the main log.
  foundation_test::LogCapture log;
  c.rebuildMainThreadLua();
  EXPECT_EQ(c.enabledAppMods, std::set<std::string>{"good"});
  EXPECT_EQ(eval("controller:appModIsEnabled('good')"), "true");
  EXPECT_TRUE(log.contains("ERROR:Reading enabledAppMods.xml refused the mod name \"..\""));
  EXPECT_TRUE(log.contains("ERROR:Reading enabledAppMods.xml refused the mod name \"bad\\name\""));
  // The mod manager was handed the set (the mod itself is not installed).
  EXPECT_TRUE(app_test::mainLogContains("app mod good not found"));
}

// Two application mods, the first raising in its update listener at every step: the second's
// listener still runs at every step, and the first's error is logged once with the mod's name
// and its traceback, then counted at growing intervals instead of at every step (the step's call
// of the scripts no longer fails, so the engine's line for a failed call is not written either).
TEST_F(AppModsTest, AFailingUpdateListenerLeavesTheNextModsRunningAndTheLogShort) {
  Controller& c = controller();
  const std::string modsFolder = getSavePath("mods");
  const auto makeMod = [&](const std::string& name, const std::string& script) {
    fs::create_directories(modsFolder + "/" + name);
    std::ofstream(modsFolder + "/" + name + "/modInfo.txt") << "mainThreadScript = main.lua\n";
    std::ofstream(modsFolder + "/" + name + "/main.lua") << "local controller = ...\n" << script;
  };
  makeMod("aFailing", "failedSteps = 0\n"
                      "controller:addUpdateListener(function() failedSteps = failedSteps + 1 error('broken on purpose') end)\n");
  makeMod("bCounting", "countedSteps = 0\ncontroller:addUpdateListener(function() countedSteps = countedSteps + 1 end)\n");
  writeSet({"aFailing", "bCounting"});
  c.rebuildMainThreadLua();
  ASSERT_EQ(eval("countedSteps"), "0");

  // 25 seconds of fixed steps, as the event manager runs them.
  for (int i = 0; i < 25 * 60; ++i) {
    clock.advanceSeconds(1.0 / 60.0);
    c.eventManager->update();
  }
  const int steps = std::stoi(eval("failedSteps"));
  EXPECT_GE(steps, 25 * 60 - 2);
  EXPECT_LT(steps, 25 * 60 * 10);
  EXPECT_EQ(eval("countedSteps"), std::to_string(steps));

  const std::string log = app_test::mainLog();
  std::vector<std::string> failures;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("aFailing") != std::string::npos && line.find("update listener") != std::string::npos) {
      failures.push_back(line.substr(line.find(':') + 1));
    }
  }
  ASSERT_EQ(failures.size(), 4u) << log;
  EXPECT_EQ(failures[0].rfind("ERROR: mod aFailing: update listener failed: ", 0), 0u) << failures[0];
  EXPECT_NE(failures[0].find("broken on purpose"), std::string::npos) << failures[0];
  EXPECT_NE(log.find("stack traceback"), std::string::npos) << "the first error comes with its traceback";
  EXPECT_NE(failures[1].find("failed 10 times, last: "), std::string::npos) << failures[1];
  EXPECT_NE(failures[2].find("failed 100 times, last: "), std::string::npos) << failures[2];
  EXPECT_NE(failures[3].find("failed 1000 times, last: "), std::string::npos) << failures[3];
  EXPECT_NE(failures[3].find("broken on purpose"), std::string::npos) << failures[3];
  EXPECT_EQ(log.find("Exception calling lua function update"), std::string::npos);
  EXPECT_EQ(log.find("bCounting: update listener"), std::string::npos);

  // The scripts start again (as "Apply display" or leaving a world has them): the failures after
  // the last count are told in a total, in the log that the failures went to.
  {
    foundation_test::LogCapture capture;
    c.rebuildMainThreadLua();
    EXPECT_TRUE(capture.contains(":ERROR: mod aFailing: update listener failed " + std::to_string(steps) +
                                 " times in all, last: "))
        << capture.contents();
    EXPECT_FALSE(capture.contains("bCounting: update listener")) << capture.contents();
  }

  fs::remove_all(modsFolder + "/aFailing");
  fs::remove_all(modsFolder + "/bCounting");
}

// What an application mod's start-up script adds as an update listener: any callable (a
// function, a table or userdata with __call) runs at every step, its failures credited to the mod
// whose script added it, wherever its function was written (here a file outside every mod); what
// cannot be called (nil, a plain table) is refused with one "ERROR:" line that names the mod and
// the line, and the script goes on.
TEST_F(AppModsTest, AnyCallableIsAListenerOfTheModThatAddedItAndNilIsRefused) {
  Controller& c = controller();
  const std::string modsFolder = getSavePath("mods");
  const std::string library = getSavePath("listenerLibrary.lua");
  std::ofstream(library) << "local library = {}\n"
                            "function library.failing(name)\n"
                            "  return function() calls[name] = (calls[name] or 0) + 1 error('broken in ' .. name) end\n"
                            "end\n"
                            "return library\n";
  const struct {
    const char* mod;
    const char* listener;  // a Lua expression, `lib` being the library outside the mods
    bool callable;
  } cases[] = {
      {"aTable", "setmetatable({}, {__call = lib.failing('aTable')})", true},
      {"bUserdata", "(function() local u = newproxy(true) getmetatable(u).__call = lib.failing('bUserdata') return u end)()",
       true},
      {"cLibraryFunction", "lib.failing('cLibraryFunction')", true},
      {"dNil", "nil", false},
      {"eTable", "{}", false},
  };
  std::set<std::string> mods;
  for (const auto& each : cases) {
    fs::create_directories(modsFolder + "/" + each.mod);
    std::ofstream(modsFolder + "/" + each.mod + "/modInfo.txt") << "mainThreadScript = main.lua\n";
    std::ofstream(modsFolder + "/" + each.mod + "/main.lua")
        << "local controller = ...\nlocal lib = dofile('" << library << "') calls = calls or {} after = after or {}\n"
        << "controller:addUpdateListener(" << each.listener << ")\n"
        << "after['" << each.mod << "'] = true\n";
    mods.insert(each.mod);
  }
  writeSet(mods);
  c.rebuildMainThreadLua();
  for (int i = 0; i < 12; ++i) {
    clock.advanceSeconds(1.0 / 60.0);
    c.eventManager->update();
  }

  const std::string log = app_test::mainLog();
  EXPECT_EQ(log.find("main-thread script failed"), std::string::npos) << log;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.mod);
    const std::string mod = each.mod;
    EXPECT_EQ(eval("tostring(after['" + mod + "'])"), "true") << "the script went on";
    std::vector<std::string> lines;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
      if (line.find("ERROR: mod " + mod + ":") != std::string::npos) lines.push_back(line.substr(line.find(':') + 1));
    }
    ASSERT_FALSE(lines.empty()) << log;
    if (each.callable) {
      EXPECT_GE(std::stoi(eval("calls['" + mod + "']")), 10) << "called at every step";
      EXPECT_EQ(lines[0].rfind("ERROR: mod " + mod + ": update listener failed: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("broken in " + mod), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines.size(), 1u) << log;
      EXPECT_NE(lines[0].find("an update listener must be a function or have a __call metamethod; "),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(" at " + modsFolder + "/" + mod + "/main.lua:3"), std::string::npos) << lines[0];
    }
  }

  for (const auto& each : cases) fs::remove_all(modsFolder + "/" + each.mod);
  fs::remove(library);
}

// The program's end, by the main loop's quit and by the scripts' "exitToDesktop" (after a world
// was loaded, which starts the scripts again): every set of scripts whose listener failed ends
// with its total, the last one too, in the child's log.
TEST(AppModsChild, TheListenersTotalIsWrittenWhenTheProgramEnds) {
  for (const char* mode : {"quit", "exitToDesktop"}) {
    SCOPED_TRACE(mode);
    app_test::ChildHome home;
    const std::string mod = home.saveFolder + "mods/zFailing";
    fs::create_directories(mod);
    std::ofstream(mod + "/modInfo.txt") << "mainThreadScript = main.lua\n";
    std::ofstream(mod + "/main.lua") << "local controller = ...\n"
                                        "controller:addUpdateListener(function() error('broken on purpose') end)\n"
                                        "for i = 1, 15 do controller:update(1 / 60) end\n";
    EnabledAppModsConfig record;
    record.enabledAppMods = {"zFailing"};
    ASSERT_TRUE(saveEnabledAppModsConfig(record, home.saveFolder + "enabledAppMods.xml"));
    const app_test::ChildResult result = app_test::runChild(mode, home.home);
    EXPECT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    size_t firsts = 0, totals = 0;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR: mod zFailing: update listener failed: ") != std::string::npos) ++firsts;
      if (line.find("ERROR: mod zFailing: update listener failed ") != std::string::npos &&
          line.find(" times in all, last: ") != std::string::npos) {
        ++totals;
      }
    }
    EXPECT_GE(firsts, 1u) << result.output;
    EXPECT_EQ(totals, firsts) << result.output;
  }
}

}  // namespace
