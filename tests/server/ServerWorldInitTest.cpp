// The world's initialisation: where each enabled mod is found (and the refusal when one cannot
// be had), the mod list, the pre-generation cache, the type map's copies, the native libraries' biome
// initialisation and the world database's transactions.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "ServerWorldTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "scripting/RandomNumbers.h"
#include "server/PathCreator.h"
#include "server/ServerGOM.h"
#include "server/ServerTerrain.h"
#include "terrain/PlanetTestSupport.h"
#include "terrain/TerrainPreGenVert.h"

namespace server_test {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ServerWorldMods, EachModIsFoundWhereItIsAndOnlyWorkshopItemsAreCopied) {
  WorldHarness h;
  const std::string elsewhere = pelmora_test::makeTempDir("pelmora-mods");
  writeModFolder(h.newWorldFolder("mods/inWorld"), "1");
  writeModFolder(getSavePath("mods/inAvailable"), "2");
  writeModFolder(elsewhere + "/search/inSearch", "3");
  writeModFolder(elsewhere + "/items/111", "9");
  writeModFolder(elsewhere + "/items/inWorkshop", "4");
  writeTextFile(elsewhere + "/items/inWorkshop/data/trees.txt", "oak");
  writeModFolder(elsewhere + "/items/222", "9");
  h.modSearchPaths = {elsewhere + "/search"};
  h.workshopFolders = {elsewhere + "/items/111", elsewhere + "/items/inWorkshop", elsewhere + "/items/222"};

  LogCapture log;
  ASSERT_TRUE(h.create("abc", "Mods", {"inWorld", "inAvailable", "inSearch", "inWorkshop", "../evil"}));
  const std::string text = log.contents();

  EXPECT_EQ(occurrences(text, "Mod inWorld not found"), 0u);
  EXPECT_EQ(occurrences(text, "Mod inAvailable not found in world directory, checking available mods directory:" +
                              getSavePath("mods/inAvailable")),
            1u);
  EXPECT_EQ(occurrences(text, "Checking additionalSearchPath:" + elsewhere + "/search/inSearch"), 1u);
  EXPECT_EQ(occurrences(text, "Not found in mods directory:" + getSavePath("mods/inWorkshop") +
                              " checking installed Steam Workshop mods"),
            1u);
  // The folders visited, up to the matching one.
  EXPECT_EQ(occurrences(text, "Found Steam mod:"), 2u);
  EXPECT_EQ(occurrences(text, "Found Steam mod:" + elsewhere + "/items/111"), 1u);
  EXPECT_EQ(occurrences(text, "Found Steam mod:" + elsewhere + "/items/inWorkshop"), 1u);
  EXPECT_EQ(occurrences(text, "Sucessfuly installed mod:inWorkshop"), 1u);
  EXPECT_EQ(occurrences(text, "ERROR:Skipping the enabled mod \"../evil\""), 1u);

  EXPECT_EQ(fileBytes(h.worldFolder("mods/inWorkshop/data/trees.txt")), "oak");
  EXPECT_FALSE(fileExistsAtPath(h.worldFolder("mods/inAvailable")));
  EXPECT_FALSE(fileExistsAtPath(h.worldFolder("mods/inSearch")));
  EXPECT_FALSE(fileExistsAtPath(h.worldFolder("evil")));

  // The scripts' list, in their order, with each mod's version.
  const std::vector<ModNameAndVersion> expected = {
      {"inAvailable", "2"}, {"inSearch", "3"}, {"inWorkshop", "4"}, {"inWorld", "1"}};
  EXPECT_EQ(h.world().worldMods, expected);
}

// A mod that cannot be had refuses the world with a sentence for the player (the menu shows it)
// before the mod manager starts and before anything is copied or the new world is moved into
// place; the program goes on. Nothing half-copied stays to be taken for the mod at the next start.
TEST(ServerWorldMods, AModFoundNowhereOrNotCopiedRefusesTheWorldBeforeTheModManager) {
  struct MissingCase {
    const char* what;
    std::vector<std::string> mods;
    std::vector<std::string> workshopItems;  // else there are no workshop folders at all
    std::vector<std::string> lines;
    std::string refusal;
  };
  const std::string items = pelmora_test::makeTempDir("pelmora-items");
  // An item whose copy fails: its file is a link to nothing.
  writeModFolder(items + "/broken");
  ASSERT_EQ(symlink((items + "/nowhere").c_str(), (items + "/broken/lost.txt").c_str()), 0);
  writeModFolder(items + "/fine");

  // The lines name the new world's "mods" folder where "@" stands.
  const MissingCase cases[] = {
      {"no workshop folders", {"present", "ghost"}, {},
       {"ERROR: Failed to find mod:ghost. You can put it in the available mods directory (" +
            getSavePath("mods") +
            ") and restart the server, remove it from enabledMods in world config.xml, or install it "
            "manually at:@/ghost\n",
        "You may simply be able to subscribe to the missing mod at:"
        "https://steamcommunity.com/sharedfiles/filedetails/?id=ghost\n"},
       "This world uses the mod \"ghost\", which was not found. Put the mod's folder at " + getSavePath("mods/ghost") +
           " to open the world"},
      {"a workshop item that cannot be copied", {"present", "broken"}, {items + "/broken"},
       {"Found Steam mod:" + items + "/broken\n",
        "ERROR: Failed to copy mod from steam workshop path:" + items +
            "/broken. You can put it in the available mods directory and restart the server, remove it from "
            "enabledMods in world config.xml, or install it manually at:@/broken\n"},
       "This world uses the mod \"broken\", which could not be copied from the workshop item's folder " + items +
           "/broken into the world: "},
      {"a workshop item that can be copied, then a mod found nowhere", {"fine", "ghost"}, {items + "/fine"},
       {"ERROR: Failed to find mod:ghost."},
       "This world uses the mod \"ghost\", which was not found."},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.what);
    WorldHarness h;
    const std::string worldMods = h.newWorldFolder("mods");
    writeModFolder(h.newWorldFolder("mods/present"));
    h.workshopFolders = c.workshopItems;
    foundation_test::LogCapture log;
    std::string refusal;
    try {
      h.create("abc", "Missing", c.mods);
      ADD_FAILURE() << "the world was made";
    } catch (const WorldOpenRefusal& error) {
      refusal = error.what();
    }
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    const std::string logged = log.contents();
    for (std::string line : c.lines) {
      if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, worldMods);
      EXPECT_EQ(occurrences(logged, line), 1u) << line << "\n" << logged;
    }
    // The mod manager would have enabled the mod that is present.
    EXPECT_EQ(occurrences(logged, "Enabled world mod present"), 0u);
    // Nothing copied for the refused world, and no world in the list.
    EXPECT_EQ(getDirectoryContents(worldMods), std::vector<std::string>{"present"});
    EXPECT_FALSE(fileExistsAtPath(h.worldFolder()));
  }
}

// The world's cache is kept only at its exact size; a public copy of another size than the cache
// (cut short or grown) is never served: it is published again.
TEST(ServerWorldFiles, ACacheOfTheRightSizeIsKeptAndAnyOtherIsBuiltAgainAndPublished) {
  const std::string seedText = "abc";
  const auto seed = static_cast<int32_t>(RandomNumberGenerator::seedFromText(seedText));
  const std::string_view expected = planet_test::preGenForSeed(seed).bytes();
  const std::string whole(expected);
  struct CacheCase {
    const char* what;
    std::optional<std::string> cache;
    std::optional<std::string> publicCopy;
    bool rebuilt;
    std::optional<std::string> published;  // what the public folder holds after the creation
  };
  const CacheCase cases[] = {
      {"a whole cache", whole, std::nullopt, false, std::nullopt},
      {"a truncated cache", whole.substr(0, 1000), std::nullopt, true, whole},
      {"an oversized cache", whole + "x", std::nullopt, true, whole},
      {"no cache", std::nullopt, std::nullopt, true, whole},
      {"a whole cache and a truncated copy", whole, whole.substr(0, 1000), false, whole},
      {"a whole cache and an oversized copy", whole, whole + "x", false, whole},
      {"a whole cache and a copy of its size", whole, std::string(whole.size(), 'c'), false,
       std::string(whole.size(), 'c')},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.what);
    WorldHarness h;
    if (c.cache) writeTextFile(h.newWorldFolder("terrainPreGenCache"), *c.cache);
    if (c.publicCopy) writeTextFile(h.newWorldFolder("http/public/terrainPreGenCache"), *c.publicCopy);
    LogCapture log;
    ASSERT_TRUE(h.create(seedText, "Cache", {}, "", /*withCache=*/false));
    EXPECT_EQ(fileBytes(h.worldFolder("terrainPreGenCache")), expected);
    EXPECT_EQ(log.contains("pregeneration complete"), c.rebuilt);
    const std::string published = h.worldFolder("http/public/terrainPreGenCache");
    EXPECT_EQ(fileExistsAtPath(published), c.published.has_value());
    if (c.published) {
      EXPECT_EQ(fileBytes(published), *c.published);
    }
  }
}

TEST(ServerWorldFiles, EveryInitialisationPublishesTheTypeMapUnderTheIndexTheScriptsGive) {
  WorldHarness h;
  ASSERT_TRUE(h.create("abc"));
  EXPECT_EQ(h.world().typeMapIndex, 1);
  const std::string typeMap = fileBytes(h.worldFolder("typeMap"));
  ASSERT_FALSE(typeMap.empty());
  EXPECT_EQ(fileBytes(h.worldFolder("typeMap_1")), typeMap);
  EXPECT_EQ(fileBytes(h.worldFolder("http/public/typeMap_1")), typeMap);
  h.close();

  // Loaded again unchanged: the same index, both copies written again.
  removeFile(h.worldFolder("typeMap_1"));
  removeFile(h.worldFolder("http/public/typeMap_1"));
  ASSERT_TRUE(h.reopen());
  EXPECT_EQ(h.world().typeMapIndex, 1);
  EXPECT_EQ(fileBytes(h.worldFolder("typeMap_1")), typeMap);
  EXPECT_EQ(fileBytes(h.worldFolder("http/public/typeMap_1")), typeMap);
  h.close();

  // The scripts give a new type a number while the world starts: a new map under a new index.
  h.replaceModule("server/serverWorld", R"(
    local m = {}
    function m:setBridge(bridge)
      self.treeIndex = vxrequire("server/typeMapLoader"):indexForTypeName("tree")
    end
    return m
  )");
  ASSERT_TRUE(h.reopen());
  EXPECT_EQ(h.world().typeMapIndex, 2);
  EXPECT_EQ(eval(*h.environment, "vxrequire('server/serverWorld').treeIndex"), "1");
  const std::string changed = fileBytes(h.worldFolder("typeMap"));
  EXPECT_NE(changed, typeMap);
  EXPECT_EQ(fileBytes(h.worldFolder("typeMap_2")), changed);
  EXPECT_EQ(fileBytes(h.worldFolder("http/public/typeMap_2")), changed);
  EXPECT_EQ(fileBytes(h.worldFolder("typeMap_1")), typeMap);
}

// The scripts' probe of the world database during the initialisation.
int bulkTransactionOpenForScripts(lua_State* L) {
  auto* h = static_cast<WorldHarness*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_pushboolean(L, h->world().worldDatabase->bulkTransactionIsOpen() ? 1 : 0);
  return 1;
}

// The scripts' probe of the biome recorder library: how many times its qbBiomeInit ran so far (0
// while the world has not loaded it).
int biomeInitCallsForScripts(lua_State* L) {
  void* handle = dlopen(lua_tostring(L, lua_upvalueindex(1)), RTLD_NOW | RTLD_NOLOAD);
  int calls = 0;
  if (handle) {
    using RecordFn = int (*)(const void**, const void**, const void**);
    if (auto record = reinterpret_cast<RecordFn>(dlsym(handle, "testBiomeInitRecord"))) {
      const void* unused[3];
      calls = record(&unused[0], &unused[1], &unused[2]);
    }
    dlclose(handle);
  }
  lua_pushinteger(L, calls);
  return 1;
}

TEST(ServerWorldInit, NativeLibrariesInitTheirBiomesOnceThenThePathCreatorIsMadeAndTheBulkTransactionOpensLast) {
  WorldHarness h;
  // Put in place for the creation; the world loads it from its own folder.
  writeModFolder(h.newWorldFolder("mods/recorder"), "1", "nativeLibrary = lib/recorder\n");
  const std::string placedPath = h.newWorldFolder("mods/recorder/lib/recorder.so");
  const std::string libraryPath = h.worldFolder("mods/recorder/lib/recorder.so");
  createDirectoriesIfNeededForFilePath(placedPath);
  ASSERT_EQ(symlink(planet_test::testModPath("biomeInitRecorder").c_str(), placedPath.c_str()), 0);
  h.onEnvironment = [&h, libraryPath](VXLuaEnvironment& environment) {
    lua_State* L = environment.state();
    lua_pushlightuserdata(L, &h);
    lua_pushcclosure(L, &bulkTransactionOpenForScripts, 1);
    lua_setglobal(L, "bulkTransactionOpen");
    lua_pushstring(L, libraryPath.c_str());
    lua_pushcclosure(L, &biomeInitCallsForScripts, 1);
    lua_setglobal(L, "biomeInitCalls");
  };
  h.replaceModule("server/serverWorld", R"(
    local m = {}
    function m:setBridge(bridge) self.bulkDuringInit = bulkTransactionOpen() end
    return m
  )");
  // The path creator hands itself to its module while the world starts.
  h.replaceModule("server/pathCreator", R"(
    local m = {}
    function m:setBridge(bridge)
      self.bridge = bridge
      self.bulkDuringInit = bulkTransactionOpen()
      self.biomeInitsBefore = biomeInitCalls()
    end
    return m
  )");
  ASSERT_TRUE(h.create("abc", "Biomes", {"recorder"}));
  ServerWorld& world = h.world();
  EXPECT_EQ(eval(*h.environment, "tostring(vxrequire('server/serverWorld').bulkDuringInit)"), "false");
  EXPECT_TRUE(world.worldDatabase->bulkTransactionIsOpen());

  // The path creator came after the libraries' biome code and before the bulk transaction, and is
  // attached to the terrain and the object manager, its graph seeded with the base faces.
  ASSERT_NE(world.pathCreator, nullptr);
  EXPECT_EQ(eval(*h.environment, "vxrequire('server/pathCreator').biomeInitsBefore"), "1");
  EXPECT_EQ(eval(*h.environment, "tostring(vxrequire('server/pathCreator').bulkDuringInit)"), "false");
  EXPECT_EQ(eval(*h.environment, "tostring(vxrequire('server/pathCreator').bridge ~= nil)"), "true");
  EXPECT_EQ(world.terrain->pathHooks, world.pathCreator.get());
  EXPECT_EQ(world.gom->pathCreator, world.pathCreator.get());
  EXPECT_EQ(world.pathCreator->logsFolder, h.worldFolder("logs"));
  for (const TerrainFace* base : world.terrain->baseFaces) {
    for (const PathGraphChanges& record : world.pathCreator->graphChanges) {
      EXPECT_TRUE(record.changedFaces.count(const_cast<TerrainFace*>(base)));
    }
  }

  void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "the world's mod manager has not loaded the recorder";
  using RecordFn = int (*)(const void**, const void**, const void**);
  auto record = reinterpret_cast<RecordFn>(dlsym(handle, "testBiomeInitRecord"));
  ASSERT_NE(record, nullptr);
  const void* context = nullptr;
  const void* slot0 = nullptr;
  const void* slot1 = nullptr;
  EXPECT_EQ(record(&context, &slot0, &slot1), 1);
  EXPECT_EQ(context, &world.biomeContext);
  // The terrain had filled its slot of the shared context before the libraries' biome code ran.
  EXPECT_EQ(slot0, world.terrain->getGenerator());
  dlclose(handle);
}

}  // namespace
}  // namespace server_test
