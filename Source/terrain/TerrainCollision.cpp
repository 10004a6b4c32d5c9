// The terrain as the physics world's ground: a concave shape in double precision whose triangles
// are the loaded faces near the query box, each reported with its face identifier.

#include "terrain/TerrainCollision.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include <BulletCollision/CollisionDispatch/btActivatingCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btConvexConcaveCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btSubSimplexConvexCast.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <glm/geometric.hpp>

#include "terrain/DoubleLanes.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/SmallContainers.h"
#include "terrain/Terrain.h"

namespace {

constexpr double kToPlanetRadii = 1.0 / Terrain::kPhysicsScale;

// A triangle counts as touching a box when it comes within this distance (physics units) of it
// by the test below, on top of the reach asked for: far more than the test's rounding, far less
// than anything a body would notice.
constexpr double kTouchTolerance = 1e-6;

// The face identifiers of the triangle walks running on this thread, innermost first: a callback
// of a walk may start another (on this terrain or another), and each walk's callbacks read their
// own walk's identifiers.
struct WalkFrame {
  const Terrain* terrain;
  const SmallVector<FaceID, 64>* faceIDs;
  WalkFrame* outer;
};
thread_local WalkFrame* innermostWalk = nullptr;

struct WalkScope {
  WalkFrame frame;
  WalkScope(const Terrain* terrain, const SmallVector<FaceID, 64>* ids)
      : frame{terrain, ids, innermostWalk} {
    innermostWalk = &frame;
  }
  ~WalkScope() { innermostWalk = frame.outer; }
};

// Whether the unit direction lies inside the face with corner directions t0, t1, t2, clear of its
// edges. Each edge plane's product with the direction must exceed kClearOfEdges, over eight times
// what a child test of the descent can be off by (its products with corners of unit length round
// by about 1.2e-15). The product is the plane's length times the sine of the distance to the edge,
// and the planes the descent tests above the face are at least as long as the face's own (their
// faces are larger): so every test on the way down from the base face sees the direction at least
// that clearly on the side toward this face, and the descent from the base face passes through it.
bool holdsClearOfCorners(const glm::dvec3& t0, const glm::dvec3& t1, const glm::dvec3& t2,
                         const glm::dvec3& d) {
  constexpr double kClearOfEdges = 1e-14;
  return glm::dot(d, t0) > 0.0 && glm::dot(d, glm::cross(t2, t1)) > kClearOfEdges &&
         glm::dot(d, glm::cross(t0, t2)) > kClearOfEdges &&
         glm::dot(d, glm::cross(t1, t0)) > kClearOfEdges;
}

// The path the last walk on this thread descended to its start leaf, from the base face down, with
// each face's corner directions as the descent worked them out (the very values its vertices
// hold: a midpoint's direction is the normalised sum of its edge's ends), and the terrain and
// tree version it was read at. The next walk's box usually lies near it (a body asked about step
// after step, bodies asked about one after another in one area): the search for the next start
// climbs the path to the first face that holds the box centre's direction clear of its edges,
// testing the remembered corners instead of fetching the vertices, and descends from there.
struct WalkStart {
  const Terrain* terrain = nullptr;
  uint64_t treeVersion = 0;
  int depth = 0;  // faces on the path; the last is the leaf
  const TerrainFace* faces[kTerrainMaxLevels];
  glm::dvec3 corners[kTerrainMaxLevels][3];
};
thread_local WalkStart lastWalkStart;

// The start leaves the walks on this thread found lately, one for each of a few hundred cells of
// about four physics units. A physics world asks about every body once a step, and a body moves far
// less than a finest leaf in one: the walk for a body finds the leaf of its box centre's cell from
// the step before and starts there (or, when the body has left that leaf, at a leaf found from its
// ancestors) instead of climbing the path of another body's walk and descending again. The leaf's
// corner directions are its vertices' (the very values a descent works out for it), which the walk
// reads next in any case. A slot names its cell, so that a box in another cell of the same slot
// (boxes scattered over a wide area) costs no more than the comparison.
struct RecentLeaf {
  const Terrain* terrain = nullptr;
  uint64_t treeVersion = 0;
  uint64_t cell = 0;
  const TerrainFace* leaf = nullptr;
};
constexpr int kRecentLeafBits = 9;
thread_local RecentLeaf recentLeaves[1 << kRecentLeafBits];

// The key of the cell around a unit direction in a grid of `cellsPerRadius` cells per planet
// radius along each axis. The coordinates are cut toward zero (the cells on either side of zero
// are one: a key, not a place); a direction that is not one (the centre of a box around the
// planet's centre) takes cell 0.
inline uint64_t cellKey(const glm::dvec3& dir, double cellsPerRadius) {
  const auto cell = [cellsPerRadius](double v) {
    const double c = v * cellsPerRadius;
    return c > -4.0 * cellsPerRadius && c < 4.0 * cellsPerRadius
               ? static_cast<uint64_t>(static_cast<int64_t>(c))
               : uint64_t(0);
  };
  return cell(dir.x) * 0x9E3779B97F4A7C15ULL ^ cell(dir.y) * 0xC2B2AE3D27D4EB4FULL ^
         cell(dir.z) * 0x165667B19E3779F9ULL;
}

// The slot of a cell key in a table of 2^bits slots.
template <int bits>
inline size_t slotOfKey(uint64_t key) {
  return static_cast<size_t>((key * 0xFF51AFD7ED558CCDULL) >> (64 - bits));
}

// The recent-leaf slot of the cell around a unit direction, and the cell's key.
inline RecentLeaf& recentLeafSlot(const glm::dvec3& dir, uint64_t& key) {
  key = cellKey(dir, 2097152.0);  // 2^21: cells of 4 physics units
  return recentLeaves[slotOfKey<kRecentLeafBits>(key)];
}

// A face some levels above a start leaf the walks on this thread found lately, for each of a few
// hundred cells of about sixteen physics units, with its corner directions as the descent worked
// them out. A walk whose box centre has no recent leaf in its cell (boxes asked about once over a
// wide area, or the first time) starts its descent at the face of the larger cell when that face
// holds the direction clear of its edges: the descent from the base face passes through it (see
// holdsClearOfCorners), so the leaf is the same, a few child steps away instead of a climb up
// another walk's path and the descent from where that path parts.
struct RecentAncestor {
  const Terrain* terrain = nullptr;
  uint64_t treeVersion = 0;
  uint64_t cell = 0;
  const TerrainFace* face = nullptr;
  glm::dvec3 corners[3];
};
constexpr int kRecentAncestorBits = 9;
// How far above the leaf the remembered face is: four levels up, a face is sixteen leaves across,
// so that boxes about most of a cell fall inside it.
constexpr int kAncestorLevelsUp = 4;

// The table lives on the heap, made by the thread's first walk: a thread's own variables take room
// from every thread's stack, and threads with small stacks (a web server's workers) run no walks.
inline RecentAncestor& recentAncestorSlot(const glm::dvec3& dir, uint64_t& key) {
  thread_local std::unique_ptr<RecentAncestor[]> recentAncestors;
  if (__builtin_expect(!recentAncestors, 0)) {
    recentAncestors = std::make_unique<RecentAncestor[]>(size_t(1) << kRecentAncestorBits);
  }
  key = cellKey(dir, 524288.0);  // 2^19: cells of 16 physics units
  return recentAncestors[slotOfKey<kRecentAncestorBits>(key)];
}

// Whether the face holds the unit direction clear of its edges, by its corners' directions.
inline bool faceHoldsClear(const TerrainFace& face, const glm::dvec3& dir) {
  return holdsClearOfCorners(face.verts[0]->normalizedVert, face.verts[1]->normalizedVert,
                             face.verts[2]->normalizedVert, dir);
}

// The edge (0-2, from corner e to corner e + 1) whose plane the unit direction lies farthest
// outside of, or least inside of: the way out of the face toward the direction.
inline int edgeFarthestOutside(const glm::dvec3& t0, const glm::dvec3& t1, const glm::dvec3& t2,
                               const glm::dvec3& dir) {
  const double inside[3] = {glm::dot(dir, glm::cross(t1, t0)), glm::dot(dir, glm::cross(t2, t1)),
                            glm::dot(dir, glm::cross(t0, t2))};
  const int e = inside[1] < inside[0] ? 1 : 0;
  return inside[2] < inside[e] ? 2 : e;
}

// Two lanes taken from the four of a and b (a's are 0 and 1, b's 2 and 3), for each coordinate.
template <int i, int j>
inline Lanes3 pickLanes(const Lanes3& a, const Lanes3& b) {
  typedef long long Picks __attribute__((vector_size(16)));
  constexpr Picks picks = {i, j};
  return {__builtin_shuffle(a.x, b.x, picks), __builtin_shuffle(a.y, b.y, picks),
          __builtin_shuffle(a.z, b.z, picks)};
}

// Down from `face`, whose corner directions are v0, v1, v2, through the loaded children to the
// leaf holding the unit direction: at each level the child that holds it
// (childIndexForPointInTriangle), whose corner directions replace the face's (cornersOfChild), on
// the same values. `passed` sees each face below `face` on the way with its corner directions.
//
// The corners are held side by side as (v0, v2) and (v1, v0), the first terms of the edges' sums
// (s01, s20) and (s12, s01): each lane is the sum glm's own operators give, and so are the
// products and normalisations below (DoubleLanes.h). The midpoints' directions every child may
// need are worked out before the child is chosen, so that they do not wait on the choice.
template <class Passed>
inline const TerrainFace* descendToLeaf(const TerrainFace* face, const glm::dvec3& v0,
                                        const glm::dvec3& v1, const glm::dvec3& v2,
                                        const glm::dvec3& dir, Passed&& passed) {
  const Lanes3 d = lanesOf(dir, dir);
  Lanes3 a = lanesOf(v0, v2), b = lanesOf(v1, v0);
  while (face->isSplit()) {
    // Each child's child pointers: the records are not aligned to cache lines, and in half of
    // them the pointers run on into a second line.
    for (const TerrainFace* child : face->children) {
      __builtin_prefetch(child);
      __builtin_prefetch(&child->children[3]);
    }
    const Lanes3 c = pickLanes<1, 2>(a, b);  // (v2, v1)
    const Lanes3 p = a + b, q = b + c;       // (s01, s20), (s12, s01)
    const Lanes3 np = normalizeLanes(p), nq = normalizeLanes(q);  // (n01, n20), (n12, n01)
    // The child is picked without branches: which child a descent enters is as good as random to
    // a branch predictor. Corner children 0, 2 and 3 are tested in that order, the centre child 1
    // holds what none of them does. The tests take the edges' sums where
    // childIndexForPointInTriangle takes their midpoints: halving is exact, so each product and
    // each sum is exactly a quarter (cross) or a sixteenth (dot) of the one on the midpoints, and
    // every sign is the same.
    const Lanes t02 = dotLanes(crossLanes(p, q), d);                  // (s01 x s12, s20 x s01) . d
    const Lanes t3 = dotLanes(crossLanes(q, pickLanes<1, 0>(p, p)), d);  // (s12 x s20, -) . d
    const bool in0 = t02[0] >= 0.0;
    const bool in2 = t02[1] >= 0.0;
    const bool in3 = t3[0] >= 0.0;
    const unsigned k = !in0 * (in2 * 2u + !in2 * (in3 * 3u + !in3 * 1u));
    // The child's corners (v0, v2) and (v1, v0): children 0 (n01, v1, n12), 1 (n01, n12, n20),
    // 2 (v0, n01, n20) and 3 (n20, n12, v2).
    const Lanes3 childA[4] = {pickLanes<0, 2>(np, nq), np, pickLanes<0, 3>(a, np),
                              pickLanes<1, 3>(np, a)};
    const Lanes3 childB[4] = {pickLanes<0, 3>(b, nq), nq, pickLanes<0, 2>(np, a),
                              pickLanes<0, 3>(nq, np)};
    a = childA[k];
    b = childB[k];
    face = face->children[k];
    passed(face, laneOf(a, 0), laneOf(b, 0), laneOf(a, 1));
  }
  return face;
}

// The loaded leaf holding the unit direction (the one Terrain::loadedLeafForDirection finds from the
// base face). First the recent leaf of its cell: when that holds the direction clear of its edges,
// that leaf; otherwise the body asked about has moved on to another leaf of the cell: the leaf
// across the edge it left by when that holds the direction clear of its edges, else down from the
// first of the left leaf's ancestors that does (it shares one a level or two up). Without a recent
// leaf of the cell, from the recent ancestor of the larger cell around it, or the face across that
// one's edge toward the direction, whichever holds the direction clear of its edges. Without
// either, from the last walk's path (a walk elsewhere, for another body): up that path to the
// first face that holds the direction clear of its edges, then down from there; the path to the
// leaf is remembered for the next walk, and the face some levels above the leaf for the larger
// cell. The leaf found is remembered for its cell.
const TerrainFace* startLeafForDirection(const Terrain& terrain, const glm::dvec3& dir) {
  uint64_t cell;
  RecentLeaf& recent = recentLeafSlot(dir, cell);
  if (recent.cell == cell && recent.terrain == &terrain &&
      recent.treeVersion == terrain.treeVersion) {
    const TerrainFace* leaf = recent.leaf;
    if (faceHoldsClear(*leaf, dir)) return leaf;
    // A body that moved on has most often crossed one edge into the leaf beyond it.
    const TerrainFace* across = leaf->neighbours[edgeFarthestOutside(
        leaf->verts[0]->normalizedVert, leaf->verts[1]->normalizedVert,
        leaf->verts[2]->normalizedVert, dir)];
    if (across && !across->isSplit() && faceHoldsClear(*across, dir)) {
      recent.leaf = across;
      return across;
    }
    const TerrainFace* above = leaf->parent;
    while (above && !faceHoldsClear(*above, dir)) above = above->parent;
    if (above) {
      leaf = descendToLeaf(above, above->verts[0]->normalizedVert,
                           above->verts[1]->normalizedVert, above->verts[2]->normalizedVert, dir,
                           [](const TerrainFace*, const glm::dvec3&, const glm::dvec3&,
                              const glm::dvec3&) {});
      recent.leaf = leaf;
      return leaf;
    }
  }
  const auto rememberLeaf = [&](const TerrainFace* leaf) {
    recent.terrain = &terrain;
    recent.treeVersion = terrain.treeVersion;
    recent.cell = cell;
    recent.leaf = leaf;
  };
  uint64_t areaCell;
  RecentAncestor& area = recentAncestorSlot(dir, areaCell);
  if (area.cell == areaCell && area.terrain == &terrain &&
      area.treeVersion == terrain.treeVersion) {
    bool holds = holdsClearOfCorners(area.corners[0], area.corners[1], area.corners[2], dir);
    if (!holds) {
      // A box centre in the cell beyond its remembered face lies most often in the face across
      // the edge toward it, which then becomes the cell's face.
      const TerrainFace* across = area.face->neighbours[edgeFarthestOutside(
          area.corners[0], area.corners[1], area.corners[2], dir)];
      if (across && faceHoldsClear(*across, dir)) {
        area.face = across;
        for (int c = 0; c < 3; ++c) area.corners[c] = across->verts[c]->normalizedVert;
        holds = true;
      }
    }
    if (holds) {
      const TerrainFace* leaf =
          descendToLeaf(area.face, area.corners[0], area.corners[1], area.corners[2], dir,
                        [](const TerrainFace*, const glm::dvec3&, const glm::dvec3&,
                           const glm::dvec3&) {});
      rememberLeaf(leaf);
      return leaf;
    }
  }
  WalkStart& path = lastWalkStart;
  int i = -1;
  if (path.terrain == &terrain && path.treeVersion == terrain.treeVersion) {
    i = path.depth - 1;
    while (i >= 0 && !holdsClearOfCorners(path.corners[i][0], path.corners[i][1],
                                          path.corners[i][2], dir)) {
      --i;
    }
  }
  if (i < 0) {
    const TerrainFace* base = terrain.baseFaces[icoFaceForDirection(dir)];
    path.terrain = &terrain;
    path.treeVersion = terrain.treeVersion;
    path.faces[0] = base;
    for (int c = 0; c < 3; ++c) path.corners[0][c] = base->verts[c]->normalizedVert;
    i = 0;
  }
  const TerrainFace* face =
      descendToLeaf(path.faces[i], path.corners[i][0], path.corners[i][1], path.corners[i][2], dir,
                    [&](const TerrainFace* f, const glm::dvec3& v0, const glm::dvec3& v1,
                        const glm::dvec3& v2) {
                      ++i;
                      path.faces[i] = f;
                      path.corners[i][0] = v0;
                      path.corners[i][1] = v1;
                      path.corners[i][2] = v2;
                    });
  path.depth = i + 1;
  const int a = std::max(0, i - kAncestorLevelsUp);
  area.terrain = &terrain;
  area.treeVersion = terrain.treeVersion;
  area.cell = areaCell;
  area.face = path.faces[a];
  for (int c = 0; c < 3; ++c) area.corners[c] = path.corners[a][c];
  rememberLeaf(face);
  return face;
}

// Whether an axis separates the triangle (corners relative to the box centre) from the box of
// half extents `half`: the corners' products with the axis lie all beyond the box's reach `r`
// along it. A separation smaller than the rounding of the products does not count.
inline bool separatesOnAxis(double p0, double p1, double p2, double r) {
  const double lo = std::min({p0, p1, p2}), hi = std::max({p0, p1, p2});
  // Products within the box's reach on both sides (the usual outcome for a triangle that touches
  // the box): neither comparison below can hold. The slack is not negative here, even for an
  // inverted box (r below zero): lo <= r and hi >= -r put max(|lo|, |hi|) at least at -r.
  if (lo <= r && hi >= -r) return false;
  const double slack = 1e-12 * (r + std::max(std::fabs(lo), std::fabs(hi)));
  return lo > r + slack || hi < -r - slack;
}

// The query box of a walk in physics units, as the first stage of the triangle test reads it: the
// x and y of its centre and half extents side by side, z apart.
struct BoxAxes {
  Lanes centreXY, halfXY, minusHalfXY;
  double centreZ, halfZ;
  BoxAxes(const glm::dvec3& centre, const glm::dvec3& half)
      : centreXY{centre.x, centre.y},
        halfXY{half.x, half.y},
        minusHalfXY{-half.x, -half.y},
        centreZ(centre.z),
        halfZ(half.z) {}
};

// The smaller and the larger of two doubles without a branch (minsd, maxsd). The corners are never
// NaN, and which of two equal values is taken changes nothing the test below compares.
inline double minOf(double a, double b) { return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b))); }
inline double maxOf(double a, double b) { return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b))); }

inline Lanes xyOf(const glm::dvec3& v) {
  Lanes xy;
  std::memcpy(&xy, &v.x, sizeof xy);
  return xy;
}

// Whether the box axes separate the triangle with corners p0, p1, p2 (planet radii, as the faces
// hold them) from the box: the first stage of the separating-axis test (touchesPastBoxAxes holds
// the rest), decided without a branch on the outcome of any one axis. Scaling by a power of two
// is exact and subtracting the centre keeps the order of the values, so each axis's extremes are
// taken on the corners as they are and scaled after: bit for bit the extremes of the corners
// relative to the centre, which the test compares with the half extents.
inline bool apartOnBoxAxes(const glm::dvec3& p0, const glm::dvec3& p1, const glm::dvec3& p2,
                           const BoxAxes& box) {
  constexpr double kScale = Terrain::kPhysicsScale;
  static_assert(kScale == 8388608.0, "the physics scale is a power of two");
  const Lanes a = xyOf(p0), b = xyOf(p1), c = xyOf(p2);
  const Lanes scale = {kScale, kScale};
  const Lanes loXY = minLanes(minLanes(a, b), c) * scale - box.centreXY;
  const Lanes hiXY = maxLanes(maxLanes(a, b), c) * scale - box.centreXY;
  const __m128d apartXY = _mm_or_pd(
      _mm_cmpgt_pd(reinterpret_cast<__m128d>(loXY), reinterpret_cast<__m128d>(box.halfXY)),
      _mm_cmplt_pd(reinterpret_cast<__m128d>(hiXY), reinterpret_cast<__m128d>(box.minusHalfXY)));
  const double loZ = minOf(minOf(p0.z, p1.z), p2.z) * kScale - box.centreZ;
  const double hiZ = maxOf(maxOf(p0.z, p1.z), p2.z) * kScale - box.centreZ;
  return (_mm_movemask_pd(apartXY) != 0) | (loZ > box.halfZ) | (hiZ < -box.halfZ);
}

// Whether the triangle (corners relative to the box centre) that the box axes do not separate
// from the box (apartOnBoxAxes) comes within its half extents: the rest of the separating-axis
// test, with the triangle's normal and the nine products of its edges with the box axes.
// Conservative: a separation smaller than the rounding of the products does not count, so a
// triangle that touches is never dropped.
//
// The products of a box axis with an edge have a zero component; they are written out without it,
// which gives bit for bit the sums the full products give (adding a zero product changes nothing).
bool touchesPastBoxAxes(const glm::dvec3 (&v)[3], const glm::dvec3& half) {
  // A corner inside the box touches it. No axis below could separate it: its product with an axis
  // lies within the box's reach along the axis up to rounding far below the test's slack.
  bool cornerInside = false;
  for (const glm::dvec3& c : v) {
    cornerInside |=
        (std::fabs(c.x) <= half.x) & (std::fabs(c.y) <= half.y) & (std::fabs(c.z) <= half.z);
  }
  if (cornerInside) return true;
  const glm::dvec3 e[3] = {v[1] - v[0], v[2] - v[1], v[0] - v[2]};
  const glm::dvec3 n = glm::cross(e[0], e[1]);
  // Most triangles that get this far touch the box, so that every axis below has to be ruled out.
  // An axis is ruled out first on fewer of the corners' products: when one of those is at most the
  // box's reach r and one at least -r, the smallest and the largest of all three are too, and the
  // full test could not find the axis separating (see separatesOnAxis). Only an axis not ruled out
  // that way is tested in full, on all three products. The outcome is the full test's, axis by axis.
  //
  // The corners' products with the normal are one value but for rounding: one of them comes first.
  {
    const double r =
        half.x * std::fabs(n.x) + half.y * std::fabs(n.y) + half.z * std::fabs(n.z);
    if (!(std::fabs(glm::dot(n, v[0])) <= r) &&
        separatesOnAxis(glm::dot(n, v[0]), glm::dot(n, v[1]), glm::dot(n, v[2]), r)) {
      return false;
    }
  }
  for (int k = 0; k < 3; ++k) {
    const glm::dvec3& d = e[k];
    // The edge runs from corner k to the next, whose products with an axis across the edge are one
    // value but for rounding: the products of corner k and of the corner across from the edge come
    // first.
    const glm::dvec3& a = v[k];
    const glm::dvec3& b = v[(k + 2) % 3];
    const auto separates = [&](const auto& product, double r) __attribute__((always_inline)) {
      const double pa = product(a), pb = product(b);
      if (std::min(pa, pb) <= r && std::max(pa, pb) >= -r) return false;
      return separatesOnAxis(product(v[0]), product(v[1]), product(v[2]), r);
    };
    // x × d = (0, -d.z, d.y)
    if (separates([&](const glm::dvec3& c) { return -d.z * c.y + d.y * c.z; },
                  half.y * std::fabs(d.z) + half.z * std::fabs(d.y))) {
      return false;
    }
    // y × d = (d.z, 0, -d.x)
    if (separates([&](const glm::dvec3& c) { return d.z * c.x + -d.x * c.z; },
                  half.x * std::fabs(d.z) + half.z * std::fabs(d.x))) {
      return false;
    }
    // z × d = (-d.y, d.x, 0)
    if (separates([&](const glm::dvec3& c) { return -d.y * c.x + d.x * c.y; },
                  half.x * std::fabs(d.y) + half.y * std::fabs(d.x))) {
      return false;
    }
  }
  return true;
}

// The query box [lo, hi] of a walk in planet radii, as the face box test reads it: the x and y of
// each corner side by side, z apart.
struct QueryBox {
  Lanes loXY, hiXY;
  double loZ, hiZ;
  QueryBox(const glm::dvec3& lo, const glm::dvec3& hi)
      : loXY{lo.x, lo.y}, hiXY{hi.x, hi.y}, loZ(lo.z), hiZ(hi.z) {}
};

// Whether the face's box overlaps the query box; touching counts. Decided without a branch on any
// one axis: which faces' boxes overlap is as good as random to a branch predictor.
inline bool boxOverlaps(const TerrainFace& f, const QueryBox& box) {
  const __m128d apartXY = _mm_or_pd(
      _mm_cmplt_pd(reinterpret_cast<__m128d>(box.hiXY),
                   reinterpret_cast<__m128d>(xyOf(f.boundsMin))),
      _mm_cmpgt_pd(reinterpret_cast<__m128d>(box.loXY),
                   reinterpret_cast<__m128d>(xyOf(f.boundsMax))));
  return !((_mm_movemask_pd(apartXY) != 0) | (box.hiZ < f.boundsMin.z) | (box.loZ > f.boundsMax.z));
}

inline glm::dvec3 toGlm(const btVector3& v) { return glm::dvec3(v.x(), v.y(), v.z()); }

// The walk's cost is in fetching faces and corners scattered over the heap rather than in its
// arithmetic, each face's address read from the face before, so each fetch is asked for as soon
// as its address is known: when a face is taken onto the stack, its corners' positions, and its
// neighbours' boxes, corner pointers and neighbours, which the walk reads when the face comes off
// the stack and when those neighbours are taken in turn. A face's box is asked for by its first
// and its last coordinate, the two lines it may lie across, and its corner pointers and
// neighbours by the last neighbour, the end of what the walk reads.
//
// Both are always in line: a helper made of prefetches alone is one without effect to the
// compiler, which drops the calls it does not put in line early.
__attribute__((always_inline)) inline void prefetchMet(const TerrainFace* f) {
  __builtin_prefetch(&f->boundsMin.x);
  __builtin_prefetch(&f->boundsMax.z);
  __builtin_prefetch(&f->neighbours[2]);
}
__attribute__((always_inline)) inline void prefetchTaken(const TerrainFace* f) {
  __builtin_prefetch(&f->verts[0]->pos);
  __builtin_prefetch(&f->verts[1]->pos);
  __builtin_prefetch(&f->verts[2]->pos);
  if (const TerrainFace* n = f->neighbours[0]) prefetchMet(n);
  if (const TerrainFace* n = f->neighbours[1]) prefetchMet(n);
  if (const TerrainFace* n = f->neighbours[2]) prefetchMet(n);
}

// The faces a walk has taken: a mark per slot of the terrain's face pool (the tree does not change
// during a walk) in an array of the thread's, each walk marking with a number of its own, so that
// nothing is cleared between walks. Each walk running on the thread has an array of its own (a
// callback may start another walk). A walk numbers its marks one past the walk before it on that
// array, whatever terrain that walk was over; when the numbers run out, the array is cleared once
// and they start again. Taking a face reads and writes its mark without a branch on what it held.
class TakenFaces {
 public:
  explicit TakenFaces(const Terrain& terrain) {
    MarkArrays& arrays = threadMarkArrays;
    const size_t depth = arrays.depth++;
    if (arrays.byDepth.size() <= depth) arrays.byDepth.resize(depth + 1);
    MarkArray& array = arrays.byDepth[depth];
    if (array.marks.size() < terrain.faceCapacity) array.marks.resize(terrain.faceCapacity, 0);
    if (__builtin_expect(++array.walk == 0, 0)) {
      std::fill(array.marks.begin(), array.marks.end(), 0);
      array.walk = 1;
    }
    marks_ = array.marks.data();
    walk_ = array.walk;
  }
  ~TakenFaces() { --threadMarkArrays.depth; }
  TakenFaces(const TakenFaces&) = delete;
  TakenFaces& operator=(const TakenFaces&) = delete;

  // False when the face was taken already.
  bool take(const TerrainFace* face) {
    uint16_t& mark = marks_[face->poolIndex];
    const bool isNew = mark != walk_;
    mark = walk_;
    return isNew;
  }

 private:
  // Marks are 0 in a slot no walk has taken, else the number of the last walk that took it.
  struct MarkArray {
    std::vector<uint16_t> marks;
    uint16_t walk = 0;
  };
  struct MarkArrays {
    std::vector<MarkArray> byDepth;
    size_t depth = 0;
  };
  static thread_local MarkArrays threadMarkArrays;

  uint16_t* marks_;
  uint16_t walk_;
};
thread_local TakenFaces::MarkArrays TakenFaces::threadMarkArrays;

inline bool hasNaN(const glm::dvec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

}  // namespace

void Terrain::getAabb(const btTransform&, btVector3& aabbMin, btVector3& aabbMax) const {
  aabbMin = btVector3(-1e30, -1e30, -1e30);
  aabbMax = btVector3(1e30, 1e30, 1e30);
}

void Terrain::setLocalScaling(const btVector3& scaling) {
  localScaling = btVector3(scaling.x(), scaling.y(), scaling.z());
}

const btVector3& Terrain::getLocalScaling() const { return localScaling; }

void Terrain::calculateLocalInertia(btScalar, btVector3& inertia) const {
  inertia = btVector3(0.0, 0.0, 0.0);
}

const char* Terrain::getName() const { return "VX_TERRAIN_MESH"; }

FaceID Terrain::faceIDForTriangleIndex(int triangleIndex) const {
  for (const WalkFrame* walk = innermostWalk; walk; walk = walk->outer) {
    if (walk->terrain != this) continue;
    if (triangleIndex < 0 || static_cast<uint32_t>(triangleIndex) >= walk->faceIDs->size()) return 0;
    return (*walk->faceIDs)[static_cast<size_t>(triangleIndex)];
  }
  return 0;
}

void Terrain::processAllTriangles(btTriangleCallback* callback, const btVector3& aabbMin,
                                  const btVector3& aabbMax) const {
  // The library's own callers (ray tests, convex casts) give triangles the shape's margin.
  processTrianglesNear(callback, aabbMin, aabbMax, getMargin());
}

void Terrain::processTrianglesNear(btTriangleCallback* callback, const btVector3& aabbMin,
                                   const btVector3& aabbMax, double reach) const {
  const glm::dvec3 lo = toGlm(aabbMin) * kToPlanetRadii;
  const glm::dvec3 hi = toGlm(aabbMax) * kToPlanetRadii;
  // A box with a NaN coordinate (a body whose state has broken down) touches nothing; it would
  // otherwise pass every overlap test and report the whole loaded surface.
  if (hasNaN(lo) || hasNaN(hi)) return;
  const glm::dvec3 mid = lo + (hi - lo) * 0.5;
  const glm::dvec3 dir = glm::normalize(mid);

  // The loaded leaf under the box centre's direction.
  const TerrainFace* start = startLeafForDirection(*this, dir);
  // The first face taken, asked for while the walk is set up.
  prefetchTaken(start);
  const QueryBox queryBox(lo, hi);
  if (!boxOverlaps(*start, queryBox)) return;

  // The box in physics units, around its centre, for the triangle test.
  const glm::dvec3 boxCentre = (toGlm(aabbMin) + toGlm(aabbMax)) * 0.5;
  const glm::dvec3 boxHalf = (toGlm(aabbMax) - toGlm(aabbMin)) * 0.5 +
                             glm::dvec3(std::max(0.0, reach) + kTouchTolerance);

  SmallVector<FaceID, 64> faceIDs;
  WalkScope scope(this, &faceIDs);

  // The faces waiting on the stack, each with the face it was reached from (taken already). The
  // stack's top and room are the function's own, so that they stay in registers; room for a face's
  // three neighbours is made once before they go on.
  struct Reached {
    const TerrainFace* face;
    const TerrainFace* from;
  };
  Reached localStack[64];
  std::unique_ptr<Reached[]> heapStack;
  Reached* stack = localStack;
  uint32_t stackSize = 0, stackRoom = 64;
  stack[stackSize++] = {start, nullptr};
  // Faces taken onto the stack. A neighbour whose box misses the query box is not remembered:
  // it misses again whenever it is met.
  TakenFaces taken(*this);
  taken.take(start);
  int triangleIndex = 0;
  // The leaf under the centre is always reported; the faces around it only when their triangles
  // can touch the box. Most faces the walk takes are rejected by the box axes alone, which are
  // tested in line; the rest of the test and the report are out of line.
  const BoxAxes boxAxes(boxCentre, boxHalf);
  auto report = [&](const TerrainFace* f) __attribute__((noinline)) {
    // The corners in physics units go straight into the triangle the callback receives.
    btVector3 triangle[3];
    glm::dvec3 relative[3];
    for (int c = 0; c < 3; ++c) {
      const glm::dvec3 corner = f->verts[c]->pos * kPhysicsScale;
      triangle[c] = btVector3(corner.x, corner.y, corner.z);
      relative[c] = corner - boxCentre;
    }
    if (f == start || touchesPastBoxAxes(relative, boxHalf)) {
      faceIDs.push_back(f->uniqueID);
      callback->processTriangle(triangle, 0, triangleIndex);
      ++triangleIndex;
    }
  };
  auto reportIfTouching = [&](const TerrainFace* f) __attribute__((always_inline)) {
    if (apartOnBoxAxes(f->verts[0]->pos, f->verts[1]->pos, f->verts[2]->pos, boxAxes) &
        (f != start)) {
      return;
    }
    report(f);
  };
  // Each face's triangle is tested one step after the face comes off the stack (the reports keep
  // the faces' order), while what the next face's neighbours' tests read arrives: its corners,
  // asked for when it was taken onto the stack, have had that step to arrive.
  //
  // A neighbour is taken when its box overlaps the query box, unless it was taken already; the
  // face a face was reached from is taken already.
  const TerrainFace* untested = nullptr;
  while (stackSize > 0) {
    const Reached r = stack[--stackSize];
    const TerrainFace* g = r.face;
    TerrainFace* const n0 = g->neighbours[0];
    TerrainFace* const n1 = g->neighbours[1];
    TerrainFace* const n2 = g->neighbours[2];
    if (untested) reportIfTouching(untested);
    if (__builtin_expect(stackSize + 3 > stackRoom, 0)) {
      stackRoom *= 2;
      auto bigger = std::make_unique<Reached[]>(stackRoom);
      std::copy(stack, stack + stackSize, bigger.get());
      heapStack = std::move(bigger);
      stack = heapStack.get();
    }
    auto takeNeighbour = [&](const TerrainFace* n) __attribute__((always_inline)) {
      if (!n || n == r.from || !boxOverlaps(*n, queryBox) || !taken.take(n)) return;
      prefetchTaken(n);
      stack[stackSize++] = {n, g};
    };
    takeNeighbour(n0);
    takeNeighbour(n1);
    takeNeighbour(n2);
    untested = g;
  }
  reportIfTouching(untested);
}

btScalar TerrainClosestRayResultCallback::addSingleResult(btCollisionWorld::LocalRayResult& rayResult,
                                                          bool normalInWorldSpace) {
  const btScalar fraction =
      btCollisionWorld::ClosestRayResultCallback::addSingleResult(rayResult, normalInWorldSpace);
  hitFaceID = 0;
  const btCollisionShape* shape = rayResult.m_collisionObject->getCollisionShape();
  if (shape && shape->getShapeType() == Terrain::kCustomConcaveShapeType && rayResult.m_localShapeInfo) {
    if (const auto* terrain = dynamic_cast<const Terrain*>(shape)) {
      hitFaceID = terrain->faceIDForTriangleIndex(rayResult.m_localShapeInfo->m_triangleIndex);
    }
  }
  return fraction;
}

// --- Contacts between convex bodies and the terrain ------------------------------------------------

namespace {

// The triangles a concave shape of the terrains' type reports near the box: a terrain those that
// come within `reach` of it, another such shape whatever its own walk reports.
void trianglesNear(const btCollisionShape* shape, btTriangleCallback* callback,
                   const btVector3& aabbMin, const btVector3& aabbMax, double reach) {
  if (const auto* terrain = dynamic_cast<const Terrain*>(shape)) {
    terrain->processTrianglesNear(callback, aabbMin, aabbMax, reach);
  } else {
    static_cast<const btConcaveShape*>(shape)->processAllTriangles(callback, aabbMin, aabbMax);
  }
}

// The library's convex-concave contact generation (one persistent manifold, each reported
// triangle tested against the convex shape), always through the terrain's triangle walk.
class TerrainConvexCollisionAlgorithm : public btActivatingCollisionAlgorithm {
 public:
  TerrainConvexCollisionAlgorithm(const btCollisionAlgorithmConstructionInfo& ci,
                                  const btCollisionObjectWrapper* body0Wrap,
                                  const btCollisionObjectWrapper* body1Wrap, bool isSwapped)
      : btActivatingCollisionAlgorithm(ci, body0Wrap, body1Wrap),
        triangleCallback_(ci.m_dispatcher1, body0Wrap, body1Wrap, isSwapped),
        isSwapped_(isSwapped) {}

  void processCollision(const btCollisionObjectWrapper* body0Wrap,
                        const btCollisionObjectWrapper* body1Wrap,
                        const btDispatcherInfo& dispatchInfo, btManifoldResult* resultOut) override {
    const btCollisionObjectWrapper* convexWrap = isSwapped_ ? body1Wrap : body0Wrap;
    const btCollisionObjectWrapper* terrainWrap = isSwapped_ ? body0Wrap : body1Wrap;
    if (!convexWrap->getCollisionShape()->isConvex()) return;
    const auto* terrain = static_cast<const btConcaveShape*>(terrainWrap->getCollisionShape());
    resultOut->setPersistentManifold(triangleCallback_.m_manifoldPtr);
    triangleCallback_.setTimeStepAndCounters(terrain->getMargin(), dispatchInfo, convexWrap,
                                             terrainWrap, resultOut);
    triangleCallback_.m_manifoldPtr->setBodies(convexWrap->getCollisionObject(),
                                               terrainWrap->getCollisionObject());
    // A triangle yields contacts out to the manifold's breaking threshold beyond the box.
    trianglesNear(terrain, &triangleCallback_, triangleCallback_.getAabbMin(),
                  triangleCallback_.getAabbMax(),
                  terrain->getMargin() + triangleCallback_.m_manifoldPtr->getContactBreakingThreshold());
    resultOut->refreshContactPoints();
    triangleCallback_.clearWrapperData();
  }

  // Continuous dispatch: a sphere of the body's swept radius cast against the reported triangles.
  btScalar calculateTimeOfImpact(btCollisionObject* body0, btCollisionObject* body1,
                                 const btDispatcherInfo&, btManifoldResult*) override {
    btCollisionObject* convexBody = isSwapped_ ? body1 : body0;
    btCollisionObject* terrainBody = isSwapped_ ? body0 : body1;
    const btScalar motion2 = (convexBody->getInterpolationWorldTransform().getOrigin() -
                              convexBody->getWorldTransform().getOrigin())
                                 .length2();
    if (motion2 < convexBody->getCcdSquareMotionThreshold()) return 1.0;

    const btTransform toTerrain = terrainBody->getWorldTransform().inverse();
    const btTransform from = toTerrain * convexBody->getWorldTransform();
    const btTransform to = toTerrain * convexBody->getInterpolationWorldTransform();
    const btScalar radius = convexBody->getCcdSweptSphereRadius();

    struct SphereCast : public btTriangleCallback {
      SphereCast(const btTransform& f, const btTransform& t, btScalar r, btScalar fraction)
          : from(f), to(t), radius(r), hitFraction(fraction) {}
      void processTriangle(btVector3* triangle, int, int) override {
        btTransform identity;
        identity.setIdentity();
        btConvexCast::CastResult result;
        result.m_fraction = hitFraction;
        btSphereShape sphere(radius);
        btTriangleShape shape(triangle[0], triangle[1], triangle[2]);
        btVoronoiSimplexSolver simplex;
        btSubsimplexConvexCast cast(&sphere, &shape, &simplex);
        if (cast.calcTimeOfImpact(from, to, identity, identity, result) &&
            result.m_fraction < hitFraction) {
          hitFraction = result.m_fraction;
        }
      }
      btTransform from, to;
      btScalar radius;
      btScalar hitFraction;
    };

    btVector3 lo = from.getOrigin(), hi = from.getOrigin();
    lo.setMin(to.getOrigin());
    hi.setMax(to.getOrigin());
    lo -= btVector3(radius, radius, radius);
    hi += btVector3(radius, radius, radius);
    SphereCast cast(from, to, radius, convexBody->getHitFraction());
    // The cast triangles keep the library's default margin.
    trianglesNear(terrainBody->getCollisionShape(), &cast, lo, hi, CONVEX_DISTANCE_MARGIN);
    if (cast.hitFraction < convexBody->getHitFraction()) {
      convexBody->setHitFraction(cast.hitFraction);
      return cast.hitFraction;
    }
    return 1.0;
  }

  void getAllContactManifolds(btManifoldArray& manifoldArray) override {
    if (triangleCallback_.m_manifoldPtr) manifoldArray.push_back(triangleCallback_.m_manifoldPtr);
  }

  struct CreateFunc : public btCollisionAlgorithmCreateFunc {
    explicit CreateFunc(bool swap) { m_swapped = swap; }
    btCollisionAlgorithm* CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo& ci,
                                                   const btCollisionObjectWrapper* body0Wrap,
                                                   const btCollisionObjectWrapper* body1Wrap) override {
      void* memory = ci.m_dispatcher1->allocateCollisionAlgorithm(sizeof(TerrainConvexCollisionAlgorithm));
      return new (memory) TerrainConvexCollisionAlgorithm(ci, body0Wrap, body1Wrap, m_swapped);
    }
  };

 private:
  btConvexTriangleCallback triangleCallback_;
  bool isSwapped_;
};

}  // namespace

void registerTerrainCollisionAlgorithms(btCollisionDispatcher& dispatcher) {
  // Shared by every dispatcher; they hold no state.
  static TerrainConvexCollisionAlgorithm::CreateFunc convexFirst(false);
  static TerrainConvexCollisionAlgorithm::CreateFunc terrainFirst(true);
  const int terrainType = Terrain::kCustomConcaveShapeType;
  for (int type = 0; type < CONCAVE_SHAPES_START_HERE; ++type) {
    if (!btBroadphaseProxy::isConvex(type)) continue;
    dispatcher.registerCollisionCreateFunc(type, terrainType, &convexFirst);
    dispatcher.registerCollisionCreateFunc(terrainType, type, &terrainFirst);
    dispatcher.registerClosestPointsCreateFunc(type, terrainType, &convexFirst);
    dispatcher.registerClosestPointsCreateFunc(terrainType, type, &terrainFirst);
  }
}
