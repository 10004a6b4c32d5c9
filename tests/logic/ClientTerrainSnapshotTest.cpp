// The client terrain as the writer of the physics snapshot: its live faces follow the leaves of the
// two finest levels, vertices outlive their last face by two fills, and the raster step enters each
// face into the cells its triangle overlaps (eight per cell at most).
#include <set>
#include <vector>

#include "ClientTerrainTestSupport.h"

namespace client_terrain_test {
namespace {

// A raster fixture: the live tables hold only the given triangles, whose corners' directions are
// (x', 0, z') under an identity view matrix, so that raster coordinates are the corners' x and z.
class RasterFixture {
 public:
  explicit RasterFixture(ClientTerrainRig& rig) : rig_(rig), snapshot_(*rig.snapshot) {
    snapshot_.liveFaces.clear();
    snapshot_.liveVerts.clear();
    snapshot_.rasterViewMatrix[0] = glm::dmat4(1.0);
  }
  void addTriangle(FaceID id, glm::dvec2 a, glm::dvec2 b, glm::dvec2 c) {
    SnapshotFace face;
    face.level = rig_.terrain->levels - 1;
    const glm::dvec2 corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
      SnapshotVert& vert = snapshot_.liveVerts[nextVert_];
      vert.vertID = nextVert_++;
      vert.direction = glm::dvec3(corners[k].x, 0.0, corners[k].y);
      vert.faces.insert(id);
      face.verts[k] = &vert;
    }
    snapshot_.liveFaces[id] = face;
  }
  std::set<std::pair<int, int>> cellsOf(FaceID id) const {
    std::set<std::pair<int, int>> cells;
    for (int row = kRasterFirstCell; row <= kRasterLastCell; ++row) {
      for (int col = kRasterFirstCell; col <= kRasterLastCell; ++col) {
        const int32_t cell = rasterCellIndex(col, row);
        const FaceID* ids = snapshot_.cellFaces(0, cell);
        for (int k = 0; k < snapshot_.faceCount(0, cell); ++k) {
          if (ids[k] == id) cells.emplace(col, row);
        }
      }
    }
    return cells;
  }

 private:
  ClientTerrainRig& rig_;
  PhysicsSnapshot& snapshot_;
  VertID nextVert_ = 1;
};

TEST_F(ClientTerrainTest, TheLiveFacesAreTheLeavesOfTheTwoFinestLevels) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  for (int i = 0; i < 3; ++i) rig.update();
  const PhysicsSnapshot& snapshot = *rig.snapshot;

  std::set<FaceID> leaves;
  for (int level : {terrain.levels - 2, terrain.levels - 1}) {
    for (const auto& [id, face] : terrain.facesByLevel[level]) {
      if (!face->isSplit()) leaves.insert(id);
    }
  }
  ASSERT_FALSE(leaves.empty());
  std::set<FaceID> live;
  for (const auto& [id, face] : snapshot.liveFaces) {
    live.insert(id);
    const TerrainFace* real = terrain.getFaceWithID(id);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(face.level, real->level);
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(face.verts[c]->vertID, real->verts[c]->uniqueID);
      EXPECT_EQ(face.verts[c]->position, real->verts[c]->pos);
      EXPECT_EQ(face.verts[c]->direction, real->verts[c]->normalizedVert);
      EXPECT_TRUE(face.verts[c]->faces.count(id));
    }
  }
  EXPECT_EQ(live, leaves);
  // Every live vertex still used lists exactly the live faces that have it as a corner.
  for (const auto& [id, vert] : snapshot.liveVerts) {
    for (FaceID faceID : vert.faces) ASSERT_TRUE(snapshot.liveFaces.count(faceID));
    EXPECT_EQ(vert.removalCountdown == 0, !vert.faces.empty());
  }

  // The raster step on the player's view: the face under the player lies in the middle cells.
  rig.snapshot->rasterViewMatrix[1] = rasterViewMatrixFor(terrain.playerDirection);
  terrain.rasterise(1);
  const TerrainFace* under = terrain.loadedLeafForDirection(terrain.playerDirection);
  bool found = false;
  for (int col = -1; col <= 0; ++col) {
    for (int row = -1; row <= 0; ++row) {
      const int32_t cell = rasterCellIndex(col, row);
      for (int k = 0; k < snapshot.faceCount(1, cell); ++k) found = found || snapshot.cellFaces(1, cell)[k] == under->uniqueID;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(snapshot.readFaces[1].size(), snapshot.liveFaces.size());
}

TEST_F(ClientTerrainTest, AVertexOutlivesItsLastFaceByTwoFillsUnlessAFaceReturns) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  PhysicsSnapshot& snapshot = *rig.snapshot;
  rig.snapshot->rasterViewMatrix[0] = rasterViewMatrixFor(terrain.playerDirection);

  TerrainFaceVert* vert = terrain.loadedLeafForDirection(terrain.playerDirection)->verts[0];
  const std::vector<TerrainFace*> around = [&] {
    std::vector<TerrainFace*> faces;
    for (const auto& [id, face] : vert->faces) faces.push_back(face);
    return faces;
  }();
  for (bool revive : {true, false}) {
    for (TerrainFace* face : around) terrain.removeFaceFromSnapshot(face);
    ASSERT_EQ(snapshot.liveVerts.at(vert->uniqueID).removalCountdown, 2);
    terrain.rasterise(0);
    ASSERT_EQ(snapshot.liveVerts.at(vert->uniqueID).removalCountdown, 1);
    if (revive) {
      terrain.addFaceToSnapshot(around.front());
      EXPECT_EQ(snapshot.liveVerts.at(vert->uniqueID).removalCountdown, 0);
      terrain.rasterise(0);
      EXPECT_TRUE(snapshot.liveVerts.count(vert->uniqueID));
      for (TerrainFace* face : around) terrain.addFaceToSnapshot(face);
    } else {
      terrain.rasterise(0);
      EXPECT_FALSE(snapshot.liveVerts.count(vert->uniqueID));
    }
  }
  for (TerrainFace* face : around) terrain.addFaceToSnapshot(face);
}

TEST_F(ClientTerrainTest, FacesEnterTheCellsTheyOverlapAndAFullCellLogsTheNinth) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  RasterFixture fixture(rig);

  // A triangle whose inside is on the non-negative side of its edges, reaching past the raster's
  // corner: only cells inside the raster, and only those the triangle overlaps.
  fixture.addTriangle(1, {120.5, 120.5}, {140.0, 120.5}, {120.5, 140.0});
  // A triangle whose right edge lies on x = 3: the cells beyond that line are merely touched.
  fixture.addTriangle(2, {1.0, 1.0}, {3.0, 1.0}, {3.0, 3.0});
  // Nine faces over the cells around (-5, -5).
  for (FaceID id = 10; id < 19; ++id) fixture.addTriangle(id, {-5.5, -5.5}, {-4.5, -5.5}, {-5.0, -4.5});

  const int nine = render_test::mainLogCount("whopps:9");
  const int ten = render_test::mainLogCount("whopps:10");
  terrain.rasterise(0);

  std::set<std::pair<int, int>> expected;
  for (int col = 120; col <= 127; ++col) {
    for (int row = 120; row <= 127; ++row) {
      // x + z <= 260.5 inside: the cell's lower corner must be within.
      if (col + row <= 260) expected.emplace(col, row);
    }
  }
  EXPECT_EQ(fixture.cellsOf(1), expected);
  std::set<std::pair<int, int>> second = fixture.cellsOf(2);
  EXPECT_TRUE(second.count({3, 1})) << "a cell touched along an edge counts";
  EXPECT_TRUE(second.count({3, 3})) << "a cell touched at a corner counts";
  EXPECT_FALSE(second.count({1, 3}));
  EXPECT_FALSE(second.count({0, 1}));

  const int32_t full = rasterCellIndex(-5, -5);
  EXPECT_EQ(rig.snapshot->faceCount(0, full), 8);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(rig.snapshot->cellFaces(0, full)[k], FaceID(10 + k));
  EXPECT_GT(render_test::mainLogCount("whopps:9"), nine);
  EXPECT_EQ(render_test::mainLogCount("whopps:10"), ten);
  EXPECT_EQ(rig.snapshot->readFaces[0].size(), 11u);
}

}  // namespace
}  // namespace client_terrain_test
