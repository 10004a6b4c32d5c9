// The configuration files: exact layouts, upgrades from old versions, atomic saves and recovery.
#include <gtest/gtest.h>

#include <string>

#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"

namespace {

using foundation_test::LogCapture;
using pelmora_test::fileContents;

// Writes raw bytes without the save rules, for files a save would never produce. A failed
// assertion returns only from this helper, so the calling test goes on.
void writeFileDirectly(const std::string& path, const std::string& contents) {
  writeToFile(path, contents);
  ASSERT_EQ(fileContents(path), contents);
}

// The exact bytes saveGameConfig writes for sampleGameConfig(): tab indentation, class version 4,
// fields in saved order and a blank line at the end. Other tests edit copies of it by finding
// fixed substrings, so a change here must keep those substrings.
const char* const kGameConfigV4 =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<cereal>\n"
    "\t<value0>\n"
    "\t\t<cereal_class_version>4</cereal_class_version>\n"
    "\t\t<resolution>\n\t\t\t<value0>1920</value0>\n\t\t\t<value1>1080</value1>\n\t\t</resolution>\n"
    "\t\t<resolutionType>1</resolutionType>\n"
    "\t\t<windowMode>2</windowMode>\n"
    "\t\t<windowSize>\n\t\t\t<value0>1280</value0>\n\t\t\t<value1>720</value1>\n\t\t</windowSize>\n"
    "\t\t<vsync>true</vsync>\n"
    "\t\t<fovY>1.2217310000000001</fovY>\n"
    "\t\t<windowPos>\n\t\t\t<value0>805240832</value0>\n\t\t\t<value1>-5</value1>\n\t\t</windowPos>\n"
    "\t\t<locale>fr</locale>\n"
    "\t\t<additionalModSearchPaths size=\"dynamic\">\n"
    "\t\t\t<value0>/mods/a</value0>\n\t\t\t<value1>/mods/b</value1>\n"
    "\t\t</additionalModSearchPaths>\n"
    "\t</value0>\n"
    "</cereal>\n\n";

// Holds the same values as kGameConfigV4, field for field, so changing one needs the same change
// in the other.
GameClientConfigurationData sampleGameConfig() {
  GameClientConfigurationData config;
  config.resolution = {1920, 1080};
  config.windowSize = {1280, 720};
  config.windowPos = {kCentredWindowPosition, -5};
  config.resolutionType = 1;
  config.windowMode = 2;
  config.vsync = true;
  config.fovY = 1.2217310000000001;
  config.locale = "fr";
  config.additionalModSearchPaths = {"/mods/a", "/mods/b"};
  return config;
}

TEST(GameConfig, SavesTheExactLayoutAndLoadsItBack) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/gameConfig.xml";
  ASSERT_TRUE(saveGameConfig(sampleGameConfig(), path));
  EXPECT_EQ(fileContents(path), kGameConfigV4);
  // A successful save goes through a temporary file and leaves none behind.
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));

  GameClientConfigurationData loaded;
  // Set opposite to the file's value, so a passing check shows the load wrote it.
  loaded.vsync = false;
  ASSERT_TRUE(loadGameConfig(loaded, path));
  EXPECT_EQ(loaded.resolution, glm::ivec2(1920, 1080));
  EXPECT_EQ(loaded.windowSize, glm::ivec2(1280, 720));
  EXPECT_EQ(loaded.windowPos, glm::ivec2(kCentredWindowPosition, -5));
  EXPECT_EQ(loaded.resolutionType, 1);
  EXPECT_EQ(loaded.windowMode, 2);
  EXPECT_TRUE(loaded.vsync);
  EXPECT_EQ(loaded.fovY, 1.2217310000000001);
  EXPECT_EQ(loaded.locale, "fr");
  EXPECT_EQ(loaded.additionalModSearchPaths, (std::vector<std::string>{"/mods/a", "/mods/b"}));
}

TEST(GameConfig, VersionOneLoadsWithDefaultsAndIsSavedAsVersionFour) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/gameConfig.xml";
  // Fields in another order than saved: XML fields are found by name.
  writeFileDirectly(path,
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cereal>\n<value0>\n"
                    "<cereal_class_version>1</cereal_class_version>\n"
                    "<vsync>false</vsync><fovY>0.5</fovY>\n"
                    "<resolution><value0>800</value0><value1>600</value1></resolution>\n"
                    "<windowMode>1</windowMode><resolutionType>3</resolutionType>\n"
                    "<windowSize><value0>640</value0><value1>480</value1></windowSize>\n"
                    "</value0>\n</cereal>\n");
  GameClientConfigurationData loaded;
  // These preset values show which fields a version 1 load resets and which it keeps. windowPos
  // and locale are absent from version 1 and come back as centred and empty, while the search
  // paths stay as the caller set them.
  loaded.windowPos = {10, 20};
  loaded.locale = "de";
  loaded.additionalModSearchPaths = {"/kept"};
  ASSERT_TRUE(loadGameConfig(loaded, path));
  EXPECT_EQ(loaded.resolution, glm::ivec2(800, 600));
  EXPECT_EQ(loaded.windowSize, glm::ivec2(640, 480));
  EXPECT_EQ(loaded.resolutionType, 3);
  EXPECT_EQ(loaded.windowMode, 1);
  EXPECT_FALSE(loaded.vsync);
  EXPECT_EQ(loaded.fovY, 0.5);
  EXPECT_EQ(loaded.windowPos, glm::ivec2(kCentredWindowPosition, kCentredWindowPosition));
  EXPECT_EQ(loaded.locale, "");
  EXPECT_EQ(loaded.additionalModSearchPaths, std::vector<std::string>{"/kept"});

  // Cleared so the save below has an empty list; the element is still written, as the loop checks.
  loaded.additionalModSearchPaths.clear();
  ASSERT_TRUE(saveGameConfig(loaded, path));
  std::string saved = fileContents(path);
  EXPECT_NE(saved.find("<cereal_class_version>4</cereal_class_version>"), std::string::npos);
  // Only presence is checked, not order or values: each field of version 4 must appear after the
  // upgrade.
  for (const char* field : {"resolution", "resolutionType", "windowMode", "windowSize", "vsync", "fovY",
                            "windowPos", "locale", "additionalModSearchPaths"})
    EXPECT_NE(saved.find(std::string("<") + field), std::string::npos) << field;
}

TEST(GameConfig, VersionThreeKeepsTheCallersSearchPaths) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/gameConfig.xml";
  std::string text = kGameConfigV4;
  const std::string version4 = "<cereal_class_version>4";
  // Only the class version changes, so locale and windowPos still load from the text. The search
  // paths in the file are ignored and the caller's stay.
  text.replace(text.find(version4), version4.size(), "<cereal_class_version>3");
  writeFileDirectly(path, text);
  GameClientConfigurationData loaded;
  loaded.additionalModSearchPaths = {"/from/caller"};
  ASSERT_TRUE(loadGameConfig(loaded, path));
  EXPECT_EQ(loaded.locale, "fr");
  EXPECT_EQ(loaded.windowPos, glm::ivec2(kCentredWindowPosition, -5));
  EXPECT_EQ(loaded.additionalModSearchPaths, std::vector<std::string>{"/from/caller"});
}

TEST(GameConfig, BooleanIsTrueOnlyFromTheTextTrue) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/gameConfig.xml";
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"false", false}, {"1", false}, {"yes", false}};
  for (const auto& [text, expected] : cases) {
    std::string document = kGameConfigV4;
    // 11 is the length of "<vsync>true" (7 + 4), so exactly the old value is replaced. "1" and
    // "yes" load as false rather than failing.
    document.replace(document.find("<vsync>true"), 11, std::string("<vsync>") + text);
    writeFileDirectly(path, document);
    GameClientConfigurationData loaded;
    // The opposite start value makes each case prove that the load set the field.
    loaded.vsync = !expected;
    ASSERT_TRUE(loadGameConfig(loaded, path)) << text;
    EXPECT_EQ(loaded.vsync, expected) << text;
  }
}

TEST(ConfigFiles, LoadFailuresAreLoggedAndLeaveTheFileAlone) {
  std::string folder = pelmora_test::makeTempDir("pelmora-config");
  std::string full = kGameConfigV4;
  struct BadCase {
    const char* what;
    std::string text;
  };
  std::string noVersion = full;
  // Removes the class version line; the assertion after the cases confirms that no trace of the
  // tag is left.
  noVersion.erase(noVersion.find("\t\t<cereal_class_version>"), 45);
  std::string missingField = full;
  // 28 covers the two tabs and the whole element, leaving only its line break. The field is
  // missing while the document stays well formed.
  missingField.erase(missingField.find("\t\t<windowMode>"), 28);
  std::string badNumber = full;
  // Turns the windowMode value into "x", a number that does not parse.
  badNumber.replace(badNumber.find(">2</windowMode"), 2, ">x");
  const BadCase cases[] = {
      {"truncated", full.substr(0, full.size() / 2)},
      {"no class version", noVersion},
      {"missing field", missingField},
      {"number that does not parse", badNumber},
      {"empty file", ""},
  };
  // These guard the edits above: if kGameConfigV4 changes so that an edit misses, they fail
  // instead of a case loading without its intended fault.
  ASSERT_EQ(noVersion.find("cereal_class_version"), std::string::npos);
  ASSERT_EQ(missingField.find("<windowMode>"), std::string::npos);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = folder + "/gameConfig.xml";
    writeFileDirectly(path, c.text);
    LogCapture log;
    GameClientConfigurationData loaded;
    EXPECT_FALSE(loadGameConfig(loaded, path));
    // Each failure logs exactly one line starting with a fixed prefix; rfind at position 0 returns
    // 0 only when the message starts with it.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("Failed to load cereal archive at path " + path + " - ", 0), 0u)
        << log.messages()[0];
    // A failed load must leave the file's bytes as they were, with no rewrite or recovery.
    EXPECT_EQ(fileContents(path), c.text);
  }
}

// Files nested far deeper than any record fail to load like any malformed file, instead of taking
// the parser's recursion through the stack.
TEST(ConfigFiles, FilesNestedAbsurdlyDeepFailToLoad) {
  std::string folder = pelmora_test::makeTempDir("pelmora-config");
  auto repeat = [](const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
  };
  // 50000 nested elements, far past the 256-level limit that the expected message names. The JSON
  // cases nest 200000 arrays and 100000 objects in the same way.
  const std::string deepXml = "<?xml version=\"1.0\"?>\n<cereal>" + repeat("<value0>", 50000) +
                              repeat("</value0>", 50000) + "</cereal>\n";
  const std::string deepJson = "{\"value0\": " + repeat("[", 200000) + repeat("]", 200000) + "}";
  const std::string deepObjects = repeat("{\"a\":", 100000) + "1" + repeat("}", 100000);
  struct Case {
    const char* file;
    std::string text;
    // Captureless lambdas convert to this function pointer, so each case carries its loader and a
    // fresh record to load into.
    bool (*load)(const std::string& path);
  };
  const Case cases[] = {
      {"config.xml", deepXml,
       [](const std::string& p) { ServerWorldConfigurationData r; return loadWorldConfig(r, p); }},
      {"gameConfig.xml", deepXml,
       [](const std::string& p) { GameClientConfigurationData r; return loadGameConfig(r, p); }},
      {"enabledAppMods.xml", deepXml,
       [](const std::string& p) { EnabledAppModsConfig r; return loadEnabledAppModsConfig(r, p); }},
      {"info.json", deepJson,
       [](const std::string& p) { ServerWorldInfoSaveData r; return loadWorldInfo(r, p); }},
      {"info.json", deepObjects,
       [](const std::string& p) { ServerWorldInfoSaveData r; return loadWorldInfo(r, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = folder + "/" + c.file;
    writeFileDirectly(path, c.text);
    LogCapture log;
    EXPECT_FALSE(c.load(path));
    // Every loader, and both JSON shapes, must give this same single message ending with the depth
    // limit.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to load cereal archive at path " + path +
                                                       " - nested deeper than 256 levels"});
    EXPECT_EQ(fileContents(path), c.text);
  }
}

// A missing file makes both loaders return false with no log line, unlike a malformed file, which
// logs one.
TEST(ConfigFiles, MissingFileFailsSilently) {
  std::string folder = pelmora_test::makeTempDir("pelmora-config");
  LogCapture log;
  GameClientConfigurationData game;
  ServerWorldInfoSaveData info;
  EXPECT_FALSE(loadGameConfig(game, folder + "/gameConfig.xml"));
  EXPECT_FALSE(loadWorldInfo(info, folder + "/info.json"));
  EXPECT_TRUE(log.messages().empty());
}

TEST(ConfigFiles, LeftOverTemporaryFileIsTakenUp) {
  std::string folder = pelmora_test::makeTempDir("pelmora-config");
  std::string path = folder + "/gameConfig.xml";
  ASSERT_TRUE(saveGameConfig(sampleGameConfig(), folder + "/other.xml"));
  // A complete save is moved to gameConfig.xml.tmp while gameConfig.xml itself does not exist.
  ASSERT_EQ(std::rename((folder + "/other.xml").c_str(), (path + ".tmp").c_str()), 0);
  GameClientConfigurationData loaded;
  // The load reads the leftover file and ends with it standing as gameConfig.xml, with no .tmp
  // left.
  ASSERT_TRUE(loadGameConfig(loaded, path));
  EXPECT_EQ(loaded.locale, "fr");
  EXPECT_TRUE(fileExistsAtPath(path));
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
}

TEST(ConfigFiles, SaveIntoAMissingFolderFailsAndCreatesNothing) {
  std::string folder = pelmora_test::makeTempDir("pelmora-config") + "/noSuchWorld";
  std::string path = folder + "/config.xml";
  LogCapture log;
  // The missing folder gives "File not found", and the save does not create it.
  EXPECT_FALSE(saveWorldConfig(ServerWorldConfigurationData{}, path));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to save cereal archive at path " + path + " - File not found"});
  EXPECT_FALSE(fileExistsAtPath(folder));
}

// A save whose temporary file cannot be moved onto the target (a folder stands there) reports the
// failure and leaves no complete ".tmp" that a later load would take up.
TEST(ConfigFiles, SaveThatCannotReplaceTheTargetFailsAndRemovesItsTemporaryFile) {
  std::string folder = pelmora_test::makeTempDir("pelmora-config");
  std::string path = folder + "/config.xml";
  // Creating a folder inside config.xml makes config.xml itself a non-empty folder, so the
  // temporary file cannot be moved onto it.
  createDirectoriesIfNeededForDirPath(path + "/inside");
  LogCapture log;
  EXPECT_FALSE(saveWorldConfig(ServerWorldConfigurationData{}, path));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind(
                "ERROR:Failed to save cereal archive at path " + path + " - could not replace the file: ", 0),
            0u)
      << log.messages()[0];
  // The temporary file is removed after the failed replace, and the folder in the way is left as
  // it was.
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
  EXPECT_TRUE(isDirectoryAtPath(path + "/inside"));
}

TEST(ConfigFiles, SaveReplacesTheWholeFile) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/config.xml";
  // 5000 bytes, longer than the saved file, so a load that succeeds shows that no old bytes trail
  // the new text.
  writeFileDirectly(path, std::string(5000, 'x'));
  ServerWorldConfigurationData config;
  config.worldName = "Short";
  ASSERT_TRUE(saveWorldConfig(config, path));
  ServerWorldConfigurationData loaded;
  ASSERT_TRUE(loadWorldConfig(loaded, path));
  EXPECT_EQ(loaded.worldName, "Short");
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
}

TEST(WorldConfig, SavesEnabledModsInEnablingOrder) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/config.xml";
  ServerWorldConfigurationData config;
  // Characters that XML reserves, which must come out as entities and load back unchanged.
  config.worldName = "Home <&> \"world\"";
  config.dayLength = 2880.0;
  // 0.1 is written with 17 significant digits, as 0.10000000000000001, so it loads back exactly
  // equal; 2880.0 is written as 2880.
  config.yearLength = 0.1;
  config.globalTimeZone = true;
  // Enabled mods keep the caller's order, unlike the app mods below, which are sorted.
  config.enabledMods = {"zeta", "alpha"};
  ASSERT_TRUE(saveWorldConfig(config, path));
  EXPECT_EQ(fileContents(path),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<cereal>\n"
            "\t<value0>\n"
            "\t\t<cereal_class_version>1</cereal_class_version>\n"
            "\t\t<worldName>Home &lt;&amp;&gt; &quot;world&quot;</worldName>\n"
            "\t\t<dayLength>2880</dayLength>\n"
            "\t\t<yearLength>0.10000000000000001</yearLength>\n"
            "\t\t<globalTimeZone>true</globalTimeZone>\n"
            "\t\t<enabledMods size=\"dynamic\">\n"
            "\t\t\t<value0>zeta</value0>\n"
            "\t\t\t<value1>alpha</value1>\n"
            "\t\t</enabledMods>\n"
            "\t</value0>\n"
            "</cereal>\n\n");
  ServerWorldConfigurationData loaded;
  ASSERT_TRUE(loadWorldConfig(loaded, path));
  EXPECT_EQ(loaded.worldName, config.worldName);
  EXPECT_EQ(loaded.yearLength, 0.1);
  EXPECT_TRUE(loaded.globalTimeZone);
  EXPECT_EQ(loaded.enabledMods, config.enabledMods);
}

TEST(EnabledAppMods, NamesAreSavedSortedAndUnique) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/enabledAppMods.xml";
  EnabledAppModsConfig config;
  // Duplicate and unsorted names; the file holds alpha, mid and zeta once each.
  config.enabledAppMods = {"zeta", "alpha", "mid", "alpha"};
  ASSERT_TRUE(saveEnabledAppModsConfig(config, path));
  EXPECT_EQ(fileContents(path),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<cereal>\n"
            "\t<value0>\n"
            "\t\t<cereal_class_version>1</cereal_class_version>\n"
            "\t\t<enabledAppMods size=\"dynamic\">\n"
            "\t\t\t<value0>alpha</value0>\n"
            "\t\t\t<value1>mid</value1>\n"
            "\t\t\t<value2>zeta</value2>\n"
            "\t\t</enabledAppMods>\n"
            "\t</value0>\n"
            "</cereal>\n\n");
  EnabledAppModsConfig loaded;
  ASSERT_TRUE(loadEnabledAppModsConfig(loaded, path));
  EXPECT_EQ(loaded.enabledAppMods, config.enabledAppMods);
}

TEST(WorldInfo, SavesTheExactJsonLayout) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/info.json";
  ServerWorldInfoSaveData info;
  info.worldName = "Home";
  info.seed = "12345";
  info.worldTime = 12.5;
  info.creationTime = 1700000000.25;
  info.lastPlayedTime = 0.1;
  info.lastPlayedVersion = "0.4.2.5";
  info.versionCompatibilityIndex = 3;
  ASSERT_TRUE(saveWorldInfo(info, path));
  // JSON uses four-space indentation and no final line break. It writes 0.1 as 0.1, where the XML
  // files write 0.10000000000000001.
  EXPECT_EQ(fileContents(path),
            "{\n"
            "    \"value0\": {\n"
            "        \"cereal_class_version\": 4,\n"
            "        \"worldName\": \"Home\",\n"
            "        \"seed\": \"12345\",\n"
            "        \"worldTime\": 12.5,\n"
            "        \"creationTime\": 1700000000.25,\n"
            "        \"lastPlayedTime\": 0.1,\n"
            "        \"lastPlayedVersion\": \"0.4.2.5\",\n"
            "        \"versionCompatibilityIndex\": 3\n"
            "    }\n"
            "}");
  ServerWorldInfoSaveData loaded;
  ASSERT_TRUE(loadWorldInfo(loaded, path));
  EXPECT_EQ(loaded.worldName, "Home");
  EXPECT_EQ(loaded.creationTime, 1700000000.25);
  EXPECT_EQ(loaded.lastPlayedTime, 0.1);
  EXPECT_EQ(loaded.versionCompatibilityIndex, 3);
}

TEST(WorldInfo, OlderVersionsLoadWithDefaults) {
  struct VersionCase {
    int version;
    double creationTime;
    const char* lastPlayedVersion;
    int compatibility;
  };
  const VersionCase cases[] = {
      {1, 0.0, "< a12", 0}, {2, 5.0, "< a12", 0}, {3, 5.0, "0.3", 0}, {4, 5.0, "0.3", 7}, {9, 5.0, "0.3", 7}};
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/info.json";
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.version);
    std::string text = "{\"value0\": {\"cereal_class_version\": " + std::to_string(c.version) +
                       ", \"seed\": \"s\", \"worldName\": \"n\", \"worldTime\": 2.5";
    // Each field is added only for the versions that carry it, so older files lack the later
    // fields.
    if (c.version >= 2) text += ", \"creationTime\": 5.0, \"lastPlayedTime\": 6.0";
    if (c.version >= 3) text += ", \"lastPlayedVersion\": \"0.3\"";
    if (c.version >= 4) text += ", \"versionCompatibilityIndex\": 7";
    text += "}}";
    writeFileDirectly(path, text);
    ServerWorldInfoSaveData loaded;
    // The preset values differ from every expected one, so each check shows that the load set the
    // field, defaults included. This differs from the game config, whose version 3 keeps the
    // caller's search paths.
    loaded.creationTime = loaded.lastPlayedTime = 99.0;
    loaded.lastPlayedVersion = "stale";
    loaded.versionCompatibilityIndex = 42;
    ASSERT_TRUE(loadWorldInfo(loaded, path));
    EXPECT_EQ(loaded.worldName, "n");
    EXPECT_EQ(loaded.worldTime, 2.5);
    EXPECT_EQ(loaded.creationTime, c.creationTime);
    EXPECT_EQ(loaded.lastPlayedTime, c.version >= 2 ? 6.0 : 0.0);
    EXPECT_EQ(loaded.lastPlayedVersion, c.lastPlayedVersion);
    EXPECT_EQ(loaded.versionCompatibilityIndex, c.compatibility);
  }
}

TEST(WorldInfo, ValueOfAnotherKindFailsToLoad) {
  std::string path = pelmora_test::makeTempDir("pelmora-config") + "/info.json";
  // worldName holds a number where text is expected; the load fails with one logged message.
  writeFileDirectly(path, "{\"value0\": {\"cereal_class_version\": 1, \"worldName\": 5, \"seed\": \"s\", "
                          "\"worldTime\": 1.0}}");
  LogCapture log;
  ServerWorldInfoSaveData loaded;
  EXPECT_FALSE(loadWorldInfo(loaded, path));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("Failed to load cereal archive at path " + path, 0), 0u);
}

}  // namespace
