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
#include "terrain/IcoFaceLookup.h"
#include "terrain/TriangleMath.h"

namespace {

using points_test::FillMapTerrain;
using points_test::InitialisedTerrain;

constexpr double kStep = 1.0 / 8388608.0;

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

// One initialised terrain shared by the tests of this file (initialisation runs the generator).
InitialisedTerrain<FillMapTerrain>& shared() {
  static InitialisedTerrain<FillMapTerrain> fixture;
  return fixture;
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
  FillMapTerrain terrain(3, 22);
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
  FillMapTerrain terrain(3, 22);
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
  FillMapTerrain terrain(3, 22);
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

TEST(TerrainPoints, HighestDetailWithoutStartFaceLogsAndGivesZero) {
  terrain_test::LogCapture log;
  FillMapTerrain terrain(3, 22);
  const glm::dvec3 p =
      terrain.getHighestDetailTerrainPointAtNormalizedPoint(glm::dvec3(0, 0, 1), nullptr, true);
  EXPECT_EQ(p, glm::dvec3(0.0));
  EXPECT_TRUE(log.contains("Error no start face in getHighestDetailTerrainPointAtNormalizedPoint"));
}

TEST(TerrainPoints, HighestDetailPointFollowsTheGeneratorsHeights) {
  FillMapTerrain& terrain = *shared().terrain;
  TerrainGenerator& generator = *terrain.getGenerator();
  terrain.fills.clear();
  terrain.otherFill = 0;
  for (const glm::dvec3& n : randomDirections(40, 13)) {
    const TerrainFace* f = terrain.getFaceOnPathForPoint(n);
    const glm::dvec3 with = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
    const glm::dvec3 without = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, false);
    // With every fill offset 0 the two agree exactly on a coarse face.
    EXPECT_EQ(with, without);
    expectNear(terrain.getHighestDetailTerrainPointAtPoint(n * 4.0), with, 1e-12, "any length");

    // The point lies on the direction's ray, at a height between the finest facet's corner
    // heights.
    EXPECT_NEAR(glm::length(glm::cross(with, n)), 0.0, 1e-9);
    const auto facet = idealFacet(n, 21);
    double lo = 1e9, hi = -1e9;
    for (const glm::dvec3& d : facet) {
      const double h = generator.getRawDataAtNormalizedPoint(d).height;
      lo = std::min(lo, h);
      hi = std::max(hi, h);
    }
    const double height = glm::length(with) - 1.0;
    EXPECT_GE(height, lo - 1e-12);
    EXPECT_LE(height, hi + 1e-12);
  }
}

TEST(TerrainPoints, FillOffsetsAreSigned16BitSteps) {
  FillMapTerrain& terrain = *shared().terrain;
  const glm::dvec3 n = glm::normalize(glm::dvec3(0.3, -0.7, 0.2));
  const TerrainFace* f = terrain.getFaceOnPathForPoint(n);
  terrain.fills.clear();
  terrain.otherFill = 0;
  const glm::dvec3 flat = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
  struct Case {
    int32_t fill;
    double steps;
  };
  // Only the low 16 bits count, read as a signed value.
  for (const Case& k : {Case{1, 1.0}, Case{65535, -1.0}, Case{-3, -3.0}, Case{0x10005, 5.0},
                        Case{32767, 32767.0}, Case{32768, -32768.0}}) {
    terrain.otherFill = k.fill;
    terrain.askedFillOffsets.clear();
    const glm::dvec3 p = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
    // The same offset at the three corners lifts the point by that many steps along the blend of
    // the corner directions, whose length is within 1e-12 of 1.
    EXPECT_NEAR(glm::length(p) - glm::length(flat), k.steps * kStep, 1e-12) << k.fill;
    EXPECT_EQ(terrain.askedFillOffsets.size(), 3u);
  }
  terrain.otherFill = 0;
}

TEST(TerrainPoints, FillOffsetsAreAskedForTheFinestCornersIdentifiers) {
  FillMapTerrain& terrain = *shared().terrain;
  terrain.fills.clear();
  terrain.otherFill = 0;
  for (const glm::dvec3& n : randomDirections(10, 14)) {
    const TerrainFace* f = terrain.getFaceOnPathForPoint(n);
    terrain.askedFillOffsets.clear();
    terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
    ASSERT_EQ(terrain.askedFillOffsets.size(), 3u);
    // Each identifier is a vertex of the finest level: its lattice coordinates are not all even
    // multiples of a coarser step, and setting one of them moves the point.
    const glm::dvec3 before = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
    for (VertID id : std::vector<VertID>(terrain.askedFillOffsets)) {
      EXPECT_EQ(id & kVertKindMask, kVertKindFace) << std::hex << id;
      terrain.fills = {{id, 1000}};
      const glm::dvec3 after = terrain.getHighestDetailTerrainPointAtNormalizedPoint(n, f, true);
      EXPECT_GT(glm::length(after), glm::length(before)) << std::hex << id;
      terrain.fills.clear();
    }
  }
}

// --- Terrain normal -----------------------------------------------------------------------------

TEST(TerrainPoints, NormalUnderACoarseFaceIsTheFinestFacetsNormal) {
  FillMapTerrain& terrain = *shared().terrain;
  for (const glm::dvec3& d : randomDirections(20, 15)) {
    // The centre of the finest facet, and three directions around it inside the same facet.
    const auto facet = idealFacet(d, 21);
    const glm::dvec3 n = glm::normalize(facet[0] + facet[1] + facet[2]);
    const glm::dvec3 normal = terrain.getTerrainNormalAtPoint(n * 2.0);
    EXPECT_NEAR(glm::length(normal), 1.0, 1e-12);
    EXPECT_GT(glm::dot(normal, n), 0.5) << "points outward";

    const TerrainFace* f = terrain.getFaceOnPathForPoint(n);
    std::array<glm::dvec3, 3> q;
    for (int i = 0; i < 3; ++i) {
      const glm::dvec3 towardCorner = glm::normalize(n + (facet[i] - n) * 0.5);
      q[i] = terrain.getHighestDetailTerrainPointAtNormalizedPoint(towardCorner, f, false);
    }
    const glm::dvec3 expected = glm::normalize(glm::cross(q[2] - q[0], q[1] - q[0]));
    expectNear(normal, expected, 1e-6, "normal of the finest facet");
    // The coarse face's own corners give a different plane.
    const glm::dvec3 coarse =
        glm::normalize(glm::cross(f->verts[2]->pos - f->verts[0]->pos, f->verts[1]->pos - f->verts[0]->pos));
    EXPECT_GT(glm::length(normal - coarse), 1e-6);
  }
}
