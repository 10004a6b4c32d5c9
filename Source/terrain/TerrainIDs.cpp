/*
 * Holds the fixed tables of the base icosahedron (unit vertices, faces as vertex triples, each
 * face's three edges and the thirty edges as endpoint pairs) and the VertID arithmetic built on
 * them. midpointVertID names the vertex that splitting a face edge creates, choosing one of three
 * rules by the kinds of the two endpoints: two base vertices, points sharing one base edge, or the
 * general case. The general case turns both ends into lattice coordinates of the base face with
 * latticeCoords and averages them. The two geometry helpers test a direction against a spherical
 * triangle and give the corners of one of its four children.
 */
#include "terrain/TerrainIDs.h"

#include <cmath>

#include <glm/geometric.hpp>

namespace {

// The raw pair normalised: each raw component times 1 / sqrt(0.9999999999999998).
// Written as bit patterns so that every build and every machine gets exactly these doubles.
constexpr double kIcoA = 0.5257311121191337;   // 0x3FE0D2CA0DA1530E
constexpr double kIcoB = 0.8506508083520401;   // 0x3FEB38880B4603E6

}  // namespace

// Each vertex has one zero component and ±kIcoA and ±kIcoB in the other two, so all twelve share
// one length.
const std::array<glm::dvec3, 12> icosahedronVerts = {{
    {-kIcoA, 0.0, kIcoB},
    {kIcoA, 0.0, kIcoB},
    {-kIcoA, 0.0, -kIcoB},
    {kIcoA, 0.0, -kIcoB},
    {0.0, kIcoB, kIcoA},
    {0.0, kIcoB, -kIcoA},
    {0.0, -kIcoB, kIcoA},
    {0.0, -kIcoB, -kIcoA},
    {kIcoB, kIcoA, 0.0},
    {-kIcoB, kIcoA, 0.0},
    {kIcoB, -kIcoA, 0.0},
    {-kIcoB, -kIcoA, 0.0},
}};

const std::array<std::array<int, 3>, 20> icosahedronFaces = {{
    {0, 4, 1}, {0, 9, 4}, {9, 5, 4}, {4, 5, 8}, {4, 8, 1},
    {8, 10, 1}, {8, 3, 10}, {5, 3, 8}, {5, 2, 3}, {2, 7, 3},
    {7, 10, 3}, {7, 6, 10}, {7, 11, 6}, {11, 0, 6}, {0, 1, 6},
    {6, 1, 10}, {9, 0, 11}, {9, 11, 2}, {9, 2, 5}, {7, 2, 11},
}};

// Indices into icosahedronEdges in the order c0-c1, c1-c2, c2-c0; for face 0 = {0, 4, 1} they are
// edge 0 = {0, 4}, edge 1 = {4, 1} and edge 2 = {1, 0}.
const std::array<std::array<int, 3>, 20> icosahedronFaceEdges = {{
    {0, 1, 2}, {3, 4, 0}, {5, 6, 4}, {6, 7, 8}, {8, 9, 1},
    {10, 11, 9}, {12, 13, 10}, {14, 12, 7}, {15, 16, 14}, {17, 18, 16},
    {19, 13, 18}, {20, 21, 19}, {22, 23, 20}, {24, 25, 23}, {2, 26, 25},
    {26, 11, 21}, {3, 24, 27}, {27, 28, 29}, {29, 15, 5}, {17, 28, 22},
}};

// The endpoint order is significant: an edge point's parameter t counts from the first endpoint (t
// = 0) towards the second (t = 2^levels), and latticeCoords and midpointVertID both orient by it.
const std::array<std::array<int, 2>, 30> icosahedronEdges = {{
    {0, 4}, {4, 1}, {1, 0}, {0, 9}, {9, 4}, {9, 5}, {5, 4}, {5, 8}, {8, 4}, {8, 1},
    {8, 10}, {10, 1}, {8, 3}, {3, 10}, {5, 3}, {5, 2}, {2, 3}, {2, 7}, {7, 3}, {7, 10},
    {7, 6}, {6, 10}, {7, 11}, {11, 6}, {11, 0}, {0, 6}, {1, 6}, {11, 9}, {11, 2}, {9, 2},
}};

const std::array<double, 24> terrainLevelDistances = {
    1e-05,   2e-05,   4e-05,   8e-05,   0.00016, 0.00032, 0.00064, 0.00128,
    0.00256, 0.00512, 0.01024, 0.02,    0.04,    0.08,    0.16,    0.32,
    0.64,    1.28,    2.56,    5.12,    10,      20,      40,      100,
};

uint64_t vertCoordMaskForLevels(int levels) {
  if (levels <= 0) return 1;
  // Needs levels + 1 bits because a coordinate runs from 0 to 2^levels inclusive; levels 3 gives
  // mask 15 for coordinates 0 to 8.
  return (uint64_t{1} << (levels + 1)) - 1;
}

// Bits 0-6 (index and kind) are always kept; the added bits fall inside the first coordinate field
// (from bit 7) and the second (from bit levels+8). For levels 16 the mask keeps bits 0-6, 20-22
// and 36-38; for levels 13 or fewer it is 127.
uint64_t vertGroupMaskForLevels(int levels) {
  uint64_t mask = 127;
  if (levels > 13) {
    for (int bit = 20; bit <= levels + 6; ++bit) mask |= uint64_t{1} << bit;
    for (int bit = levels + 20; bit <= 2 * levels + 6; ++bit) mask |= uint64_t{1} << bit;
  }
  return mask;
}

namespace {

// Halves rounding towards minus infinity, so x + asr1(y - x) is floor((x + y) / 2) whichever
// argument comes first: 2 + asr1(3) = 3 and 5 + asr1(-3) = 3, where truncating division would give
// 5 - 1 = 4. It also never forms x + y.
inline int64_t asr1(int64_t v) { return v >> 1; }  // arithmetic shift (C++20 defines it)

// Lattice coordinates (i, j) of a vertex of base face f.
void latticeCoords(VertID id, int f, int levels, int64_t n, uint32_t mask, int64_t& i,
                   int64_t& j) {
  const uint64_t kind = id & kVertKindMask;
  if (kind == kVertKindFace) {
    // The mask cuts i out of its field; j needs no mask because its field runs to the top of the
    // ID.
    i = static_cast<int64_t>((id >> 7) & mask);
    j = static_cast<int64_t>(id >> (levels + 8));
    return;
  }
  if (kind == kVertKindEdge) {
    // Corner c0 sits at (0, 0), c1 at (n, 0) and c2 at (n, n); a point on an edge gets its lattice
    // position from t and from which corner the edge starts at.
    const int e = static_cast<int>(id & 31);
    const int64_t t = static_cast<int64_t>(id >> 7);
    const int q0 = icosahedronEdges[e][0];
    const auto& corners = icosahedronFaces[f];
    const auto& edges = icosahedronFaceEdges[f];
    if (e == edges[0]) {
      i = (q0 == corners[0]) ? t : n - t;
      j = 0;
    } else if (e == edges[1]) {
      i = n;
      // On c1-c2 i stays n and j grows towards c2; for face 0 edge 1 = {4, 1} starts at corner 1
      // (vertex 4), so j = t.
      j = (q0 == corners[1]) ? t : n - t;
    } else {
      // On c2-c0, t = 0 at c2, which is (n, n), so an edge that starts at c2 gives n - t for both
      // coordinates.
      i = j = (q0 == corners[2]) ? n - t : t;
    }
    return;
  }
  // A base vertex. Subdivision never pairs one with an interior point, so the face's corner 0
  // stands in for it as the scheme prescribes.
  i = j = 0;
}

}  // namespace

VertID midpointVertID(VertID a, VertID b, uint32_t baseFace, int levels, uint32_t coordMask) {
  // The modulo keeps the face index inside the twenty-entry tables for any input.
  const int f = static_cast<int>(baseFace % 20);
  // Number of lattice steps along one base edge at this subdivision depth.
  const int64_t n = int64_t{1} << levels;
  const uint64_t kindA = a & kVertKindMask;
  const uint64_t kindB = b & kVertKindMask;

  if (kindA != kVertKindFace && kindB != kVertKindFace) {
    if (kindA == kVertKindBase && kindB == kVertKindBase) {
      for (int e : icosahedronFaceEdges[f]) {
        const auto& ends = icosahedronEdges[e];
        if ((static_cast<VertID>(ends[0]) == a && static_cast<VertID>(ends[1]) == b) ||
            (static_cast<VertID>(ends[0]) == b && static_cast<VertID>(ends[1]) == a)) {
          // The middle of a base edge is t = n / 2; with levels 4 that is t = 8.
          return static_cast<VertID>(e) | kVertKindEdge | (static_cast<VertID>(n / 2) << 7);
        }
      }
      // Not an edge of this face: outside the scheme (subdivision never asks); fall through to
      // the interior rule so that the result is at least a defined number.
    } else if ((a & 31) == (b & 31) || kindA == kVertKindBase || kindB == kVertKindBase) {
      const int e = static_cast<int>(kindA != kVertKindBase ? (a & 31) : (b & 31));
      const VertID second = static_cast<VertID>(icosahedronEdges[e][1]);
      // A base vertex's ID is its index 0-11, so the one equal to the second endpoint counts as t
      // = n, and the first endpoint's ID shifted right by 7 is 0. With n = 8, the second endpoint
      // and an edge point at t = 4 give 8 + asr1(-4) = 6.
      const int64_t ta = (a == second) ? n : static_cast<int64_t>(a >> 7);
      const int64_t tb = (b == second) ? n : static_cast<int64_t>(b >> 7);
      return (static_cast<VertID>(ta + asr1(tb - ta)) << 7) | static_cast<VertID>(e) |
             kVertKindEdge;
    }
  }

  int64_t ia, ja, ib, jb;
  latticeCoords(a, f, levels, n, coordMask, ia, ja);
  latticeCoords(b, f, levels, n, coordMask, ib, jb);
  // The result is a face-interior point of base face f, whatever the kinds of a and b.
  return (static_cast<VertID>(ia + asr1(ib - ia)) << 7) |
         (static_cast<VertID>(ja + asr1(jb - ja)) << (levels + 8)) | static_cast<VertID>(f) |
         kVertKindFace;
}

bool pointInSphericalTriangle(const glm::dvec3& p, const glm::dvec3& t0, const glm::dvec3& t1,
                              const glm::dvec3& t2) {
  // Each cross product, taken in reverse corner order, is the normal of an edge's great circle
  // that faces into a clockwise triangle, so >= 0 keeps edge points. The first test rejects the
  // antipodal triangle, where all three signs would flip together.
  return glm::dot(p, t0) > 0.0 && glm::dot(p, glm::cross(t2, t1)) >= 0.0 &&
         glm::dot(p, glm::cross(t0, t2)) >= 0.0 && glm::dot(p, glm::cross(t1, t0)) >= 0.0;
}

std::array<glm::dvec3, 3> childTriangleCorners(int index, const glm::dvec3& t0,
                                               const glm::dvec3& t1, const glm::dvec3& t2) {
  const glm::dvec3 m01 = (t0 + t1) / 2.0;
  const glm::dvec3 m12 = (t1 + t2) / 2.0;
  const glm::dvec3 m20 = (t2 + t0) / 2.0;
  // Only the low two bits count, so index 5 gives child 1. Child 0 holds corner t1, child 2 holds
  // t0, child 3 holds t2 and child 1 is the middle triangle.
  switch (index & 3) {
    case 0: return {m01, t1, m12};
    case 1: return {m01, m12, m20};
    case 2: return {t0, m01, m20};
    default: return {m20, m12, t2};
  }
}
