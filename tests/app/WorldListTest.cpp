// The saved-world list and world management, driven from Lua through the "Controller" class
// against real world folders in the test's save folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "app/AppTestSupport.h"
#include "app/Controller.h"
#include "app/SavedWorldCheck.h"
#include "app/TestWorld.h"
#include "app/storefront/LocalStorefront.h"
#include "app/storefront/VXSteam.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

namespace fs = std::filesystem;
using scripting_test::eval;
using scripting_test::run;

// Each identifier is 40 lowercase hexadecimal characters, the form isWorldIdentifier accepts in
// the last test. kWorldB starts with '0', so it sorts before the others in the sorted lists that
// describe builds.
const std::string kWorldA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kWorldB = "0123456789abcdef0123456789abcdef01234567";
const std::string kWorldC = "cccccccccccccccccccccccccccccccccccccccc";
const std::string kWorldD = "dddddddddddddddddddddddddddddddddddddddd";

// Parent folders are created first, so a file can be written deep inside a tree that does not
// exist yet. Binary mode writes the bytes unchanged, which matters for the malformed JSON and XML
// files. The temporary stream is closed at the end of the statement, so the file is complete
// before the caller reads it.
void writeListFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Each test gets an empty but existing worlds folder for the controller's player, no available
// mods, no workshop items, a fresh log capture, and the controller bound in Lua as "controller".
class WorldListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both mod sources are wiped so that a mod left by an earlier test cannot satisfy a lookup in
    // this one.
    fs::remove_all(getSavePath("mods"));
    fs::remove_all(LocalStorefront::workshopFolderPath());
    // The controller comes from app_test::sharedController rather than being built here. That is
    // why the folders, the workshop list and the creation state are reset by the tests themselves.
    controller = &app_test::sharedController();
    // After the start-up, which opened the main thread's log.
    log = std::make_unique<scripting_test::LogCapture>();
    // An empty playerID would turn the path below into "players//worlds", and the remove_all after
    // it would then act on that path.
    ASSERT_FALSE(controller->playerID.empty());
    worlds = getSavePath("players/" + controller->playerID + "/worlds");
    // Removing the folder and then recreating it leaves no world folders behind from another test.
    // The missing-folder test removes it again on purpose.
    fs::remove_all(worlds);
    fs::create_directories(worlds);
    // Every Lua call in these tests goes through this global.
    vxbind::setGlobal(state(), "controller", controller);
  }

  lua_State* state() { return controller->luaEnvironment->state(); }
  // Returns the expression's value as text. The tests expect nil as "nil" and booleans as "true"
  // or "false".
  std::string lua(const std::string& expression) { return eval(*controller->luaEnvironment, expression); }
  void luaRun(const std::string& text) { run(*controller->luaEnvironment, text); }
  // This is also the form of path the controller reports in a listed world's "path" field.
  std::string folder(const std::string& world) { return worlds + "/" + world; }

  // A world folder with the given parts.
  void makeWorld(const std::string& world, bool serverdb, const ServerWorldInfoSaveData* info,
                 const ServerWorldConfigurationData* config) {
    // The folder is created even when no parts are asked for, so a bare folder can be tested.
    fs::create_directories(folder(world));
    // Whether "serverdb" is present decides if a folder counts as a saved world in the list.
    if (serverdb) fs::create_directories(folder(world) + "/serverdb");
    if (info) {
      // ASSERT in a void helper only returns from makeWorld. The calling test goes on, but it is
      // already marked as failed.
      ASSERT_TRUE(saveWorldInfo(*info, folder(world) + "/info.json"));
    }
    if (config) {
      ASSERT_TRUE(saveWorldConfig(*config, folder(world) + "/config.xml"));
    }
  }
  // The default index of 2 is what the list shows; in the first test a record with index 1 is
  // hidden.
  static ServerWorldInfoSaveData info(const std::string& name, int compatibility = 2) {
    ServerWorldInfoSaveData record;
    record.worldName = name;
    record.seed = "seed of " + name;
    record.worldTime = 1234.5;
    // Fixed values let the expected strings spell them out, for example "1700000000|1700000500"
    // and "1234.5" in describe's output.
    record.creationTime = 1700000000;
    record.lastPlayedTime = 1700000500;
    record.lastPlayedVersion = "0.4.2.5";
    record.versionCompatibilityIndex = compatibility;
    return record;
  }
  static ServerWorldConfigurationData config(const std::string& name,
                                             std::vector<std::string> mods = {}) {
    ServerWorldConfigurationData record;
    record.worldName = name;
    record.dayLength = 2880;
    record.yearLength = 11520;
    record.globalTimeZone = true;
    record.enabledMods = std::move(mods);
    return record;
  }
  // EXPECT rather than ASSERT, so a config that fails to load yields an empty list, and the
  // caller's comparison reports the difference.
  std::vector<std::string> enabledMods(const std::string& world) {
    ServerWorldConfigurationData record;
    EXPECT_TRUE(loadWorldConfig(record, folder(world) + "/config.xml"));
    return record.enabledMods;
  }

  // Held by pointer so a test can replace the capture partway through, which drops everything
  // logged before.
  std::unique_ptr<scripting_test::LogCapture> log;
  Controller* controller = nullptr;
  std::string worlds;
};

// Lua text that describes a world list, one world per line, sorted by id.
const char* kDescribeList =
    "function describe(list)\n"
    "  local lines = {}\n"
    "  for i = 1, #list do local w = list[i]\n"
    "    lines[i] = table.concat({ w.id, w.name, w.seed, tostring(w.creationTime),\n"
    "      tostring(w.lastPlayedTime), w.lastPlayedVersion, w.path, tostring(w.worldTime) }, '|')\n"
    "  end\n"
    "  table.sort(lines) return table.concat(lines, '\\n')\n"
    "end\n";

// A folder is listed only when it has "serverdb" and its info, if readable, carries the accepted
// compatibility index. A missing or unreadable info.json gives the id as the name, 0 for the times
// and the worldTime, and fixed placeholder strings for the seed and the version.
TEST_F(WorldListTest, ListsSavedWorldsWithPlaceholdersForUnreadableInfo) {
  const ServerWorldInfoSaveData valid = info("Valid World");
  const ServerWorldInfoSaveData old = info("Old World", 1);
  // This folder has a valid info.json, yet it is left out because "serverdb" is missing.
  makeWorld(kWorldA, false, &valid, nullptr);  // no serverdb: not a saved world
  makeWorld(kWorldB, true, nullptr, nullptr);  // no info.json
  makeWorld(kWorldC, true, &valid, nullptr);
  // Index 1 hides this world, so the count is 2: kWorldB and kWorldC.
  makeWorld(kWorldD, true, &old, nullptr);     // another compatibility: hidden
  luaRun(kDescribeList);

  EXPECT_EQ(lua("#controller:getWorldList()"), "2");
  // kWorldB's line comes first because describe sorts the lines and '0' sorts before 'c'.
  EXPECT_EQ(lua("describe(controller:getWorldList())"),
            kWorldB + "|" + kWorldB + "|unnknown seed|0|0|unknown|" + folder(kWorldB) + "|0\n" +
                kWorldC + "|Valid World|seed of Valid World|1700000000|1700000500|0.4.2.5|" +
                folder(kWorldC) + "|1234.5");
  // Passed through describe, the most recent world's result must read exactly like the whole list.
  EXPECT_EQ(lua("describe(controller:getMostRecentWorldID())"), lua("describe(controller:getWorldList())"));
  // Both entries carry the same metatable, so each one has the same bound fields.
  EXPECT_EQ(lua("getmetatable(controller:getWorldList()[1]) == getmetatable(controller:getWorldList()[2])"),
            "true");

  // A malformed info.json is listed with the placeholders, and its load failure is logged.
  writeListFile(folder(kWorldC) + "/info.json", "{ not json");
  EXPECT_EQ(lua("describe(controller:getWorldList())"),
            kWorldB + "|" + kWorldB + "|unnknown seed|0|0|unknown|" + folder(kWorldB) + "|0\n" +
                kWorldC + "|" + kWorldC + "|unnknown seed|0|0|unknown|" + folder(kWorldC) + "|0");
  EXPECT_TRUE(log->contains("Failed to load cereal archive at path " + folder(kWorldC) + "/info.json"));
}

// Only folders every world operation accepts are listed; each other folder is named once in the
// log (control characters as '?'), and plain files are passed over quietly.
TEST_F(WorldListTest, FoldersThatAreNotWorldIdentifiersAreSkippedWithAnError) {
  const ServerWorldInfoSaveData valid = info("Valid World");
  makeWorld(kWorldB, true, &valid, nullptr);
  const std::string upper = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // These names are rejected for uppercase letters, a space, a 41st character and a line break.
  // Each folder is otherwise a complete world, so only its name keeps it out.
  const std::string badFolders[] = {upper, "my world", kWorldA + "a", "line\nbreak"};
  for (const std::string& name : badFolders) makeWorld(name, true, &valid, nullptr);
  // A plain file in the worlds folder must be passed over without a log line.
  writeListFile(worlds + "/notes.txt", "not a world");
  luaRun(kDescribeList);

  // The list is fetched once, so each expected error line must occur exactly once in the log.
  luaRun("list = controller:getWorldList()");
  EXPECT_EQ(lua("#list"), "1");
  EXPECT_EQ(lua("list[1].id"), kWorldB);
  const std::string text = log->contents();
  // The newline in "line\nbreak" reaches the log as '?'.
  for (const std::string& shown : {upper, std::string("my world"), kWorldA + "a", std::string("line?break")}) {
    const std::string line = "ERROR:getWorldList skipped the folder \"" + shown + "\": not a world identifier";
    // The second search starts one past the first match, so any repeat of the same line is caught.
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged once: " << shown;
  }
  EXPECT_FALSE(log->contains("notes.txt"));
}

// Worlds whose files are nested absurdly deep are still listed (with the placeholders of an
// unreadable "info.json"), and the other worlds with them.
TEST_F(WorldListTest, DeeplyNestedWorldFilesFailToLoadAndTheListGoesOn) {
  const ServerWorldInfoSaveData valid = info("Valid World");
  const ServerWorldConfigurationData cfg = config("Valid World");
  makeWorld(kWorldA, true, nullptr, nullptr);
  makeWorld(kWorldB, true, &valid, &cfg);
  // 200000 opening brackets followed by as many closing ones are balanced, but far deeper than the
  // 256 levels in the logged message.
  writeListFile(folder(kWorldA) + "/info.json", std::string(200000, '[') + std::string(200000, ']'));
  std::string deepXml = "<cereal>";
  // 50000 opening tags with no closing ones make the config.xml both deep and unterminated.
  for (int i = 0; i < 50000; ++i) deepXml += "<value0>";
  writeListFile(folder(kWorldA) + "/config.xml", deepXml);
  luaRun(kDescribeList);

  // kWorldB comes before kWorldA because '0' sorts before 'a'. The world with unreadable files is
  // still listed, with placeholders.
  EXPECT_EQ(lua("describe(controller:getWorldList())"),
            kWorldB + "|Valid World|seed of Valid World|1700000000|1700000500|0.4.2.5|" + folder(kWorldB) +
                "|1234.5\n" + kWorldA + "|" + kWorldA + "|unnknown seed|0|0|unknown|" + folder(kWorldA) +
                "|0");
  // An unreadable config.xml makes both getters give nil, while the readable world next to it
  // still loads.
  EXPECT_EQ(lua("controller:getWorldConfigurationInfo('" + kWorldA + "')"), "nil");
  EXPECT_EQ(lua("controller:getEnabledModListFromConfig('" + kWorldA + "')"), "nil");
  EXPECT_EQ(lua("controller:getWorldConfigurationInfo('" + kWorldB + "').name"), "Valid World");
  EXPECT_TRUE(log->contains(" - nested deeper than 256 levels"));
}

TEST_F(WorldListTest, EmptyOrMissingWorldsFolderGivesAnEmptyList) {
  EXPECT_EQ(lua("#controller:getWorldList()"), "0");
  EXPECT_EQ(lua("controller:getHasEverLoadedWorld()"), "false");
  // The worlds folder itself is removed. The list is still a table, only an empty one.
  fs::remove_all(worlds);
  EXPECT_EQ(lua("type(controller:getWorldList())"), "table");
  EXPECT_EQ(lua("#controller:getWorldList()"), "0");
  EXPECT_EQ(lua("controller:getHasEverLoadedWorld()"), "false");
}

TEST_F(WorldListTest, HasEverLoadedWorldSeesEitherDatabase) {
  // A bare world folder with neither database does not count.
  makeWorld(kWorldA, false, nullptr, nullptr);
  EXPECT_EQ(lua("controller:getHasEverLoadedWorld()"), "false");
  // kWorldB has only "clientWorldSettingsdb", with no "serverdb" and no info.json, and that is
  // enough.
  fs::create_directories(folder(kWorldB) + "/clientWorldSettingsdb");
  EXPECT_EQ(lua("controller:getHasEverLoadedWorld()"), "true");
  fs::remove_all(folder(kWorldB));
  // With kWorldB gone, a "serverdb" folder alone also makes the answer true.
  makeWorld(kWorldC, true, nullptr, nullptr);
  EXPECT_EQ(lua("controller:getHasEverLoadedWorld()"), "true");
}

TEST_F(WorldListTest, WorldDataAndWorldConfigAreWritableCopies) {
  const ServerWorldInfoSaveData valid = info("Valid World");
  const ServerWorldConfigurationData cfg = config("Configured");
  makeWorld(kWorldC, true, &valid, &cfg);
  // Every field of a listed world is assigned in Lua, to show the entry is a writable copy rather
  // than a read-only view.
  luaRun("w = controller:getWorldList()[1]\n"
         "w.id = 'x' w.name = 'n' w.seed = 's' w.creationTime = 1 w.lastPlayedTime = 2\n"
         "w.lastPlayedVersion = 'v' w.path = 'p' w.worldTime = 3\n"
         "c = controller:getWorldConfigurationInfo('" + kWorldC + "')");
  EXPECT_EQ(lua("table.concat({ w.id, w.name, w.seed, w.creationTime, w.lastPlayedTime, "
                "w.lastPlayedVersion, w.path, w.worldTime }, ',')"),
            "x,n,s,1,2,v,p,3");
  EXPECT_EQ(lua("table.concat({ c.name, c.dayLength, c.yearLength, tostring(c.globalTimeZone) }, ',')"),
            "Configured,2880,11520,true");
  // The configuration copy is writable in the same way.
  luaRun("c.name = 'changed' c.dayLength = 10 c.yearLength = 20 c.globalTimeZone = false");
  EXPECT_EQ(lua("table.concat({ c.name, c.dayLength, c.yearLength, tostring(c.globalTimeZone) }, ',')"),
            "changed,10,20,false");
  // The files are untouched and a new copy shows their values.
  EXPECT_EQ(lua("controller:getWorldList()[1].name"), "Valid World");
  EXPECT_EQ(lua("controller:getWorldConfigurationInfo('" + kWorldC + "').name"), "Configured");
  // The enabled mods are not part of the script's configuration copy.
  EXPECT_EQ(lua("c.enabledMods"), "nil");
  // kWorldB has no folder in this test, so there is no configuration to return.
  EXPECT_EQ(lua("controller:getWorldConfigurationInfo('" + kWorldB + "')"), "nil");
}

TEST_F(WorldListTest, RenameWorldWritesBothRecordsOnlyWhenBothLoad) {
  const ServerWorldInfoSaveData valid = info("Before");
  const ServerWorldConfigurationData cfg = config("Before", {"m"});
  makeWorld(kWorldA, true, &valid, &cfg);
  // kWorldB has info.json but no config.xml; renaming it must write neither file.
  makeWorld(kWorldB, true, &valid, nullptr);
  // Both renames run in one script. The second one leaves no Lua error, and the script goes on.
  luaRun("controller:renameWorld('" + kWorldA + "', 'After')\n"
         "controller:renameWorld('" + kWorldB + "', 'After')");

  ServerWorldInfoSaveData infoA, infoB;
  ServerWorldConfigurationData configA;
  ASSERT_TRUE(loadWorldInfo(infoA, folder(kWorldA) + "/info.json"));
  ASSERT_TRUE(loadWorldConfig(configA, folder(kWorldA) + "/config.xml"));
  EXPECT_EQ(infoA.worldName, "After");
  // Only the name changes; the seed and the enabled mods are carried over from the loaded records.
  EXPECT_EQ(infoA.seed, valid.seed);
  EXPECT_EQ(configA.worldName, "After");
  EXPECT_EQ(configA.enabledMods, std::vector<std::string>{"m"});
  EXPECT_TRUE(fs::exists(folder(kWorldA)));  // same folder, same identifier
  // Without config.xml nothing is written, info.json included.
  ASSERT_TRUE(loadWorldInfo(infoB, folder(kWorldB) + "/info.json"));
  EXPECT_EQ(infoB.worldName, "Before");
  // config.xml is not created as a side effect of the refused rename.
  EXPECT_FALSE(fs::exists(folder(kWorldB) + "/config.xml"));
}

TEST_F(WorldListTest, EnabledModListAndToggling) {
  const ServerWorldConfigurationData none = config("None");
  const ServerWorldConfigurationData some = config("Some", {"a", "c"});
  makeWorld(kWorldA, true, nullptr, &none);
  makeWorld(kWorldB, true, nullptr, &some);
  // An empty enabledMods list comes back as nil, not as an empty table.
  EXPECT_EQ(lua("controller:getEnabledModListFromConfig('" + kWorldA + "')"), "nil");
  EXPECT_EQ(lua("controller:getEnabledModListFromConfig('" + kWorldC + "')"), "nil");  // no config
  // The list keeps the order it has in config.xml.
  EXPECT_EQ(lua("table.concat(controller:getEnabledModListFromConfig('" + kWorldB + "'), ',')"), "a,c");

  struct Step {
    const char* mod;
    bool enable;
    std::vector<std::string> expected;
    const char* logged;  // an error line, or nullptr
  };
  // The steps run in order on one world, and each expected list follows from the one before.
  // Enabling "b" appends it: a,c becomes a,c,b. Disabling "a" gives c,b. After that, a second
  // enable, a disable of a missing mod, and names that are not a plain folder name all leave c,b
  // and log an error.
  const Step steps[] = {
      {"b", true, {"a", "c", "b"}, nullptr},
      {"a", false, {"c", "b"}, nullptr},
      {"c", true, {"c", "b"}, "ERROR:Attempt to enable mod already enabled:c"},
      {"a", false, {"c", "b"}, "ERROR:Attempt to disable mod not enabled:a"},
      {"../evil", true, {"c", "b"}, "ERROR:setModEnabledForWorld refused the mod name \"../evil\""},
      {"", true, {"c", "b"}, "ERROR:setModEnabledForWorld refused the mod name \"\""},
  };
  for (const Step& step : steps) {
    luaRun("controller:setModEnabledForWorld('" + kWorldB + "', '" + step.mod + "', " +
           (step.enable ? "true" : "false") + ")");
    // The file is read back after every step, so each change is on disk, not only in memory.
    EXPECT_EQ(enabledMods(kWorldB), step.expected) << step.mod;
    if (step.logged) {
      EXPECT_TRUE(log->contains(step.logged)) << step.logged;
    }
  }
  // A world without config.xml is left alone.
  luaRun("controller:setModEnabledForWorld('" + kWorldC + "', 'x', true)");
  EXPECT_FALSE(fs::exists(folder(kWorldC) + "/config.xml"));
}

TEST_F(WorldListTest, WorldSavePathWithAndWithoutSubPath) {
  struct Case {
    std::string call;
    std::string expected;
  };
  // The id is wrapped in Lua quotes so it can be spliced into each call.
  const std::string w = "'" + kWorldA + "'";
  // With no sub-path, or nil, the result is the folder itself. The number 5 becomes "5". Slashes
  // are kept. In C++, "a\\\\..\\\\.." becomes the Lua literal 'a\\..\\..', which is the string
  // a\..\.. ; so a backslash climb is refused like "../" and yields "". A bad world id also yields
  // "".
  const Case cases[] = {
      {"controller:getWorldSavePath(" + w + ")", folder(kWorldA)},
      {"controller:getWorldSavePath(" + w + ", nil)", folder(kWorldA)},
      {"controller:getWorldSavePath(" + w + ", 'mods')", folder(kWorldA) + "/mods"},
      {"controller:getWorldSavePath(" + w + ", 5)", folder(kWorldA) + "/5"},
      {"controller:getWorldSavePath(" + w + ", 'logs/mainLog.log')", folder(kWorldA) + "/logs/mainLog.log"},
      {"controller:getWorldSavePath(" + w + ", '../" + kWorldB + "')", ""},
      {"controller:getWorldSavePath(" + w + ", 'a\\\\..\\\\..')", ""},
      {"controller:getWorldSavePath('../x')", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lua(c.call), c.expected) << c.call;
  EXPECT_TRUE(log->contains("ERROR:getWorldSavePath refused the sub-path"));
  EXPECT_TRUE(log->contains("ERROR:getWorldSavePath refused the world identifier \"../x\""));
}

// Every file below a world folder with its bytes (folders as "<dir>").
std::map<std::string, std::string> worldFolderBytes(const std::string& folder) {
  // A std::map keeps the paths sorted, so two snapshots compare as a whole. Folders are recorded
  // as "<dir>", so even a new empty folder or a lock file shows up as a difference.
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    contents[entry.path().string()] =
        entry.is_regular_file() ? pelmora_test::fileContents(entry.path().string()) : "<dir>";
  }
  return contents;
}

// The server's database is checked like the world database: a world whose "serverdb" is damaged
// is still listed, its load is refused with a sentence for the player, and not a byte of its
// folder changes (no lock file either).
TEST_F(WorldListTest, ADamagedServerDatabaseIsRefusedAtLoadAndLeftAsItIs) {
  // The stream is opened for both input and output, so the file is not truncated. Exactly count
  // zero bytes replace the bytes starting at offset at, and the file size stays the same.
  const auto overwrite = [](const std::string& path, size_t at, size_t count) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    file << std::string(count, '\0');
  };
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    const char* message;
  };
  // The first two cases keep the data file but zero parts of it. The last two take it away: one
  // deletes it, the other puts a FIFO in its place.
  const std::vector<Damage> damages = {
      {"the first 8 KiB of the data file overwritten",
       [&](const std::string& f) { overwrite(f + "/serverdb/data.mdb", 0, 8192); }, "server database is damaged"},
      {"the page after the two meta pages overwritten (the table of names)",
       [&](const std::string& f) { overwrite(f + "/serverdb/data.mdb", 8192, 4096); },
       "server database is damaged"},
      {"no data file", [](const std::string& f) { fs::remove(f + "/serverdb/data.mdb"); },
       "server database is missing"},
      {"a data file that is a FIFO (opening it would wait for a writer)",
       [](const std::string& f) {
         fs::remove(f + "/serverdb/data.mdb");
         // ASSERT inside the lambda only returns from the lambda; the failure is still recorded
         // for the test.
         ASSERT_EQ(mkfifo((f + "/serverdb/data.mdb").c_str(), 0600), 0);
       },
       "server database is missing"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // The same loadable world is written again for every case, so each damage starts from an
    // intact database.
    const std::string world = app_test::writeLoadableWorld(*controller, kWorldA, "Cracked Vale");
    // What the server leaves behind when it closes: the data file and its lock file.
    ASSERT_TRUE(fs::exists(world + "/serverdb/lock.mdb"));
    // Without this removal the snapshot would already hold the lock file. Removing it means a lock
    // file made by the load attempt would make the final comparison fail.
    fs::remove(world + "/serverdb/lock.mdb");
    // An empty string means no problem was found. Checking before the damage ties the refusal to
    // the damage alone.
    ASSERT_EQ(savedWorldProblem(world), "") << "whole before the damage";
    damage.apply(world);
    // The snapshot is taken after the damage, so it is the damaged state that must survive
    // unchanged.
    const auto before = worldFolderBytes(world);
    EXPECT_EQ(lua("controller:getWorldList()[1].name"), "Cracked Vale");
    // loadWorld returns the refusal sentence as a string.
    const std::string refusal = lua("controller:loadWorld('" + kWorldA + "')");
    EXPECT_NE(refusal.find(damage.message), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("Its folder was left as it is."), std::string::npos) << refusal;
    // A countdown of -1 and an empty worldIDToLoad show that no load or creation was started.
    EXPECT_EQ(controller->worldCreationCountdown, -1);
    EXPECT_EQ(controller->worldIDToLoad, "");
    EXPECT_EQ(worldFolderBytes(world), before);
    // Either message may appear, depending on whether the data file is missing or damaged.
    EXPECT_TRUE(log->contains("ERROR:The world in " + world + " has no server database") ||
                log->contains("ERROR:The server database " + world + "/serverdb"))
        << log->contents();
  }
}

// A saved world whose enabled mod is gone, or whose mod cannot be copied from the workshop item
// that holds it, or that lists a name that is not a folder name, is refused at "Load" with a
// sentence that names the mod (shortened to fit) and where mods are looked for, the server's
// lines are logged, and not a byte of the world's folder changes: nothing is copied unless every
// mod can be had, and a copy that fails takes back the others and a "mods" folder made for them.
// A mod found where mods are kept lets the load go on, a workshop item copied into the world as
// the server would.
TEST_F(WorldListTest, AWorldWhoseModIsGoneIsRefusedAtLoadAndLeftAsItIs) {
  const std::string workshop = LocalStorefront::workshopFolderPath();
  // 250 characters; the refusal shortens the name to its first 61 characters followed by "...".
  const std::string longName(250, 'w');
  const auto storeItem = [&](const std::string& name) {
    writeListFile(workshop + "/" + name + "/modInfo.txt", "name = " + name + "\n");
    writeListFile(workshop + "/" + name + "/data/terrain.lua", "return {}\n");
  };
  // A symbolic link to a path that does not exist makes the item's copy fail, as the logged lines
  // show.
  const auto brokenStoreItem = [&](const std::string& name) {
    storeItem(name);
    fs::create_symlink(workshop + "/" + name + "/none", workshop + "/" + name + "/dangling");
  };
  struct Case {
    const char* name;
    std::vector<std::string> mods;       // the world's enabledMods
    bool worldModsFolder;                // the world has its "mods" folder
    std::function<void()> place;         // puts the mods (or broken copies of them) somewhere
    std::vector<std::string> refusal;    // what the sentence holds; empty: the world loads
    std::vector<std::string> logged;
  };
  // The last two cases have an empty refusal, so they take the branch that expects the mods to be
  // found. The other cases must be refused, with their folder unchanged. In the "/etc/x" case,
  // "kept" is found in the world's own mods folder first.
  const std::vector<Case> cases = {
      {"found nowhere", {"gone"}, true, [] {},
       {"the mod \"gone\"", "which was not found", getSavePath("mods/gone"), "Its folder was left as it is."},
       {"ERROR: Failed to find mod:gone. You can put it in the available mods directory (" + getSavePath("mods") + ")",
        "You may simply be able to subscribe to the missing mod at:"}},
      {"a workshop item that cannot be copied, into a world without a mods folder", {"gone"}, false,
       [&] { brokenStoreItem("gone"); },
       {"the mod \"gone\"", "could not be copied from the workshop item's folder " + workshop + "/gone",
        getSavePath("mods/gone")},
       {"ERROR: Failed to copy mod from steam workshop path:" + workshop + "/gone"}},
      {"a workshop item, then a mod found nowhere: the item is not copied", {"item", "gone"}, false,
       [&] { storeItem("item"); }, {"the mod \"gone\"", "which was not found", "Its folder was left as it is."},
       {"Found Steam mod:" + workshop + "/item", "ERROR: Failed to find mod:gone."}},
      {"the same into a world with a mods folder", {"item", "gone"}, true, [&] { storeItem("item"); },
       {"the mod \"gone\"", "which was not found"}, {"ERROR: Failed to find mod:gone."}},
      {"a workshop item copied, then one that cannot be: the first copy is taken back", {"item", "gone"}, true,
       [&] {
         storeItem("item");
         brokenStoreItem("gone");
       },
       {"the mod \"gone\"", "could not be copied"},
       {"Sucessfuly installed mod:item", "ERROR: Failed to copy mod from steam workshop path:" + workshop + "/gone"}},
      {"a name that climbs out of the mods folder", {"../../x"}, true, [] {},
       {"the mod \"../../x\"", "not a folder name", "Remove it from enabledMods", "Its folder was left as it is."},
       {"ERROR:The enabled mod \"../../x\" cannot be used: its name is not a plain folder name"}},
      {"an absolute path, after a mod that is found", {"kept", "/etc/x"}, true, [] {},
       {"the mod \"/etc/x\"", "not a folder name"}, {}},
      {"a 250-character name", {longName}, false, [] {},
       {"the mod \"" + longName.substr(0, 61) + "...\"", "which was not found", "under the mod's full name"},
       {"ERROR: Failed to find mod:" + longName}},
      {"in the available mods folder", {"gone"}, true,
       [] { writeListFile(getSavePath("mods/gone/modInfo.txt"), "x\n"); }, {}, {}},
      {"a workshop item, copied into the world", {"gone"}, false, [&] { storeItem("gone"); }, {},
       {"Sucessfuly installed mod:gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both mod sources are emptied before each case, so one case's mods cannot help another.
    fs::remove_all(getSavePath("mods"));
    fs::remove_all(workshop);
    fs::create_directories(workshop);
    c.place();
    // The workshop folder list is read again after placing the items. Without this the controller
    // would keep the previous case's list.
    controller->steam->updateWorkshopFolders();
    const std::string world = app_test::writeLoadableWorld(*controller, kWorldA, "Modded Vale");
    // The world's config is overwritten with the case's enabled mods.
    ASSERT_TRUE(saveWorldConfig(config("Modded Vale", c.mods), world + "/config.xml"));
    // The "kept" folder makes the mod named "kept" available inside the world itself.
    if (c.worldModsFolder) fs::create_directories(world + "/mods/kept");
    const auto before = worldFolderBytes(world);
    // A new capture for each case, so the expected lines must come from this case.
    log = std::make_unique<scripting_test::LogCapture>();
    if (c.refusal.empty()) {
      // These cases skip loadWorld, which would start a load. worldModsProblem returns "" when
      // every mod can be had. A workshop item must then be in the world's mods folder, which shows
      // the check copies it there.
      EXPECT_EQ(worldModsProblem(world, {}, controller->steam->workshopFolders), "");
      EXPECT_TRUE(fs::exists(getSavePath("mods/gone")) || fs::exists(world + "/mods/gone/modInfo.txt"));
    } else {
      // A refused load returns the sentence, and the checks below require that no load was queued
      // and that the world folder is unchanged byte for byte.
      const std::string refusal = lua("controller:loadWorld('" + kWorldA + "')");
      for (const std::string& part : c.refusal) EXPECT_NE(refusal.find(part), std::string::npos) << refusal;
      EXPECT_EQ(controller->worldCreationCountdown, -1);
      EXPECT_EQ(controller->worldIDToLoad, "");
      EXPECT_EQ(worldFolderBytes(world), before);
    }
    for (const std::string& line : c.logged) EXPECT_TRUE(log->contains(line)) << line << "\n" << log->contents();
  }
  // The workshop is removed and the list reread, so later tests see no items from here.
  fs::remove_all(workshop);
  controller->steam->updateWorkshopFolders();
}

// New world with a workshop item that cannot be copied is refused before the world is asked for,
// with a sentence that names the item and why; nothing is left of the trial copy. One that can be
// copied lets the creation go on (the server copies it into the world).
TEST_F(WorldListTest, ANewWorldWhoseWorkshopItemCannotBeCopiedIsRefusedBeforeItIsRequested) {
  const std::string workshop = LocalStorefront::workshopFolderPath();
  fs::remove_all(workshop);
  // This item gets a link to a folder inside it, so copying it fails. The item with the other
  // number copies without trouble.
  writeListFile(workshop + "/2871635/modInfo.txt", "name = Hills\n");
  fs::create_directories(workshop + "/2871635/data");
  fs::create_directories(workshop + "/elsewhere");
  // A link to a folder inside the item cannot be copied.
  fs::create_directory_symlink(workshop + "/elsewhere", workshop + "/2871635/data/linked");
  writeListFile(workshop + "/3000000/modInfo.txt", "name = Fine\n");
  controller->steam->updateWorkshopFolders();
  // The countdown is set to -1 first, so finding it still at -1 later shows the refusal started
  // nothing.
  controller->worldCreationCountdown = -1;

  // The arguments are the name, the seed, nil, and a list of workshop item names. A non-empty
  // return is the refusal.
  const std::string refusal = lua("controller:newWorld('Hilly', 'seed', nil, {'2871635'})");
  EXPECT_NE(refusal.find("the mod \"2871635\""), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("could not be copied from the workshop item's folder " + workshop + "/2871635"),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("to make the world"), std::string::npos) << refusal;
  EXPECT_EQ(controller->worldCreationCountdown, -1);
  EXPECT_TRUE(controller->newWorldName.empty());
  // The trial copy's folder must be gone after a failure.
  EXPECT_FALSE(fs::exists(getSavePath("newWorldModCheck")));
  EXPECT_TRUE(log->contains("ERROR: Failed to copy mod from steam workshop path:" + workshop + "/2871635"));

  // An empty return means creation was started, with the item recorded in newWorldMods and the
  // countdown moved off -1.
  EXPECT_EQ(lua("controller:newWorld('Fine', 'seed', nil, {'3000000'})"), "");
  EXPECT_EQ(controller->newWorldMods, std::vector<std::string>{"3000000"});
  EXPECT_EQ(controller->worldCreationCountdown, 2);
  EXPECT_FALSE(fs::exists(getSavePath("newWorldModCheck")));
  // The countdown and the game state are put back, so the shared controller does not go on
  // creating this world in a later test.
  controller->worldCreationCountdown = -1;
  controller->setGameState(GameStateMainMenu);
  fs::remove_all(workshop);
  controller->steam->updateWorkshopFolders();
}

TEST_F(WorldListTest, DeleteWorldRemovesOnlyAWellFormedWorld) {
  makeWorld(kWorldA, true, nullptr, nullptr);
  makeWorld(kWorldB, true, nullptr, nullptr);
  // This folder sits next to the worlds folder, so "../x", taken relative to worlds, points at it.
  const std::string outside = getSavePath("players/" + controller->playerID + "/x");
  fs::create_directories(outside);
  writeListFile(outside + "/keep.txt", "keep");

  luaRun("controller:deleteWorld('" + kWorldA + "')");
  EXPECT_FALSE(fs::exists(folder(kWorldA)));
  EXPECT_TRUE(fs::exists(folder(kWorldB)));

  // The climbing id is refused and logged, and the file outside the worlds folder stays.
  luaRun("controller:deleteWorld('../x')");
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(log->contains("ERROR:deleteWorld refused the world identifier \"../x\""));

  // A world folder that is a link to a folder of other files: the link goes, the files stay.
  fs::create_directories(outside + "/serverdb");
  fs::create_symlink(outside, folder(kWorldC));
  luaRun("controller:deleteWorld('" + kWorldC + "')");
  // symlink_status looks at the link itself, not at its target, so this checks that the link entry
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder(kWorldC))));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(outside + "/serverdb"));
}

TEST_F(WorldListTest, MalformedWorldIdentifiersTouchNothing) {
  const ServerWorldConfigurationData cfg = config("Name", {"a"});
  const ServerWorldInfoSaveData valid = info("Name");
  makeWorld(kWorldA, true, &valid, &cfg);
  const std::string upper = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The ids fail in different ways: empty, dot names, climbs, 39 and 41 characters, uppercase, a
  // non-hex 'g', and 39 characters followed by a newline.
  const std::string bad[] = {"", ".", "..", "../" + kWorldA, kWorldA + "/..", kWorldA.substr(1),
                             kWorldA + "a", upper, "g" + kWorldA.substr(1),
                             kWorldA.substr(0, 39) + "\n"};
  for (const std::string& id : bad) {
    // The id is passed as a Lua global rather than spliced into the script text, so a quote or a
    // newline in it cannot change the script.
    vxbind::setGlobal(state(), "badID", id);
    // Each getter is checked with assert, so a getter that returns anything other than nil or ''
    // raises a Lua error.
    luaRun("controller:deleteWorld(badID)\n"
           "controller:renameWorld(badID, 'Renamed')\n"
           "controller:setModEnabledForWorld(badID, 'b', true)\n"
           "controller:setModEnabledForWorld(badID, 'a', false)\n"
           "assert(controller:getWorldConfigurationInfo(badID) == nil)\n"
           "assert(controller:getEnabledModListFromConfig(badID) == nil)\n"
           "assert(controller:getWorldSavePath(badID, 'mods') == '')");
    // After every bad id the real world keeps its database, its mod list and its name.
    EXPECT_TRUE(fs::exists(folder(kWorldA) + "/serverdb")) << id;
    EXPECT_EQ(enabledMods(kWorldA), std::vector<std::string>{"a"}) << id;
    EXPECT_EQ(lua("controller:getWorldList()[1].name"), "Name") << id;
  }
  EXPECT_TRUE(log->contains("ERROR:renameWorld refused the world identifier"));
  // A control character in the identifier reaches the log as '?'.
  EXPECT_TRUE(log->contains(kWorldA.substr(0, 39) + "?\""));
}

TEST_F(WorldListTest, WrongArgumentTypesRaiseLuaErrors) {
  // pcall catches the argument error, and select(2, ...) picks out its message for the checks.
  EXPECT_NE(lua("select(2, pcall(controller.deleteWorld, controller))").find("string expected, got no value"),
            std::string::npos);
  EXPECT_NE(lua("select(2, pcall(controller.getWorldSavePath, controller, {}))").find("string expected"),
            std::string::npos);
  EXPECT_NE(lua("select(2, pcall(controller.getWorldSavePath, controller, '" + kWorldA + "', {}))")
                .find("string expected"),
            std::string::npos);
  // Called with nil in place of the controller, the binding raises its own error instead of
  // reading through a null object.
  EXPECT_NE(lua("select(2, pcall(controller.getWorldList, nil))").find("calling function on nil object"),
            std::string::npos);
}

// ---- updateMod ----

TEST_F(WorldListTest, UpdateModReplacesTheWorldsCopyCompletely) {
  makeWorld(kWorldA, true, nullptr, nullptr);
  // The newer copy sits in the available mods folder.
  writeListFile(getSavePath("mods/tools/modInfo.lua"), "new info");
  writeListFile(getSavePath("mods/tools/scripts/a.lua"), "new a");
  const std::string installed = folder(kWorldA) + "/mods/tools";
  writeListFile(installed + "/modInfo.lua", "old info");
  // A file found only in the old copy must be gone afterwards, so the update replaces the copy
  // rather than merging into it.
  writeListFile(installed + "/onlyInOld.lua", "old");
  // Left over by an update that was cut short.
  writeListFile(folder(kWorldA) + "/mods/.tools.installing/partial.lua", "partial");

  luaRun("controller:updateMod('" + kWorldA + "', 'tools')");
  EXPECT_EQ(pelmora_test::fileContents(installed + "/modInfo.lua"), "new info");
  EXPECT_EQ(pelmora_test::fileContents(installed + "/scripts/a.lua"), "new a");
  // onlyInOld.lua is gone.
  EXPECT_FALSE(fs::exists(installed + "/onlyInOld.lua"));
  // Nothing but the mod is left in the world's mods folder.
  EXPECT_EQ(getDirectoryContents(folder(kWorldA) + "/mods"), std::vector<std::string>{"tools"});
  EXPECT_TRUE(log->contains("Updating mod tools, attempting to install from available mods directory:" +
                           getSavePath("mods/tools")));
  EXPECT_TRUE(log->contains("Sucessfuly installed mod:tools"));

  // A world without a mods folder gets one.
  makeWorld(kWorldB, true, nullptr, nullptr);
  // kWorldB has no mods folder, so updateMod must create one.
  luaRun("controller:updateMod('" + kWorldB + "', 'tools')");
  EXPECT_EQ(pelmora_test::fileContents(folder(kWorldB) + "/mods/tools/modInfo.lua"), "new info");
}

TEST_F(WorldListTest, UpdateModFallsBackToTheWorkshopFolders) {
  makeWorld(kWorldA, true, nullptr, nullptr);
  const std::string workshop = LocalStorefront::workshopFolderPath();
  // A second workshop item must not be copied along with the requested one.
  writeListFile(workshop + "/other/modInfo.lua", "other");
  writeListFile(workshop + "/2871635/modInfo.lua", "from workshop");
  // Without rereading the workshop folders, the new items would not be found.
  controller->steam->updateWorkshopFolders();

  // The mod is not in the available mods folder, so the lookup falls through to the workshop.
  luaRun("controller:updateMod('" + kWorldA + "', '2871635')");
  EXPECT_EQ(pelmora_test::fileContents(folder(kWorldA) + "/mods/2871635/modInfo.lua"), "from workshop");
  EXPECT_FALSE(fs::exists(folder(kWorldA) + "/mods/other"));
  EXPECT_TRUE(log->contains("Not found in mods directory:" + getSavePath("mods/2871635") +
                           " checking installed Steam Workshop mods"));
  EXPECT_TRUE(log->contains("Found Steam mod:" + workshop + "/2871635"));
  EXPECT_TRUE(log->contains("Sucessfuly installed mod:2871635"));
}

TEST_F(WorldListTest, UpdateModRefusesNamesThatAreNotOneFolder) {
  makeWorld(kWorldA, true, nullptr, nullptr);
  writeListFile(getSavePath("mods/tools/modInfo.lua"), "new");
  // In C++, "a\\\\b" becomes the Lua literal 'a\\b', which is the string a\b. Every one of these
  // names is refused.
  for (const char* name : {"../tools", "..", "a/b", "a\\\\b", ""}) {
    luaRun(std::string("controller:updateMod('") + kWorldA + "', '" + name + "')");
  }
  // Here a valid mod name is paired with a climbing world id.
  luaRun("controller:updateMod('../" + kWorldA + "', 'tools')");
  // No "mods" folder is created by any of the refused calls.
  EXPECT_FALSE(fs::exists(folder(kWorldA) + "/mods"));
  EXPECT_TRUE(log->contains("ERROR:updateMod refused the mod name \"../tools\""));
  EXPECT_TRUE(log->contains("ERROR:updateMod refused the world identifier"));
}

// A mod that cannot be had is logged and the world keeps its old copy; the program goes on (the
// world is refused when it is next loaded).
TEST_F(WorldListTest, UpdateModThatCannotFindOrCopyTheModLogsAndKeepsTheOldCopy) {
  makeWorld(kWorldA, true, nullptr, nullptr);
  const std::string installed = folder(kWorldA) + "/mods/broken";
  writeListFile(installed + "/modInfo.lua", "old info");

  // A mod found in neither place is only logged.
  luaRun("controller:updateMod('" + kWorldA + "', 'missing')");
  EXPECT_TRUE(log->contains("ERROR:Failed to find mod:missing. You can put it in the available mods directory"));

  writeListFile(getSavePath("mods/broken/modInfo.lua"), "new info");
  // A dangling link cannot be copied.
  fs::create_symlink(getSavePath("mods/broken/none"), getSavePath("mods/broken/dangling"));
  luaRun("controller:updateMod('" + kWorldA + "', 'broken')");
  EXPECT_TRUE(log->contains("ERROR:Failed to install mod:broken."));
  // After the failed copy the old copy is still intact, and no partial folder is left beside it.
  EXPECT_EQ(pelmora_test::fileContents(installed + "/modInfo.lua"), "old info");
  EXPECT_EQ(getDirectoryContents(folder(kWorldA) + "/mods"), std::vector<std::string>{"broken"});

  // The same from the workshop.
  fs::remove_all(getSavePath("mods/broken"));
  const std::string workshop = LocalStorefront::workshopFolderPath();
  writeListFile(workshop + "/broken/modInfo.lua", "new info");
  fs::create_symlink(workshop + "/broken/none", workshop + "/broken/dangling");
  controller->steam->updateWorkshopFolders();
  luaRun("controller:updateMod('" + kWorldA + "', 'broken')");
  EXPECT_TRUE(log->contains("ERROR:Failed to copy mod from steam workshop path:" + workshop + "/broken."));
  EXPECT_EQ(pelmora_test::fileContents(installed + "/modInfo.lua"), "old info");
  EXPECT_EQ(getDirectoryContents(folder(kWorldA) + "/mods"), std::vector<std::string>{"broken"});
  // The workshop is cleared and reread, so later tests are unaffected.
  fs::remove_all(workshop);
  controller->steam->updateWorkshopFolders();
}

// isSinglePathComponent and isWorldIdentifier are free functions, so this test needs no fixture.
TEST(PathComponentCheck, AcceptsExactlyOneComponentAndWellFormedWorldIdentifiers) {
  struct Case {
    std::string text;
    bool component;
    bool world;
  };
  // A component must be non-empty and not "." or "..". It may contain no '/', no '\', and no
  // control byte such as NUL, tab or DEL. "..." and non-ASCII bytes are accepted. A world
  // identifier must also be exactly 40 lowercase hexadecimal characters.
  const Case cases[] = {
      {"tools", true, false},
      {"2871635", true, false},
      {"mod with spaces.v2", true, false},
      {"0123456789abcdef0123456789abcdef01234567", true, true},
      {"0123456789ABCDEF0123456789abcdef01234567", true, false},
      {"0123456789abcdef0123456789abcdef0123456", true, false},
      {"0123456789abcdef0123456789abcdef012345678", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", true, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"/abs", false, false},
      {std::string("nul\0x", 5), false, false},
      {"tab\tname", false, false},
      {"del\x7f", false, false},
      {"caf\xc3\xa9", true, false},
  };
  for (const Case& c : cases) {
    // The string with the NUL byte is built with an explicit length of 5, so the NUL is really in
    // the text; a plain literal would end at it.
    EXPECT_EQ(isSinglePathComponent(c.text), c.component) << c.text;
    EXPECT_EQ(isWorldIdentifier(c.text), c.world) << c.text;
  }
}

}  // namespace
