// The terrain under a direction: face search, terrain points from loaded vertices and at the
// finest level, fill offsets, the terrain normal, and the two triangle operations.

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "TerrainPointsFixture.h"
#include "TerrainTestSupport.h"
#include "TestTerrains.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TriangleMath.h"

namespace {

using points_test::kRegionCentre;
using points_test::kRegionRadius;
using points_test::regionTerrain;
using terrain_test::TestServerTerrain;

constexpr double kMetreStep = 1.0 / 8388608.0;

std::vector<glm::dvec3> randomDirections(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<glm::dvec3> out;
  while (static_cast<int>(out.size()) < count) {
    glm::dvec3 d(gauss(rng), gauss(rng), gauss(rng));
    if (glm::length(d) > 1e-3) out.push_back(glm::normalize(d));
  }
  return out;
}

// Directions inside the finest region: around its centre, within half its radius.
std::vector<glm::dvec3> regionDirections(int count, uint64_t seed) {
  std::vector<glm::dvec3> out;
  for (const glm::dvec3& d : randomDirections(count, seed)) {
    out.push_back(glm::normalize(kRegionCentre + d * (kRegionRadius * 0.5)));
  }
  return out;
}

// The corners of the level-`level` face holding n on the ideal sphere (normalised midpoints).
std::array<glm::dvec3, 3> idealFacet(const glm::dvec3& n, int level) {
  const int base = icoFaceForDirection(n);
  std::array<glm::dvec3, 3> d;
  for (int i = 0; i < 3; ++i) d[i] = icosahedronVerts[icosahedronFaces[base][i]];
  for (int l = 0; l < level; ++l) {
    const auto c = childTriangleCorners(childIndexForPointInTriangle(n, d[0], d[1], d[2]), d[0],
                                        d[1], d[2]);
    for (int i = 0; i < 3; ++i) d[i] = glm::normalize(c[i]);
  }
  return d;
}

void expectNear(const glm::dvec3& a, const glm::dvec3& b, double tolerance, const char* what) {
  EXPECT_NEAR(a.x, b.x, tolerance) << what;
  EXPECT_NEAR(a.y, b.y, tolerance) << what;
  EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

bool holds(const TerrainFace& f, const glm::dvec3& n) {
  return pointInSphericalTriangle(n, f.verts[0]->normalizedVert, f.verts[1]->normalizedVert,
                                  f.verts[2]->normalizedVert);
}

TerrainFace* ancestorAtLevel(TerrainFace* f, int level) {
  while (f->level > level) f = f->parent;
  return f;
}

}  // namespace

// --- Triangle operations -------------------------------------------------------------------------

TEST(TerrainTriangleMath, BarycentricWeights) {
  const glm::dvec3 a = icosahedronVerts[0], b = icosahedronVerts[4], c = icosahedronVerts[1];
  struct Case {
    const char* name;
    glm::dvec3 p;
    std::array<double, 3> expected;
  };
  const Case cases[] = {
      {"corner a", a, {1.0, 0.0, 0.0}},
      {"corner b", b, {0.0, 1.0, 0.0}},
      {"corner c", c, {0.0, 0.0, 1.0}},
      {"centroid", (a + b + c) / 3.0, {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}},
      {"edge ab midpoint", (a + b) * 0.5, {0.5, 0.5, 0.0}},
  };
  for (const Case& k : cases) {
    const auto w = barycentricWeightsForPointInTriangle(k.p, a, b, c);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], k.expected[i], 1e-15) << k.name << " " << i;
  }
  // Exactly (1, 0, 0) at a corner.
  const auto w = barycentricWeightsForPointInTriangle(a, a, b, c);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[1], 0.0);
  EXPECT_EQ(w[2], 0.0);

  // A unit direction off the chordal triangle's plane, and a point outside the triangle: the
  // weights stay non-negative and sum to 1.
  for (const glm::dvec3& p : {glm::normalize(a + b + c), a + (a - b) * 0.5}) {
    const auto v = barycentricWeightsForPointInTriangle(p, a, b, c);
    EXPECT_NEAR(v[0] + v[1] + v[2], 1.0, 1e-15);
    for (double x : v) EXPECT_GE(x, 0.0);
  }
}

TEST(TerrainTriangleMath, RandomPointFoldsBackIntoTheTriangle) {
  // Base face 0 in the terrain's corner order.
  const glm::dvec3 a = icosahedronVerts[0], b = icosahedronVerts[4], c = icosahedronVerts[1];
  const glm::dvec3 beyond = randomPointInTriangle(a, b, c, 0.75, 0.75);
  const glm::dvec3 expectedBeyond = b + c - (a + 0.75 * (b - a) + 0.75 * (c - a));
  expectNear(beyond, expectedBeyond, 1e-15, "r1 = r2 = 0.75 folds through the midpoint of bc");
  const glm::dvec3 inside = randomPointInTriangle(a, b, c, 0.25, 0.25);
  expectNear(inside, a + 0.25 * (b - a) + 0.25 * (c - a), 1e-15, "r1 = r2 = 0.25 stays");

  // Every folded point lies in the triangle.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 500; ++i) {
    const glm::dvec3 p = randomPointInTriangle(a, b, c, unit(rng), unit(rng));
    const auto w = barycentricWeightsForPointInTriangle(p, a, b, c);
    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0, 1e-12);
    const glm::dvec3 back = w[0] * a + w[1] * b + w[2] * c;
    expectNear(back, p, 1e-12, "random point in the triangle");
  }
}

// --- Face search --------------------------------------------------------------------------------

TEST(TerrainPoints, FindFaceOnTheBaseFaces) {
  TestServerTerrain terrain(3);
  for (const glm::dvec3& d : randomDirections(300, 11)) {
    const int expected = icoFaceForDirection(d);
    // Without a start face, from a start face that does not hold the point, and from one that
    // does; the point given at any length.
    TerrainFace* elsewhere = terrain.baseFaces[(expected + 7) % 20];
    EXPECT_EQ(terrain.findFaceContainingPoint(d * 3.5, nullptr, 99, false)->uniqueID,
              static_cast<FaceID>(expected));
    EXPECT_EQ(terrain.findFaceContainingPoint(d, elsewhere, 99, true)->uniqueID,
              static_cast<FaceID>(expected));
    TerrainFace* holder = terrain.baseFaces[expected];
    EXPECT_EQ(terrain.findFaceContainingPoint(d, holder, 0, true), holder);
    EXPECT_EQ(terrain.getFaceOnPathForPoint(d * 0.1), holder);
  }
}

TEST(TerrainPoints, PointOnAnEdgeCountsAsInsideTheStartFace) {
  TestServerTerrain terrain(3);
  // The midpoint of the edge between base faces 0 and 4 (base vertices 4 and 1) belongs to both.
  const glm::dvec3 m = glm::normalize(terrain.getVert(4)->normalizedVert +
                                      terrain.getVert(1)->normalizedVert);
  for (int face : {0, 4}) {
    TerrainFace* start = terrain.baseFaces[face];
    ASSERT_TRUE(pointInSphericalTriangle(m, start->verts[0]->normalizedVert,
                                         start->verts[1]->normalizedVert,
                                         start->verts[2]->normalizedVert));
    EXPECT_EQ(terrain.findFaceContainingPoint(m, start, 99, true), start) << face;
  }
}

// --- Terrain points -----------------------------------------------------------------------------

TEST(TerrainPoints, LoadedPointAtACornerIsTheCornersPosition) {
  TestServerTerrain terrain(3);
  for (int v = 0; v < 12; ++v) {
    const TerrainFaceVert* vert = terrain.getVert(static_cast<VertID>(v));
    expectNear(terrain.getLoadedTerrainPointAtPoint(vert->normalizedVert * 2.0), vert->pos, 1e-15,
               "corner");
  }
  // Elsewhere the point lies on the flat triangle of the loaded corners.
  for (const glm::dvec3& d : randomDirections(50, 12)) {
    const TerrainFace* f = terrain.getFaceOnPathForPoint(d);
    const glm::dvec3 p = terrain.getLoadedTerrainPointAtPoint(d);
    const glm::dvec3 n = glm::cross(f->verts[2]->pos - f->verts[0]->pos,
                                    f->verts[1]->pos - f->verts[0]->pos);
    EXPECT_NEAR(glm::dot(p - f->verts[0]->pos, glm::normalize(n)), 0.0, 1e-15);
  }
}

TEST(TerrainPoints, FindFaceInALoadedRegion) {
  TestServerTerrain& terrain = regionTerrain();
  TerrainFace* elsewhere = terrain.getFaceOnPathForPoint(-kRegionCentre);
  ASSERT_EQ(elsewhere->level, 5);
  for (const glm::dvec3& n : regionDirections(50, 16)) {
    TerrainFace* leaf = terrain.findFaceContainingPoint(n, nullptr, 99, true);
    EXPECT_EQ(leaf->level, 21);
    EXPECT_FALSE(leaf->isSplit());
    EXPECT_TRUE(holds(*leaf, n));
    EXPECT_EQ(terrain.getFaceOnPathForPoint(n * 0.5), leaf);

    struct Case {
      const char* name;
      TerrainFace* start;
      int maxLevel;
      TerrainFace* expected;
    };
    const Case cases[] = {
        {"descent stops at the maximum level", nullptr, 10, ancestorAtLevel(leaf, 10)},
        {"a start face far away climbs to the base face", elsewhere, 99, leaf},
        {"a start ancestor descends", ancestorAtLevel(leaf, 7), 99, leaf},
        {"a start face deeper than the maximum level stays", leaf, 3, leaf},
        {"the climb stops at the first ancestor holding the point", leaf, 99, leaf},
    };
    for (const Case& k : cases) {
      EXPECT_EQ(terrain.findFaceContainingPoint(n * 2.0, k.start, k.maxLevel, false), k.expected)
          << k.name;
    }
    // From a neighbouring leaf the climb goes up until an ancestor holds the point; an ancestor
    // deeper than the maximum level is returned as it is.
    TerrainFace* neighbour = terrain.getNeighborFace(leaf, 0);
    ASSERT_NE(neighbour, nullptr);
    TerrainFace* common = neighbour;
    while (!holds(*common, n)) common = common->parent;
    EXPECT_EQ(terrain.findFaceContainingPoint(n, neighbour, 0, true), common);
  }
}

TEST(TerrainPoints, LoadedPointAtTheCornersOfFinestFaces) {
  TestServerTerrain& terrain = regionTerrain();
  for (const glm::dvec3& n : regionDirections(20, 17)) {
    const TerrainFace* leaf = terrain.getFaceOnPathForPoint(n);
    ASSERT_EQ(leaf->level, 21);
    for (const TerrainFaceVert* corner : leaf->verts) {
      expectNear(terrain.getLoadedTerrainPointAtPoint(corner->normalizedVert), corner->pos, 1e-15,
                 "corner");
    }
    // Inside, the point is a blend of the corners: on their plane, within the face's heights.
    const glm::dvec3 p = terrain.getLoadedTerrainPointAtPoint(n);
    EXPECT_NEAR(glm::dot(p - leaf->verts[0]->pos, leaf->normal), 0.0, 1e-15);
    EXPECT_NEAR(glm::length(glm::cross(p, n)), 0.0, 1e-12) << "on the direction's ray";
  }
}

TEST(TerrainPoints, HighestDetailWithoutStartFaceLogsAndGivesZero) {
  terrain_test::LogCapture log;
  TestServerTerrain terrain(3);
  const glm::dvec3 p =
      terrain.getHighestDetailTerrainPointAtNormalizedPoint(glm::dvec3(0, 0, 1), nullptr, true);
  EXPECT_EQ(p, glm::dvec3(0.0));
  EXPECT_TRUE(log.contains("Error no start face in getHighestDetailTerrainPointAtNormalizedPoint"));
}

TEST(TerrainPoints, HighestDetailPointFollowsTheGeneratorsHeights) {
  TestServerTerrain& terrain = regionTerrain();
  ASSERT_TRUE(terrain.storedVerts.empty());
  TerrainGenerator& generator = *terrain.getGenerator();
  for (const glm::dvec3& n : randomDirections(40, 13)) {
    const TerrainFace* f = terrain.getFaceOnPathForPoint(n);
    ASSERT_LT(f->level, 21);
    const glm::dvec3 with = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
    const glm::dvec3 without = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, false);
    // With every fill offset 0 the two agree exactly on a coarse face.
    EXPECT_EQ(with, without);
    expectNear(terrain.getHighestDetailTerrainPointAtPoint(n * 4.0), with, 1e-12, "any length");

    // The point lies on the direction's ray, at a height between the finest facet's corner
    // heights.
    EXPECT_NEAR(glm::length(glm::cross(with, n)), 0.0, 1e-9);
    double lo = 1e9, hi = -1e9;
    for (const glm::dvec3& d : idealFacet(n, 21)) {
      const double h = generator.getRawDataAtNormalizedPoint(d).height;
      lo = std::min(lo, h);
      hi = std::max(hi, h);
    }
    const double height = glm::length(with) - 1.0;
    EXPECT_GE(height, lo - 1e-12);
    EXPECT_LE(height, hi + 1e-12);
  }
}

// Fill offsets recorded for the corners of the finest face under a direction: the point found
// through the virtual descent from a coarse face agrees with the point of the loaded vertices,
// which carry the same offsets.
TEST(TerrainPoints, FinestPointAgreesWithTheLoadedVerticesAndTheirFillOffsets) {
  TestServerTerrain& region = regionTerrain();
  const auto directions = regionDirections(6, 18);
  auto terrain = points_test::makeTerrain();
  const int32_t fills[3] = {700, -300, 65535};
  for (const glm::dvec3& n : directions) {
    const TerrainFace* leaf = region.getFaceOnPathForPoint(n);
    for (int i = 0; i < 3; ++i) terrain->storedVerts[leaf->verts[i]->uniqueID].fillOffset = fills[i];
  }
  terrain_test::subdivideAroundPoint(*terrain, kRegionCentre, 21, kRegionRadius);

  for (const glm::dvec3& n : directions) {
    TerrainFace* leaf = terrain->getFaceOnPathForPoint(n);
    ASSERT_EQ(leaf->level, 21);
    const glm::dvec3 loaded = terrain->getLoadedTerrainPointAtPoint(n);
    // On the finest face itself the result is the loaded point.
    expectNear(terrain->getHighestDetailTerrainPointAtNormalizedPoint(n, leaf, true), loaded, 1e-13,
               "on the finest face");
    EXPECT_EQ(terrain->getHighestDetailTerrainPointAtPoint(n), loaded);
    // From coarser faces the corners' identifiers and offsets are found by the descent. The
    // generator's heights there may differ from the loaded ones by one floored step at most.
    for (int level : {5, 13, 20}) {
      const TerrainFace* start = ancestorAtLevel(leaf, level);
      const glm::dvec3 p = terrain->getHighestDetailTerrainPointAtNormalizedPoint(n, start, true);
      EXPECT_LT(glm::length(p - loaded), 1.5 * kMetreStep) << "from level " << level;
      const glm::dvec3 bare = terrain->getHighestDetailTerrainPointAtNormalizedPoint(n, start, false);
      EXPECT_GT(glm::length(p - bare), 10 * kMetreStep) << "the offsets count, from level " << level;
    }
  }
}

TEST(TerrainPoints, FillOffsetsAreSigned16BitSteps) {
  TestServerTerrain& terrain = regionTerrain();
  const glm::dvec3 n = regionDirections(1, 19)[0];
  TerrainFace* leaf = terrain.getFaceOnPathForPoint(n);
  const TerrainFace* start = ancestorAtLevel(leaf, 5);
  const glm::dvec3 flat = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, start, true);
  struct Case {
    int32_t fill;
    double steps;
  };
  // Only the low 16 bits count, read as a signed value.
  for (const Case& k : {Case{1, 1.0}, Case{65535, -1.0}, Case{-3, -3.0}, Case{0x10005, 5.0},
                        Case{32767, 32767.0}, Case{32768, -32768.0}}) {
    for (const TerrainFaceVert* corner : leaf->verts) {
      terrain.storedVerts[corner->uniqueID].fillOffset = k.fill;
    }
    const glm::dvec3 p = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, start, true);
    // The same offset at the three corners lifts the point by that many steps along the blend of
    // the corner directions, whose length is within 1e-12 of 1.
    EXPECT_NEAR(glm::length(p) - glm::length(flat), k.steps * kMetreStep, 1e-12) << k.fill;
  }
  terrain.storedVerts.clear();
}

// --- Terrain normal -----------------------------------------------------------------------------

TEST(TerrainPoints, NormalUnderAFinestFaceIsItsNormal) {
  TestServerTerrain& terrain = regionTerrain();
  for (const glm::dvec3& n : regionDirections(20, 20)) {
    const TerrainFace* leaf = terrain.getFaceOnPathForPoint(n);
    ASSERT_EQ(leaf->level, 21);
    EXPECT_EQ(terrain.getTerrainNormalAtPoint(n * 3.0), leaf->normal);
  }
}

TEST(TerrainPoints, NormalUnderACoarseFaceIsTheFinestFacetsNormal) {
  TestServerTerrain& terrain = regionTerrain();
  for (const glm::dvec3& d : randomDirections(20, 15)) {
    // The centre of the finest facet, and three directions around it inside the same facet.
    const auto facet = idealFacet(d, 21);
    const glm::dvec3 n = glm::normalize(facet[0] + facet[1] + facet[2]);
    const glm::dvec3 normal = terrain.getTerrainNormalAtPoint(n * 2.0);
    EXPECT_NEAR(glm::length(normal), 1.0, 1e-12);
    EXPECT_GT(glm::dot(normal, n), 0.5) << "points outward";

    const TerrainFace* f = terrain.getFaceOnPathForPoint(n);
    ASSERT_LT(f->level, 21);
    std::array<glm::dvec3, 3> q;
    for (int i = 0; i < 3; ++i) {
      const glm::dvec3 towardCorner = glm::normalize(n + (facet[i] - n) * 0.5);
      q[i] = terrain.getHighestDetailTerrainPointAtNormalizedPoint(towardCorner, f, false);
    }
    const glm::dvec3 expected = glm::normalize(glm::cross(q[2] - q[0], q[1] - q[0]));
    expectNear(normal, expected, 1e-6, "normal of the finest facet");
    // The coarse face's own normal is another.
    EXPECT_GT(glm::length(normal - f->normal), 1e-6);
  }
}
