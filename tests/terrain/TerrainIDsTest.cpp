/*
 * Tests the icosahedron tables and the ID scheme that names every face and vertex of the
 * subdivided sphere. The face tests build IDs with childFaceID and read them back by level, base
 * face, per-level child index and group key. The vertex tests derive midpoint IDs with
 * midpointVertID and check them against positions tracked in a map: one ID per point, both
 * argument orders give the same ID, and both faces of a base edge agree. The last test checks the
 * point-in-spherical-triangle predicate and that childTriangleCorners tiles a parent.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <glm/geometric.hpp>

#include "terrain/TerrainIDs.h"

namespace {

constexpr int kLevels = 22;
// vertCoordMaskForLevels(22) is 0x7FFFFF (checked below), so narrowing it to 32 bits loses
// nothing.
const uint32_t kMask22 = static_cast<uint32_t>(vertCoordMaskForLevels(kLevels));

TEST(IcosahedronTables, UseTheExactConstantsAndClockwiseWinding) {
  EXPECT_EQ(std::bit_cast<uint64_t>(icosahedronVerts[1].x), 0x3FE0D2CA0DA1530EULL);
  EXPECT_EQ(std::bit_cast<uint64_t>(icosahedronVerts[1].z), 0x3FEB38880B4603E6ULL);
  // Normalising the raw pair with 1 / length gives the same bits.
  const double rawA = std::bit_cast<double>(0x3FE0D2CA0DA1530DULL);
  const double rawB = std::bit_cast<double>(0x3FEB38880B4603E4ULL);
  const double inv = 1.0 / std::sqrt(rawA * rawA + rawB * rawB);
  EXPECT_EQ(rawA * inv, icosahedronVerts[1].x);
  EXPECT_EQ(rawB * inv, icosahedronVerts[1].z);

  for (int f = 0; f < 20; ++f) {
    const auto& c = icosahedronFaces[f];
    const glm::dvec3 v0 = icosahedronVerts[c[0]], v1 = icosahedronVerts[c[1]],
                     v2 = icosahedronVerts[c[2]];
    // With the table's winding, this cross product points away from the centre. An outward face's
    // normal has a clearly positive dot with its centroid, while an inward face gives a negative
    // value.
    const glm::dvec3 normal = glm::normalize(glm::cross(v2 - v0, v1 - v0));
    EXPECT_GT(glm::dot(normal, (v0 + v1 + v2) / 3.0), 0.7) << "face " << f << " faces inwards";
    // Each face's edges join its corners in the order c0-c1, c1-c2, c2-c0.
    for (int e = 0; e < 3; ++e) {
      const auto& ends = icosahedronEdges[icosahedronFaceEdges[f][e]];
      // Comparing sets accepts either end of an edge stored first in icosahedronEdges.
      const std::set<int> want = {c[e], c[(e + 1) % 3]};
      EXPECT_EQ((std::set<int>{ends[0], ends[1]}), want) << "face " << f << " edge " << e;
    }
  }
}

TEST(FaceIDs, ChildIDsAndFieldsFollowTheLayout) {
  const FaceID child1 = childFaceID(0, 0, 1);
  EXPECT_EQ(child1, 0x1020u);
  EXPECT_EQ(childFaceID(child1, 1, 3), 0xD040u);
  EXPECT_EQ(childFaceID(19, 0, 2), 0x2033u);

  // Extends 0xD040, whose earlier steps are built above, to level 4, so each stored child index
  // can be read back at its own level.
  const FaceID deep = childFaceID(childFaceID(0xD040, 2, 2), 3, 1);
  EXPECT_EQ(faceIDLevel(deep), 4);
  EXPECT_EQ(faceIDBaseFace(deep), 0);
  EXPECT_EQ(faceIDChildIndexAtLevel(deep, 1), 1);
  EXPECT_EQ(faceIDChildIndexAtLevel(deep, 2), 3);
  EXPECT_EQ(faceIDChildIndexAtLevel(deep, 3), 2);
  EXPECT_EQ(faceIDChildIndexAtLevel(deep, 4), 1);
  EXPECT_EQ(deep & 0xC00u, 0u) << "bits 10 and 11 are never set";
}

TEST(FaceIDs, GroupKeyIsTheLevel13Ancestor) {
  FaceID id = 7;
  FaceID level13 = 0;
  for (int level = 0; level < 21; ++level) {
    // (level * 7 + 1) % 4 gives 1, 0, 3, 2, 1, ..., so every child index shows up in the chain
    // from base face 7 down to level 21.
    id = childFaceID(id, level, (level * 7 + 1) % 4);
    if (level + 1 == 13) level13 = id;
    // From level 13 on, the deeper indices differ but the key must not change.
    if (level + 1 >= 13) {
      EXPECT_EQ(faceGroupKey(id), faceGroupKey(level13));
    }
  }
  // A shallower face shares its key with the descendants whose remaining indices are all 0.
  FaceID shallow = childFaceID(childFaceID(3, 0, 2), 1, 1);
  FaceID down = shallow;
  // Pads the level-2 face with child 0 at levels 2 to 12, reaching its level-13 descendant.
  for (int level = 2; level < 13; ++level) down = childFaceID(down, level, 0);
  EXPECT_EQ(faceGroupKey(shallow), faceGroupKey(down));
}

TEST(VertMasks, CoordAndGroupMasks) {
  EXPECT_EQ(vertCoordMaskForLevels(22), 0x7FFFFFu);
  EXPECT_EQ(vertCoordMaskForLevels(0), 1u);
  EXPECT_EQ(vertGroupMaskForLevels(22), 0x7FC001FF0007FULL);
  // Up to 13 levels the group mask is the same 127; only deeper levels add bits, as 14 shows.
  for (int levels = 1; levels <= 13; ++levels) EXPECT_EQ(vertGroupMaskForLevels(levels), 127u);
  EXPECT_EQ(vertGroupMaskForLevels(14), 127u | (uint64_t{1} << 20) | (uint64_t{1} << 34));
}

TEST(MidpointVertID, EdgesOfBaseFaceZeroAndItsFirstInteriorPoint) {
  const VertID m01 = midpointVertID(0, 4, 0, kLevels, kMask22);
  const VertID m12 = midpointVertID(4, 1, 0, kLevels, kMask22);
  const VertID m20 = midpointVertID(1, 0, 0, kLevels, kMask22);
  EXPECT_EQ(m01, 0x10000020u);
  EXPECT_EQ(m12, 0x10000021u);
  EXPECT_EQ(m20, 0x10000022u);
  // The midpoint of two edge midpoints is an interior point, and its ID needs more than 32 bits.
  EXPECT_EQ(midpointVertID(m01, m12, 0, kLevels, kMask22), 0x4000018000040ULL);
}

// Splits the whole sphere `depth` times, following each vertex's ID and position, and checks on the
// way that both argument orders give the same midpoint.
struct SphereSplit {
  // Keyed by vertex ID; the first position stored for an ID is the one later midpoints are
  // compared with.
  std::map<VertID, glm::dvec3> positions;
  int mismatches = 0;
  int orderDependent = 0;

  // Each level makes four children from the three edge midpoints, so depth 5 gives 4^5 leaves per
  // base face.
  void split(int baseFace, VertID a, VertID b, VertID c, int depth) {
    if (depth == 0) return;
    const VertID m01 = mid(a, b, baseFace), m12 = mid(b, c, baseFace), m20 = mid(c, a, baseFace);
    split(baseFace, m01, b, m12, depth - 1);
    split(baseFace, m01, m12, m20, depth - 1);
    split(baseFace, a, m01, m20, depth - 1);
    split(baseFace, m20, m12, c, depth - 1);
  }
  VertID mid(VertID a, VertID b, int baseFace) {
    const VertID m = midpointVertID(a, b, baseFace, kLevels, kMask22);
    if (midpointVertID(b, a, baseFace, kLevels, kMask22) != m) ++orderDependent;
    // at() throws if a corner has no position. The corners are always either base vertices or
    // midpoints returned earlier, so they are present.
    const glm::dvec3 p = glm::normalize(positions.at(a) + positions.at(b));
    auto [it, inserted] = positions.emplace(m, p);
    // A point met again through a neighbouring face must land within 1e-12 of its first position.
    if (!inserted && glm::length(it->second - p) > 1e-12) ++mismatches;
    return m;
  }
};

TEST(MidpointVertID, FiveSplitsOfTheSphereGive10242DistinctSharedVertices) {
  SphereSplit sphere;
  for (int i = 0; i < 12; ++i) sphere.positions[static_cast<VertID>(i)] = icosahedronVerts[i];
  for (int f = 0; f < 20; ++f) {
    const auto& c = icosahedronFaces[f];
    sphere.split(f, c[0], c[1], c[2], 5);
  }
  // A sphere split five times has 10 * 4^5 + 2 = 10242 vertices.
  EXPECT_EQ(sphere.positions.size(), 10242u);
  EXPECT_EQ(sphere.mismatches, 0) << "one ID named two different points";
  EXPECT_EQ(sphere.orderDependent, 0);
  // Distinct points: no two IDs at the same place.
  std::set<std::tuple<long, long, long>> places;
  for (const auto& [id, p] : sphere.positions)
    places.emplace(std::lround(p.x * 1e9), std::lround(p.y * 1e9), std::lround(p.z * 1e9));
  EXPECT_EQ(places.size(), 10242u);
}

TEST(MidpointVertID, BothFacesOfEveryBaseEdgeAgreeAtDepth) {
  // Deep points on a base edge: the faces on either side walk the edge from opposite corners.
  for (int e = 0; e < 30; ++e) {
    std::vector<int> faces;
    for (int f = 0; f < 20; ++f)
      for (int k = 0; k < 3; ++k)
        if (icosahedronFaceEdges[f][k] == e) faces.push_back(f);
    ASSERT_EQ(faces.size(), 2u) << "edge " << e;
    const VertID p = static_cast<VertID>(icosahedronEdges[e][0]);
    const VertID q = static_cast<VertID>(icosahedronEdges[e][1]);
    // Face 0 halves toward p by replacing its far end b0, and face 1 does the same by replacing
    // a1. The two faces pass the same segment in opposite argument order and must still get one
    // ID.
    VertID a0 = p, b0 = q, a1 = q, b1 = p;
    for (int depth = 0; depth < 21; ++depth) {
      const VertID m0 = midpointVertID(a0, b0, faces[0], kLevels, kMask22);
      const VertID m1 = midpointVertID(a1, b1, faces[1], kLevels, kMask22);
      ASSERT_EQ(m0, m1) << "edge " << e << " depth " << depth;
      EXPECT_EQ(m0 & kVertKindMask, kVertKindEdge);
      b0 = m0;
      a1 = m1;
    }
  }
}

TEST(SphericalTriangle, EdgesCountAsInsideAndTheAntipodeDoesNot) {
  const glm::dvec3 t0 = icosahedronVerts[0], t1 = icosahedronVerts[4], t2 = icosahedronVerts[1];
  const glm::dvec3 centre = glm::normalize(t0 + t1 + t2);
  EXPECT_TRUE(pointInSphericalTriangle(centre, t0, t1, t2));
  EXPECT_FALSE(pointInSphericalTriangle(-centre, t0, t1, t2));
  EXPECT_TRUE(pointInSphericalTriangle(t0, t0, t1, t2));
  EXPECT_FALSE(pointInSphericalTriangle(glm::normalize(t0 - centre * 0.5), t0, t1, t2));

  // The four children tile the parent: every sample lies in at least one child.
  for (int s = 0; s < 200; ++s) {
    const double u = (s % 20 + 0.5) / 20.0, v = (s / 20 + 0.5) / 10.0;
    // u runs across 20 steps and v across 10 steps. The sample sweeps the flat triangle from t0
    // and is then projected onto the sphere.
    const glm::dvec3 p = glm::normalize(t0 + u * (t1 - t0) + u * v * (t2 - t1));
    int inside = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = childTriangleCorners(k, t0, t1, t2);
      inside += pointInSphericalTriangle(p, c[0], c[1], c[2]);
    }
    // Points on shared child edges count in two children, so only a lower bound holds.
    EXPECT_GE(inside, 1) << s;
  }
  const auto child0 = childTriangleCorners(0, t0, t1, t2);
  // These are the same corners as the first recursive call of SphereSplit::split: mid(a, b), then
  // b.
  EXPECT_EQ(child0[1], t1);
  EXPECT_EQ(child0[0], (t0 + t1) / 2.0);
}

}  // namespace
