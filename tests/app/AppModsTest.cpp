// The enabled application mods: "enabledAppMods.xml", the one-time move of the legacy list out of
// the application database, and the scripts' two functions, on the process's Controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/AppTestSupport.h"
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

}  // namespace
