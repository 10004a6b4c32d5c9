// The path graph over a real server terrain: what the two copies hold after construction, where
// nodes sit, edge lengths and terminal nodes, and when the copies are exchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"

namespace server_test {
namespace {

using pathunits::u;

// The graph's rules written out once more for the checks.
glm::dvec3 expectedPosition(const TerrainFaceVert* v) {
  return v->altitude < -0.1 * u ? v->normalizedVert * 0.9999999880790711 : v->pos;
}
glm::dvec3 expectedPosition(const TerrainFace* f) {
  const bool underSea = f->minAltitude < -0.1 * u &&
                        (f->maxAltitude < -0.1 * u || glm::dot(f->center, f->center) < 0.9999999761581423);
  return underSea ? f->centerNormalized * 0.9999999880790711 : f->center;
}
float expectedLength(const glm::dvec3& a, double ra, const glm::dvec3& b, double rb) {
  return static_cast<float>((glm::length(a - b) + std::fabs(ra - rb)) * 8388608.0);
}
double vertRadius(const TerrainFaceVert* v) { return 1.0 + std::max(v->altitude, -0.1 * u); }

bool sharesEdge(const TerrainFace* a, const TerrainFace* b) {
  int shared = 0;
  for (const TerrainFaceVert* x : a->verts) {
    for (const TerrainFaceVert* y : b->verts) shared += x == y;
  }
  return shared == 2;
}

class PathGraphs : public testing::Test {
 protected:
  // A region loaded to the finest level, the graph built over it and both copies filled.
  PathCreator& built(const glm::dvec3& direction) {
    world.loadAround(direction);
    PathCreator& creator = world.makeCreator();
    creator.applyGraphChanges();
    creator.applyGraphChanges();
    return creator;
  }
  int levels() { return world.terrain().levels; }

  PathWorld world;
};

TEST_F(PathGraphs, AfterConstructionAndTwoAppliesBothCopiesHoldEveryFinestNodeWithItsEdges) {
  world.loadAround(landDirection(world.terrain()));
  PathCreator& creator = world.makeCreator();
  const std::vector<TerrainFace*> faces = finestFaces(world.terrain(), levels());
  const std::vector<TerrainFaceVert*> verts = vertsOfFinestFaces(world.terrain(), levels());
  ASSERT_GT(faces.size(), 100u);

  // The first apply writes the copy that was not current and records nothing of the edges it
  // builds; the seeding's record of the other copy gives the second apply its work.
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 1);
  EXPECT_TRUE(creator.graphs[0]->faces.empty());
  EXPECT_TRUE(creator.graphChanges[1].changedFaces.empty());
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 0);
  for (const PathGraphChanges& record : creator.graphChanges) {
    EXPECT_FALSE(record.dirty);
    EXPECT_TRUE(record.changedFaces.empty() && record.changedVerts.empty());
  }

  int terminalCorners = 0;
  int innerCorners = 0;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const ::PathGraph& copy = *creator.graphs[static_cast<size_t>(k)];
    for (TerrainFace* face : faces) {
      auto node = copy.faces.find(face->uniqueID);
      ASSERT_NE(node, copy.faces.end());
      EXPECT_EQ(node->second.connections, creator.faceConnections.at(face->uniqueID));
      const glm::dvec3 pf = expectedPosition(face);
      const PathConnections& edges = node->second.connections;
      ASSERT_EQ(edges.verts.size(), 3u);
      for (const TerrainFaceVert* corner : face->verts) {
        const PathEdge& edge = edges.verts.at(corner->uniqueID);
        const bool terminal = corner->faces.size() <= 4 ||
                              std::any_of(corner->faces.begin(), corner->faces.end(), [&](const auto& f) {
                                return f.second->level < levels() - 1;
                              });
        EXPECT_EQ(edge.pos, expectedPosition(corner));
        EXPECT_EQ(edge.length, expectedLength(pf, glm::length(pf), expectedPosition(corner), vertRadius(corner)));
        EXPECT_EQ(edge.terminator, terminal);
        EXPECT_EQ(edge.difficultyIndex, 0);
        if (k == 0) (terminal ? terminalCorners : innerCorners) += 1;
      }
      // Exactly the finest faces across its edges.
      std::set<FaceID> across;
      for (const TerrainFace* other : faces) {
        if (other != face && sharesEdge(face, other)) across.insert(other->uniqueID);
      }
      std::set<FaceID> joined;
      for (const auto& [id, edge] : edges.faces) joined.insert(id);
      EXPECT_EQ(joined, across);
    }
    for (TerrainFaceVert* vert : verts) {
      auto node = copy.verts.find(vert->uniqueID);
      ASSERT_NE(node, copy.verts.end());
      EXPECT_EQ(node->second.connections, creator.vertConnections.at(vert->uniqueID));
      EXPECT_EQ(node->second.connections.faces.size(),
                static_cast<size_t>(std::count_if(vert->faces.begin(), vert->faces.end(), [&](const auto& f) {
                  return f.second->level == levels() - 1;
                })));
    }
    // The split faces one level up are nodes without connections.
    for (const auto& [id, parent] : world.terrain().facesByLevel[static_cast<size_t>(levels() - 2)]) {
      if (!parent->isSplit()) continue;
      auto node = copy.faces.find(id);
      ASSERT_NE(node, copy.faces.end());
      EXPECT_TRUE(node->second.connections.empty());
    }
  }
  // The region has a border and an inside.
  EXPECT_GT(terminalCorners, 0);
  EXPECT_GT(innerCorners, 0);
}

TEST_F(PathGraphs, NodesUnderTheSeaSitJustUnderItsSurface) {
  PathCreator& creator = built(deepSeaDirection(world.terrain()));
  int checked = 0;
  for (TerrainFace* face : finestFaces(world.terrain(), levels())) {
    ASSERT_LT(face->maxAltitude, -0.1 * u);
    for (const auto& [faceID, edge] : creator.graphs[0]->faces.at(face->uniqueID).connections.faces) {
      EXPECT_EQ(edge.pos, world.terrain().getFaceWithID(faceID)->centerNormalized * 0.9999999880790711);
    }
    for (const TerrainFaceVert* corner : face->verts) {
      const PathEdge& edge = creator.graphs[0]->faces.at(face->uniqueID).connections.verts.at(corner->uniqueID);
      EXPECT_EQ(edge.pos, corner->normalizedVert * 0.9999999880790711);
      EXPECT_NE(edge.pos, corner->pos);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// The sea rule of single nodes, on records made for the purpose.
TEST(PathNodePosition, OnlyNodesMoreThanATenthUnitUnderTheSeaAreRaisedToJustUnderItsSurface) {
  const glm::dvec3 direction = glm::normalize(glm::dvec3(0.2, -0.6, 0.7));
  struct Case {
    double altitude;
    bool raised;
  };
  for (const Case& c : {Case{-0.11 * u, true}, Case{-0.09 * u, false}, Case{-50.0 * u, true}, Case{3.0 * u, false}}) {
    SCOPED_TRACE(c.altitude / u);
    TerrainFaceVert vert;
    vert.normalizedVert = direction;
    vert.altitude = c.altitude;
    vert.pos = direction * (1.0 + c.altitude);
    EXPECT_EQ(PathCreator::nodePosition(&vert), c.raised ? direction * 0.9999999880790711 : vert.pos);
    EXPECT_EQ(PathCreator::nodeRadius(&vert), 1.0 + std::max(c.altitude, -0.1 * u));
  }

  // A face is raised when its lowest corner is under the sea and either its highest corner is too,
  // or its centre lies inside the sphere of radius 1 - 0.1u.
  struct FaceCase {
    double minAltitude, maxAltitude, centreRadius;
    bool raised;
  };
  for (const FaceCase& c : {FaceCase{-2 * u, -1 * u, 1.0 - 1.5 * u, true}, FaceCase{-2 * u, 1 * u, 1.0 - 0.5 * u, true},
                            FaceCase{-2 * u, 1 * u, 1.0 - 0.05 * u, false}, FaceCase{-0.05 * u, -0.01 * u, 1.0 - 0.5 * u, false}}) {
    TerrainFace face{};
    face.centerNormalized = direction;
    face.center = direction * c.centreRadius;
    face.minAltitude = c.minAltitude;
    face.maxAltitude = c.maxAltitude;
    EXPECT_EQ(PathCreator::nodePosition(&face), c.raised ? direction * 0.9999999880790711 : face.center);
  }
}

// Changes made while a search thread reads the copy that is not current gather in both records,
// and the copies are not exchanged until its results are in.
TEST_F(PathGraphs, NoExchangeWhileABusyWorkerReadsTheOtherCopy) {
  PathCreator& creator = built(landDirection(world.terrain()));
  ASSERT_EQ(creator.currentGraphIndex, 0);
  creator.pendingRequestIds[2] = {0x35};
  creator.workerGraphIndex[2] = 1;
  const ::PathGraph before = *creator.graphs[1];

  TerrainFaceVert* vert = world.terrain().getClosestVertToPos(landDirection(world.terrain()));
  ASSERT_GE(vert->faces.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    world.terrain().digVertex(vert->uniqueID);
    creator.applyGraphChanges();
    EXPECT_EQ(creator.currentGraphIndex, 0);
    EXPECT_EQ(*creator.graphs[1], before);
    for (const PathGraphChanges& record : creator.graphChanges) {
      EXPECT_TRUE(record.dirty);
      EXPECT_TRUE(record.changedVerts.count(vert));
    }
  }

  // The results are collected: the next apply exchanges, and copy 1 has the dug vertex's edges.
  creator.pendingRequestIds[2].clear();
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 1);
  EXPECT_NE(*creator.graphs[1], before);
  EXPECT_EQ(creator.graphs[1]->verts.at(vert->uniqueID).connections, creator.vertConnections.at(vert->uniqueID));
  for (const auto& [id, face] : vert->faces) {
    EXPECT_EQ(creator.graphs[1]->faces.at(id).connections.verts.at(vert->uniqueID).pos, vert->pos);
  }
}

TEST_F(PathGraphs, ACopyGivenToABusyWorkerIsNeverWritten) {
  PathCreator& creator = built(landDirection(world.terrain()));
  creator.pendingRequestIds[0] = {0x35, 0x55};
  creator.workerGraphIndex[0] = 0;
  const ::PathGraph held = *creator.graphs[0];
  TerrainFaceVert* vert = world.terrain().getClosestVertToPos(landDirection(world.terrain()));
  for (int i = 0; i < 3; ++i) {
    world.terrain().fillVertex(vert->uniqueID, 1);
    creator.applyGraphChanges();
    // Copy 1 may take the changes and become current once; copy 0 stays as the worker got it.
    EXPECT_EQ(creator.currentGraphIndex, 1);
    EXPECT_EQ(*creator.graphs[0], held);
  }
  // Released: copy 0 takes everything and becomes current; copy 1 then takes what it missed.
  creator.pendingRequestIds[0].clear();
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 0);
  EXPECT_EQ(creator.graphs[0]->verts.at(vert->uniqueID).connections, creator.vertConnections.at(vert->uniqueID));
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 1);
  EXPECT_EQ(*creator.graphs[0], *creator.graphs[1]);
}

TEST_F(PathGraphs, OnlyTheCurrentCopysRecordDirtyStillFlipsAndTheNextApplyFlipsBack) {
  PathCreator& creator = built(landDirection(world.terrain()));
  ASSERT_EQ(creator.currentGraphIndex, 0);
  TerrainFace* face = finestFaces(world.terrain(), levels()).front();
  creator.faceConnections[face->uniqueID].faces.clear();
  creator.graphChanges[0].changedFaces.insert(face);
  creator.graphChanges[0].dirty = true;

  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 1);
  EXPECT_FALSE(creator.graphs[1]->faces.at(face->uniqueID).connections.faces.empty());
  EXPECT_TRUE(creator.graphChanges[0].dirty);

  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 0);
  EXPECT_TRUE(creator.graphs[0]->faces.at(face->uniqueID).connections.faces.empty());
  EXPECT_FALSE(creator.graphChanges[0].dirty);
  // Nothing left: no further exchange.
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 0);
}

TEST_F(PathGraphs, AVertexAddedAndRemovedBeforeAnExchangeLeavesNoNode) {
  PathCreator& creator = built(landDirection(world.terrain()));
  TerrainFaceVert passing;
  passing.uniqueID = 0x123456789a0ULL;
  passing.normalizedVert = glm::dvec3(0.0, 0.0, 1.0);
  passing.pos = passing.normalizedVert;
  creator.vertAdded(&passing);
  creator.vertWillBeRemoved(&passing);
  for (const PathGraphChanges& record : creator.graphChanges) EXPECT_FALSE(record.changedVerts.count(&passing));
  creator.applyGraphChanges();
  creator.applyGraphChanges();
  EXPECT_FALSE(creator.graphs[0]->verts.count(passing.uniqueID));
  EXPECT_FALSE(creator.graphs[1]->verts.count(passing.uniqueID));
}

// Faces merged away leave each copy at that copy's own next exchange.
TEST_F(PathGraphs, RemovedFacesLeaveEachCopyAtItsNextExchange) {
  PathCreator& creator = built(landDirection(world.terrain()));
  std::set<FaceID> finest;
  for (TerrainFace* face : finestFaces(world.terrain(), levels())) finest.insert(face->uniqueID);
  creator.pendingRequestIds[1] = {0x75};
  creator.workerGraphIndex[1] = 0;

  world.releaseRegion();
  ASSERT_TRUE(world.terrain().facesByLevel[static_cast<size_t>(levels() - 1)].empty());
  creator.applyGraphChanges();
  ASSERT_EQ(creator.currentGraphIndex, 1);
  for (FaceID id : finest) {
    EXPECT_FALSE(creator.graphs[1]->faces.count(id));
    EXPECT_TRUE(creator.graphs[0]->faces.count(id));
  }
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 1);  // the worker still holds copy 0
  creator.pendingRequestIds[1].clear();
  creator.applyGraphChanges();
  EXPECT_EQ(creator.currentGraphIndex, 0);
  for (FaceID id : finest) EXPECT_FALSE(creator.graphs[0]->faces.count(id));
  EXPECT_EQ(*creator.graphs[0], *creator.graphs[1]);
}

// The corner whose direction is nearest decides an edge's difficulty; on equal products the second
// corner beats the first, and the third must be strictly nearer than both.
TEST(PathNearestCorner, TiesGoToTheSecondCornerAndTheThirdOnlyWhenStrictlyNearer) {
  TerrainFaceVert corners[3];
  corners[0].normalizedVert = glm::dvec3(1.0, 0.0, 0.0);
  corners[1].normalizedVert = glm::dvec3(0.0, 1.0, 0.0);
  corners[2].normalizedVert = glm::dvec3(0.0, 0.0, 1.0);
  TerrainFace face{};
  for (int i = 0; i < 3; ++i) face.verts[i] = &corners[i];
  struct CornerCase {
    const char* what;
    glm::dvec3 direction;
    int nearest;
  };
  const CornerCase cases[] = {
      {"nearest the first", {1.0, 0.2, 0.1}, 0},
      {"nearest the third", {0.1, 0.2, 1.0}, 2},
      {"first and second tie", {1.0, 1.0, 0.0}, 1},
      {"second and third tie", {0.0, 1.0, 1.0}, 1},
      {"first and third tie", {1.0, 0.0, 1.0}, 0},
      {"all three tie", {1.0, 1.0, 1.0}, 1},
  };
  for (const CornerCase& c : cases) {
    EXPECT_EQ(PathCreator::nearestCorner(&face, c.direction), &corners[c.nearest]) << c.what;
  }
}

TEST(PathNodeKeys, KeysKeepTheirKindsApart) {
  EXPECT_EQ(pathFaceKey(0x2a5), 0xC0000000000002a5ULL);
  EXPECT_EQ(pathObjectNodeKey(53, 3), 0x8300000000000035ULL);
  // A transient object: its index byte stays, the node index moves into bits 5 to 9.
  const uint64_t transient = (62ULL << 56) | 0x3ffULL;
  EXPECT_EQ(pathObjectNodeKey(transient, 31), 0x8000000000000000ULL | (62ULL << 56) | (31ULL << 5) | 0x1fULL);
  for (int index : {0, 31}) {
    for (uint64_t id : {uint64_t{53}, transient}) {
      const uint64_t key = pathObjectNodeKey(id, index);
      EXPECT_GE(key, kPathObjectKeyBase);
      EXPECT_LT(key, kPathFaceKeyBase);
    }
  }
}

}  // namespace
}  // namespace server_test
