// Transient objects: the spawner records handed to the native libraries, the chain of native
// functions, the ids and removal masks, and the placement that every side computes alike.

#include <cfloat>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "GOMTestFixture.h"
#include "PlanetTestSupport.h"
#include "terrain/IcoFaceLookup.h"

namespace gom_test {
namespace {

// Desert well above the sea: transient objects are never placed under the sea.
glm::dvec3 landDirection(Terrain& terrain) {
  const glm::dvec3 direction = directionWithBiomeTag(terrain, "desert", 50 * kModelUnit);
  EXPECT_NE(direction, glm::dvec3(0.0));
  return direction;
}

// What a transient object is made of.
struct Placement {
  glm::dvec3 pos;
  glm::dmat3 rotation;
  double scale;
  uint32_t type;
  bool operator==(const Placement& other) const {
    return std::memcmp(&pos, &other.pos, sizeof pos) == 0 &&
           std::memcmp(&rotation, &other.rotation, sizeof rotation) == 0 &&
           std::memcmp(&scale, &other.scale, sizeof scale) == 0 && type == other.type;
  }
};

void PrintTo(const Placement& placement, std::ostream* out) {
  *out << "type " << placement.type << " at (" << placement.pos.x << ", " << placement.pos.y << ", "
       << placement.pos.z << ") scale " << placement.scale;
}

std::map<uint64_t, Placement> transientObjects(const GOM& gom,
                                               const std::function<bool(uint64_t)>& keep = nullptr) {
  std::map<uint64_t, Placement> found;
  for (const auto& [id, object] : gom.objects) {
    if (object->stored || (keep && !keep(id))) continue;
    found[id] = {object->pos, object->rotation, object->scale, object->objectTypeIndex};
  }
  return found;
}

// Replaces entries of "types" of "common/gameObject" for the managers initialised while it lives.
class TypesOverride {
 public:
  TypesOverride(VXLuaEnvironment& environment, const std::string& assignments) : environment_(environment) {
    environment_.runString("local types = vxrequire('common/gameObject').types\n"
                           "savedTypesForTest = { rock = types.rock, grass = types.grass }\n" +
                           assignments);
  }
  ~TypesOverride() {
    environment_.runString("local types = vxrequire('common/gameObject').types\n"
                           "types.rock, types.grass = savedTypesForTest.rock, savedTypesForTest.grass\n");
  }

 private:
  VXLuaEnvironment& environment_;
};

class TransientChainTest : public GOMTest {
 protected:
  explicit TransientChainTest(std::vector<std::string> libraries)
      : GOMTest({std::move(libraries), false}) {}
};

// ---- Spawners ------------------------------------------------------------------------------------

// Spawners the scripts define for one manager, in place of the game's while it is initialised.
class SpawnerRecordsTest : public GOMTest {
 protected:
  static GOMTestWorldOptions withSpawners() {
    sharedTestWorld().world.environment->runString(
        "local spawner = vxrequire('common/objectSpawner')\n"
        "savedGetObjectSpawners = spawner.getObjectSpawners\n"
        "spawner.getObjectSpawners = function() return {\n"
        "  { objectTypeIndex = 3 },\n"
        "  { objectTypeIndex = 1, addLevel = 5, frequency = 5000, minAltitude = 0.5,\n"
        "    maxAltitude = 0.75, requiredTags = { 'grassland', 'mountain' } },\n"
        "  { frequency = 2 },\n"
        "  { objectTypeIndex = 2, frequency = 0, addLevel = 30, requiredTags = {} },\n"
        "} end\n");
    return {};
  }
  SpawnerRecordsTest() : GOMTest(withSpawners()) {
    world.environment().runString(
        "vxrequire('common/objectSpawner').getObjectSpawners = savedGetObjectSpawners\n");
  }
};

TEST_F(SpawnerRecordsTest, NativeLibrariesReadTheScriptsSpawnersAsFixedRecords) {
  const ObjectSpawnerList* list = world.table->objectSpawnersForNative(world.table);
  ASSERT_EQ(list, gom.objectSpawnersForNative());
  ASSERT_EQ(list->count, 3u);  // the entry without a type is skipped
  EXPECT_EQ(logLinesContaining("ERROR:No objectTypeIndex given in object spawner. Skipping.").size(), 1u);
  const ObjectSpawner* spawners = list->spawners;
  static_assert(sizeof(ObjectSpawner) == 56);
  const uint8_t zeros[16] = {};

  // Defaults: the second-finest level of a 22-level planet, frequency 1, any altitude.
  EXPECT_EQ(spawners[0].objectTypeIndex, 3u);
  EXPECT_EQ(spawners[0].level, 20);
  EXPECT_EQ(spawners[0].frequency, 1.0);
  EXPECT_EQ(spawners[0].minAltitude, -1e-7);
  EXPECT_EQ(spawners[0].maxAltitude, 3.4028234663852886e38);
  EXPECT_EQ(spawners[0].requiredTagCount, 0);
  EXPECT_EQ(spawners[0].requiredTags, nullptr);

  EXPECT_EQ(spawners[1].level, 17);
  EXPECT_EQ(spawners[1].frequency, 999.9);
  EXPECT_EQ(spawners[1].minAltitude, 0.5 - 1e-7);
  EXPECT_EQ(spawners[1].maxAltitude, 0.75 + 1e-7);
  ASSERT_EQ(spawners[1].requiredTagCount, 2);
  // The tags are the terrain's own indices of the names.
  EXPECT_EQ(spawners[1].requiredTags[0], world.table->biomeTagIndexForName(world.table, "grassland"));
  EXPECT_EQ(spawners[1].requiredTags[1], world.table->biomeTagIndexForName(world.table, "mountain"));

  // The frequency's lower clamp; a level computed in 16 bits wraps around.
  EXPECT_EQ(spawners[2].frequency, 1e-7);
  EXPECT_EQ(spawners[2].level, static_cast<uint16_t>(22 - 30));
  EXPECT_EQ(spawners[2].requiredTagCount, 0);

  for (uint32_t i = 0; i < list->count; ++i) {
    EXPECT_EQ(std::memcmp(spawners[i].reserved, zeros, sizeof zeros), 0) << i;
  }
}

TEST_F(GOMTest, NativeLibrariesLookUpObjectTypesByName) {
  EXPECT_EQ(world.table->objectTypeIndexForName(world.table, "rock"), typeIndex("rock"));
  EXPECT_EQ(world.table->objectTypeIndexForName(world.table, "walker"), 7u);
  const std::string line =
      "ERROR:Biome mod is requesting game object type:boulder which hasn't been found in "
      "gameObjects lua table.";
  EXPECT_EQ(world.table->objectTypeIndexForName(world.table, "boulder"), 0u);
  EXPECT_EQ(world.table->objectTypeIndexForName(world.table, "boulder"), 0u);
  EXPECT_EQ(logLinesContaining(line).size(), 2u);
}

TEST_F(GOMTest, ObjectTypesTakeTheirDefaults) {
  const GameObjectTypeInfo& crate = gom.objectTypeInfos.at(typeIndex("crate"));
  EXPECT_EQ(crate.scale, 1.0);
  EXPECT_EQ(crate.physicsType, PHYSICS_TYPE_STATIC_MODEL_COLLIDERS);
  EXPECT_FALSE(crate.allowsAnyInitialRotation);
  EXPECT_EQ(crate.randomMaxScale, -1.0);
  EXPECT_EQ(crate.randomShiftDownMin, 0.0);
  EXPECT_EQ(crate.randomShiftUpMax, 0.0);
  const GameObjectTypeInfo& grass = gom.objectTypeInfos.at(typeIndex("grass"));
  EXPECT_EQ(grass.physicsType, PHYSICS_TYPE_NONE);
  EXPECT_EQ(grass.randomMaxScale, 1.3);
  EXPECT_TRUE(gom.objectTypeInfos.at(typeIndex("rock")).allowsAnyInitialRotation);
}

// ---- The native chain --------------------------------------------------------------------------

struct ChainCase {
  const char* name;
  std::vector<std::string> libraries;
  int objectsPerFace;   // on every face of level 13 and finer
  bool overflowLogged;
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }


class TransientChainCasesTest : public TransientChainTest,
                                public testing::WithParamInterface<ChainCase> {
 protected:
  TransientChainCasesTest() : TransientChainTest(paths(GetParam().libraries)) {}
  static std::vector<std::string> paths(const std::vector<std::string>& names) {
    std::vector<std::string> result;
    for (const std::string& name : names) result.push_back(planet_test::testModPath(name));
    return result;
  }
};

TEST_P(TransientChainCasesTest, EveryFaceOfLevel13AndFinerGetsTheChainsObjects) {
  const ChainCase& c = GetParam();
  // Dry land; the game's own spawners act only on far finer faces.
  const glm::dvec3 direction = landDirection(terrain);
  ASSERT_NE(direction, glm::dvec3(0.0));
  splitAround(direction, 14);
  ASSERT_FALSE(terrain.facesByLevel[14].empty());
  ASSERT_FALSE(HasFailure());

  std::map<FaceID, std::set<uint64_t>> indicesByFace;
  for (const auto& [id, object] : gom.objects) indicesByFace[faceOfTransient(id)].insert(id >> 56);
  for (int level = 0; level <= 14; ++level) {
    for (TerrainFace* face : facesAtLevel(terrain, level)) {
      std::set<uint64_t> expected;
      if (level >= 13) {
        for (int i = 0; i < c.objectsPerFace; ++i) expected.insert(i);
      }
      EXPECT_EQ(indicesByFace[face->uniqueID], expected) << "level " << level;
    }
  }
  // The filling libraries put rocks at even entries and grass at odd ones.
  for (const auto& [id, object] : gom.objects) {
    EXPECT_EQ(object->objectTypeIndex, typeIndex((id >> 56) % 2 == 0 ? "rock" : "grass"));
  }
  const size_t overflowLines =
      logLinesContaining("Greater than 63 transient objects not supported for a single face").size();
  if (c.overflowLogged) {
    EXPECT_EQ(overflowLines, terrain.facesByLevel[13].size() + terrain.facesByLevel[14].size());
  } else {
    EXPECT_EQ(overflowLines, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TransientChainCasesTest,
    testing::Values(
        // A library answering 0 discards what came before, and the next one still runs.
        ChainCase{"zeroThenFill", {"transientZero", "transientFill"}, 50, false},
        // Reaching 50 ends the chain: the library after it would have answered 0.
        ChainCase{"fillThenZero", {"transientFill", "transientZero"}, 50, false},
        ChainCase{"zeroOnly", {"transientZero"}, 0, false},
        // 64 reported: logged, and only the 50 entries a library may write are read.
        ChainCase{"overflow", {"transientOverflow"}, 50, true}),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// ---- Placement -----------------------------------------------------------------------------------

class TransientPlacementTest : public TransientChainTest {
 protected:
  TransientPlacementTest()
      : TransientChainTest({planet_test::testModPath("transientFill")}) {}
  static std::vector<std::string> override_;
};

TEST(TransientPlacement, FollowsTheTypesScaleShiftAndRotation) {
  // Rocks lie in any direction and sink up to 0.3 model units (times their scale); grass stands
  // upright on the ground. Neither gets a random scale: exactly 0.7 in single precision.
  std::unique_ptr<GOMTestWorld> world;
  {
    TypesOverride types(*sharedTestWorld().world.environment,
                        "local types = vxrequire('common/gameObject').types\n"
                        "types.rock = { index = 2, scale = 0.7, allowsAnyInitialRotation = true,\n"
                        "               randomShiftDownMin = -0.3, randomShiftUpMax = 0 }\n"
                        "types.grass = { index = 3, scale = 0.7 }\n");
    world = std::make_unique<GOMTestWorld>(
        sharedTestWorld(), GOMTestWorldOptions{{planet_test::testModPath("transientFill")}, false});
  }
  Terrain& terrain = *world->terrain;
  const glm::dvec3 direction = landDirection(terrain);
  terrain_test::subdivideAroundPoint(*world->terrain, direction, 13, 1e-6);
  ASSERT_FALSE(world->gom->objects.empty());

  int sunk = 0;
  int tilted = 0;
  for (const auto& [id, object] : world->gom->objects) {
    SCOPED_TRACE(uniqueIDToString(id));
    EXPECT_EQ(object->scale, static_cast<double>(0.7f));
    EXPECT_EQ(object->ownerFace, object->currentFace);
    EXPECT_EQ(object->ownerFace->uniqueID, faceOfTransient(id));
    const glm::dmat3& r = object->rotation;
    EXPECT_NEAR(glm::determinant(r), 1.0, 1e-12);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(glm::dot(r[a], r[b]), a == b ? 1.0 : 0.0, 1e-12);
    }
    const glm::dvec3 up = glm::normalize(object->pos);
    const glm::dvec3 ground =
        terrain.getHighestDetailTerrainPointAtNormalizedPoint(up, object->ownerFace, false);
    if (object->objectTypeIndex == 3) {
      // Without a shift the object stands on the terrain point of its direction.
      EXPECT_LT(glm::length(object->pos - ground), 1e-13);
      EXPECT_LT(glm::length(r[1] - up), 1e-12);
    } else {
      const double depth = (glm::length(ground) - glm::length(object->pos)) / kModelUnit;
      EXPECT_GE(depth, -1e-6);
      EXPECT_LE(depth, 0.3 * 0.7 + 1e-6);
      if (depth > 0.01) ++sunk;
      if (glm::length(r[1] - up) > 0.1) ++tilted;
    }
  }
  EXPECT_GT(sunk, 0);
  EXPECT_GT(tilted, 0);
}

// Level-12 faces are never asked: the filling library would give each one 50 objects.
TEST_F(TransientPlacementTest, FacesCoarserThanLevel13GetNone) {
  splitAround(landDirection(terrain), 13, 1e-6);
  ASSERT_FALSE(gom.objects.empty());
  for (const auto& [id, object] : gom.objects) {
    EXPECT_EQ(faceIDLevel(faceOfTransient(id)), 13);
  }
  for (TerrainFace* face : facesAtLevel(terrain, 12)) EXPECT_TRUE(face->objectIDs->empty());
}

// A terrain point more than about half a model unit below the sphere gets no object.
TEST_F(TransientPlacementTest, NothingIsPlacedUnderTheSea) {
  const glm::dvec3 ocean = directionWithBiomeTag(terrain, "ocean", -1.0);
  ASSERT_NE(ocean, glm::dvec3(0.0));
  splitAround(ocean, 13, 1e-6);
  ASSERT_FALSE(terrain.facesByLevel[13].empty());
  EXPECT_TRUE(gom.objects.empty());
}

TEST_F(TransientPlacementTest, MergedAndSplitAgainTheFaceGetsItsObjectsBackExceptTheMasked) {
  const glm::dvec3 direction = landDirection(terrain);
  splitAround(direction, 14, 1e-6);
  const TerrainFace* face = faceAt(direction, 14);
  ASSERT_EQ(face->level, 14);
  // The face record goes with the merge: only its id is kept.
  const FaceID faceID = face->uniqueID;
  auto onFace = [&](uint64_t id) { return faceOfTransient(id) == faceID; };
  const std::map<uint64_t, Placement> before = transientObjects(gom, onFace);
  ASSERT_EQ(before.size(), 50u);

  terrain_test::removeAnchors(terrain);
  EXPECT_TRUE(gom.objects.empty());

  // Index 0 and index 7 were removed meanwhile.
  gom.removedMasks[faceID] = (uint64_t(1) << 0) | (uint64_t(1) << 7);
  splitAround(direction, 14, 1e-6);
  std::map<uint64_t, Placement> expected = before;
  expected.erase(faceID);
  expected.erase((uint64_t(7) << 56) | faceID);
  EXPECT_EQ(transientObjects(gom, onFace), expected);
}

// ---- Two managers, two threads, faces in different orders ---------------------------------------

struct ThreadRun {
  std::map<uint64_t, Placement> objects;
  std::set<FaceID> faces;
};

// A fresh world on a thread of its own: its terrain is split around `first` (when given) and then
// around `target` as well; the transient objects of the base library's spawners are collected.
ThreadRun runOnThread(const glm::dvec3& target, const glm::dvec3& first) {
  ThreadRun run;
  std::thread thread([&] {
    terrain_test::TestTerrainWorld terrainWorld(sharedTestWorld().seed);
    GOMTestWorld world(terrainWorld);
    auto near = [](const glm::dvec3& point) {
      return terrain_test::anchorsAroundPoint(point, 21, 1.5e-6);
    };
    if (first != glm::dvec3(0.0)) {
      world.terrain->setAnchorLevels(near(first));
      world.terrain->tick();
    }
    auto atTarget = near(target);
    auto atFirst = first != glm::dvec3(0.0) ? near(first) : nullptr;
    world.terrain->setAnchorLevels([=](const TerrainFace& face) {
      return std::max(atTarget(face), atFirst ? atFirst(face) : 0);
    });
    world.terrain->tick();
    run.objects = transientObjects(*world.gom);
    for (const auto& faces : world.terrain->facesByLevel) {
      for (const auto& [id, face] : faces) run.faces.insert(id);
    }
  });
  thread.join();
  return run;
}

TEST(TransientDeterminism, TwoManagersWithOneSeedPlaceTheSameObjectsWhateverTheFaceOrder) {
  glm::dvec3 target;
  glm::dvec3 elsewhere;
  {
    GOMTestWorld probe(sharedTestWorld());
    target = directionWithBiomeTag(*probe.terrain, "grassland", 1e-6);
    elsewhere = directionWithBiomeTag(*probe.terrain, "tundra", 1e-6);
  }
  ASSERT_NE(target, glm::dvec3(0.0));
  ASSERT_NE(elsewhere, glm::dvec3(0.0));
  const ThreadRun plain = runOnThread(target, glm::dvec3(0.0));
  const ThreadRun reordered = runOnThread(target, elsewhere);
  ASSERT_GT(plain.objects.size(), 100u);

  // Every object of the first run is in the second, bit for bit, and the second has no other
  // objects on the faces the first run loaded.
  size_t sharedFaceObjects = 0;
  for (const auto& [id, placement] : reordered.objects) {
    if (!plain.faces.count(faceOfTransient(id))) continue;
    ++sharedFaceObjects;
    auto found = plain.objects.find(id);
    ASSERT_NE(found, plain.objects.end()) << uniqueIDToString(id);
    EXPECT_TRUE(found->second == placement) << uniqueIDToString(id);
  }
  EXPECT_EQ(sharedFaceObjects, plain.objects.size());
  EXPECT_GT(reordered.objects.size(), plain.objects.size());
}

}  // namespace
}  // namespace gom_test
