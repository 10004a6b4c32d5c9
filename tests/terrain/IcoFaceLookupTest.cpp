#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <glm/geometric.hpp>

#include "terrain/DoubleLanes.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TerrainIDs.h"

namespace {

glm::dvec3 corner(int face, int k) { return icosahedronVerts[icosahedronFaces[face][k]]; }

// The face reached by walking down with the child rule from the base face, with the corners of
// each child made from normalised midpoints (as the terrain makes its vertices).
FaceID walkDown(const glm::dvec3& d, int level, glm::dvec3* outCorners = nullptr) {
  const int f = icoFaceForDirection(d);
  glm::dvec3 v0 = corner(f, 0), v1 = corner(f, 1), v2 = corner(f, 2);
  FaceID id = static_cast<FaceID>(f);
  for (int l = 0; l < level; ++l) {
    const int k = childIndexForPointInTriangle(d, v0, v1, v2);
    id = childFaceID(id, l, k);
    const glm::dvec3 m01 = glm::normalize(v0 + v1), m12 = glm::normalize(v1 + v2),
                     m20 = glm::normalize(v2 + v0);
    const glm::dvec3 c[4][3] = {{m01, v1, m12}, {m01, m12, m20}, {v0, m01, m20}, {m20, m12, v2}};
    v0 = c[k][0];
    v1 = c[k][1];
    v2 = c[k][2];
  }
  if (outCorners) {
    outCorners[0] = v0;
    outCorners[1] = v1;
    outCorners[2] = v2;
  }
  return id;
}

glm::dvec3 randomDirection(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  glm::dvec3 d;
  do d = glm::dvec3(n(rng), n(rng), n(rng));
  while (glm::length(d) < 1e-9);
  return glm::normalize(d);
}

TEST(IcoFaceForDirection, DiagonalLiesInFaceFour) {
  const glm::dvec3 d = glm::normalize(glm::dvec3(1, 1, 1));
  EXPECT_EQ(icoFaceForDirection(d), 4);
  EXPECT_EQ(icoFaceForDirection(d * 7.0), 4) << "length does not matter";
  EXPECT_EQ(faceIDForDirectionAtLevel(d, 0), 4u);
  EXPECT_EQ(facePathForDirectionAtLevel(d, 0), std::vector<uint8_t>{4});
}

TEST(IcoFaceForDirection, EveryBaseFaceHoldsItsOwnCentreAndTheFacesTileTheSphere) {
  for (int f = 0; f < 20; ++f) {
    const glm::dvec3 centre = glm::normalize(corner(f, 0) + corner(f, 1) + corner(f, 2));
    EXPECT_EQ(icoFaceForDirection(centre), f);
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const glm::dvec3 d = randomDirection(rng);
    const int f = icoFaceForDirection(d);
    ASSERT_TRUE(pointInSphericalTriangle(d, corner(f, 0), corner(f, 1), corner(f, 2)))
        << d.x << "," << d.y << "," << d.z << " -> " << f;
  }
}

TEST(IcoFaceForDirection, ZeroComponentsCountAsNegative) {
  // (1, 1, 0): z = 0 is sorted with the z < 0 row (face 7), whose plane tests then decide.
  const glm::dvec3 d = glm::normalize(glm::dvec3(1, 1, 0));
  const int f = icoFaceForDirection(d);
  EXPECT_TRUE(pointInSphericalTriangle(d, corner(f, 0), corner(f, 1), corner(f, 2)));
  EXPECT_EQ(icoFaceForDirection(glm::dvec3(0, 0, -1)), icoFaceForDirection(glm::dvec3(-0.0, -0.0, -1)));
}

TEST(ChildIndex, CornerChildrenAndCentre) {
  const glm::dvec3 v0 = corner(0, 0), v1 = corner(0, 1), v2 = corner(0, 2);
  const glm::dvec3 nearCorner[3] = {glm::normalize(0.9 * v0 + 0.05 * v1 + 0.05 * v2),
                                    glm::normalize(0.05 * v0 + 0.9 * v1 + 0.05 * v2),
                                    glm::normalize(0.05 * v0 + 0.05 * v1 + 0.9 * v2)};
  EXPECT_EQ(childIndexForPointInTriangle(nearCorner[0], v0, v1, v2), 2);
  EXPECT_EQ(childIndexForPointInTriangle(nearCorner[1], v0, v1, v2), 0);
  EXPECT_EQ(childIndexForPointInTriangle(nearCorner[2], v0, v1, v2), 3);
  EXPECT_EQ(childIndexForPointInTriangle(glm::normalize(v0 + v1 + v2), v0, v1, v2), 1);
}

TEST(FaceIDForDirectionAtLevel, AgreesWithTheChildWalkForRandomDirections) {
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 100000; ++i) {
    const glm::dvec3 d = randomDirection(rng);
    const int level = i % 22;
    const FaceID id = faceIDForDirectionAtLevel(d, level);
    glm::dvec3 c[3];
    ASSERT_EQ(id, walkDown(d, level, c)) << i;
    ASSERT_EQ(faceIDLevel(id), level);
    const std::vector<uint8_t> path = facePathForDirectionAtLevel(d, level);
    ASSERT_EQ(path.size(), static_cast<size_t>(level) + 1);
    ASSERT_EQ(path[0], faceIDBaseFace(id));
    for (int l = 1; l <= level; ++l) ASSERT_EQ(path[l], faceIDChildIndexAtLevel(id, l));
    if (i % 8 == 0) {
      // The shallower faces holding the direction are the found face's ancestors.
      for (int l = 0; l <= level; ++l) ASSERT_EQ(faceIDAncestorAtLevel(id, l), faceIDForDirectionAtLevel(d, l)) << i;
    }
    if (level < 12) {
      // Coarse faces are large enough for the direction to lie well inside the found triangle.
      ASSERT_TRUE(pointInSphericalTriangle(d, c[0], c[1], c[2])) << i;
    }
  }
}

// Directions on the edges and corners of the base faces and of their children, where the descent's
// tie rules decide: a shallower face found on its own is still the deeper one's ancestor.
TEST(FaceIDAncestorAtLevel, IsTheFaceFoundAtThatLevelOnEdgesAndCorners) {
  std::vector<glm::dvec3> directions;
  for (const auto& edge : icosahedronEdges) {
    const glm::dvec3 a = glm::normalize(icosahedronVerts[edge[0]]);
    const glm::dvec3 b = glm::normalize(icosahedronVerts[edge[1]]);
    directions.push_back(a);
    for (double t : {0.5, 0.25, 0.125, 1.0 / 3.0}) directions.push_back(glm::normalize(a + (b - a) * t));
  }
  for (const glm::dvec3& d : directions) {
    const FaceID deepest = faceIDForDirectionAtLevel(d, 21);
    for (int level = 0; level <= 21; ++level) {
      ASSERT_EQ(faceIDAncestorAtLevel(deepest, level), faceIDForDirectionAtLevel(d, level));
    }
  }
}

// Two paths at once give each direction's own path, whatever the other lane holds: random
// directions, and directions on base edges and corners where the ties decide each level.
TEST(IdealFacePathCodes, EachLaneIsThePathOfItsDirection) {
  std::mt19937_64 rng(77);
  std::vector<glm::dvec3> directions;
  for (int i = 0; i < 4000; ++i) directions.push_back(randomDirection(rng));
  for (const auto& edge : icosahedronEdges) {
    const glm::dvec3 a = glm::normalize(icosahedronVerts[edge[0]]);
    const glm::dvec3 b = glm::normalize(icosahedronVerts[edge[1]]);
    directions.push_back(a);
    directions.push_back(icosahedronVerts[edge[0]]);
    for (double t : {0.5, 0.25, 0.125, 1.0 / 3.0}) directions.push_back(glm::normalize(a + (b - a) * t));
  }
  auto single = [](const glm::dvec3& d, int levels, int& base) {
    IdealFacePath path(d);
    base = path.baseFace();
    uint32_t code = 0;
    for (int l = 0; l < levels; ++l) code = code * 4 + path.nextChild();
    return code;
  };
  for (size_t i = 0; i < directions.size(); ++i) {
    const glm::dvec3& a = directions[i];
    const glm::dvec3& b = directions[(i * 7 + 3) % directions.size()];
    const int levels = static_cast<int>(i % 16);
    int bases[2], expectedA, expectedB;
    uint32_t codes[2];
    idealFacePathCodes(a, b, levels, bases, codes);
    const uint32_t codeA = single(a, levels, expectedA), codeB = single(b, levels, expectedB);
    ASSERT_EQ(bases[0], expectedA) << i;
    ASSERT_EQ(codes[0], codeA) << i;
    ASSERT_EQ(bases[1], expectedB) << i;
    ASSERT_EQ(codes[1], codeB) << i;
  }
}

TEST(FaceIDsContainingPoints, PointsOfOneFaceGiveThatFace) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50; ++i) {
    const glm::dvec3 d = randomDirection(rng);
    glm::dvec3 c[3];
    const FaceID id = walkDown(d, 5, c);
    const glm::dvec3 a = glm::normalize(0.6 * c[0] + 0.2 * c[1] + 0.2 * c[2]);
    const glm::dvec3 b = glm::normalize(0.2 * c[0] + 0.6 * c[1] + 0.2 * c[2]);
    const glm::dvec3 e = glm::normalize(0.2 * c[0] + 0.2 * c[1] + 0.6 * c[2]);
    EXPECT_EQ(faceIDsContainingPoints(a, b, e, 5), std::set<FaceID>{id}) << i;
  }
}

TEST(FaceIDsContainingPoints, APointOnASharedEdgeGivesBothFaces) {
  // The midpoint of base edge 0-4 lies on the edge between base faces 0 and 1.
  const glm::dvec3 m = glm::normalize(icosahedronVerts[0] + icosahedronVerts[4]);
  const std::set<FaceID> base = faceIDsContainingPoints(m, m, m, 0);
  EXPECT_EQ(base, (std::set<FaceID>{0, 1}));

  // A point on the edge between two children of one level-3 face.
  glm::dvec3 c[3];
  const glm::dvec3 inside = glm::normalize(corner(9, 0) * 0.5 + corner(9, 1) * 0.3 + corner(9, 2) * 0.2);
  const FaceID parent = walkDown(inside, 3, c);
  const glm::dvec3 m01 = glm::normalize(c[0] + c[1]), m20 = glm::normalize(c[2] + c[0]);
  const glm::dvec3 onEdge = glm::normalize(m01 + m20);  // on the plane between child 2 and child 1
  const std::set<FaceID> faces = faceIDsContainingPoints(onEdge, onEdge, onEdge, 4);
  EXPECT_TRUE(faces.count(childFaceID(parent, 3, 2))) << "corner child";
  EXPECT_TRUE(faces.count(childFaceID(parent, 3, 1))) << "centre child";
  EXPECT_EQ(faces.size(), 2u);
}

TEST(FaceIDsContainingPoints, PointsInDifferentBaseFacesGiveOnlyTheirOwnFaces) {
  const glm::dvec3 a = glm::normalize(corner(4, 0) + corner(4, 1) + corner(4, 2));
  const glm::dvec3 b = glm::normalize(corner(12, 0) + corner(12, 1) + corner(12, 2));
  const std::set<FaceID> faces = faceIDsContainingPoints(a, a, b, 6);
  EXPECT_EQ(faces, (std::set<FaceID>{faceIDForDirectionAtLevel(a, 6), faceIDForDirectionAtLevel(b, 6)}));
}

}  // namespace

// Four paths at once, and two, give each direction's own path and the corners the one-at-a-time
// descent reaches, bit for bit, in every lane: random directions at every depth, and directions
// on base edges and corners where the ties decide each level.
TEST(IdealFacePathCodes, FourLanesAndTwoGiveEachDirectionsPathAndCorners) {
  if (!allowFourLanes(true)) GTEST_SKIP() << "the processor has no four-lane form";
  std::mt19937_64 rng(78);
  std::vector<glm::dvec3> directions;
  for (int i = 0; i < 3000; ++i) directions.push_back(randomDirection(rng));
  for (const auto& edge : icosahedronEdges) {
    const glm::dvec3 a = icosahedronVerts[edge[0]], b = icosahedronVerts[edge[1]];
    directions.push_back(a);
    for (double t : {0.5, 0.25, 0.375, 1.0 / 3.0}) {
      directions.push_back(glm::normalize(a + (b - a) * t));
    }
  }
  for (size_t i = 0; i + 4 <= directions.size(); ++i) {
    const int levels = static_cast<int>(i % 16);
    glm::dvec3 d[4];
    for (int l = 0; l < 4; ++l) d[l] = directions[(i + l * 997) % directions.size()];
    int bases4[4], bases2[4];
    uint32_t codes4[4], codes2[4];
    glm::dvec3 corners4[4][3], corners2[4][3];
    idealFacePathCodes4(d, levels, bases4, codes4, corners4);
    idealFacePathCodes(d[0], d[1], levels, bases2, codes2, corners2);
    idealFacePathCodes(d[2], d[3], levels, bases2 + 2, codes2 + 2, corners2 + 2);
    for (int l = 0; l < 4; ++l) {
      glm::dvec3 expected[3];
      const FaceID id = walkDown(d[l], levels, expected);
      ASSERT_EQ(faceIDForDirectionAtLevel(d[l], levels), id);
      uint32_t code = 0;
      for (int k = 0; k < levels; ++k) code = code * 4 + ((id >> (2 * k + 12)) & 3);
      ASSERT_EQ(bases4[l], static_cast<int>(id & 31)) << i << " lane " << l;
      ASSERT_EQ(codes4[l], code) << i << " lane " << l;
      ASSERT_EQ(bases2[l], static_cast<int>(id & 31)) << i << " lane " << l;
      ASSERT_EQ(codes2[l], code) << i << " lane " << l;
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(corners4[l][c], expected[c]) << i << " lane " << l << " corner " << c;
        ASSERT_EQ(corners2[l][c], expected[c]) << i << " lane " << l << " corner " << c;
      }
    }
  }
}
