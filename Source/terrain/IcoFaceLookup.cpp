/*
 * Finds which face of the subdivided icosahedron holds a direction, from the ideal sphere's
 * corners alone. A direction's signs pick one of eight octant rows, and three edge planes of that
 * row's face either keep it or send it across an edge to a neighbour. Below that, planes through
 * the face's edge midpoints pick one of four children at each level, and cornersOfChild moves the
 * corners down. IdealFacePath keeps those corners between calls, the lane forms walk several
 * directions at once, and faceIDsContainingPoints repeats the walk with a tolerance, following
 * every side a point near a boundary could fall on.
 */
#include "terrain/IcoFaceLookup.h"

#include <algorithm>
#include <array>

#include <glm/geometric.hpp>

#include "terrain/DoubleLanes.h"

namespace {

constexpr double kEpsilon = 2.220446049250313e-15;  // 10 * 2^-52

struct OctantRow {
  int face;
  int across[3];  // neighbours across edges 0 (v0-v1), 1 (v1-v2) and 2 (v2-v0)
};

// Indexed by (x > 0) << 2 | (y > 0) << 1 | (z > 0).
constexpr std::array<OctantRow, 8> kOctants = {{
    {19, {9, 17, 12}},  // - - -
    {13, {16, 14, 12}}, // - - +
    {18, {17, 8, 2}},   // - + -
    {1, {16, 2, 0}},    // - + +
    {10, {11, 6, 9}},   // + - -
    {15, {14, 5, 11}},  // + - +
    {7, {8, 6, 3}},     // + + -
    {4, {3, 5, 0}},     // + + +
}};

// A zero coordinate counts as negative: (0, -1, 0.5) gives index 1, row face 13, and (1, 1, 1)
// gives 7, face 4.
inline int octantIndex(const glm::dvec3& d) {
  return (d.x > 0.0 ? 4 : 0) | (d.y > 0.0 ? 2 : 0) | (d.z > 0.0 ? 1 : 0);
}

inline const glm::dvec3& baseCorner(int face, int corner) {
  return icosahedronVerts[icosahedronFaces[face][corner]];
}

}  // namespace

// The corners are overwritten in place, so each new corner is computed before any corner it reads
// is replaced, and the temporaries hold midpoints whose sources change first. Child 0 keeps v1,
// child 2 keeps v0, child 3 keeps v2, and child 1 is the middle triangle of the three midpoints.
void cornersOfChild(int k, glm::dvec3& v0, glm::dvec3& v1, glm::dvec3& v2) {
  switch (k) {
    case 0: {
      const glm::dvec3 m01 = glm::normalize(v0 + v1);
      v2 = glm::normalize(v1 + v2);
      v0 = m01;
      break;
    }
    case 1: {
      const glm::dvec3 m01 = glm::normalize(v0 + v1);
      const glm::dvec3 m12 = glm::normalize(v1 + v2);
      v2 = glm::normalize(v2 + v0);
      v0 = m01;
      v1 = m12;
      break;
    }
    case 2: {
      const glm::dvec3 m01 = glm::normalize(v0 + v1);
      v2 = glm::normalize(v2 + v0);
      v1 = m01;
      break;
    }
    default: {
      const glm::dvec3 m20 = glm::normalize(v2 + v0);
      v1 = glm::normalize(v1 + v2);
      v0 = m20;
      break;
    }
  }
}

namespace {

inline int clampLevel(int level) { return std::clamp(level, 0, kTerrainMaxLevels - 1); }

// The planes of each octant's face that icoFaceForDirection tests, made once: v0 x v1, v1 x v2
// and v2 x v0 of its corners.
using OctantPlanes = std::array<std::array<glm::dvec3, 3>, 8>;

// Built on the first call as a function-local static, which C++ initialises once even when threads
// race to it.
const OctantPlanes& octantPlanes() {
  static const OctantPlanes planes = [] {
    OctantPlanes made;
    for (size_t o = 0; o < kOctants.size(); ++o) {
      const int face = kOctants[o].face;
      const glm::dvec3& v0 = baseCorner(face, 0);
      const glm::dvec3& v1 = baseCorner(face, 1);
      const glm::dvec3& v2 = baseCorner(face, 2);
      made[o] = {glm::cross(v0, v1), glm::cross(v1, v2), glm::cross(v2, v0)};
    }
    return made;
  }();
  return planes;
}

}  // namespace

// The planes are tried in edge order and the first with a non-negative product wins. A point on an
// edge plane therefore goes across it, and a point beyond two planes takes the lower-numbered
// edge.
int icoFaceForDirection(const glm::dvec3& d) {
  const int octant = octantIndex(d);
  const OctantRow& row = kOctants[octant];
  const std::array<glm::dvec3, 3>& planes = octantPlanes()[octant];
  if (glm::dot(planes[0], d) >= 0.0) return row.across[0];
  if (glm::dot(planes[1], d) >= 0.0) return row.across[1];
  if (glm::dot(planes[2], d) >= 0.0) return row.across[2];
  return row.face;
}

// The midpoints are left unnormalised: a positive scale leaves the plane a vector spans with
// another through the origin unchanged, so these are the planes of the corners cornersOfChild
// makes. A point outside all three corner children lies in the middle child.
uint8_t childIndexForPointInTriangle(const glm::dvec3& d, const glm::dvec3& v0,
                                     const glm::dvec3& v1, const glm::dvec3& v2) {
  const glm::dvec3 m01 = (v0 + v1) / 2.0;
  const glm::dvec3 m12 = (v1 + v2) / 2.0;
  const glm::dvec3 m20 = (v2 + v0) / 2.0;
  if (glm::dot(glm::cross(m01, m12), d) >= 0.0) return 0;
  if (glm::dot(glm::cross(m20, m01), d) >= 0.0) return 2;
  if (glm::dot(glm::cross(m12, m20), d) >= 0.0) return 3;
  return 1;
}

// nextChild must then be called once per level in order, since each call narrows the corners the
// next one tests.
IdealFacePath::IdealFacePath(const glm::dvec3& d)
    : d_(d),
      baseFace_(icoFaceForDirection(d)),
      v0_(baseCorner(baseFace_, 0)),
      v1_(baseCorner(baseFace_, 1)),
      v2_(baseCorner(baseFace_, 2)) {}

uint8_t IdealFacePath::nextChild() {
  const uint8_t k = childIndexForPointInTriangle(d_, v0_, v1_, v2_);
  cornersOfChild(k, v0_, v1_, v2_);
  return k;
}

namespace face_path_lanes2 {
using L = Lanes;
using L3 = Lanes3;
// The same lane body is compiled once per width, with L, L3 and kLanes choosing the two-lane types
// here and the AVX2 ones below.
constexpr int kLanes = 2;
#include "terrain/IcoFacePathLanes.inc"
}  // namespace face_path_lanes2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace face_path_lanes4 {
using L = Lanes4;
using L3 = Lanes4x3;
constexpr int kLanes = 4;
#include "terrain/IcoFacePathLanes.inc"
}  // namespace face_path_lanes4

// Sits in the AVX2 target region with the body it calls, so it may run only on processors that
// have AVX2.
void idealFacePathCodes4(const glm::dvec3 d[4], int levels, int baseFaces[4], uint32_t codes[4],
                         glm::dvec3 (*corners)[3]) {
  face_path_lanes4::facePathLanes(d, levels, baseFaces, codes, corners);
}
#pragma GCC pop_options

void idealFacePathCodes(const glm::dvec3& a, const glm::dvec3& b, int levels, int baseFaces[2],
                        uint32_t codes[2], glm::dvec3 (*corners)[3]) {
  const glm::dvec3 d[2] = {a, b};
  face_path_lanes2::facePathLanes(d, levels, baseFaces, codes, corners);
}

// The base face sits in the low bits, the level is shifted by 5, and the child of level i + 1 sits
// at bit 2i + 12. For base face 4, children 1 then 3, at level 2: 4 | 1 << 12 | 3 << 14 | 2 << 5 =
// 53316.
FaceID faceIDForDirectionAtLevel(const glm::dvec3& d, int level) {
  level = clampLevel(level);
  IdealFacePath path(d);
  FaceID id = static_cast<FaceID>(path.baseFace());
  for (int i = 0; i < level; ++i) id |= static_cast<FaceID>(path.nextChild()) << (2 * i + 12);
  return id | (static_cast<FaceID>(level) << 5);
}

std::vector<uint8_t> facePathForDirectionAtLevel(const glm::dvec3& d, int level) {
  level = clampLevel(level);
  std::vector<uint8_t> path;
  path.reserve(static_cast<size_t>(level) + 1);
  IdealFacePath walk(d);
  path.push_back(static_cast<uint8_t>(walk.baseFace()));
  for (int i = 0; i < level; ++i) path.push_back(walk.nextChild());
  return path;
}

namespace {

// Base faces that point p may belong to, within the tolerance.
void addBaseFacesNear(const glm::dvec3& p, std::set<int>& out) {
  for (int xs = 0; xs < 2; ++xs) {
    // A coordinate within kEpsilon of zero lets both sign octants be tried, and the negated form
    // admits neither for a NaN. For (0.5, 1e-16, 0.8), rows 5 and 7 are both checked.
    if (xs ? !(p.x > -kEpsilon) : !(p.x < kEpsilon)) continue;
    for (int ys = 0; ys < 2; ++ys) {
      if (ys ? !(p.y > -kEpsilon) : !(p.y < kEpsilon)) continue;
      for (int zs = 0; zs < 2; ++zs) {
        if (zs ? !(p.z > -kEpsilon) : !(p.z < kEpsilon)) continue;
        const OctantRow& row = kOctants[(xs << 2) | (ys << 1) | zs];
        bool passedAll = true;
        for (int e = 0; e < 3; ++e) {
          const glm::dvec3& a = baseCorner(row.face, e);
          const glm::dvec3& b = baseCorner(row.face, (e + 1) % 3);
          const double t = glm::dot(glm::cross(a, b), p);
          // At or just past an edge plane, both the neighbour and this face are kept and the next
          // edge is still tested. Clearly past it, only the neighbour is kept, as the exact test
          // would stop there.
          if (t > -kEpsilon) {
            out.insert(row.across[e]);
            if (t > kEpsilon) {  // clearly beyond this edge: done with this row
              passedAll = false;
              break;
            }
            out.insert(row.face);  // on the edge: both sides
          }
        }
        if (passedAll) out.insert(row.face);
      }
    }
  }
}

// Sorts the points among the four children using childIndexForPointInTriangle's planes widened by
// kEpsilon. It recurses into each child that received a point until `level` is reached, and prefix
// carries the child bits chosen so far.
void descendPoints(FaceID prefix, int faceLevel, const glm::dvec3& v0, const glm::dvec3& v1,
                   const glm::dvec3& v2, const std::vector<glm::dvec3>& points, int level,
                   std::set<FaceID>& out) {
  const glm::dvec3 m01 = (v0 + v1) / 2.0;
  const glm::dvec3 m12 = (v1 + v2) / 2.0;
  const glm::dvec3 m20 = (v2 + v0) / 2.0;
  const glm::dvec3 n0 = glm::cross(m01, m12);
  const glm::dvec3 n2 = glm::cross(m20, m01);
  const glm::dvec3 n3 = glm::cross(m12, m20);
  std::vector<glm::dvec3> childPoints[4];
  for (const glm::dvec3& p : points) {
    const double t0 = glm::dot(n0, p), t2 = glm::dot(n2, p), t3 = glm::dot(n3, p);
    bool anyCorner = false, nearPlane = false;
    if (t0 > -kEpsilon) { childPoints[0].push_back(p); anyCorner = true; }
    if (t2 > -kEpsilon) { childPoints[2].push_back(p); anyCorner = true; }
    if (t3 > -kEpsilon) { childPoints[3].push_back(p); anyCorner = true; }
    if (std::abs(t0) <= kEpsilon || std::abs(t2) <= kEpsilon || std::abs(t3) <= kEpsilon)
      nearPlane = true;
    // A point in no corner child, or near any dividing plane, may lie in the middle child, so one
    // point can follow several branches.
    if (!anyCorner || nearPlane) childPoints[1].push_back(p);
  }
  const int childLevel = faceLevel + 1;
  for (int k = 0; k < 4; ++k) {
    if (childPoints[k].empty()) continue;
    // Level L's child bits go at 2L + 10, the place faceIDForDirectionAtLevel gives level i + 1
    // with 2i + 12.
    const FaceID childPrefix = prefix | (static_cast<FaceID>(k) << (2 * childLevel + 10));
    if (childLevel == level) {
      out.insert(childPrefix | (static_cast<FaceID>(level) << 5));
      continue;
    }
    glm::dvec3 c0 = v0, c1 = v1, c2 = v2;
    cornersOfChild(k, c0, c1, c2);
    descendPoints(childPrefix, childLevel, c0, c1, c2, childPoints[k], level, out);
  }
}

}  // namespace

std::set<FaceID> faceIDsContainingPoints(const glm::dvec3& a, const glm::dvec3& b,
                                         const glm::dvec3& c, int level) {
  level = clampLevel(level);
  // Each base face is descended only with the points that may lie in it: a point of another
  // base face would otherwise be sorted into this face's children by planes that do not bound it.
  std::array<std::vector<glm::dvec3>, 20> pointsOfBase;
  for (const glm::dvec3* p : {&a, &b, &c}) {
    std::set<int> faces;
    addBaseFacesNear(*p, faces);
    for (int f : faces) pointsOfBase[f].push_back(*p);
  }
  std::set<FaceID> result;
  for (int f = 0; f < 20; ++f) {
    if (pointsOfBase[f].empty()) continue;
    // At level 0 the base face index alone is the FaceID. The set drops faces reached by several
    // points.
    if (level == 0) {
      result.insert(static_cast<FaceID>(f));
      continue;
    }
    descendPoints(static_cast<FaceID>(f), 0, baseCorner(f, 0), baseCorner(f, 1),
                  baseCorner(f, 2), pointsOfBase[f], level, result);
  }
  return result;
}
