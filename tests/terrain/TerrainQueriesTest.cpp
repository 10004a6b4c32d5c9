// Face queries and vertex searches on real terrains: base faces, a planet split to level 5 and
// regions split to deeper levels around a point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_set>

#include <glm/geometric.hpp>

#include "SharedTestWorld.h"
#include "TerrainTestSupport.h"
#include "TestTerrains.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainIDSet.h"

namespace {

using terrain_test::makeSharedWorldTerrain;
using terrain_test::TestServerTerrain;

std::vector<TerrainFace*> leafFaces(const Terrain& terrain) {
  std::vector<TerrainFace*> leaves;
  for (const auto& level : terrain.facesByLevel) {
    for (const auto& [id, face] : level) {
      if (!face->isSplit()) leaves.push_back(face);
    }
  }
  std::sort(leaves.begin(), leaves.end(),
            [](const TerrainFace* a, const TerrainFace* b) { return a->uniqueID < b->uniqueID; });
  return leaves;
}

bool hasCorner(const TerrainFace* face, const TerrainFaceVert* vert) {
  return std::find(std::begin(face->verts), std::end(face->verts), vert) != std::end(face->verts);
}

std::set<FaceID> idsOf(const std::vector<TerrainFace*>& faces) {
  std::set<FaceID> ids;
  for (const TerrainFace* face : faces) ids.insert(face->uniqueID);
  return ids;
}

glm::dvec3 cornerDirection(const TerrainFace* face, int corner) {
  return face->verts[corner]->normalizedVert;
}

// A direction just beyond the middle of edge `edge` of the face, on the neighbour's side.
glm::dvec3 beyondEdge(const TerrainFace* face, int edge) {
  const glm::dvec3 middle =
      glm::normalize(cornerDirection(face, edge) + cornerDirection(face, (edge + 1) % 3));
  return glm::normalize(middle + 0.05 * (middle - face->centerNormalized));
}

bool faceHolds(const TerrainFace* face, const glm::dvec3& direction) {
  return pointInSphericalTriangle(direction, cornerDirection(face, 0), cornerDirection(face, 1),
                                  cornerDirection(face, 2));
}

// The edge of `face` running between the two corners, or -1.
int edgeBetween(const TerrainFace* face, const TerrainFaceVert* a, const TerrainFaceVert* b) {
  for (int e = 0; e < 3; ++e) {
    const TerrainFaceVert* from = face->verts[e];
    const TerrainFaceVert* to = face->verts[(e + 1) % 3];
    if ((from == a && to == b) || (from == b && to == a)) return e;
  }
  return -1;
}

// ---- Scratch sets ----

TEST(TerrainIDSetTest, HoldsIdentifiersThatDifferOnlyInHighBitsAcrossGrowth) {
  TerrainIDSet set(4);
  std::set<uint64_t> reference;
  // Base face 0 and vertex 0 are identifiers too; the deep faces of one region differ in the
  // child bits of the finest levels only.
  std::vector<uint64_t> ids = {0, 1, 0x40};
  for (uint64_t k = 0; k < 3000; ++k) ids.push_back((k << 42) | (21u << 5) | 7u);
  for (uint64_t id : ids) {
    EXPECT_EQ(set.insert(id), reference.insert(id).second) << std::hex << id;
  }
  for (uint64_t id : ids) EXPECT_FALSE(set.insert(id));
  EXPECT_EQ(set.size(), reference.size());
  for (uint64_t id : ids) EXPECT_TRUE(set.contains(id));
  EXPECT_FALSE(set.contains(2));
  EXPECT_FALSE(set.contains((5000ull << 42) | (21u << 5) | 7u));
}

// ---- Neighbours ----

TEST(TerrainNeighbourTest, BaseFacesAreEachOthersNeighboursAcrossEveryEdge) {
  for (bool split : {false, true}) {
    auto terrain = makeSharedWorldTerrain();
    if (split) terrain->tick();  // the base faces are split and their corners list level-5 leaves
    std::map<std::pair<int, int>, int> seenEdges;
    for (int f = 0; f < 20; ++f) {
      TerrainFace* face = terrain->baseFaces[f];
      for (int e = 0; e < 3; ++e) {
        TerrainFace* neighbour = terrain->getNeighborFace(face, e);
        ASSERT_NE(neighbour, nullptr) << f << " " << e;
        ASSERT_NE(neighbour, face);
        EXPECT_EQ(neighbour->level, 0);
        const int back = edgeBetween(neighbour, face->verts[e], face->verts[(e + 1) % 3]);
        ASSERT_GE(back, 0) << "base face " << neighbour->uniqueID << " lacks the edge of " << f;
        EXPECT_EQ(terrain->getNeighborFace(neighbour, back), face) << f << " " << e;
        seenEdges[{std::min(f, static_cast<int>(neighbour->uniqueID)),
                   std::max(f, static_cast<int>(neighbour->uniqueID))}]++;
      }
    }
    // 30 edges, each found from both sides.
    EXPECT_EQ(seenEdges.size(), 30u);
    for (const auto& [edge, count] : seenEdges) EXPECT_EQ(count, 2);
  }
}

TEST(TerrainNeighbourTest, AnEdgeIndexOutsideTheFaceLogsAndGivesNone) {
  auto terrain = makeSharedWorldTerrain();
  for (int edge : {3, -1, 7}) {
    terrain_test::LogCapture log;
    EXPECT_EQ(terrain->getNeighborFace(terrain->baseFaces[4], edge), nullptr);
    EXPECT_TRUE(log.contains("oops, terrainFace not found in getNeighborFace.")) << edge;
  }
}

// Across every edge of every leaf of a tree with levels 5 to 14 side by side: the neighbour is
// never finer, holds the other side of the edge, is the same-level face whenever that is loaded,
// and a centre child's neighbours are its siblings.
TEST(TerrainNeighbourTest, LeafNeighboursCoverTheOtherSideOfEachEdge) {
  auto terrain = makeSharedWorldTerrain();
  const glm::dvec3 centre = glm::normalize(glm::dvec3(0.3, 0.8, -0.2));
  terrain_test::subdivideAroundPoint(*terrain, centre, 14, 0.002);
  const std::vector<TerrainFace*> leaves = leafFaces(*terrain);
  int coarser = 0;
  for (TerrainFace* face : leaves) {
    for (int e = 0; e < 3; ++e) {
      TerrainFace* neighbour = terrain->getNeighborFace(face, e);
      ASSERT_NE(neighbour, nullptr);
      ASSERT_LE(neighbour->level, face->level);
      EXPECT_TRUE(faceHolds(neighbour, beyondEdge(face, e)))
          << std::hex << face->uniqueID << " edge " << e << " -> " << neighbour->uniqueID;
      if (face->parent && face->parentSubdivisionIndex == 1) {
        EXPECT_EQ(neighbour->parent, face->parent);
      }
      if (neighbour->level < face->level) {
        ++coarser;
        // No face of the leaf's level is loaded across the edge.
        for (const auto& [id, other] : terrain->facesByLevel[face->level]) {
          if (other != face && hasCorner(other, face->verts[e]) &&
              hasCorner(other, face->verts[(e + 1) % 3])) {
            ADD_FAILURE() << "a same-level face was loaded across " << std::hex << face->uniqueID;
          }
        }
      }
    }
  }
  EXPECT_GT(coarser, 0) << "the tree should have leaves next to coarser ones";
}

// The neighbours each face keeps through splits and merges are the ones the search finds
// (checkTree compares every face's): coarse faces split beside finer ones, finer regions merged
// back beside coarser ones, and the whole tree merged back to the coarsest pass level.
TEST(TerrainNeighbourTest, KeptNeighboursFollowSplitsAndMerges) {
  auto terrain = makeSharedWorldTerrain();
  const glm::dvec3 a = glm::normalize(glm::dvec3(0.3, 0.8, -0.2));
  const glm::dvec3 b = glm::normalize(glm::dvec3(0.31, 0.79, -0.19));
  auto both = [](std::function<int(const TerrainFace&)> first,
                 std::function<int(const TerrainFace&)> second) {
    return [first, second](const TerrainFace& face) { return std::max(first(face), second(face)); };
  };
  const struct {
    const char* step;
    std::function<int(const TerrainFace&)> anchors;
  } kSteps[] = {
      {"a region split to level 12", terrain_test::anchorsAroundPoint(a, 12, 0.004)},
      {"a wider region beside it split to level 9",
       both(terrain_test::anchorsAroundPoint(a, 12, 0.004),
            terrain_test::anchorsAroundPoint(b, 9, 0.03))},
      {"the first region split further",
       both(terrain_test::anchorsAroundPoint(a, 14, 0.002),
            terrain_test::anchorsAroundPoint(b, 9, 0.03))},
      {"the first region merged back into the wider one",
       terrain_test::anchorsAroundPoint(b, 9, 0.03)},
      {"everything merged back", nullptr},
  };
  terrain->tick();
  ASSERT_EQ(terrain_test::checkTree(*terrain), "");
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.step);
    terrain->setAnchorLevels(step.anchors);
    terrain->tick();
    ASSERT_EQ(terrain_test::checkTree(*terrain), "");
  }
  EXPECT_EQ(terrain->facesByLevel[6].size(), 0u);
}

// ---- Faces of vertices and faces ----

TEST(TerrainFaceListTest, FacesSharingAVertex) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();  // every face at level 5
  {
    terrain_test::LogCapture log;
    EXPECT_TRUE(terrain->getFacesSharingVert(0xabc123).empty());
    EXPECT_TRUE(log.contains("No vert found with id:abc123 in getFacesSharingVert")) << log.contents();
  }
  for (VertID base = 0; base < 12; ++base) {
    const std::vector<TerrainFace*> faces = terrain->getFacesSharingVert(base);
    ASSERT_EQ(faces.size(), 5u) << base;
    for (size_t i = 0; i < faces.size(); ++i) {
      EXPECT_TRUE(hasCorner(faces[i], terrain->getVert(base)));
      EXPECT_FALSE(faces[i]->isSplit());
      if (i > 0) {
        EXPECT_LT(faces[i - 1]->uniqueID, faces[i]->uniqueID);
      }
    }
  }
}

TEST(TerrainFaceListTest, FacesAroundAFaceAndNeighbourVertices) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();
  TerrainFace* leaf = terrain->getFaceWithID(faceIDForDirectionAtLevel(glm::dvec3(1, 2, 3), 5));
  ASSERT_NE(leaf, nullptr);
  const std::vector<TerrainFace*> around = terrain->getFacesAroundFace(leaf);
  EXPECT_EQ(idsOf(around).size(), around.size()) << "a face appears twice";
  EXPECT_EQ(idsOf(around).count(leaf->uniqueID), 1u);
  // An inner face of a regular patch touches 12 others by a corner or an edge.
  EXPECT_EQ(around.size(), 13u);
  for (TerrainFace* face : around) {
    EXPECT_FALSE(face->isSplit());
    EXPECT_TRUE(hasCorner(face, leaf->verts[0]) || hasCorner(face, leaf->verts[1]) ||
                hasCorner(face, leaf->verts[2]));
  }

  TerrainFace* split = leaf->parent;
  const std::vector<TerrainFace*> aroundSplit = terrain->getFacesAroundFace(split);
  EXPECT_EQ(idsOf(aroundSplit).count(split->uniqueID), 0u);
  EXPECT_FALSE(aroundSplit.empty());

  const std::vector<TerrainFaceVert*> neighbours =
      terrain->getNeighborVertsForVert(leaf->verts[0]->uniqueID);
  EXPECT_EQ(neighbours.size(), 6u);
  std::set<TerrainFaceVert*> distinct(neighbours.begin(), neighbours.end());
  EXPECT_EQ(distinct.size(), neighbours.size());
  EXPECT_EQ(distinct.count(leaf->verts[0]), 0u);
  EXPECT_TRUE(distinct.count(leaf->verts[1]) && distinct.count(leaf->verts[2]));
  EXPECT_TRUE(terrain->getNeighborVertsForVert(0xabc123).empty());
}

// ---- Faces in an area ----

// Whether an outline edge crosses an edge of the face (planes through the centre).
bool outlineCrossesFace(const std::array<glm::dvec3, 4>& outline, const TerrainFace* face) {
  auto side = [](const glm::dvec3& u, const glm::dvec3& v, const glm::dvec3& x) {
    return glm::dot(glm::cross(u, v), x) >= 0.0;
  };
  for (int e = 0; e < 3; ++e) {
    const glm::dvec3 a = cornerDirection(face, e);
    const glm::dvec3 b = cornerDirection(face, (e + 1) % 3);
    for (int k = 0; k < 4; ++k) {
      const glm::dvec3& p = outline[k];
      const glm::dvec3& q = outline[(k + 1) % 4];
      if (side(p, q, a) != side(p, q, b) && side(a, b, p) != side(a, b, q)) return true;
    }
  }
  return false;
}

TEST(TerrainAreaTest, AnOutlineInsideOneLeafGivesThatLeafAlone) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();
  TerrainFace* leaf = terrain->getFaceWithID(faceIDForDirectionAtLevel(glm::dvec3(-2, 1, 0.5), 5));
  ASSERT_NE(leaf, nullptr);
  std::array<glm::dvec3, 4> corners;
  for (int k = 0; k < 4; ++k) {
    const glm::dvec3 toward = cornerDirection(leaf, k % 3);
    corners[k] = 3.0 * (0.8 * leaf->centerNormalized + 0.2 * toward);  // any length
  }
  const std::vector<TerrainFace*> faces =
      terrain->getFacesInArea(corners[0], corners[1], corners[2], corners[3]);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0], leaf);
}

TEST(TerrainAreaTest, AnOutlineGivesTheStartFaceAndTheFacesItsEdgesCross) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();
  const glm::dvec3 centre = glm::normalize(glm::dvec3(0.2, -0.9, 0.4));
  TerrainFace* inner = terrain->findFaceContainingPoint(centre, nullptr, 99, true);
  // A square around the centre, four times as wide as a level-5 face.
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0, 0, 1), centre));
  const glm::dvec3 north = glm::cross(centre, east);
  const double half = 2.0 * glm::length(cornerDirection(inner, 0) - cornerDirection(inner, 1));
  const std::array<glm::dvec3, 4> outline = {
      glm::normalize(centre + half * (east + north)), glm::normalize(centre + half * (east - north)),
      glm::normalize(centre + half * (-east - north)), glm::normalize(centre + half * (north - east))};

  const std::vector<TerrainFace*> faces =
      terrain->getFacesInArea(outline[0], outline[1], outline[2], outline[3]);
  ASSERT_FALSE(faces.empty());
  EXPECT_EQ(faces[0], terrain->findFaceContainingPoint(outline[0], nullptr, 99, false));
  EXPECT_EQ(idsOf(faces).size(), faces.size()) << "a face appears twice";

  // Brute force: the start face and every leaf whose edges the outline crosses.
  std::set<FaceID> expected = {faces[0]->uniqueID};
  for (TerrainFace* leaf : leafFaces(*terrain)) {
    // (The plane test alone would also take the arcs' antipodes.)
    if (glm::dot(leaf->centerNormalized, centre) > 0.0 && outlineCrossesFace(outline, leaf)) {
      expected.insert(leaf->uniqueID);
    }
  }
  EXPECT_EQ(idsOf(faces), expected);
  // The face at the centre lies wholly inside the outline and is not in the result.
  EXPECT_FALSE(outlineCrossesFace(outline, inner));
  EXPECT_EQ(idsOf(faces).count(inner->uniqueID), 0u);
}

// ---- Faces within a radius ----

TEST(TerrainRadiusTest, RadiusZeroGivesNoFacesAndMaxLevelZeroGivesBaseFaces) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();
  const glm::dvec3 point(0.4, 0.4, -0.8);
  EXPECT_TRUE(terrain->getFacesWithinRadius(point, 0.0, 99).empty());

  const std::vector<TerrainFace*> base = terrain->getFacesWithinRadius(point, 0.5, 0);
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(idsOf(base).size(), base.size());
  for (const TerrainFace* face : base) EXPECT_EQ(face->level, 0);

  // The whole sphere: every base face once.
  EXPECT_EQ(terrain->getFacesWithinRadius(point, 2.5, 0).size(), 20u);
}

// The faces of the vertices strictly within the radius, each taken up to maxLevel.
std::set<FaceID> facesWithinRadiusByScan(const Terrain& terrain, const glm::dvec3& point,
                                         double radius, int maxLevel) {
  const glm::dvec3 n = glm::normalize(point);
  std::set<FaceID> result;
  for (const auto& level : terrain.facesByLevel) {
    for (const auto& [id, face] : level) {
      if (face->isSplit()) continue;
      bool near = false;
      for (const TerrainFaceVert* corner : face->verts) {
        const glm::dvec3 d = corner->normalizedVert - n;
        near = near || glm::dot(d, d) < radius * radius;
      }
      if (!near) continue;
      const TerrainFace* taken = face;
      while (taken->level > maxLevel) taken = taken->parent;
      result.insert(taken->uniqueID);
    }
  }
  return result;
}

TEST(TerrainRadiusTest, AgreesWithAScanOfAllLoadedFaces) {
  auto terrain = makeSharedWorldTerrain();
  const glm::dvec3 centre = glm::normalize(glm::dvec3(-0.5, 0.1, 0.85));
  const int level = 13;
  const double regionRadius = 0.004;
  terrain_test::subdivideAroundPoint(*terrain, centre, level, regionRadius);
  const double edge = 1.2 / std::ldexp(1.0, level);  // longer than any level-13 edge

  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0, 1, 0), centre));
  const glm::dvec3 north = glm::cross(centre, east);
  for (int trial = 0; trial < 25; ++trial) {
    // Centres and radii that keep the query inside the uniformly split region.
    const double spread = 0.25 * regionRadius;
    const glm::dvec3 point = (1.0 + 0.01 * unit(random)) *
                             glm::normalize(centre + spread * unit(random) * east +
                                            spread * unit(random) * north);
    const double radius = edge * (1.5 + 3.25 * (unit(random) + 1.0));
    const int maxLevel = trial % 5 == 0 ? level - 2 : 99;
    const std::vector<TerrainFace*> faces = terrain->getFacesWithinRadius(point, radius, maxLevel);
    EXPECT_EQ(idsOf(faces).size(), faces.size()) << "a face appears twice";
    const std::set<FaceID> scanned = facesWithinRadiusByScan(*terrain, point, radius, maxLevel);
    if (maxLevel == 99) {
      EXPECT_EQ(idsOf(faces), scanned) << "trial " << trial << " radius " << radius;
    } else {
      // Capped faces flood on over their own corners only, so they may stop short of the scan.
      EXPECT_FALSE(faces.empty());
      for (const TerrainFace* face : faces) {
        EXPECT_TRUE(scanned.count(face->uniqueID)) << std::hex << face->uniqueID;
      }
    }
    for (const TerrainFace* face : faces) EXPECT_LE(face->level, std::min(maxLevel, 21));
  }
}

// ---- Vertex searches ----

TEST(TerrainVertSearchTest, ClosestVertexHalfwayBetweenCorners0And1IsCorner0) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();
  int checked = 0;
  for (TerrainFace* face : leafFaces(*terrain)) {
    const glm::dvec3 a = face->verts[0]->normalizedVert;
    const glm::dvec3 b = face->verts[1]->normalizedVert;
    const glm::dvec3 halfway = (a + b) / 2.0;
    const glm::dvec3 da = halfway - a;
    const glm::dvec3 db = halfway - b;
    // Only where the face under the position is this face and the two distances tie exactly.
    if (glm::dot(da, da) != glm::dot(db, db)) continue;
    if (terrain->findFaceContainingPoint(halfway, nullptr, 99, false) != face) continue;
    EXPECT_EQ(terrain->getClosestVertToPos(halfway), face->verts[0]) << std::hex << face->uniqueID;
    if (++checked == 20) break;
  }
  EXPECT_GT(checked, 0);

  // Off the tie, the nearer corner wins.
  TerrainFace* face = leafFaces(*terrain)[100];
  const glm::dvec3 nearCorner2 =
      0.9 * face->verts[2]->normalizedVert + 0.1 * face->centerNormalized;
  EXPECT_EQ(terrain->getClosestVertToPos(nearCorner2), face->verts[2]);
}

class FinestRegionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    terrain_ = makeSharedWorldTerrain().release();
    terrain_test::subdivideAroundPoint(*terrain_, centre(), 21, 2e-5);
  }
  static void TearDownTestSuite() {
    delete terrain_;
    terrain_ = nullptr;
  }
  static glm::dvec3 centre() { return glm::normalize(glm::dvec3(0.6, -0.3, 0.7)); }

  // A vertex near the centre with at least five faces, all of the finest level.
  static TerrainFaceVert* finestVertNearCentre() {
    TerrainFace* face = terrain_->findFaceContainingPoint(centre(), nullptr, 99, true);
    EXPECT_EQ(face->level, 21);
    return face->verts[0];
  }

  static bool qualifies(const TerrainFaceVert* vert) {
    if (vert->faces.size() < 5) return false;
    for (const auto& [id, face] : vert->faces) {
      if (face->level < 21) return false;
    }
    return true;
  }

  static TestServerTerrain* terrain_;
};
TestServerTerrain* FinestRegionTest::terrain_ = nullptr;

TEST_F(FinestRegionTest, MultiSelectAroundAVertex) {
  TerrainFaceVert* start = finestVertNearCentre();
  ASSERT_TRUE(qualifies(start));
  const std::vector<TerrainFaceVert*> selected = terrain_->getVertsForMultiSelectAroundVert(start);
  const std::set<TerrainFaceVert*> chosen(selected.begin(), selected.end());
  EXPECT_EQ(chosen.size(), selected.size());
  EXPECT_TRUE(chosen.count(start));
  EXPECT_GT(selected.size(), 100u);  // a disc of about 12 edges' radius
  for (const TerrainFaceVert* vert : selected) {
    const glm::dvec3 d = vert->normalizedVert - start->normalizedVert;
    EXPECT_LT(glm::dot(d, d), Terrain::kMultiSelectRadiusSquared);
    EXPECT_TRUE(qualifies(vert));
  }
  // Every qualifying vertex sharing a face with the start vertex and close enough is in it.
  for (const auto& [id, face] : start->faces) {
    for (TerrainFaceVert* corner : face->verts) {
      const glm::dvec3 d = corner->normalizedVert - start->normalizedVert;
      if (qualifies(corner) && glm::dot(d, d) < Terrain::kMultiSelectRadiusSquared) {
        EXPECT_TRUE(chosen.count(corner));
      }
    }
  }
  // Nothing at or beyond the chord, anywhere.
  for (auto& [id, vert] : terrain_->verts) {
    const glm::dvec3 d = vert.normalizedVert - start->normalizedVert;
    if (glm::dot(d, d) >= Terrain::kMultiSelectRadiusSquared) {
      EXPECT_FALSE(chosen.count(&vert));
    }
  }
}

// Four faces fail and five pass. (Vertices of this subdivision have six, five or three leaf
// faces, so the vertex is trimmed to four and five in place and restored.)
TEST_F(FinestRegionTest, MultiSelectNeedsFiveFaces) {
  TerrainFaceVert* start = finestVertNearCentre();
  ASSERT_EQ(start->faces.size(), 6u);
  const TerrainFaceVert::FaceMap all = start->faces;
  start->faces.erase(start->faces.begin());
  EXPECT_FALSE(terrain_->getVertsForMultiSelectAroundVert(start).empty());
  start->faces.erase(start->faces.begin());
  EXPECT_TRUE(terrain_->getVertsForMultiSelectAroundVert(start).empty());
  start->faces = all;
  EXPECT_FALSE(terrain_->getVertsForMultiSelectAroundVert(start).empty());
}

// Too few faces (the finest region's rim, where a midpoint has the three faces of one side) or a
// coarser face.
TEST_F(FinestRegionTest, MultiSelectAroundAVertexThatFailsIsEmpty) {
  int fewFaces = 0;
  int coarseFace = 0;
  for (auto& [id, vert] : terrain_->verts) {
    if (vert.faces.empty()) continue;
    bool hasCoarse = false;
    for (const auto& [faceID, face] : vert.faces) hasCoarse = hasCoarse || face->level < 21;
    if (vert.faces.size() < 5 && !hasCoarse && fewFaces < 10) {
      ++fewFaces;
      EXPECT_TRUE(terrain_->getVertsForMultiSelectAroundVert(&vert).empty()) << std::hex << id;
    } else if (vert.faces.size() >= 5 && hasCoarse && coarseFace < 10) {
      ++coarseFace;
      EXPECT_TRUE(terrain_->getVertsForMultiSelectAroundVert(&vert).empty()) << std::hex << id;
    }
  }
  EXPECT_GT(fewFaces, 0) << "the region's rim should have finest vertices with few faces";
  EXPECT_GT(coarseFace, 0);
}

TEST_F(FinestRegionTest, VerticesWithinARadiusOfAVertex) {
  TerrainFaceVert* start = finestVertNearCentre();
  const glm::dvec3 position = start->pos;
  EXPECT_TRUE(terrain_->getVertsWithinRadiusOfVert(start, position, 0.0).empty());

  const double radius = 4e-6;
  const std::vector<TerrainFaceVert*> found =
      terrain_->getVertsWithinRadiusOfVert(start, position, radius);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], start);
  std::set<VertID> ids;
  for (const TerrainFaceVert* vert : found) {
    ids.insert(vert->uniqueID);
    const glm::dvec3 d = vert->pos - position;
    EXPECT_LT(glm::dot(d, d), radius * radius);
    EXPECT_TRUE(qualifies(vert));
  }
  EXPECT_EQ(ids.size(), found.size());
  // Well inside the finest region every vertex within the radius qualifies and is found.
  size_t inside = 0;
  for (const auto& [id, vert] : terrain_->verts) {
    const glm::dvec3 d = vert.pos - position;
    if (!vert.faces.empty() && glm::dot(d, d) < radius * radius) ++inside;
  }
  EXPECT_EQ(found.size(), inside);
}

// Base types near the centre: a scan of the vertices strictly within the radius.
std::map<int32_t, std::set<VertID>> baseTypesWithin(const Terrain& terrain,
                                                    const glm::dvec3& position, double radius) {
  std::map<int32_t, std::set<VertID>> byType;
  for (const auto& [id, vert] : terrain.verts) {
    const glm::dvec3 d = vert.pos - position;
    if (!vert.faces.empty() && glm::dot(d, d) < radius * radius) byType[vert.baseType].insert(id);
  }
  return byType;
}

TEST_F(FinestRegionTest, SearchByBaseTypeReturnsOnlyThatType) {
  const glm::dvec3 position = finestVertNearCentre()->pos;
  const double radius = 5e-6;
  const auto byType = baseTypesWithin(*terrain_, position, radius);
  ASSERT_FALSE(byType.empty());
  for (const auto& [type, ids] : byType) {
    const std::vector<TerrainFaceVert*> all =
        terrain_->getVertsOfTypesWithinRadius({type}, position, radius, 0);
    std::set<VertID> found;
    for (const TerrainFaceVert* vert : all) {
      EXPECT_EQ(vert->baseType, type);
      found.insert(vert->uniqueID);
    }
    EXPECT_EQ(found, ids) << "type " << type;

    const std::vector<TerrainFaceVert*> one =
        terrain_->getVertsOfTypesWithinRadius({type}, position, radius, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(ids.count(one[0]->uniqueID));

    TerrainFaceVert* close = terrain_->closeVertWithinRadiusOfTypes({type, 99999}, position, radius);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->baseType, type);
    EXPECT_TRUE(ids.count(close->uniqueID));
  }
  // A type nobody has, and no types at all.
  EXPECT_TRUE(terrain_->getVertsOfTypesWithinRadius({99999}, position, radius, 0).empty());
  EXPECT_EQ(terrain_->closeVertWithinRadiusOfTypes({}, position, radius), nullptr);
}

// ---- Corners a clearing shape covers ----

// A small square (unit corners) of half-width `half` around the direction.
std::vector<glm::dvec3> squareAround(const glm::dvec3& direction, double half) {
  const glm::dvec3 c = glm::normalize(direction);
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0.3, 1, 0.1), c));
  const glm::dvec3 north = glm::cross(c, east);
  return {glm::normalize(c + half * (east + north)), glm::normalize(c + half * (east - north)),
          glm::normalize(c + half * (-east - north)), glm::normalize(c + half * (north - east))};
}

TEST(TerrainShapeTest, CornersWhoseKitesAQuadrilateralTouches) {
  auto terrain = makeSharedWorldTerrain();
  terrain->tick();
  TerrainFace* face =
      terrain->findFaceContainingPoint(glm::dvec3(0.1, 0.2, 0.97), nullptr, 99, false);
  const glm::dvec3 u0 = cornerDirection(face, 0);
  const glm::dvec3 u1 = cornerDirection(face, 1);
  const double edge = glm::length(u1 - u0);
  const glm::dvec3 m0 = (u0 + u1) / 2.0;
  const glm::dvec3& w = face->centerNormalized;

  struct Case {
    const char* name;
    glm::dvec3 centre;
    std::set<TerrainFaceVert*> expected;
  } cases[] = {
      {"inside the kite of corner 1", 0.75 * u1 + 0.25 * w, {face->verts[1]}},
      {"inside the kite of corner 2", 0.75 * cornerDirection(face, 2) + 0.25 * w, {face->verts[2]}},
      {"across the arc from the middle of edge 0 to the centre", 0.5 * m0 + 0.5 * w,
       {face->verts[0], face->verts[1]}},
      // Touching the kites of corner 1 in every face around it (the walk visits them all).
      {"around corner 1", u1, {face->verts[1]}},
      {"across the middle of edge 0", m0, {face->verts[0], face->verts[1]}},
  };
  for (const Case& c : cases) {
    std::vector<TerrainFaceVert*> out;
    std::set<FaceID> seenFaces;
    std::set<TerrainFaceVert*> seenVerts;
    std::vector<glm::dvec3> points = squareAround(c.centre, 0.05 * edge);
    points.push_back(glm::dvec3(1, 0, 0));  // a partial group is ignored
    TerrainFace* start = terrain->findFaceContainingPoint(points[0], nullptr, 99, true);
    terrain->collectVertsAffectedByShape(start, out, seenFaces, seenVerts, points);
    EXPECT_EQ(std::set<TerrainFaceVert*>(out.begin(), out.end()), c.expected) << c.name;
    EXPECT_EQ(out.size(), c.expected.size()) << c.name;
    EXPECT_EQ(std::set<TerrainFaceVert*>(seenVerts.begin(), seenVerts.end()), c.expected);
    // The walk went on through every face of each corner found.
    for (const TerrainFaceVert* corner : c.expected) {
      for (const auto& [id, around] : corner->faces) EXPECT_TRUE(seenFaces.count(id)) << c.name;
    }
  }
}

}  // namespace
