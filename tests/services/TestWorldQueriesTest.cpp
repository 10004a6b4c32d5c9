// Physics sets and the queries that fill the test world from the snapshot: box, model and
// multi-model tests, and the sphere test of object centres.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "QueryTestFixture.h"

namespace {

using namespace services_test;

// Logged when boxTest gets a set index with no defined physics set; the box test then runs
// unfiltered, as the two counts at the end of the set test show.
const char* kBoxSetError = "ERROR: invalid physics object type set index in box test. Set one up first or pass nil.";
const char* kCentresSetError =
    "ERROR: invalid physics object type set index in objectCentersRadiusTest test. Set one up first or pass nil.";
// Logged when multiModelTest runs with no started multi test in place, either before any start or
// after another test has filled the test world again.
const char* kMultiRefused =
    "ERROR:multiModelTest called after a different test has been set up. Multi tests must be done in sequence "
    "without any other ray/model/box tests in between.";

// Every test starts on flat ground and adds its own objects before calling fill(), so the snapshot
// is read only after they exist.
class TestWorldQueriesTest : public QueryTest {
 protected:
  TestWorldQueriesTest() {
    flatGround();
    // Cached so that crate() and the model tests place and test the same model.
    crateIndex = shelf.indexOf("crate");
  }
  // A snapshot crate standing on the ground `east` units from the player.
  SnapshotObject& crate(uint64_t id, double east, uint32_t type, double north = 0.0) {
    // Bounding radius 0.9 units; the centre is lifted half a unit above the ground point, and it
    // is this centre that the sphere test measures from.
    SnapshotObject& object =
        writer.addObject(id, type, at(east, 0, north), 0.9 * kToWorld, crateIndex, 1.0, glm::quat_cast(upright()));
    object.centre = at(east, 0.5, north);
    return object;
  }
  // An upright cube centred `up` units above the ground at `east`; an empty setIndex applies no
  // type filter, and useMeshes tests triangles instead of colliders.
  PhysicsContactResult box(double east, double up, double half, std::optional<int32_t> setIndex = std::nullopt,
                           bool useMeshes = false, const std::string& group = "") {
    return queries.boxTest(at(east, up), upright(), glm::dvec3(half), useMeshes, setIndex, group);
  }
  // Hit order is not part of the contract, so the tests compare sorted IDs, which still keeps
  // duplicates.
  static std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  int32_t crateIndex = 0;
};

TEST_F(TestWorldQueriesTest, ABoxTouchesTheTerrainAndTheObjectsAroundIt) {
  crate(0x11, 2.0, 1);
  crate(0x12, -2.0, 2);
  fill();
  struct Case {
    const char* name;
    double east, up, half;
    bool terrain;
    std::vector<uint64_t> objects;
  };
  // Vertical spans: in the air 1.2..1.8, on the ground -0.2..0.4, in the crate 0.2..0.8, and over
  // both crates -1.1..2.1, which crosses the ground and reaches both crates at ±2.
  const std::vector<Case> cases = {
      {"in the air", 0.0, 1.5, 0.3, false, {}},
      {"on the ground", 0.0, 0.1, 0.3, true, {}},
      {"in the first crate", 2.0, 0.5, 0.3, false, {0x11}},
      {"over both crates", 0.0, 0.5, 1.6, true, {0x11, 0x12}},
  };
  for (const Case& c : cases) {
    const PhysicsContactResult hits = box(c.east, c.up, c.half);
    EXPECT_EQ(hits.hitTerrain, c.terrain) << c.name;
    EXPECT_EQ(hits.hitObject, !c.objects.empty()) << c.name;
    EXPECT_EQ(sorted(hits.objectIDs), c.objects) << c.name;
  }
  // With the crates' triangles instead of their colliders.
  EXPECT_EQ(box(2.0, 0.5, 0.3, std::nullopt, true).objectIDs, std::vector<uint64_t>{});
  // The mesh test misses a cube lying wholly inside the crate but expects the one spanning
  // 0.85..1.05 up to cross the crate's triangles.
  EXPECT_EQ(box(2.0, 0.95, 0.1, std::nullopt, true).objectIDs, std::vector<uint64_t>{0x11});
}

TEST_F(TestWorldQueriesTest, PhysicsSetsFilterTheObjectsAndAnUndefinedSetIsLogged) {
  crate(0x11, 1.0, 1);
  crate(0x12, -1.0, 2);
  fill();
  // Set 1 admits types 2 and 9, so only 0x12 (type 2) passes, although the 1.2 half-extent cube
  // reaches both crates at ±1.
  queries.setObjectTypesForPhysicsSet(1, {2, 9});
  EXPECT_EQ(box(0.0, 0.5, 1.2, 1).objectIDs, std::vector<uint64_t>{0x12});
  queries.setObjectTypesForPhysicsSet(3, {});  // no types: the index stays undefined
  EXPECT_FALSE(queries.physicsSets.count(3));
  EXPECT_EQ(sorted(box(0.0, 0.5, 1.2, 3).objectIDs), (std::vector<uint64_t>{0x11, 0x12}));
  EXPECT_EQ(logged(kBoxSetError), 1u);
  // Defining the set again with no types drops it, so index 1 then behaves like the never-defined
  // index 3: logged, and unfiltered.
  queries.setObjectTypesForPhysicsSet(1, {});  // redefining with nothing removes it
  EXPECT_EQ(sorted(box(0.0, 0.5, 1.2, 1).objectIDs), (std::vector<uint64_t>{0x11, 0x12}));
  EXPECT_EQ(logged(kBoxSetError), 2u);
}

TEST_F(TestWorldQueriesTest, AnObjectIsListedOncePerColliderBodyTouched) {
  // Two static boxes with half extents 0.25 at x = ±0.3 span -0.55..-0.05 and 0.05..0.55.
  Model& twoBoxes = customModel(1001);
  for (float x : {-0.3f, 0.3f}) {
    twoBoxes.staticBoxes.push_back(colliderBox({x, 0.5f, 0}, glm::vec3(0.25f)));
  }
  writer.addObject(0x21, 1, at(0, 0), 1.0 * kToWorld, 1001, 1.0, glm::quat_cast(upright())).centre = at(0, 0.5);
  fill();
  // A wide cube touches both bodies, so the same ID appears twice; the cube spanning 0.2..0.4
  // touches only the east body.
  EXPECT_EQ(box(0.0, 0.5, 0.6).objectIDs, (std::vector<uint64_t>{0x21, 0x21}));
  EXPECT_EQ(box(0.3, 0.5, 0.1).objectIDs, std::vector<uint64_t>{0x21});
}

TEST_F(TestWorldQueriesTest, OnlyObjectsWhoseBoundingSphereReachesTheGatherSphereTakePart) {
  // The crate's colliders reach the box, but its bounding sphere says it lies elsewhere.
  crate(0x11, 2.0, 1).radius = 0.1 * kToWorld;
  fill();
  EXPECT_FALSE(box(1.2, 0.5, 0.4).hitObject);
  crate(0x11, 2.0, 1);
  fill();
  EXPECT_TRUE(box(1.2, 0.5, 0.4).hitObject);
}

TEST_F(TestWorldQueriesTest, ASquareLeavingTheRasterGathersNothing) {
  crate(0x11, 0.5, 1);
  fill();
  // Half extents of 250 units: the gather square reaches beyond the raster.
  const PhysicsContactResult hits = box(0.0, 0.5, 250.0);
  EXPECT_FALSE(hits.hitObject);
  EXPECT_FALSE(hits.hitTerrain);
  EXPECT_FALSE(queries.objectCentersRadiusTest(at(0.5, 0.5), 300.0 * kToWorld, std::nullopt).hitObject);
  EXPECT_TRUE(queries.objectCentersRadiusTest(at(0.5, 0.5), 1.0 * kToWorld, std::nullopt).hitObject);
}

TEST_F(TestWorldQueriesTest, AModelTestUsesTheTestedModelsNamedColliders) {
  crate(0x11, 1.5, 1);
  fill();
  // The crate's "static" box at the position, against the other crate and the ground.
  struct Case {
    const char* name;
    double east, up;
    bool includeTerrain, terrain, object;
  };
  const Case cases[] = {
      {"overlapping the crate, sunk into the ground", 0.8, -0.1, true, true, true},
      {"beside it, sunk into the ground", -1.0, -0.1, true, true, false},
      {"beside it, terrain left out", -1.0, -0.1, false, false, false},
      {"overlapping it in the air", 1.0, 0.3, true, false, true},
  };
  for (const Case& c : cases) {
    const std::optional<PhysicsContactResult> hits = queries.modelTest(
        at(c.east, c.up), upright(), 1.0, crateIndex, "static", "", c.includeTerrain, false, std::nullopt);
    ASSERT_TRUE(hits) << c.name;
    EXPECT_EQ(hits->hitTerrain, c.terrain) << c.name;
    EXPECT_EQ(hits->hitObject, c.object) << c.name;
  }
  // Without the group: an empty answer, and the test world is not filled again.
  const uint32_t generation = queries.testGeneration;
  EXPECT_FALSE(queries.modelTest(at(0.8, 0), upright(), 1.0, crateIndex, "noSuchGroup", "", true, false,
                                 std::nullopt));
  EXPECT_EQ(queries.testGeneration, generation);
}

TEST_F(TestWorldQueriesTest, AMultiModelTestRunsOnlyUntilAnotherTestFillsTheWorld) {
  crate(0x11, 1.5, 1);
  fill();
  // Each pose only moves the model set up by startMultiModelTest; it returns nothing when that
  // setup is gone.
  auto pose = [&](double east) { return queries.multiModelTest(at(east, 0.3), upright(), "static"); };
  EXPECT_FALSE(pose(1.0)) << "before any start";
  EXPECT_EQ(logged(kMultiRefused), 1u);

  queries.startMultiModelTest(at(0.0, 0.0), 1.0, crateIndex, "", false, false, std::nullopt);
  ASSERT_TRUE(pose(1.0));
  EXPECT_TRUE(pose(1.0)->hitObject);
  EXPECT_FALSE(pose(-1.0)->hitObject);
  // Neither the ray test nor the centres test fills the test world, so the started multi test
  // stays usable.
  queries.rayTest(at(0, 3), at(0, -3), "", std::nullopt, false);  // does not fill the test world
  queries.objectCentersRadiusTest(at(0, 0), kToWorld, std::nullopt);
  EXPECT_TRUE(pose(1.0)->hitObject);

  // A box test fills the test world again, which ends the multi test until it is started anew.
  box(5.0, 0.5, 0.2);
  EXPECT_FALSE(pose(1.0));
  EXPECT_EQ(logged(kMultiRefused), 2u);
  queries.startMultiModelTest(at(0.0, 0.0), 1.0, crateIndex, "", false, false, std::nullopt);
  EXPECT_TRUE(pose(1.0)->hitObject);
}

TEST_F(TestWorldQueriesTest, TheCentresTestFindsObjectsStrictlyWithinTheRadius) {
  crate(0x11, 1.0, 1);
  crate(0x12, -3.0, 2);
  // Only the query centred at 50 east sees this crate, and it finds nothing.
  crate(0x13, 50.0, 1);  // beyond the loaded ground: its cells have no faces
  fill();
  const glm::dvec3 centre = at(0.0, 0.5);
  EXPECT_EQ(queries.objectCentersRadiusTest(centre, 1.5 * kToWorld, std::nullopt).objectIDs,
            std::vector<uint64_t>{0x11});
  EXPECT_EQ(sorted(queries.objectCentersRadiusTest(centre, 3.5 * kToWorld, std::nullopt).objectIDs),
            (std::vector<uint64_t>{0x11, 0x12}));
  // Radii 0.1% below and above the exact distance show that the radius check is strict.
  const double exact = glm::length(queries.readObjects[queries.readIndex].at(0x11).centre - centre);
  EXPECT_TRUE(queries.objectCentersRadiusTest(centre, exact * 0.999, std::nullopt).objectIDs.empty());
  EXPECT_EQ(queries.objectCentersRadiusTest(centre, exact * 1.001, std::nullopt).objectIDs.size(), 1u);
  EXPECT_TRUE(queries.objectCentersRadiusTest(at(50.0, 0.5), 1.0 * kToWorld, std::nullopt).objectIDs.empty());
  EXPECT_FALSE(queries.objectCentersRadiusTest(centre, 1.5 * kToWorld, std::nullopt).hitTerrain);

  queries.setObjectTypesForPhysicsSet(4, {2});
  EXPECT_EQ(queries.objectCentersRadiusTest(centre, 3.5 * kToWorld, 4).objectIDs, std::vector<uint64_t>{0x12});
  // Set 5 was never defined, so it logs and returns both nearby crates unfiltered.
  EXPECT_EQ(queries.objectCentersRadiusTest(centre, 3.5 * kToWorld, 5).objectIDs.size(), 2u);
  EXPECT_EQ(logged(kCentresSetError), 1u);
}

TEST_F(TestWorldQueriesTest, ObjectsBeyondACellsThirtyTwoSlotsAreFoundThroughItsOverflowList) {
  // 33 small objects around one point: every cell under them holds more than 32.
  for (uint64_t id = 1; id <= 33; ++id) {
    // The objects lie 0.001 apart with radius 0.01, so they share cells; finding ID 33 and a
    // non-empty overflow list shows the 33rd object is read from the overflow.
    writer.addObject(id, 1, at(0.3 + 0.001 * static_cast<double>(id), 0.5), 0.01 * kToWorld);
  }
  fill();
  const PhysicsContactResult hits = queries.objectCentersRadiusTest(at(0.3, 0.5), 0.5 * kToWorld, std::nullopt);
  EXPECT_EQ(hits.objectIDs.size(), 33u);
  EXPECT_EQ(sorted(hits.objectIDs).back(), 33u);
  EXPECT_FALSE(queries.cellObjectOverflow[queries.readIndex].empty());
}

TEST_F(TestWorldQueriesTest, AnObjectIsLoadedWhileTheSnapshotReadHoldsIt) {
  crate(0x11, 1.0, 1);
  EXPECT_FALSE(queries.objectIsLoaded(0x11)) << "not filled yet";
  fill();
  EXPECT_TRUE(queries.objectIsLoaded(0x11));
  EXPECT_FALSE(queries.objectIsLoaded(0x12));
  // Erasing from the live map leaves the read snapshot unchanged; only the next fill drops the
  // object.
  queries.liveObjects.erase(0x11);
  EXPECT_TRUE(queries.objectIsLoaded(0x11)) << "until the next snapshot is taken";
  fill();
  EXPECT_FALSE(queries.objectIsLoaded(0x11));
}

}  // namespace
