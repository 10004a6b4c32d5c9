// The mod manager: what it hands "init", which libraries it keeps, the resource overrides, the
// native log hook; and the scripts' "common/modManager" deciding mods from mod folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "NativeInterface.h"
#include "NativeTestSupport.h"
#include "ScriptingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"

using namespace scripting_test;

namespace {

// A script mod manager standing in for "common/modManager": init records its arguments and fills
// the two fields from the Lua text `fill`.
void installFakeModManager(VXLuaEnvironment& environment, const std::string& fill) {
  // The fill text is spliced into the body of init, so it can set fields on self, the module table
  // when called as m:init. Registering the table in package.loaded makes requiring
  // common/modManager return it. count is always 5, because select('#') counts trailing nils among
  // the five listed arguments.
  run(environment,
      "local m = {}\n"
      "function m:init(a, b, c, d, folders)\n"
      "  received = { a = a, b = b, c = c, d = d, folders = folders, count = select('#', a, b, c, d, folders) }\n"
      "  local self_ = self\n" +
          fill +
          "\nend\n"
          "package.loaded['common/modManager'] = m\n");
}

// Turns the name of a native test library into its path on disk.
std::string lib(const std::string& name) { return native_test::testModPath(name); }

class ModManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test"); }
  void TearDown() override { environment.reset(); }
  // A LuaRef with no value. build passes four of them, so init receives nil for the first four
  // arguments.
  LuaRef nil() { return LuaRef(environment->state()); }
  LuaRef value(const std::string& expression) { return evalRef(*environment, expression); }
  std::unique_ptr<ModManager> build(std::vector<std::string> folders = {}) {
    return std::make_unique<ModManager>(environment.get(), nil(), nil(), nil(), nil(),
                                        std::move(folders));
  }

  std::unique_ptr<VXLuaEnvironment> environment;
};

TEST_F(ModManagerTest, InitGetsTheValuesUnchangedAndFoldersAsArrayOrNil) {
  installFakeModManager(*environment, "");
  ModManager first(environment.get(), value("{ alpha = true }"), value("{ beta = true }"),
                   value("'/world/mods'"), value("{ '/workshop/1' }"), {});
  // The and chain yields the third argument only when both tables carry their fields.
  EXPECT_EQ(eval(*environment, "received.a.alpha and received.b.beta and received.c"), "/world/mods");
  EXPECT_EQ(eval(*environment, "received.d[1]"), "/workshop/1");
  // An empty folder list reaches init as nil, not as an empty table.
  EXPECT_EQ(eval(*environment, "received.folders"), "nil");

  // The enabled application mods are kept serialised for the logic thread.
  LuaRef copy(environment->state());
  // The first argument is kept in envelope form, and decoding it gives back its alpha field.
  ASSERT_TRUE(deserializeLuaValue(copy, first.serializedFirstValue()));
  EXPECT_TRUE(copy["alpha"].get().cast<bool>());

  auto second = build({"/extra/one", "/extra/two"});
  EXPECT_EQ(eval(*environment, "#received.folders .. received.folders[1] .. received.folders[2]"),
            "2/extra/one/extra/two");
  // When the first argument is nil, the kept form is an empty string.
  EXPECT_EQ(second->serializedFirstValue(), "");
  EXPECT_EQ(second->extraModFolders().size(), 2u);
}

TEST_F(ModManagerTest, BaseLibraryComesFirstAndCompleteWhenNoModsAreListed) {
  installFakeModManager(*environment, "");
  LogCapture log;
  auto manager = build();
  // With no library paths listed, the list holds only the base library, loaded with its symbols.
  ASSERT_EQ(manager->libraries().size(), 1u);
  void* rainfall = nullptr;
  EXPECT_TRUE(manager->libraries()[0]->getSymbol("qbRainfallGet", rainfall));
  EXPECT_FALSE(log.contains("ERROR:")) << log.contents();
}

TEST_F(ModManagerTest, ModLibrariesAreKeptWhenTheyExportAnyOfTheFourteenNames) {
  // Six paths are listed. Three libraries export none of the accepted names, one path does not
  // exist, and heightGetOnly and heightAdd are kept after the base library.
  installFakeModManager(*environment,
                        "self.orderedCmodLibraryPaths = { '" + lib("heightGetOnly") + "', '" +
                            lib("heightInitOnly") + "', '" + lib("replacesOnly") + "', '" +
                            lib("empty") + "', '/no/such/library', '" + lib("heightAdd") + "' }");
  LogCapture log;
  auto manager = build();
  ASSERT_EQ(manager->libraries().size(), 3u);  // base, heightGetOnly, heightAdd
  void* address = nullptr;
  EXPECT_TRUE(manager->libraries()[1]->getSymbol("qbHeightGet", address));
  EXPECT_TRUE(log.contains("Loading cmod:" + lib("heightGetOnly")));
  EXPECT_TRUE(log.contains("Found function:qbHeightGet"));
  for (const char* refused : {"heightInitOnly", "replacesOnly", "empty"}) {
    EXPECT_TRUE(log.contains("WARNING: No valid function symbols found in QBPlugin library:" + lib(refused)))
        << refused;
  }
  EXPECT_TRUE(log.contains("WARNING: Failed to load QBPlugin library:/no/such/library"));
}

TEST_F(ModManagerTest, LibraryWalkStopsAtTheFirstEntryThatIsNotAString) {
  // The walk stops at the number 3. The two libraries before it are kept and longLog is never
  // loaded, giving 3 with the base.
  installFakeModManager(*environment, "self.orderedCmodLibraryPaths = { '" + lib("heightGetOnly") +
                                          "', '" + lib("heightAdd") + "', 3, '" + lib("longLog") + "' }");
  auto manager = build();
  EXPECT_EQ(manager->libraries().size(), 3u);
}

TEST_F(ModManagerTest, ResourceOverridesMatchExactlyAndKeepTheirReplacement) {
  // Five entries are given and three are kept. The number key 5 is read as "5", the number value 7
  // is read as "7", the table value is refused with an error, and the boolean key is dropped.
  installFakeModManager(*environment,
                        "self.resourceOverrides = { ['img/a.png'] = '/mods/x/a.png', [5] = 'five.png',"
                        " ['img/c.png'] = 7, ['img/bad.png'] = {}, [true] = 'ignored' }");
  LogCapture log;
  auto manager = build();
  EXPECT_EQ(manager->getResourcePath("img/a.png"), "/mods/x/a.png");
  EXPECT_EQ(manager->getResourcePath("img/b.png"), getResourcePath("img/b.png"));
  // Keys are compared as exact strings: "./img/a.png" is not treated as img/a.png.
  EXPECT_EQ(manager->getResourcePath("./img/a.png"), getResourcePath("./img/a.png"));
  EXPECT_EQ(manager->getResourcePath("5"), "five.png");
  EXPECT_EQ(manager->getResourcePath("img/c.png"), "7");
  EXPECT_EQ(manager->getResourcePath("img/bad.png"), getResourcePath("img/bad.png"));
  EXPECT_EQ(manager->resourceOverrides().size(), 3u);
  EXPECT_TRUE(log.contains("found mod override:img/a.png -> /mods/x/a.png"));
  EXPECT_TRUE(log.contains("ERROR: mod override for img/bad.png is table"));
}

TEST_F(ModManagerTest, ModuleThatIsNotATableLoadsNoModsInsteadOfEndingTheProcess) {
  // init replaces the global require with one that returns nil. The manager's lookup of the module
  // then gets nil, which it logs, and it carries on with only the base library.
  installFakeModManager(*environment, "require = function() return nil end");
  LogCapture log;
  auto manager = build();
  EXPECT_EQ(manager->libraries().size(), 1u);
  EXPECT_TRUE(log.contains("ERROR: common/modManager gave nil instead of its module table"));
}

TEST_F(ModManagerTest, ScriptErrorInInitReachesTheCaller) {
  // A Lua error raised inside init leaves the ModManager constructor as a LuaException.
  installFakeModManager(*environment, "error('bad mod list')");
  EXPECT_THROW(build(), LuaException);
}

// Packs the arguments into a va_list, the form modLogCallback takes.
void logThroughHook(const char* format, ...) {
  va_list args;
  va_start(args, format);
  modLogCallback(format, args);
  va_end(args);
}

TEST(ModLogCallback, CutsLongLinesAndSkipsEmptyOnes) {
  LogCapture log;
  std::string text;
  // 2000 digits cycling through 0 to 9. A logged line keeps only its first 1023 characters, so
  // that prefix appears followed by a newline and the 1024-character prefix never does.
  for (int i = 0; i < 2000; ++i) text += static_cast<char>('0' + i % 10);
  logThroughHook("%s", text.c_str());
  logThroughHook("%s", "");
  logThroughHook("native says %d", 42);
  std::string contents = log.contents();
  EXPECT_NE(contents.find(":" + text.substr(0, 1023) + "\n"), std::string::npos);
  EXPECT_EQ(contents.find(text.substr(0, 1024)), std::string::npos);
  EXPECT_NE(contents.find(":native says 42\n"), std::string::npos);
}

TEST_F(ModManagerTest, NativeLibraryLogsReachTheEngineLogThroughTheHook) {
  // longLog's qbBiomeInit writes a long line through the hook that was installed when it loaded.
  // The expected text rebuilds the same 1023-character cut.
  installFakeModManager(*environment, "self.orderedCmodLibraryPaths = { '" + lib("longLog") + "' }");
  auto manager = build();
  ASSERT_EQ(manager->libraries().size(), 2u);
  qbBiomeInitFn biomeInit = nullptr;
  ASSERT_TRUE(manager->libraries()[1]->getSymbol("qbBiomeInit", biomeInit));
  LogCapture log;
  biomeInit(nullptr);
  std::string expected;
  for (int i = 0; i < 1023; ++i) expected += static_cast<char>('0' + i % 10);
  EXPECT_TRUE(log.contains(":" + expected + "\n")) << log.contents().substr(0, 200);
}

// ---- The scripts' "common/modManager" ----

class ModFoldersTest : public ModManagerTest {
 protected:
  void SetUp() override {
    ModManagerTest::SetUp();
    // Each test gets its own root for the mod folders it creates.
    root = pelmora_test::makeTempDir("pelmora-mods");
  }
  // A mod folder with its data file and, unless `withFiles` is false, inside the folder a small
  // file for each override that names a relative path.
  std::string makeMod(const std::string& parent, const std::string& name, const std::string& info,
                      bool withFiles = true) {
    // Writes modInfo.txt, then creates a non-empty file for each override target so that target
    // passes the manager's file checks. Absolute targets and those containing "../" get no file,
    // so these helpers never write outside the mod folder.
    std::string folder = root + "/" + parent + "/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/modInfo.txt") << info;
    // With withFiles false the stream is empty, and no override files are created.
    std::istringstream lines(withFiles ? info : "");
    for (std::string line; std::getline(lines, line);) {
      const size_t arrow = line.find(" -> ");
      if (line.rfind("override = ", 0) != 0 || arrow == std::string::npos) continue;
      const std::string file = line.substr(arrow + 4);
      if (file.empty() || file[0] == '/' || file.find("../") != std::string::npos) continue;
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + file).parent_path());
      std::ofstream(folder + "/" + file) << "data of " << file;
    }
    return folder;
  }
  std::string root;
};

TEST_F(ModFoldersTest, AppModsThenWorldModsWithLibrariesAndOverrides) {
  std::string trees = makeMod("extra", "trees",
                              "# a test mod\nname = Better Trees\nversion = 1.2\n"
                              "nativeLibrary = lib/height\n"
                              "override = img/a.png -> img/treeA.png\n"
                              "override = img/b.png -> img/treeB.png\n");
  std::filesystem::create_directories(trees + "/lib");
  // modInfo names lib/height while the file is height.so. The library path appears in the list as
  // named, without the suffix.
  native_test::copyFile(lib("heightGetOnly"), trees + "/lib/height.so");
  std::string rocks = makeMod("world", "rocks",
                              "version = 3\nnativeLibrary = add\noverride = img/b.png -> rockB.png\n");
  native_test::copyFile(lib("heightAdd"), rocks + "/add.so");
  // unused is not enabled, so its override must not apply.
  makeMod("extra", "unused", "override = img/c.png -> c.png\n");

  LogCapture log;
  // trees and missing are enabled as application mods, and rocks is enabled as a world mod found
  // under root/world.
  ModManager manager(environment.get(), value("{ trees = true, missing = true }"),
                     value("{ rocks = true }"), value("'" + root + "/world'"), nil(),
                     {root + "/extra"});
  ASSERT_EQ(manager.libraries().size(), 3u);
  EXPECT_EQ(eval(*environment, "vxrequire('common/modManager').orderedCmodLibraryPaths[1]"),
            trees + "/lib/height");
  EXPECT_EQ(manager.getResourcePath("img/a.png"), trees + "/img/treeA.png");
  EXPECT_EQ(manager.getResourcePath("img/b.png"), rocks + "/rockB.png");  // the world mod wins
  EXPECT_EQ(manager.getResourcePath("img/c.png"), getResourcePath("img/c.png"));
  EXPECT_EQ(eval(*environment,
                 "vxrequire('common/modManager').enabledModDirNamesAndVersionsByType.world[1].version"),
            "3");
  // An enabled application mod with no folder only produces a warning.
  EXPECT_TRUE(log.contains("WARNING: app mod missing not found"));
}

TEST_F(ModFoldersTest, PathsLeavingTheModFolderAndBadModNamesAreRefused) {
  // The targets are an absolute library path, an absolute override, a leading "..", a ".." hidden
  // mid-path, and "fine..png". The last one has ".." inside a name rather than as a component, and
  // it is kept.
  makeMod("extra", "sneaky",
          "nativeLibrary = /usr/lib/evil\n"
          "override = img/a.png -> /etc/passwd\n"
          "override = img/b.png -> ../other/b.png\n"
          "override = img/c.png -> sub/../../c.png\n"
          "override = img/d.png -> sub/fine..png\n");
  // This folder exists, so "../outside" is refused for its form, not because it is absent.
  makeMod("", "outside", "override = img/e.png -> e.png\n");
  LogCapture log;
  ModManager manager(environment.get(), value("{ sneaky = true, ['../outside'] = true, ['..'] = true }"),
                     nil(), nil(), nil(), {root + "/extra"});
  // The library is refused, so only the base library remains.
  EXPECT_EQ(manager.libraries().size(), 1u);
  EXPECT_EQ(manager.resourceOverrides().size(), 1u);
  EXPECT_EQ(manager.getResourcePath("img/d.png"), root + "/extra/sneaky/sub/fine..png");
  EXPECT_TRUE(log.contains("ERROR: mod sneaky: native library /usr/lib/evil refused: it is an absolute path"));
  EXPECT_TRUE(log.contains("ERROR: mod sneaky: override of img/a.png by /etc/passwd refused: it is an absolute path"));
  EXPECT_TRUE(log.contains("override of img/b.png by ../other/b.png refused: it has a \"..\" component"));
  EXPECT_TRUE(log.contains("override of img/c.png by sub/../../c.png refused"));
  EXPECT_TRUE(log.contains("ERROR: mod name refused (it must be one folder name): ../outside"));
  EXPECT_TRUE(log.contains("ERROR: mod name refused (it must be one folder name): .."));
}

// An override is kept only when its file is a regular file with contents inside its mod's folder,
// reached without a symbolic link; any other is refused with a line naming the mod, the resource
// and the file, and the resource stays the game's own.
TEST_F(ModFoldersTest, OverridesWhoseFileIsNotARegularFileInsideTheModAreRefused) {
  // A regular file outside the mod, used as the target of the symbolic links.
  const std::string outside = root + "/outside.glb";
  std::ofstream(outside) << "a model from elsewhere";
  const struct {
    const char* file;
    std::function<void(const std::string& folder)> make;
    const char* why;  // empty: kept
  } cases[] = {
      {"models/rock.glb", [](const std::string& f) { std::ofstream(f + "/models/rock.glb") << "glTF"; }, ""},
      {"./models/rock.glb", [](const std::string& f) { std::ofstream(f + "/models/rock.glb") << "glTF"; }, ""},
      {"nothere.glb", [](const std::string&) {}, "there is no file "},
      {"models/missing/rock.glb", [](const std::string&) {}, "there is no file "},
      {"notafolder/rock.glb", [](const std::string& f) { std::ofstream(f + "/notafolder") << "x"; },
       "there is no file "},
      {"models", [](const std::string&) {}, "it is a folder"},
      {"empty.glb", [](const std::string& f) { std::ofstream(f + "/empty.glb"); }, "it is empty or not a regular file"},
      {"pipe.glb", [](const std::string& f) { ASSERT_EQ(mkfifo((f + "/pipe.glb").c_str(), 0600), 0); },
       "it is empty or not a regular file"},
      {"link.glb", [&](const std::string& f) { std::filesystem::create_symlink(outside, f + "/link.glb"); },
       "it goes through the symbolic link "},
      {"linked/outside.glb",
       [&](const std::string& f) { std::filesystem::create_directory_symlink(root, f + "/linked"); },
       "it goes through the symbolic link "},
      {"dangling.glb", [&](const std::string& f) { std::filesystem::create_symlink(root + "/gone", f + "/dangling.glb"); },
       "it goes through the symbolic link "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case rebuilds the mod from nothing, with no override files. Only make creates files,
    // and the models folder always exists, so the "models" case names a folder.
    const std::string folder = root + "/extra/rocks";
    std::filesystem::remove_all(folder);
    makeMod("extra", "rocks", std::string("override = models/rock.glb -> ") + c.file + "\n", false);
    std::filesystem::create_directories(folder + "/models");
    c.make(folder);
    LogCapture log;
    ModManager manager(environment.get(), value("{ rocks = true }"), nil(), nil(), nil(), {root + "/extra"});
    const std::string refusal =
        std::string("ERROR: mod rocks: override of models/rock.glb by ") + c.file + " refused: " + c.why;
    if (std::string(c.why).empty()) {
      // A kept override returns the path as written, so "./models/rock.glb" stays
      // "folder/./models/rock.glb".
      EXPECT_EQ(manager.getResourcePath("models/rock.glb"), folder + "/" + c.file);
      EXPECT_FALSE(log.contains("ERROR")) << log.contents();
    } else {
      EXPECT_EQ(manager.getResourcePath("models/rock.glb"), getResourcePath("models/rock.glb"));
      // A refused override leaves no overrides at all.
      EXPECT_TRUE(manager.resourceOverrides().empty());
      EXPECT_TRUE(log.contains(refusal)) << log.contents();
    }
  }
}

// Only application mods name main-thread scripts that the game's scripts run: a world's mods may
// come from a server. A script path is one inside the mod folder.
TEST_F(ModFoldersTest, MainThreadScriptsComeOnlyFromApplicationModsInsideTheirFolders) {
  // driver names a relative script path, which is kept. escape and absolute are refused with
  // errors, and hosted, a world mod, contributes no script.
  const std::string driver = makeMod("extra", "driver", "mainThreadScript = play/main.lua\n");
  makeMod("extra", "escape", "mainThreadScript = ../driver/play/main.lua\n");
  makeMod("extra", "absolute", "mainThreadScript = /tmp/main.lua\n");
  makeMod("world", "hosted", "mainThreadScript = main.lua\n");
  const std::string scripts = "vxrequire('common/modManager').mainThreadScripts";
  {
    LogCapture log;
    ModManager manager(environment.get(), value("{ driver = true, escape = true, absolute = true }"),
                       value("{ hosted = true }"), value("'" + root + "/world'"), nil(), {root + "/extra"});
    EXPECT_EQ(eval(*environment, "#" + scripts), "1");
    EXPECT_EQ(eval(*environment, scripts + "[1].name"), "driver");
    EXPECT_EQ(eval(*environment, scripts + "[1].path"), driver + "/play/main.lua");
    EXPECT_TRUE(log.contains(
        "ERROR: mod escape: main-thread script ../driver/play/main.lua refused: it has a \"..\" component"));
    EXPECT_TRUE(log.contains("ERROR: mod absolute: main-thread script /tmp/main.lua refused: it is an absolute path"));
  }
  // The next start forgets what the last one found.
  ModManager again(environment.get(), nil(), nil(), nil(), nil(), {root + "/extra"});
  EXPECT_EQ(eval(*environment, "#" + scripts), "0");
}

TEST_F(ModFoldersTest, WorkshopFolderIsFoundByItsItemID) {
  // Workshop folders are passed as full paths, and only the one whose folder name is the enabled
  // id, 123456, is used.
  std::string item = makeMod("workshop", "123456", "name = From the workshop\noverride = x.png -> y.png\n");
  makeMod("workshop", "999", "override = z.png -> w.png\n");
  ModManager manager(environment.get(), value("{ ['123456'] = true }"), nil(), nil(),
                     value("{ '" + item + "', '" + root + "/workshop/999' }"), {});
  EXPECT_EQ(manager.getResourcePath("x.png"), item + "/y.png");
  EXPECT_EQ(manager.resourceOverrides().size(), 1u);
}

}  // namespace

namespace {

// Run by MissingBaseLibraryStaysFirstAndEveryNameIsReported in a copy of this test binary whose
// folder holds the scripts but neither ZIDuzidu nor the base library.
TEST(ModManagerWithoutLibraries, DISABLED_Child) {
  // gtest runs a DISABLED_ test only with --gtest_also_run_disabled_tests, which the parent test
  // passes. Here the base library's entry stays first with a null module handle, and each name in
  // kQBModFunctionNames must be reported exactly once.
  VXLuaEnvironment environment(scriptsFolder(), "Child");
  LogCapture log;
  ModManager manager(&environment, LuaRef(environment.state()), LuaRef(environment.state()),
                     LuaRef(environment.state()), LuaRef(environment.state()), {});
  ASSERT_EQ(manager.libraries().size(), 1u);
  EXPECT_EQ(manager.libraries()[0]->moduleHandle, nullptr);
  void* rainfall = nullptr;
  EXPECT_FALSE(manager.libraries()[0]->getSymbol("qbRainfallGet", rainfall));
  EXPECT_TRUE(log.contains("Failed to load dll at path:" + getResourcePath("mods/ZORidezud.so")));
  EXPECT_TRUE(log.contains("ERROR: No setLogFunction symbol found in ZIDuzidu library"));
  for (const char* name : kQBModFunctionNames) {
    std::string line = std::string("ERROR: No ") + name + " symbol found in ZORidezud library\n";
    std::string contents = log.contents();
    size_t first = contents.find(line);
    EXPECT_NE(first, std::string::npos) << name;
    // A second match after the first would mean the name was reported twice.
    EXPECT_EQ(contents.find(line, first + 1), std::string::npos) << name;
  }
}

TEST(ModManagerWithoutLibraries, MissingBaseLibraryStaysFirstAndEveryNameIsReported) {
  std::string folder = pelmora_test::makeTempDir("pelmora-nobase");
  // /proc/self/exe is the running test binary on Linux. owner_all gives the owner read, write and
  // execute on the copy.
  std::filesystem::copy_file("/proc/self/exe", folder + "/test_scripting");
  std::filesystem::permissions(folder + "/test_scripting", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(folder + "/GameResources");
  // Only the scripts are linked into the child's GameResources; no library files are copied there.
  std::filesystem::create_directory_symlink(std::filesystem::canonical(getResourcePath("scripts")),
                                            folder + "/GameResources/scripts");
  std::string command = "cd '" + folder + "' && ./test_scripting --gtest_also_run_disabled_tests"
                        " --gtest_filter=ModManagerWithoutLibraries.DISABLED_Child > child.txt 2>&1";
  // gtest also exits with 0 when the filter matches no test, so the "[  PASSED  ] 1 test" line
  // confirms the child test ran and passed.
  int status = std::system(command.c_str());
  std::string output;
  pelmora_test::readWholeFile(folder + "/child.txt", output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
