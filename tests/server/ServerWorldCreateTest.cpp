// A new world and an existing one: the world folder's files, the world record, the sunrise start,
// loading's rules, the save cadence, the worlds that are refused, and a world killed mid-run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

#include "ServerWorldTestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "server/ServerTerrain.h"
#include "server/ServerTerrainRecords.h"
#include "server/ServerWorldRecords.h"

namespace server_test {
namespace {

// Used for the sun's angles: a full turn of 2π per day length.
const double kPi = glm::pi<double>();

// The version is the record's first four bytes in host order. A record shorter than four bytes
// gives 0.
uint32_t recordVersion(const std::string& bytes) {
  uint32_t version = 0;
  if (bytes.size() >= 4) std::memcpy(&version, bytes.data(), 4);
  return version;
}

// The stored world record of a world that is not open.
std::string storedWorldData(const std::string& worldFolder) {
  // Opens the world database directly, so it must only be used while no world holds it open.
  DatabaseEnvironment environment(worldFolder + "/worlddb", 32, 4);
  return environment.getDatabase("serverWorld")->dataForKey("worldData");
}

void storeWorldData(const std::string& worldFolder, const std::string& bytes) {
  DatabaseEnvironment environment(worldFolder + "/worlddb", 32, 4);
  environment.getDatabase("serverWorld")->setData(bytes, "worldData");
}

TEST(ServerWorldCreate, ANewWorldHasItsFilesAndRecordBeforeAnyTick) {
  WorldHarness h;
  // Taken before the creation, so a creationTime no smaller than this shows the time was stamped
  // during the create.
  const double before = static_cast<double>(std::time(nullptr));
  writeModFolder(h.newWorldFolder("mods/forestMod"));
  ASSERT_TRUE(h.create("abc", "First", {"forestMod"}));
  ServerWorld& world = h.world();

  ServerWorldConfigurationData config;
  ASSERT_TRUE(loadWorldConfig(config, h.worldFolder("config.xml")));
  EXPECT_EQ(config.worldName, "First");
  EXPECT_EQ(config.dayLength, 2880.0);
  // Config defaults: a day of 2880 and a year of 23040, the values that the speeds and the sunrise
  // test below are built on.
  EXPECT_EQ(config.yearLength, 23040.0);
  EXPECT_FALSE(config.globalTimeZone);
  EXPECT_EQ(config.enabledMods, std::vector<std::string>{"forestMod"});

  ServerWorldInfoSaveData info;
  ASSERT_TRUE(loadWorldInfo(info, h.worldFolder("info.json")));
  EXPECT_EQ(info.worldName, "First");
  EXPECT_EQ(info.seed, "abc");
  EXPECT_EQ(info.lastPlayedVersion, "0.4.2.5");
  EXPECT_EQ(info.versionCompatibilityIndex, 2);
  EXPECT_GE(info.creationTime, before);
  EXPECT_EQ(info.creationTime, world.creationTime);
  EXPECT_EQ(info.creationTime, std::floor(info.creationTime));
  // Written by the first of the two saves: the time before the sunrise start.
  EXPECT_EQ(info.worldTime, 2880.0);

  const std::string bytes = world.serverWorldDatabase->dataForKey("worldData");
  // A version 2 record is 67 bytes. The version 1 test below shows that its last 8 bytes hold the
  // creation world time.
  ASSERT_EQ(bytes.size(), 67u);
  EXPECT_EQ(recordVersion(bytes), 2u);
  ServerWorldSaveData record;
  ASSERT_TRUE(decodeServerWorldSaveData(bytes, record));
  EXPECT_EQ(record.seed, "abc");
  EXPECT_EQ(record.terrainLevelReduction, 1);
  EXPECT_EQ(record.worldTime, world.worldTime);
  EXPECT_EQ(record.spawnPosition, world.spawnPosition);
  EXPECT_EQ(record.worldGenOptions, "");
  EXPECT_EQ(record.creationWorldTime, 0.0);

  uint32_t expectedSeed = 0;
  // The numeric world seed is the 32-bit murmur hash of the three bytes of the seed text.
  murmurHash3_x86_32("abc", 3, 123, &expectedSeed);
  EXPECT_EQ(world.worldSeed, expectedSeed);
  EXPECT_EQ(world.maxSubdivisionLevel, 22);
  EXPECT_EQ(world.terrain->levels, 22);
  // One full turn of the sun per day: 2π/2880 radians per second of world time.
  EXPECT_EQ(world.sunRotationSpeed, 2.0 * kPi / 2880.0);
  EXPECT_EQ(world.yearSpeed, 1.0 / 23040.0);
  EXPECT_EQ(world.worldMods, (std::vector<ModNameAndVersion>{{"forestMod", "1.0"}}));
  EXPECT_TRUE(world.initialised);
  // A freshly created world keeps a bulk transaction open on its world database.
  EXPECT_TRUE(world.worldDatabase->bulkTransactionIsOpen());
}

TEST(ServerWorldCreate, ANewWorldStartsAtTheNextSunriseAtItsSpawnPosition) {
  struct SpawnCase {
    const char* what;
    const char* answer;       // the body of findSpawnPosition; empty: no such function
    bool scriptGivesSpawn;    // otherwise the terrain's spawn location stays
    glm::dvec3 spawn;
  };
  // Two cases take the script's vector as the spawn. A non-vector answer and a missing function
  // both fall back to the terrain's own search.
  const SpawnCase cases[] = {
      {"a vector from the scripts", "return vxm.vec3(0.3, 0.2, 0.9)", true, {0.3, 0.2, 0.9}},
      {"a polar spawn position", "return vxm.vec3(0, 1, 0)", true, {0.0, 1.0, 0.0}},
      {"a number instead of a vector", "return 42", false, {}},
      {"no function", "", false, {}},
  };
  for (const SpawnCase& c : cases) {
    SCOPED_TRACE(c.what);
    WorldHarness h;
    // Stub module with only setBridge. findSpawnPosition is added only when the case has a body.
    std::string module = "local vxm = vxrequire('common/vxm')\nlocal m = {}\nfunction m:setBridge(b) end\n";
    if (*c.answer) module += std::string("function m:findSpawnPosition(p) ") + c.answer + " end\n";
    h.replaceModule("server/serverWorld", module + "return m\n");
    LogCapture log;
    ASSERT_TRUE(h.create("abc"));
    ServerWorld& world = h.world();

    if (c.scriptGivesSpawn) {
      EXPECT_EQ(world.spawnPosition, c.spawn);
    } else {
      // The terrain's search starts from this fixed direction. The expected spawn is recomputed
      // from the same call.
      const glm::dvec3 start = glm::normalize(glm::dvec3(0.156835, 0.732298, 0.662683));
      EXPECT_EQ(world.spawnPosition, world.terrain->findSpawnLocation(start));
    }
    if (!*c.answer) {
      // A missing function is logged, not fatal: the create above still succeeded.
      EXPECT_TRUE(log.contains("Engine couldn't find expected function:findSpawnPosition"));
    }

    // Sunrise check: the latitude comes from asin(p.y), and the declination comes from the year
    // phase one day in (2π·2880/23040). When |tan δ·tan φ| exceeds 1, acos yields NaN; this is the
    // polar case, and for (0,1,0) the time is left at 2880.
    const glm::dvec3 p = glm::normalize(world.spawnPosition);
    const double declination = 0.41 * std::sin(2.0 * kPi * 2880.0 / 23040.0);
    const double hourAngle = std::acos(std::tan(declination) * std::tan(std::asin(p.y)));
    if (std::isnan(hourAngle)) {
      EXPECT_EQ(world.worldTime, 2880.0);
    } else {
      // The sunrise angle is the hour angle plus the longitude atan2(z, x) plus π/2, taken mod 2π.
      // The sun's angle at worldTime must match it, with worldTime falling within the second day,
      // (2880, 5760].
      const double sunrise = std::fmod(hourAngle + std::atan2(p.z, p.x) + kPi / 2.0, 2.0 * kPi);
      EXPECT_NEAR(std::fmod(2.0 * kPi / 2880.0 * world.worldTime, 2.0 * kPi), sunrise, 1e-9);
      EXPECT_GT(world.worldTime, 2880.0);
      EXPECT_LE(world.worldTime, 2.0 * 2880.0);
    }
    // The sun and the record follow the moved time.
    const double rotation = world.worldTime * world.sunRotationSpeed;
    const double declinationNow = 0.41 * std::sin(2.0 * kPi * world.worldTime / 23040.0);
    EXPECT_NEAR(world.sunDirection.x, -std::sin(rotation) * std::cos(declinationNow), 1e-12);
    ServerWorldSaveData record;
    ASSERT_TRUE(decodeServerWorldSaveData(world.serverWorldDatabase->dataForKey("worldData"), record));
    // The stored record was rewritten after the time moved, so the record and the live world
    // agree.
    EXPECT_EQ(record.worldTime, world.worldTime);
    EXPECT_EQ(record.spawnPosition, world.spawnPosition);
  }
}

TEST(ServerWorldLoad, ConfigurationRulesForNameDayYearAndTimeZone) {
  WorldHarness h;
  writeModFolder(h.newWorldFolder("mods/meadow"), "2");
  ASSERT_TRUE(h.create("abc", "Start", {"meadow"}));
  // The time and spawn live in the record, not in config.xml. Every config case below must reload
  // them unchanged.
  const double savedTime = h.world().worldTime;
  const glm::dvec3 savedSpawn = h.world().spawnPosition;
  h.close();

  struct LoadCase {
    const char* what;
    bool withConfig;
    std::string name;
    double dayLength, yearLength;
    bool globalTimeZone;
    std::string expectedName;
    double expectedSunSpeed, expectedYearSpeed;
  };
  // Expected values: a 64-byte name is kept, while a 65-byte or empty name becomes "No Name". A
  // day of 10 gives a sun speed of 2π/10, but 9.99 gives 0. A year of 10 gives a year speed of 0,
  // but 10.5 gives 1/10.5. With no config.xml the defaults of 2880 and 23040 apply and no mods are
  // enabled.
  const LoadCase cases[] = {
      {"64-byte name, day and year of 10", true, std::string(64, 'n'), 10.0, 10.0, true, std::string(64, 'n'),
       2.0 * kPi / 10.0, 0.0},
      {"65-byte name, day 9.99, year 10.5", true, std::string(65, 'n'), 9.99, 10.5, false, "No Name", 0.0,
       1.0 / 10.5},
      {"empty name", true, "", 2880.0, 23040.0, false, "No Name", 2.0 * kPi / 2880.0, 1.0 / 23040.0},
      {"no config.xml", false, "", 0.0, 0.0, false, "No Name", 2.0 * kPi / 2880.0, 1.0 / 23040.0},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.withConfig) {
      ServerWorldConfigurationData config{c.name, c.dayLength, c.yearLength, c.globalTimeZone, {"meadow"}};
      ASSERT_TRUE(saveWorldConfig(config, h.worldFolder("config.xml")));
    } else {
      ASSERT_TRUE(removeFile(h.worldFolder("config.xml")));
    }
    ASSERT_TRUE(h.reopen());
    ServerWorld& world = h.world();
    EXPECT_EQ(world.worldName, c.expectedName);
    EXPECT_EQ(world.sunRotationSpeed, c.expectedSunSpeed);
    EXPECT_EQ(world.yearSpeed, c.expectedYearSpeed);
    EXPECT_EQ(world.globalTimeZone, c.globalTimeZone);
    // The enabled mods come only from config.xml, so without it there are none and no world mods.
    const std::vector<std::string> mods = c.withConfig ? std::vector<std::string>{"meadow"} : std::vector<std::string>{};
    EXPECT_EQ(world.enabledMods, mods);
    EXPECT_EQ(world.worldMods.size(), c.withConfig ? 1u : 0u);
    EXPECT_EQ(world.worldTime, savedTime);
    EXPECT_EQ(world.spawnPosition, savedSpawn);
    EXPECT_EQ(world.seed, "abc");
    h.close();
  }
  // Loading writes none of the world's files.
  EXPECT_FALSE(fileExistsAtPath(h.worldFolder("config.xml")));
}

TEST(ServerWorldLoad, AVersionOneRecordLoadsAndInfoJsonIsWrittenAtSavesOneTwentyOneAndFortyOne) {
  WorldHarness h;
  ASSERT_TRUE(h.create("abc"));
  // The creation world time is saved into the record right away, as the decode below asserts.
  h.world().setCreationWorldTime(77.0);
  const ServerWorldSaveData saved = [&] {
    ServerWorldSaveData record;
    decodeServerWorldSaveData(h.world().serverWorldDatabase->dataForKey("worldData"), record);
    return record;
  }();
  ASSERT_EQ(saved.creationWorldTime, 77.0);
  ServerWorldInfoSaveData info;
  ASSERT_TRUE(loadWorldInfo(info, h.worldFolder("info.json")));
  h.close();

  // The same record as version 1: no creation world time at the end.
  std::string version1 = storedWorldData(h.worldFolder());
  ASSERT_EQ(version1.size(), 67u);
  // Cutting the 67-byte record to 59 drops its final 8 bytes, the creation world time. The first 4
  // bytes are then rewritten as version 1.
  version1.resize(59);
  const uint32_t one = 1;
  std::memcpy(version1.data(), &one, 4);
  storeWorldData(h.worldFolder(), version1);

  ASSERT_TRUE(h.reopen());
  ServerWorld& world = h.world();
  // A version 1 record has no creation world time, so it loads as 0. Everything else comes from
  // the shared fields and from info.json.
  EXPECT_EQ(world.creationWorldTime, 0.0);
  EXPECT_EQ(world.worldTime, saved.worldTime);
  EXPECT_EQ(world.spawnPosition, saved.spawnPosition);
  EXPECT_EQ(world.creationTime, info.creationTime);

  ASSERT_TRUE(removeFile(h.worldFolder("info.json")));
  std::vector<int> infoWrites;
  // Each save that wrote info.json is noted and the file deleted, so the next write shows up as
  // well.
  for (int save = 1; save <= 41; ++save) {
    world.save();
    if (fileExistsAtPath(h.worldFolder("info.json"))) {
      infoWrites.push_back(save);
      removeFile(h.worldFolder("info.json"));
    }
  }
  // info.json is written on the first save and then on every 20th one after it: 1, 21, 41.
  EXPECT_EQ(infoWrites, (std::vector<int>{1, 21, 41}));
  const std::string rewritten = world.serverWorldDatabase->dataForKey("worldData");
  // Saving rewrites the loaded version 1 record in the current version 2 layout.
  EXPECT_EQ(rewritten.size(), 67u);
  EXPECT_EQ(recordVersion(rewritten), 2u);
}

TEST(ServerWorldRefusals, IdentifiersThatAreNotPlainNamesTouchNothing) {
  struct IDCase {
    const char* what;
    std::string playerID, worldID, mustNotExist;
  };
  const std::string player = "76561198000000077";
  const std::string good = sha1Hex("refused identifiers");
  const IDCase cases[] = {
      {"player id leaving the players folder", "../escapedPlayer", good, "escapedPlayer"},
      {"player id with a separator", "a/b", good, "players/a"},
      {"upper-case world id", player, std::string(40, 'A'), "players/" + player},
      {"world id leaving the worlds folder", player, "../../outsideWorld", "outsideWorld"},
      {"world id of 39 digits", player, good.substr(1), "players/" + player},
  };
  for (const IDCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both creating and loading are refused, each with its own log capture.
    for (bool create : {true, false}) {
      LogCapture log;
      // No environment is given: a refused ID must be rejected before anything needs one.
      ServerWorld world(nullptr, c.playerID, {});
      const bool opened = create ? world.createWorld(nullptr, c.worldID, "n", "abc", "", {"mod"})
                                 : world.loadWorld(nullptr, c.worldID);
      EXPECT_FALSE(opened);
      EXPECT_TRUE(log.contains("ERROR:The world refuses the")) << log.contents();
      // The path the bad ID would have reached under the save folder must not have been made.
      EXPECT_FALSE(fileExistsAtPath(getSavePath(c.mustNotExist)));
    }
  }
}

TEST(ServerWorldRefusals, AWorldWithoutAUsableRecordIsNotLoadedAndNothingIsWritten) {
  WorldHarness h;
  ASSERT_TRUE(h.create("abc"));
  h.close();
  const std::string goodRecord = storedWorldData(h.worldFolder());
  ServerWorldSaveData record;
  ASSERT_TRUE(decodeServerWorldSaveData(goodRecord, record));
  auto withReduction = [&](int32_t reduction) {
    ServerWorldSaveData changed = record;
    changed.terrainLevelReduction = reduction;
    return encodeServerWorldSaveData(changed);
  };
  std::string damaged = goodRecord;
  damaged.resize(30);  // the seed's length promises more than is left

  struct RecordCase {
    const char* what;
    std::string bytes;  // empty: no record at all
    const char* error;
  };
  const RecordCase cases[] = {
      {"no record", "", "has no worldData record"},
      {"a record cut short", damaged, "has a worldData record that does not decode"},
      {"a reduction of 0 (23 levels)", withReduction(0), "records a terrain level reduction of 0"},
      {"a reduction of 18 (5 levels)", withReduction(18), "records a terrain level reduction of 18"},
  };
  // Snapshots of the files, so each refused reopen can be shown to leave them byte for byte
  // unchanged.
  const std::string infoBefore = fileBytes(h.worldFolder("info.json"));
  const std::string configBefore = fileBytes(h.worldFolder("config.xml"));
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The database environment is scoped so that it is closed before the world tries to open the
      // same database.
      DatabaseEnvironment environment(h.worldFolder("worlddb"), 32, 4);
      Database* table = environment.getDatabase("serverWorld");
      if (c.bytes.empty()) table->removeDataForKey("worldData");
      else table->setData(c.bytes, "worldData");
    }
    // Removed so that its absence afterwards shows a refused load writes no type map.
    removeFile(h.worldFolder("typeMap_1"));
    LogCapture log;
    EXPECT_FALSE(h.reopen());
    EXPECT_TRUE(log.contains(std::string("ERROR:The world ") + h.worldID + " " + c.error)) << log.contents();
    h.close();
    // A refused load leaves the record exactly as planted, including the absent record in the
    // first case.
    EXPECT_EQ(storedWorldData(h.worldFolder()), c.bytes);
    EXPECT_EQ(fileBytes(h.worldFolder("info.json")), infoBefore);
    EXPECT_EQ(fileBytes(h.worldFolder("config.xml")), configBefore);
    EXPECT_FALSE(fileExistsAtPath(h.worldFolder("typeMap_1")));
  }

  // A folder without a world database is not given one.
  WorldHarness empty;
  // Only config.xml is present. The refusal must come from the missing database, and must not
  // create one.
  writeTextFile(empty.worldFolder("config.xml"), configBefore);
  LogCapture log;
  EXPECT_FALSE(empty.reopen());
  EXPECT_TRUE(log.contains("ERROR:No world database at")) << log.contents();
  empty.close();
  EXPECT_FALSE(fileExistsAtPath(empty.worldFolder("worlddb")));
}

// The child creates a world and ticks it; after each save it reports the saved world time, then
// writes to a script table and its terrain without saving, and waits. It is killed while it waits.
void runWorldUntilKilled(const std::string& worldID, int reportsBeforeKill, std::vector<double>& reports) {
  // toParent carries each saved world time as a raw double. toChild carries a one-byte go signal
  // back.
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  preGenerateBeforeForking("abc");
  const pid_t child = fork();
  if (child == 0) {
    // Each side closes the ends it does not use. Once the child dies, the parent's read sees
    // end-of-file and the loop ends.
    close(toParent[0]);
    close(toChild[1]);
    WorldHarness h("76561198000000001", worldID);
    // The distinct exit codes mark where the child gave up. Any of them fails the SIGKILL check at
    // the end.
    if (!h.create("abc")) _exit(3);
    ServerWorld& world = h.world();
    Database* scripted = world.getDatabase("scripted");
    for (int saves = 0;;) {
      h.tick(0.3);
      // secondsSinceSave is 0 only on the tick that saved, so a report follows every save and
      // nothing else.
      if (world.secondsSinceSave != 0.0f) continue;
      const double saved = world.worldTime;
      if (write(toParent[1], &saved, sizeof saved) != sizeof saved) _exit(4);
      // Both writes happen after a save and are never saved themselves: one to a script table and
      // one dig on a base face chosen by the save count mod 20.
      scripted->setData("after save " + std::to_string(++saves), "last");
      world.terrain->digVertex(world.terrain->baseFaces[saves % 20]->verts[0]->uniqueID);
      char go = 0;
      // The child blocks here until the parent sends go. The kill therefore always lands between a
      // save and the next tick.
      if (read(toChild[0], &go, 1) != 1) _exit(5);
    }
  }
  close(toParent[1]);
  close(toChild[0]);
  double value = 0.0;
  while (read(toParent[0], &value, sizeof value) == sizeof value) {
    reports.push_back(value);
    if (static_cast<int>(reports.size()) == reportsBeforeKill) {
      // There is no go signal this time. The child dies blocked in read, and the next parent read
      // returns end-of-file.
      kill(child, SIGKILL);
    } else {
      const char go = 1;
      if (write(toChild[1], &go, 1) != 1) break;
    }
  }
  close(toParent[0]);
  close(toChild[1]);
  int status = 0;
  waitpid(child, &status, 0);
  // The child must have died from the kill. An _exit code would mean it never reached the third
  // save.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
}

TEST(ServerWorldDurability, AKilledWorldReopensWithItsLastSaveAndEveryRecordReadable) {
  const std::string worldID = freshWorldID();
  std::vector<double> reports;
  runWorldUntilKilled(worldID, 3, reports);
  ASSERT_EQ(reports.size(), 3u);

  WorldHarness h("76561198000000001", worldID);
  ASSERT_TRUE(h.reopen());
  ServerWorld& world = h.world();
  // The reopened time is the one reported after the third save, the last one made.
  EXPECT_EQ(world.worldTime, reports.back());
  // What was written after the last save died with the process; what came before it was kept.
  EXPECT_EQ(world.getDatabase("scripted")->dataForKey("last"), "after save 2");
  h.close();

  // Reopened directly after close to check that the kill left every stored record decodable, not
  // just the ones the world loaded.
  DatabaseEnvironment environment(h.worldFolder("worlddb"), 32, 4);
  ServerWorldSaveData record;
  const std::string stored = environment.getDatabase("serverWorld")->dataForKey("worldData");
  EXPECT_TRUE(decodeServerWorldSaveData(stored, record));
  for (const char* table : {"tri", "vert", "anchors"}) {
    for (const auto& [key, value] : environment.getDatabase(table)->allData()) {
      uint64_t id = 0;
      // Every key in the terrain tables must parse as a unique id.
      ASSERT_TRUE(uniqueIDFromKey(key, id));
      bool decoded = false;
      if (std::string(table) == "vert") {
        ServerModifiedVertGroup group;
        decoded = decodeTerrainRecord(value, group, table, id);
      } else if (std::string(table) == "anchors") {
        TerrainAnchor anchor;
        decoded = decodeTerrainRecord(value, anchor, table, id);
      } else {
        ServerModifiedFaceGroup group;
        ServerModifiedFaceStoredObjects objects;
        // The tri table holds two kinds of records, and the key's id decides which decoder
        // applies.
        decoded = isFaceGroupRecordKey(id) ? decodeTerrainRecord(value, group, table, id)
                                           : decodeTerrainRecord(value, objects, table, id);
      }
      EXPECT_TRUE(decoded) << table << " " << id;
    }
  }
}

}  // namespace
}  // namespace server_test
