// The ray test: the start's terrain column, the renderer's objects, the walk through the cells
// along the ray, and the sea.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "QueryTestFixture.h"

namespace {

using namespace services_test;

const char* kRaySetError = "ERROR: invalid physics object type set index in rayTest. Set one up first or pass nil.";

class RayTestTest : public QueryTest {
 protected:
  RayTestResult ray(const glm::dvec3& start, const glm::dvec3& end, bool sea = false,
                    std::optional<int32_t> setIndex = std::nullopt, const std::string& group = "") {
    return queries.rayTest(start, end, group, setIndex, sea);
  }
  static bool nothing(const RayTestResult& r) {
    return !r.hasHitTerrain && !r.hasHitObject && !r.hasHitSeaLevel && !r.terrainIsCloserThanObject;
  }
  // Physics units between two points.
  static double units(const glm::dvec3& a, const glm::dvec3& b) { return glm::length(a - b) * kPhysicsScale; }
  // A snapshot crate: its box spans 1 unit up from `pos`.
  void crate(uint64_t id, const glm::dvec3& pos, uint32_t type = 4) {
    writer.addObject(id, type, pos, 0.9 * kToWorld, shelf.indexOf("crate"), 1.0, glm::quat_cast(upright())).centre =
        pos + frame.up * (0.5 * kToWorld);
  }
  // A 1 x 1 x 1 hand-made cube standing on `pos`, under its own model index.
  void cube(uint64_t id, int32_t modelIndex, const glm::dvec3& pos) {
    addBoxFaces(customModel(modelIndex), {0, 0.5f, 0}, glm::vec3(0.5f));
    writer.addObject(id, 1, pos, 0.8 * kToWorld, modelIndex, 1.0, glm::quat_cast(upright())).centre =
        pos + frame.up * (0.5 * kToWorld);
  }
  ObjectRenderRecord record(uint64_t id, int32_t modelIndex, const glm::dvec3& pos, double radiusUnits,
                            uint32_t type = 4) const {
    ObjectRenderRecord r;
    r.uniqueID = id;
    r.objectTypeIndex = type;
    r.renderPos = pos;
    r.renderRotation = glm::quat_cast(upright());
    r.radiusSquared = radiusUnits * radiusUnits * kToWorld * kToWorld;
    r.animatedCentre = pos + frame.up * kToWorld;
    r.modelIndex = modelIndex;
    return r;
  }
};

TEST_F(RayTestTest, AStartBelowTheTerrainReportsTheTerrainAtOnce) {
  flatGround();
  crate(0x51, at(0.3, 1.0, 0.2));
  fill();

  const RayTestResult below = ray(at(0.3, -0.5, 0.2), at(0.3, 3.0, 0.2));
  EXPECT_TRUE(below.hasHitTerrain);
  EXPECT_FALSE(below.hasHitObject) << "the crate on the segment is not tested";
  EXPECT_LT(units(below.terrainCollisionPoint, at(0.3, 0.0, 0.2)), 1e-6);
  EXPECT_NEAR(below.firstHitDistance * kPhysicsScale, -0.5, 1e-6);
  EXPECT_NE(below.triID, 0u);
  EXPECT_EQ(below.vertID, 1u + 12 * 25 + 12) << "the grid vertex at the middle";
  EXPECT_EQ(below.minLevel, 21);

  EXPECT_TRUE(nothing(ray(at(0.3, -0.5, 0.2), at(2.0, -0.1, 0.2)))) << "both ends below";
}

TEST_F(RayTestTest, TheSeaSurfaceCountsAsGroundOnlyWithTheSea) {
  addGrid(writer, player, 24, 3.0, [](double, double) { return -5.0 * kToWorld; });  // a sea floor
  fill();
  // Two units under the sea surface, above the floor.
  const RayTestResult withSea = ray(at(0.2, -2.0), at(0.2, 4.0), true);
  EXPECT_TRUE(withSea.hasHitTerrain);
  EXPECT_LT(units(withSea.terrainCollisionPoint, at(0.2, 0.0)), 1e-6);
  EXPECT_NEAR(withSea.firstHitDistance * kPhysicsScale, -2.0, 1e-6);
  EXPECT_FALSE(withSea.hasHitSeaLevel);
  EXPECT_TRUE(nothing(ray(at(0.2, -2.0), at(0.2, 4.0), false)));

  // From above the surface down to mid-water: the sea, over the floor's face.
  const RayTestResult down = ray(at(0.2, 1.0), at(0.2, -1.0), true);
  EXPECT_FALSE(down.hasHitTerrain);
  ASSERT_TRUE(down.hasHitSeaLevel);
  EXPECT_LT(units(down.seaLevelCollisionPoint, at(0.2, 0.0)), 1e-6);
  EXPECT_NEAR(down.seaDistance * kPhysicsScale, 1.0, 1e-6);
  EXPECT_NE(down.seaTriID, 0u);
  EXPECT_EQ(down.seaVertID, 1u + 12 * 25 + 12);
  EXPECT_EQ(down.seaMinLevel, 21);
  EXPECT_TRUE(nothing(ray(at(0.2, 1.0), at(0.2, -1.0), false)));

  // Through the sea down to the floor: both.
  const RayTestResult deep = ray(at(0.2, 1.0), at(0.2, -8.0), true);
  EXPECT_TRUE(deep.hasHitSeaLevel);
  EXPECT_TRUE(deep.hasHitTerrain);
  EXPECT_NEAR(deep.firstHitDistance * kPhysicsScale, 6.0, 1e-6);
}

TEST_F(RayTestTest, ASeaCrossingBehindTheTerrainIsNotReported) {
  addGrid(writer, player, 24, 3.0, [](double, double) { return 2.0 * kToWorld; });
  fill();
  const RayTestResult hit = ray(at(0.2, 5.0), at(0.2, -5.0), true);
  EXPECT_TRUE(hit.hasHitTerrain);
  EXPECT_FALSE(hit.hasHitSeaLevel);
  EXPECT_NEAR(hit.firstHitDistance * kPhysicsScale, 3.0, 1e-6);
}

TEST_F(RayTestTest, TheNearestCornerAndItsLevelAreReportedWithTheHit) {
  addGrid(writer, player, 24, 3.0, [](double, double) { return 0.0; }, 1, 21, 7);
  fill();
  auto vertAt = [](int east, int north) { return VertID(1 + (east + 12) * 25 + (north + 12)); };
  // Points in grid steps (3 units) near the vertex named.
  struct Case {
    double east, north;
    VertID vert;
    int32_t minLevel;
  };
  const Case cases[] = {
      {2.1, 3.15, vertAt(2, 3), 21},     {2.85, 2.9, vertAt(3, 3), 21},  {-4.2, 0.85, vertAt(-4, 1), 21},
      {-11.9, -11.85, vertAt(-12, -12), 20},  // a corner of the grid has fewer than five faces
      {11.9, -11.9, vertAt(12, -12), 20},
  };
  for (const Case& c : cases) {
    const double east = c.east * 3.0, north = c.north * 3.0;
    const RayTestResult hit = ray(frame.point(east, north, 3 * kToWorld), frame.point(east, north, -3 * kToWorld));
    ASSERT_TRUE(hit.hasHitTerrain) << c.east << ", " << c.north;
    EXPECT_TRUE(hit.terrainIsCloserThanObject);
    EXPECT_EQ(hit.vertID, c.vert) << c.east << ", " << c.north;
    EXPECT_EQ(hit.minLevel, c.minLevel) << c.east << ", " << c.north;
    EXPECT_EQ(hit.baseType, 7);
    EXPECT_TRUE(queries.liveFaces.count(hit.triID));
    EXPECT_NEAR(hit.firstHitDistance * kPhysicsScale, 3.0, 1e-6);
  }
  EXPECT_TRUE(nothing(ray(at(0, 3), at(2, 1)))) << "a segment ending in mid-air";
}

TEST_F(RayTestTest, TerrainInOneCellAndAnObjectTwoCellsOnAreBothReported) {
  flatGround();
  crate(0x51, at(3.5, -1.0));  // buried: its box spans from 1 unit down to the surface
  fill();
  const glm::dvec3 start = at(-3.0, 0.5), end = at(6.0, -1.0);
  const RayTestResult hit = ray(start, end);
  ASSERT_TRUE(hit.hasHitTerrain);
  ASSERT_TRUE(hit.hasHitObject);
  EXPECT_TRUE(hit.terrainIsCloserThanObject);
  EXPECT_EQ(hit.objectID, 0x51u);
  // (The planet's curve bends the straight segment by a few millionths of a unit here.)
  EXPECT_LT(units(hit.terrainCollisionPoint, at(0.0, 0.0)), 1e-4);
  EXPECT_NEAR(hit.firstHitDistance * kPhysicsScale, std::sqrt(9.0 + 0.25), 1e-4);
  EXPECT_LT(units(hit.objectCollisionPoint, at(3.0, -0.5)), 1e-4);
  EXPECT_NEAR(glm::dot(hit.objectCollisionNormal, -frame.east), 1.0, 1e-6);

  // The same crate above the ground, with the ray ending before the ground: only the crate.
  writer.addObject(0x51, 4, at(1.0, 0.0), 0.9 * kToWorld, shelf.indexOf("crate"), 1.0, glm::quat_cast(upright()))
      .centre = at(1.0, 0.5);
  fill();
  const RayTestResult objectOnly = ray(at(-3.0, 0.5), at(3.0, 0.5));
  EXPECT_FALSE(objectOnly.hasHitTerrain);
  ASSERT_TRUE(objectOnly.hasHitObject);
  EXPECT_FALSE(objectOnly.terrainIsCloserThanObject);
  EXPECT_NEAR(objectOnly.firstHitDistance * kPhysicsScale, 3.5, 1e-4);
}

TEST_F(RayTestTest, ObjectsAreTestedForSevenCellsAfterTheFirstObjectHitOnly) {
  flatGround();
  // Cells are 1/0.6 units wide along the ray (the raster's columns run east here).
  struct Case {
    double secondEast;
    bool tested;
  };
  for (const Case& c : {Case{10.0, true}, Case{15.0, false}}) {
    PhysicsQueries fresh(lookup(), &shelf.environment(), &world, &renderer, &animation);
    SnapshotWriter freshWriter(fresh);
    addGrid(freshWriter, player, 24, 3.0, [](double, double) { return 0.0; });
    addBoxFaces(customModel(1001), {0, 0.5f, 0}, glm::vec3(0.5f));
    addBoxFaces(customModel(1002), {0, 0.5f, 0}, glm::vec3(0.5f));
    freshWriter.addObject(1, 1, at(0.25, 0), 0.8 * kToWorld, 1001, 1.0, glm::quat_cast(upright())).centre =
        at(0.25, 0.5);
    freshWriter.addObject(2, 1, at(c.secondEast, 0), 0.8 * kToWorld, 1002, 1.0, glm::quat_cast(upright())).centre =
        at(c.secondEast, 0.5);
    EXPECT_EQ(freshWriter.fill(player), 0);
    requested.clear();
    const RayTestResult hit = fresh.rayTest(at(-10, 0.5), at(40, 0.5), "", std::nullopt, false);
    EXPECT_EQ(hit.objectID, 1u);
    EXPECT_EQ(requests(1002) > 0, c.tested) << c.secondEast;
  }
}

TEST_F(RayTestTest, AStartOverACellWithoutFacesTestsNeitherObjectsNorTerrain) {
  flatGround();
  crate(0x51, at(44.0, 0.0));  // the ground reaches 36 units east
  fill();
  // From over bare cells, through the crate, down to the sea surface over loaded ground.
  const RayTestResult hit = ray(at(45.0, 1.0), at(0.0, -1.0), true);
  EXPECT_FALSE(hit.hasHitObject);
  EXPECT_FALSE(hit.hasHitTerrain);
  EXPECT_TRUE(hit.hasHitSeaLevel);
  EXPECT_LT(units(hit.seaLevelCollisionPoint, at(22.5, 0.0)), 1e-4);
  EXPECT_TRUE(nothing(ray(at(45.0, 1.0), at(44.0, 0.3), true)));
}

TEST_F(RayTestTest, ASegmentLeavingTheRasterStopsAtItsEdge) {
  addGrid(writer, player, 24, 10.0, [](double, double) { return 0.0; });  // 240 units across
  addBoxFaces(customModel(1001), {0, 0.5f, 0}, glm::vec3(0.5f));
  // Inside the raster, and with a square that crosses its edge (127 cells are 211.7 units).
  writer.addObject(1, 1, at(100, 0), 0.8 * kToWorld, 1001, 1.0, glm::quat_cast(upright())).centre = at(100, 0.5);
  writer.addObject(2, 1, at(212, 0), 0.8 * kToWorld, 1001, 1.0, glm::quat_cast(upright())).centre = at(212, 0.5);
  fill();
  EXPECT_EQ(ray(at(0, 0.5), at(400, 0.5)).objectID, 1u);
  EXPECT_TRUE(nothing(ray(at(101, 0.5), at(400, 0.5)))) << "the second crate lies in no cell";
  EXPECT_TRUE(nothing(ray(at(250, 0.5), at(300, -0.5)))) << "a start outside the raster";
}

TEST_F(RayTestTest, TheRenderersObjectsAreTestedAgainstTheirTriangles) {
  flatGround();
  fill();
  const int32_t crateModel = shelf.indexOf("crate");
  renderer.records.push_back(record(0x61, crateModel, at(2.0, 0.0), 0.9));
  ObjectRenderRecord withoutModel = record(0x62, -1, at(1.0, 0.0), 0.9);
  withoutModel.subModels["a"] = ObjectRenderSubModel{.rotation = upright(), .pos = at(1.0, 0.0), .modelIndex = crateModel};
  renderer.records.push_back(withoutModel);
  const RayTestResult hit = ray(at(-3.0, 0.5), at(6.0, 0.5));
  ASSERT_TRUE(hit.hasHitObject);
  EXPECT_EQ(hit.objectID, 0x61u) << "a record without a model is skipped with its sub-models";
  EXPECT_NEAR(hit.firstHitDistance * kPhysicsScale, 4.5, 1e-4);
  EXPECT_NEAR(glm::dot(hit.objectCollisionNormal, -frame.east), 1.0, 1e-6);

  // A record with a sub-model: the nearer sub-model wins with its own normal.
  renderer.records[0].subModels["a"] = ObjectRenderSubModel{.rotation = upright(), .pos = at(0.0, 0.0), .modelIndex = crateModel};
  EXPECT_NEAR(ray(at(-3.0, 0.5), at(6.0, 0.5)).firstHitDistance * kPhysicsScale, 2.5, 1e-4);

  // Physics sets filter the records; an undefined set is logged and filters nothing.
  queries.setObjectTypesForPhysicsSet(2, {5});
  EXPECT_FALSE(ray(at(-3.0, 0.5), at(6.0, 0.5), false, 2).hasHitObject);
  EXPECT_TRUE(ray(at(-3.0, 0.5), at(6.0, 0.5), false, 3).hasHitObject);
  EXPECT_EQ(logged(kRaySetError), 1u);
}

TEST_F(RayTestTest, AnimatedObjectsArePosedNearTheRayStartAndSpheresFarAway) {
  flatGround(30, 3.0);
  fill();
  const int32_t walker = shelf.indexOf("walker");
  ObjectRenderRecord figure = record(0x71, walker, at(0.0, 0.0), 2.0, 7);
  figure.animated = true;
  renderer.records.push_back(figure);

  // Near: the scripts name the model of type 7 and the posed triangles are tested (the rest pose
  // here): the body's box reaches 0.2 units west of the figure.
  const RayTestResult near = ray(at(-5.0, 1.2), at(5.0, 1.2));
  ASSERT_TRUE(near.hasHitObject);
  EXPECT_EQ(near.objectID, 0x71u);
  EXPECT_NEAR(near.firstHitDistance * kPhysicsScale, 4.8, 1e-3);
  EXPECT_TRUE(animation.questions.empty());

  // A type the scripts give no model is skipped.
  renderer.records[0].objectTypeIndex = 99;
  EXPECT_FALSE(ray(at(-5.0, 1.2), at(5.0, 1.2)).hasHitObject);

  // Far: the placeholder "distant_sphere" (1.1 units around the figure's middle) stands in.
  renderer.records[0].objectTypeIndex = 7;
  const RayTestResult far = ray(at(-40.0, 1.0), at(20.0, 1.0));
  ASSERT_TRUE(far.hasHitObject);
  EXPECT_EQ(far.objectID, 0x71u);
  EXPECT_NEAR(far.firstHitDistance * kPhysicsScale, 40.0 - 1.1, 1e-3);
  EXPECT_EQ(animation.questions, std::vector<std::string>{std::to_string(0x71) + ":distant_sphere"});
}

TEST_F(RayTestTest, NonFiniteOrZeroLengthSegmentsHitNothing) {
  flatGround();
  fill();
  const double nan = std::nan("");
  EXPECT_TRUE(nothing(ray(at(0, 1), at(0, 1))));
  EXPECT_TRUE(nothing(ray(glm::dvec3(nan, 0, 1), at(0, -1))));
  EXPECT_TRUE(nothing(ray(at(0, 1), glm::dvec3(0, 1e300 * 1e300, 0))));
  EXPECT_TRUE(nothing(ray(glm::dvec3(0.0), at(0, -1))));
}

}  // namespace
