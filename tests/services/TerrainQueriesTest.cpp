// Terrain facts from the snapshot: altitude and normal, triangles around a point, faces around
// vertices, the slope check and the vertices a building's footprint clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <glm/geometric.hpp>

#include "QueryTestFixture.h"

namespace {

using namespace services_test;

class TerrainQueriesTest : public QueryTest {};

TEST_F(TerrainQueriesTest, NothingIsFoundBeforeTheFirstSnapshot) {
  flatGround();  // live, but not filled yet
  EXPECT_FALSE(queries.getMainThreadTerrainAltitude(at(0, 0)).found);
  const std::optional<std::vector<SnapshotTriangle>> triangles = queries.retrieveTrianglesWithinRadius(at(0, 0), 1.0);
  EXPECT_TRUE(!triangles || triangles->empty());
  const RayTestResult ray = queries.rayTest(at(0, 5), at(0, -5), "", std::nullopt, true);
  EXPECT_FALSE(ray.hasHitTerrain || ray.hasHitObject || ray.hasHitSeaLevel);
}

TEST_F(TerrainQueriesTest, AltitudeBlendsTheCornersOfTheFaceUnderThePoint) {
  // A slope rising 0.1 units per unit eastwards.
  addGrid(writer, player, 24, 3.0, [](double east, double) { return 0.1 * east * kToWorld; });
  fill();
  const glm::dvec3 expectedNormal = glm::normalize(frame.up - frame.east * 0.1);
  struct Case {
    double east, north;
    bool found;
  };
  const Case cases[] = {{0.3, 0.2, true},  {-4.7, 3.1, true}, {8.25, -9.6, true},
                        {50.0, 0.0, false},  // inside the raster, beyond the loaded faces
                        {300.0, 0.0, false}, {0.0, -300.0, false}};
  for (const Case& c : cases) {
    const AltitudeResult result = queries.getMainThreadTerrainAltitude(frame.point(c.east, c.north, 0.5));
    ASSERT_EQ(result.found, c.found) << c.east << ", " << c.north;
    if (!c.found) continue;
    EXPECT_NEAR(result.altitude * kPhysicsScale, 0.1 * c.east, 1e-6) << c.east << ", " << c.north;
    EXPECT_GT(glm::dot(result.normal, expectedNormal), 1.0 - 1e-9);
  }
  EXPECT_FALSE(queries.getMainThreadTerrainAltitude(glm::dvec3(std::nan(""), 0.0, 1.0)).found);
}

TEST_F(TerrainQueriesTest, APointOnAnEdgeSharedByTwoFacesIsNoHit) {
  // Two faces meet along the edge from (c, s, 0) to (c, -s, 0): the direction (1, 0, 0) lies
  // exactly in the plane of that edge and the planet's centre.
  const double s = 3.0 * kToWorld;
  writer.addVert(1, {1.0, s, 0.0}, 0.0);
  writer.addVert(2, {1.0, -s, 0.0}, 0.0);
  writer.addVert(3, {1.0, 0.0, s}, 0.0);
  writer.addVert(4, {1.0, 0.0, -s}, 0.0);
  writer.addFace(1, 1, 2, 3);
  writer.addFace(2, 1, 2, 4);
  writer.fill({1.0, 0.0, 0.0});
  EXPECT_FALSE(queries.getMainThreadTerrainAltitude({2.0, 0.0, 0.0}).found);
  EXPECT_TRUE(queries.getMainThreadTerrainAltitude({2.0, 0.0, 0.1 * s}).found);
  EXPECT_TRUE(queries.getMainThreadTerrainAltitude({2.0, 0.0, -0.1 * s}).found);
}

TEST_F(TerrainQueriesTest, TrianglesWithinARadiusAreTheFacesOfTheNearCorners) {
  flatGround();
  fill();
  const glm::dvec3 point = frame.point(0.3, -0.2, 0.0);
  const glm::dvec3 d = glm::normalize(point);

  EXPECT_TRUE(queries.retrieveTrianglesWithinRadius(point, 0.0)->empty()) << "no corner is closer than 0";
  EXPECT_FALSE(queries.retrieveTrianglesWithinRadius(frame.point(400, 0, 0), 1.0).has_value());
  EXPECT_TRUE(queries.retrieveTrianglesWithinRadius(frame.point(50, 0, 0), 1.0)->empty()) << "a cell without faces";

  const double radius = 3.2 * kToWorld;
  const std::vector<SnapshotTriangle> triangles = *queries.retrieveTrianglesWithinRadius(point, radius);
  // Every face with a corner nearer than the radius, each once.
  std::set<FaceID> expected;
  for (const auto& [id, face] : queries.liveFaces) {
    for (const SnapshotVert* corner : face.verts) {
      if (glm::length(d - corner->direction) < radius) expected.insert(id);
    }
  }
  std::set<FaceID> found;
  for (const SnapshotTriangle& triangle : triangles) {
    EXPECT_TRUE(found.insert(triangle.faceID).second);
    const SnapshotFace& face = queries.liveFaces.at(triangle.faceID);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(triangle.vertIDs[k], face.verts[k]->vertID);
      EXPECT_EQ(triangle.positions[k], face.verts[k]->position);
    }
  }
  EXPECT_EQ(found, expected);
  EXPECT_GE(found.size(), 6u);
  // The walk starts from the corners of the faces of the point's cell.
  const std::optional<RasterCell> cell =
      rasterCellAt(rasterCoordinates(queries.rasterViewMatrix[queries.readIndex], d), RasterFloor::Single);
  ASSERT_TRUE(cell);
  std::set<VertID> cellCorners;
  for (uint8_t slot = 0; slot < queries.faceCount(queries.readIndex, cell->index()); ++slot) {
    for (const SnapshotVert* corner : queries.liveFaces.at(queries.cellFaces(queries.readIndex, cell->index())[slot]).verts) {
      cellCorners.insert(corner->vertID);
    }
  }
  const std::array<VertID, 3>& first = triangles.front().vertIDs;
  EXPECT_TRUE(cellCorners.count(first[0]) || cellCorners.count(first[1]) || cellCorners.count(first[2]));
}

TEST_F(TerrainQueriesTest, FacesAroundVerticesComeFromTheSnapshotAndDeepFacesAreLogged) {
  flatGround(4);
  fill();
  const VertID centre = 1 + 2 * 5 + 2;  // the grid's middle vertex (row 2, column 2 of 5 x 5)
  const std::set<FaceID>& around = queries.liveVerts.at(centre).faces;
  ASSERT_EQ(around.size(), 6u);

  std::map<FaceID, const SnapshotFace*> faces = queries.getTerrainFacesForIDs({centre, 999999});
  ASSERT_EQ(faces.size(), 6u);
  for (FaceID id : around) {
    ASSERT_TRUE(faces.count(id));
    EXPECT_EQ(faces.at(id), &queries.readFaces[queries.readIndex].at(id));
  }
  EXPECT_EQ(logged("ERROR:readFaces[readIndex][faceID].level > 22"), 0u);

  // A face added after the fill is not in the snapshot; a face of level 23 is logged and kept.
  writer.addVert(5000, frame.direction(0.7, 1.1), 0.0);
  writer.addFace(5000, centre, centre + 1, 5000);
  faces = queries.getTerrainFacesForIDs({centre});
  EXPECT_EQ(faces.size(), 6u);
  queries.liveFaces.at(*around.begin()).level = 23;
  fill();
  faces = queries.getTerrainFacesForIDs({centre});
  EXPECT_EQ(faces.size(), 7u);
  EXPECT_EQ(logged("ERROR:readFaces[readIndex][faceID].level > 22"), 1u);
}

TEST_F(TerrainQueriesTest, TheSlopeCheckComparesEdgeProbesWithTheCentreProbe) {
  const int32_t platform = shelf.indexOf("buildPlatform");
  const int32_t crate = shelf.indexOf("crate");
  // Its "terrainProbe" box: half extents (1, 0.2, 1); probes reach 0.2 units up and down. The
  // platform stands at (0.1, 0.13) so that no probe lies on a face edge; the grid vertex 3 units
  // east sinks by 3 x depth, which puts the ground under the east edge probe 0.97 x depth below
  // the centre probe's (the other probes find at most 0.1 x depth).
  struct Case {
    const char* name;
    double pitDepth;
    double placedBelow;  // the platform's position below the ground
    bool fits;
  };
  const Case cases[] = {
      {"flat ground", 0.0, 0.0, true},
      {"an edge probe 0.1 deeper than the centre probe", 0.1, 0.15, true},
      {"an edge probe 0.3 deeper than the centre probe", 0.3, 0.15, false},
      {"an edge probe that finds nothing", 0.5, 0.0, false},
  };
  for (const Case& c : cases) {
    PhysicsQueries fresh(lookup(), &shelf.environment(), &world, &renderer, &animation);
    SnapshotWriter freshWriter(fresh);
    const double depth = c.pitDepth;
    addGrid(freshWriter, player, 8, 3.0, [depth](double east, double north) {
      return (east > 0.5 && std::fabs(north) < 1.5) ? -3.0 * depth * kToWorld : 0.0;
    });
    EXPECT_EQ(freshWriter.fill(player), 0);
    EXPECT_EQ(fresh.doSlopeCheckForBuildModel(at(0.1, -c.placedBelow, 0.13), upright(), 1.0, platform, std::nullopt),
              c.fits)
        << c.name;
    EXPECT_TRUE(fresh.doSlopeCheckForBuildModel(at(0, 0), upright(), 1.0, crate, std::nullopt)) << "no probes";
  }
  // Outside the raster the probes find nothing; a model without probes fits anywhere.
  EXPECT_FALSE(queries.doSlopeCheckForBuildModel(frame.point(400, 0, 0), upright(), 1.0, platform, std::nullopt));
  EXPECT_TRUE(queries.doSlopeCheckForBuildModel(frame.point(400, 0, 0), upright(), 1.0, crate, std::nullopt));
}

TEST_F(TerrainQueriesTest, AFootprintClearsTheCornersWhoseKitesItTouches) {
  flatGround(12);
  fill();
  const int32_t platform = shelf.indexOf("buildPlatform");  // "terrainClear": half extents 1.1 x 1.1

  const std::vector<VertID> cleared = *queries.getVertsAffectedByBuildModel(at(0.6, 0), upright(), 1.0, platform, -1.0);
  std::set<VertID> clearedSet(cleared.begin(), cleared.end());
  EXPECT_EQ(clearedSet.size(), cleared.size());
  // The footprint (-0.5..1.7 east, -1.1..1.1 north) lies around the grid's middle vertex at (0, 0)
  // and reaches into the kite of the vertex 3 units east; nothing farther.
  const VertID middle = 1 + 6 * 13 + 6;
  EXPECT_TRUE(clearedSet.count(middle));
  EXPECT_TRUE(clearedSet.count(middle + 13)) << "the vertex 3 units east";
  for (VertID id : cleared) {
    const glm::dvec3 offset = queries.liveVerts.at(id).direction - frame.up;
    EXPECT_LT(glm::length(offset) * kPhysicsScale, 3.5);
  }

  // A minimum altitude above every vertex: an empty list, not nil.
  const std::optional<std::vector<VertID>> none = queries.getVertsAffectedByBuildModel(at(0.6, 0), upright(), 1.0,
                                                                                       platform, 1.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Outside the raster: nil.
  EXPECT_FALSE(queries.getVertsAffectedByBuildModel(frame.point(400, 0, 0), upright(), 1.0, platform, -1.0));

  // A tiny footprint inside the kite of one corner clears that corner alone.
  Model& small = customModel(1001);
  small.boxGroups["terrainClear"].push_back(colliderBox({0, 0, 0}, glm::vec3(0.05f)));
  EXPECT_EQ(queries.getVertsAffectedByBuildModel(at(0.3, 0, 0.5), upright(), 1.0, 1001, -1.0),
            std::vector<VertID>{middle});
  // A model without the group clears nothing; one with an empty group gives nil.
  EXPECT_TRUE(queries.getVertsAffectedByBuildModel(at(0, 0), upright(), 1.0, shelf.indexOf("crate"), -1.0)->empty());
  customModel(1002).boxGroups["terrainClear"];
  EXPECT_FALSE(queries.getVertsAffectedByBuildModel(at(0, 0), upright(), 1.0, 1002, -1.0).has_value());
}

TEST_F(TerrainQueriesTest, TheFloodWalksReachThousandsOfFaces) {
  flatGround(60);  // 7,200 faces over 180 units
  fill();
  const std::optional<std::vector<SnapshotTriangle>> triangles = queries.retrieveTrianglesWithinRadius(at(0.3, 0, 0.2), 1.0);
  ASSERT_TRUE(triangles);
  EXPECT_EQ(triangles->size(), queries.liveFaces.size());

  // A footprint 160 units across whose west edge runs through the point's cell: the walk follows
  // its outline through the kites it crosses, as far as the ground reaches.
  Model& wide = customModel(1001);
  wide.boxGroups["terrainClear"].push_back(colliderBox({80.0f, 0, 0}, glm::vec3(80.0f, 1.0f, 80.0f)));
  const std::optional<std::vector<VertID>> verts =
      queries.getVertsAffectedByBuildModel(at(0.3, 0, 0.2), upright(), 1.0, 1001, -1.0);
  ASSERT_TRUE(verts);
  EXPECT_GT(verts->size(), 100u);
  for (VertID id : *verts) {
    const glm::dvec3 d = queries.liveVerts.at(id).direction;
    const double east = glm::dot(d, frame.east) * kPhysicsScale;
    const double north = glm::dot(d, frame.north) * kPhysicsScale;
    EXPECT_LT(std::min({std::fabs(east - 0.3), std::fabs(north - 80.2), std::fabs(north + 79.8)}), 3.0)
        << east << ", " << north;
  }
}

}  // namespace
