#include "terrain/TerrainPreGenerator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <glm/geometric.hpp>
#include <lua.hpp>

#include "NativeInterface.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaRef.h"
#include "scripting/ZIDuzidu.h"
#include "terrain/ArcCosine.h"
#include "terrain/DoubleLanes.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/NativeHeightChain.h"
#include "terrain/ParallelRunner.h"
#include "terrain/SineCosine.h"
#include "terrain/TerrainIDs.h"
#include "terrain/TerrainRiverGen.h"
#include "terrain/TriangleMath.h"
#include "terrain/WorldGenOptionsLua.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAlpha = kPi / 192.0;
constexpr float kShareStep = 0.027777778f;  // 1/36
constexpr int kPreGenLevel = 5;
constexpr size_t kVertexCount = 10242;  // 10 * 4^5 + 2
constexpr size_t kTreeFaceCount = 6820;  // 20 * (4^5 - 1) / 3, levels 0 to 4
constexpr size_t kLeafCount = 20480;    // 20 * 4^5
constexpr int kTraceSamples = 20;
constexpr uint32_t kNone = UINT32_MAX;
// Vertices per piece of the climate passes handed to a thread.
constexpr size_t kPieceSize = 128;

// The climate of one vertex as the passes fill it and the searches' samples read it, in one cache
// line: the interpolation of a sample reads three of these.
struct alignas(64) VertexClimate {
  double height = 0.0;
  float baseTemperature[2] = {0.0f, 0.0f};
  float pressure[2] = {0.0f, 0.0f};
  glm::dvec2 wind[2] = {glm::dvec2(0.0), glm::dvec2(0.0)};
};

// A level-5 face as the searches and samples read it: its corners (vertex indices) and its parent
// in the tree. Its planes and edge vectors are made from the corner directions where they are
// needed (the same products as the tree's, so the same bits): the tables a trace or wind sample
// reads then stay small enough to be kept close to the processor.
struct LeafFace {
  uint32_t corners[3];
  uint32_t parent;
};

// The level-5 faces around a vertex, in the order they were made.
struct VertexFaces {
  uint32_t faces[6];
  uint32_t count = 0;
};

// A face of the subdivision tree above the level-5 faces, levels 0 to 4: what the search that
// climbs and descends reads.
struct TreeFace {
  // The planes of pointInSphericalTriangle: t2 x t1, t0 x t2 and t1 x t0 of the corner directions.
  glm::dvec3 planes[3];
  glm::dvec3 dir0;
  // Faces with children: the planes childIndexForPointInTriangle tests, in its order (children
  // 0, 2 and 3; else 1).
  glm::dvec3 childPlanes[3];
  uint32_t corners[3] = {kNone, kNone, kNone};  // made indices (while the sphere is built)
  uint32_t parent = kNone;
  // The four children are consecutive: tree faces, or on level 4 level-5 faces.
  uint32_t firstChild = kNone;
  int level = 0;
};

// The pressure sampled at a direction (what the wind pass reads while it writes the winds).
struct PressureSample {
  double pressure[2];
};

// A point of a moisture trace.
struct TracePoint {
  double height, y, windY, pressure, temperature;
};

// The fields of one season sampled at a direction.
struct SeasonSample {
  double height;
  glm::dvec2 wind;
  double pressure;
  double baseTemperature;
};

// The corner directions of a level-5 face.
struct Corners {
  glm::dvec3 t0, t1, t2;
};

// The terms of the climate passes that depend on a vertex's direction.y alone: its angle from the
// north pole (the temperature's latitude), the cosines of the two seasons' pressure bands and the
// wind's turn factor. The sphere's symmetry gives most values of y to several vertices (about 2600
// values for 10242 vertices), so each is worked out once per value: the same call on the same bits
// gives the same bits.
struct Latitude {
  double polar;    // acos(clamp(y, -1, 1))
  double band[2];  // cos(6 theta) of the season's pressure band
  double turn;     // 4 sin(polar + pi / 2)
};

// The latitudes of the vertices with these directions: `of[v]` indexes the table returned, one
// entry per distinct bit pattern of y, in the order first met.
std::vector<Latitude> latitudesOf(const std::vector<glm::dvec3>& directions,
                                  std::vector<uint32_t>& of) {
  const size_t count = directions.size();
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<uint32_t> slot(slots, kNone);
  std::vector<double> ys;
  of.resize(count);
  for (size_t v = 0; v < count; ++v) {
    const double y = directions[v].y;
    uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    size_t i = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
    while (slot[i] != kNone) {
      uint64_t held;
      std::memcpy(&held, &ys[slot[i]], sizeof held);
      if (held == bits) break;
      i = (i + 1) & (slots - 1);
    }
    if (slot[i] == kNone) {
      slot[i] = static_cast<uint32_t>(ys.size());
      ys.push_back(y);
    }
    of[v] = slot[i];
  }
  std::vector<Latitude> table(ys.size());
  for (size_t k = 0; k < ys.size(); ++k) {
    const double y = ys[k];
    Latitude& l = table[k];
    l.polar = arcCos(std::clamp(y, -1.0, 1.0));
    const float shift = static_cast<float>(0.2 * (1.0 - std::fabs(y)));
    const float theta0 = static_cast<float>(std::clamp(l.polar - shift, 0.0, kPi));
    const float theta1 = static_cast<float>(std::clamp(l.polar + shift, 0.0, kPi));
    l.band[0] = sinCos(6.0 * theta0).cos;
    l.band[1] = sinCos(6.0 * theta1).cos;
    l.turn = 4.0 * sinCos(l.polar + kPi / 2.0).sin;
  }
  return table;
}

// The level-5 sphere. Vertices are numbered in ascending ID order (the order of the climate passes
// and of the records); madeOrder() lists them in the order they were made.
class Sphere {
 public:
  explicit Sphere(int levels) : levels_(levels), mask_(vertCoordMaskForLevels(levels)) {
    madeIDs_.reserve(kVertexCount);
    madeDirs_.reserve(kVertexCount);
    tree_.reserve(kTreeFaceCount);
    leaves_.reserve(kLeafCount);
    madeFaces_.resize(kVertexCount);
    edgeHeads_.assign(kVertexCount, kNone);
  }

  void build() {
    for (int j = 0; j < 12; ++j) {
      newVertex(static_cast<uint64_t>(j), glm::normalize(icosahedronVerts[j]));
    }
    for (int j = 0; j < 20; ++j) {
      const uint32_t face = newFace(kNone);
      // The icosahedron's vertex with ID k was made k-th.
      for (int c = 0; c < 3; ++c) tree_[face].corners[c] = icosahedronFaces[j][c];
      base_[j] = face;
      subdivide(face, 0, static_cast<uint32_t>(j));
    }
    for (TreeFace& face : tree_) {
      const glm::dvec3& t0 = madeDirs_[face.corners[0]];
      const glm::dvec3& t1 = madeDirs_[face.corners[1]];
      const glm::dvec3& t2 = madeDirs_[face.corners[2]];
      face.dir0 = t0;
      face.planes[0] = glm::cross(t2, t1);
      face.planes[1] = glm::cross(t0, t2);
      face.planes[2] = glm::cross(t1, t0);
      const glm::dvec3 m01 = (t0 + t1) / 2.0;
      const glm::dvec3 m12 = (t1 + t2) / 2.0;
      const glm::dvec3 m20 = (t2 + t0) / 2.0;
      face.childPlanes[0] = glm::cross(m01, m12);
      face.childPlanes[1] = glm::cross(m20, m01);
      face.childPlanes[2] = glm::cross(m12, m20);
    }

    // Number the vertices by ID and move every table to those numbers.
    const size_t count = madeIDs_.size();
    made_ = sortedByID(madeIDs_);
    std::vector<uint32_t> rank(count);
    ids_.resize(count);
    dirs_.resize(count);
    faces_.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      rank[made_[i]] = i;
      ids_[i] = madeIDs_[made_[i]];
      dirs_[i] = madeDirs_[made_[i]];
      faces_[i] = madeFaces_[made_[i]];
    }
    // made_ now lists, in the order the vertices were made, their numbers.
    for (uint32_t m = 0; m < count; ++m) made_[m] = rank[m];
    for (LeafFace& leaf : leaves_) {
      for (uint32_t& c : leaf.corners) c = rank[c];
    }
    madeIDs_ = {};
    madeDirs_ = {};
    madeFaces_ = {};
    edgeHeads_ = {};
    edges_ = {};
  }

  size_t vertexCount() const { return ids_.size(); }
  // The vertices' numbers in the order they were made (the order the height chain sees them).
  const std::vector<uint32_t>& madeOrder() const { return made_; }
  uint64_t id(uint32_t v) const { return ids_[v]; }
  const glm::dvec3& direction(uint32_t v) const { return dirs_[v]; }
  const std::vector<glm::dvec3>& directions() const { return dirs_; }
  const VertexFaces& facesAround(uint32_t v) const { return faces_[v]; }
  const LeafFace& leaf(uint32_t f) const { return leaves_[f]; }

  Corners corners(uint32_t f) const {
    const LeafFace& leaf = leaves_[f];
    return {dirs_[leaf.corners[0]], dirs_[leaf.corners[1]], dirs_[leaf.corners[2]]};
  }

  // The level-5 face holding p, searched from the level-5 face `hint` (or none) upward and then
  // down through the children.
  //
  // A point clear of the edges of a face around `near` or around a corner of `hint` is found
  // there at once: every search finds such a point in that face.
  uint32_t locate(const glm::dvec3& p, uint32_t hint, uint32_t near = kNone) const {
    if (hint != kNone && contains(corners(hint), p)) return hint;
    if (near != kNone) {
      const VertexFaces& around = faces_[near];
      for (uint32_t k = 0; k < around.count; ++k) {
        if (inside(corners(around.faces[k]), p)) return around.faces[k];
      }
    }
    if (hint != kNone) {
      for (uint32_t corner : leaves_[hint].corners) {
        const VertexFaces& around = faces_[corner];
        for (uint32_t k = 0; k < around.count; ++k) {
          const uint32_t f = around.faces[k];
          if (f != hint && inside(corners(f), p)) return f;
        }
      }
    }
    return climb(p, hint);
  }

  uint32_t climb(const glm::dvec3& p, uint32_t hint) const {
    uint32_t f = kNone;
    if (hint != kNone) {
      if (contains(corners(hint), p)) return hint;
      f = leaves_[hint].parent;
    }
    while (f != kNone && !contains(tree_[f], p)) f = tree_[f].parent;
    if (f == kNone) f = base_[icoFaceForDirection(p)];
    while (tree_[f].level + 1 < kPreGenLevel) f = tree_[f].firstChild + childIndex(tree_[f], p);
    return tree_[f].firstChild + childIndex(tree_[f], p);
  }

  // barycentricWeightsForPointInTriangle of p in the face with corners c, with the face's edge
  // vectors c.t2 - c.t1, c.t0 - c.t2 and c.t1 - c.t0.
  static std::array<double, 3> weights(const Corners& c, const glm::dvec3& p) {
    const double ka = glm::length(glm::cross(p - c.t1, c.t2 - c.t1));
    const double kb = glm::length(glm::cross(p - c.t2, c.t0 - c.t2));
    const double kc = glm::length(glm::cross(p - c.t0, c.t1 - c.t0));
    const double sum = ka + kb + kc;
    if (!(sum > 0.0)) return {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    return {ka / sum, kb / sum, kc / sum};
  }

  // pointInSphericalTriangle of p in the face with corners c.
  static bool contains(const Corners& c, const glm::dvec3& p) {
    return glm::dot(p, c.t0) > 0.0 && glm::dot(p, glm::cross(c.t2, c.t1)) >= 0.0 &&
           glm::dot(p, glm::cross(c.t0, c.t2)) >= 0.0 && glm::dot(p, glm::cross(c.t1, c.t0)) >= 0.0;
  }

  // True when p lies inside the level-5 face with corners c clear of its edges, by far more than
  // the rounding of any plane the searches test: then a search finds that face whatever face it
  // starts from.
  static bool inside(const Corners& c, const glm::dvec3& p) {
    return glm::dot(p, c.t0) > 0.0 && glm::dot(p, glm::cross(c.t2, c.t1)) > kClear &&
           glm::dot(p, glm::cross(c.t0, c.t2)) > kClear &&
           glm::dot(p, glm::cross(c.t1, c.t0)) > kClear;
  }

  // For two points near the vertex `near` (in the lanes of p): the face around `near` that holds
  // each clear of its edges, which is the face every search finds for it (see locate), or kNone
  // where no face around `near` holds the point so. The same tests as inside(), each face's planes
  // made once for both points.
  void insideAroundPair(const Lanes3& p, uint32_t near, uint32_t found[2]) const {
    found[0] = found[1] = kNone;
    auto splat = [](const glm::dvec3& v) {
      return Lanes3{Lanes{v.x, v.x}, Lanes{v.y, v.y}, Lanes{v.z, v.z}};
    };
    const Lanes zero{0.0, 0.0}, clear{kClear, kClear};
    const VertexFaces& around = faces_[near];
    for (uint32_t k = 0; k < around.count; ++k) {
      const Corners c = corners(around.faces[k]);
      const auto in = (dotLanes(p, splat(c.t0)) > zero) &
                      (dotLanes(p, splat(glm::cross(c.t2, c.t1))) > clear) &
                      (dotLanes(p, splat(glm::cross(c.t0, c.t2))) > clear) &
                      (dotLanes(p, splat(glm::cross(c.t1, c.t0))) > clear);
      for (int l = 0; l < 2; ++l) {
        if (in[l] && found[l] == kNone) found[l] = around.faces[k];
      }
      if (found[0] != kNone && found[1] != kNone) return;
    }
  }

  // insideAroundPair for two points within kAlpha (0.0164) of `near`: every face around `near`
  // holds such a point in its hemisphere and on the inner side of its edge away from `near` by far
  // more than the margin (no such edge comes closer to its vertex than 0.028 on this sphere), so
  // only the planes of the two edges that meet at `near` decide.
  void insideAroundPairCloseTo(const Lanes3& p, uint32_t near, uint32_t found[2]) const {
    found[0] = found[1] = kNone;
    // The planes t2 x t1, t0 x t2 and t1 x t0 that pass through `near` (the one made without it
    // is left out) as t_a x t_b and t_c x t_d, by the place of `near` among the face's corners.
    static constexpr uint8_t kPlaneCorners[3][4] = {{0, 2, 1, 0}, {2, 1, 1, 0}, {2, 1, 0, 2}};
    const Lanes clear{kClear, kClear};
    // Each point in both lanes, to meet a face's two planes side by side.
    const Lanes3 first{Lanes{p.x[0], p.x[0]}, Lanes{p.y[0], p.y[0]}, Lanes{p.z[0], p.z[0]}};
    const Lanes3 second{Lanes{p.x[1], p.x[1]}, Lanes{p.y[1], p.y[1]}, Lanes{p.z[1], p.z[1]}};
    const VertexFaces& around = faces_[near];
    for (uint32_t k = 0; k < around.count; ++k) {
      const uint32_t face = around.faces[k];
      const uint32_t* c = leaves_[face].corners;
      const uint8_t* use = kPlaneCorners[c[0] == near ? 0 : c[1] == near ? 1 : 2];
      const Lanes3 planes = crossLanes(lanesOf(dirs_[c[use[0]]], dirs_[c[use[2]]]),
                                       lanesOf(dirs_[c[use[1]]], dirs_[c[use[3]]]));
      const bool in[2] = {
          laneSigns(reinterpret_cast<Lanes>(dotLanes(first, planes) > clear)) == 3,
          laneSigns(reinterpret_cast<Lanes>(dotLanes(second, planes) > clear)) == 3};
      for (int l = 0; l < 2; ++l) {
        if (in[l] && found[l] == kNone) found[l] = face;
      }
      if (found[0] != kNone && found[1] != kNone) return;
    }
  }

  // weights() of two points, each in its own face, in the lanes of one vector: the same operations
  // lane by lane.
  std::array<Lanes, 3> weightsPair(const uint32_t faces[2], const Lanes3& p) const {
    const Corners a = corners(faces[0]), b = corners(faces[1]);
    const Lanes3 t0 = lanesOf(a.t0, b.t0), t1 = lanesOf(a.t1, b.t1), t2 = lanesOf(a.t2, b.t2);
    const Lanes ka = lengthLanes(crossLanes(p - t1, t2 - t1));
    const Lanes kb = lengthLanes(crossLanes(p - t2, t0 - t2));
    const Lanes kc = lengthLanes(crossLanes(p - t0, t1 - t0));
    const Lanes sum = ka + kb + kc;
    std::array<Lanes, 3> w = {ka / sum, kb / sum, kc / sum};
    for (int l = 0; l < 2; ++l) {
      if (!(sum[l] > 0.0)) w[0][l] = w[1][l] = w[2][l] = 1.0 / 3.0;
    }
    return w;
  }

 private:
  static constexpr double kClear = 1e-12;  // the planes' lengths are about 0.03 at level 5

  // childIndexForPointInTriangle with the face's planes (the same products, made once).
  static int childIndex(const TreeFace& f, const glm::dvec3& p) {
    if (glm::dot(f.childPlanes[0], p) >= 0.0) return 0;
    if (glm::dot(f.childPlanes[1], p) >= 0.0) return 2;
    if (glm::dot(f.childPlanes[2], p) >= 0.0) return 3;
    return 1;
  }

  static bool contains(const TreeFace& f, const glm::dvec3& p) {
    return glm::dot(p, f.dir0) > 0.0 && glm::dot(p, f.planes[0]) >= 0.0 &&
           glm::dot(p, f.planes[1]) >= 0.0 && glm::dot(p, f.planes[2]) >= 0.0;
  }

  uint32_t newVertex(uint64_t id, const glm::dvec3& direction) {
    const uint32_t m = static_cast<uint32_t>(madeIDs_.size());
    madeIDs_.push_back(id);
    madeDirs_.push_back(direction);
    return m;
  }

  uint32_t newFace(uint32_t parent) {
    tree_.emplace_back();
    tree_.back().parent = parent;
    return static_cast<uint32_t>(tree_.size() - 1);
  }

  // The midpoint of the edge a-b, made by the first of the two faces that share the edge (its ID
  // from that face's side, as every side gives the same ID) and found by the second, which then
  // drops the edge: the edges waiting for their second face are kept by their earlier-made end, and
  // the depth-first order keeps those lists short.
  uint32_t midpoint(uint32_t a, uint32_t b, uint32_t baseFace) {
    const uint32_t low = std::min(a, b), high = std::max(a, b);
    for (uint32_t* link = &edgeHeads_[low]; *link != kNone; link = &edges_[*link].next) {
      PendingEdge& edge = edges_[*link];
      if (edge.high != high) continue;
      const uint32_t found = edge.midpoint;
      const uint32_t freed = *link;
      *link = edge.next;
      edge.next = freeEdges_;
      freeEdges_ = freed;
      return found;
    }
    const uint64_t id =
        midpointVertID(madeIDs_[a], madeIDs_[b], baseFace, levels_, static_cast<uint32_t>(mask_));
    const uint32_t made = newVertex(id, glm::normalize(madeDirs_[a] + madeDirs_[b]));
    uint32_t slot = freeEdges_;
    if (slot != kNone) {
      freeEdges_ = edges_[slot].next;
    } else {
      slot = static_cast<uint32_t>(edges_.size());
      edges_.emplace_back();
    }
    edges_[slot] = {high, made, edgeHeads_[low]};
    edgeHeads_[low] = slot;
    return made;
  }

  void subdivide(uint32_t face, int depth, uint32_t baseFace) {
    while (depth != kPreGenLevel) {
      const uint32_t a = tree_[face].corners[0];
      const uint32_t b = tree_[face].corners[1];
      const uint32_t c = tree_[face].corners[2];
      const uint32_t ab = midpoint(a, b, baseFace);
      const uint32_t bc = midpoint(b, c, baseFace);
      const uint32_t ca = midpoint(c, a, baseFace);
      const uint32_t corners[4][3] = {{ab, b, bc}, {ab, bc, ca}, {a, ab, ca}, {ca, bc, c}};
      if (depth + 1 == kPreGenLevel) {
        const uint32_t first = static_cast<uint32_t>(leaves_.size());
        tree_[face].firstChild = first;
        for (uint32_t k = 0; k < 4; ++k) {
          // The corners are made indices until the sphere is numbered.
          leaves_.push_back({{corners[k][0], corners[k][1], corners[k][2]}, face});
          for (uint32_t corner : corners[k]) {
            VertexFaces& around = madeFaces_[corner];
            around.faces[around.count++] = first + k;
          }
        }
        return;
      }
      const uint32_t first = static_cast<uint32_t>(tree_.size());
      for (int k = 0; k < 4; ++k) {
        const uint32_t child = newFace(face);
        tree_[child].level = depth + 1;
        for (int i = 0; i < 3; ++i) tree_[child].corners[i] = corners[k][i];
      }
      tree_[face].firstChild = first;
      for (uint32_t k = 0; k < 3; ++k) subdivide(first + k, depth + 1, baseFace);
      face = first + 3;
      ++depth;
    }
  }

  // The indices of `ids` (all distinct) in ascending ID order: a least-significant-digit radix
  // sort by bytes, over the bytes in which the IDs differ. Its passes move entries by counts with
  // no comparisons, where a comparison sort of IDs in the order they were made mispredicts about
  // every other comparison.
  static std::vector<uint32_t> sortedByID(const std::vector<uint64_t>& ids) {
    const size_t count = ids.size();
    uint64_t all = 0, none = ~uint64_t{0};
    for (const uint64_t id : ids) {
      all |= id;
      none &= id;
    }
    const uint64_t varying = all & ~none;
    std::vector<std::pair<uint64_t, uint32_t>> from(count), to(count);
    for (uint32_t m = 0; m < count; ++m) from[m] = {ids[m], m};
    for (int shift = 0; shift < 64; shift += 8) {
      if (((varying >> shift) & 0xFF) == 0) continue;
      std::array<uint32_t, 257> start{};
      for (const auto& e : from) ++start[((e.first >> shift) & 0xFF) + 1];
      for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
      for (const auto& e : from) to[start[(e.first >> shift) & 0xFF]++] = e;
      from.swap(to);
    }
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = from[i].second;
    return order;
  }

  int levels_;
  uint64_t mask_;
  // While building, by made index.
  std::vector<uint64_t> madeIDs_;
  std::vector<glm::dvec3> madeDirs_;
  std::vector<VertexFaces> madeFaces_;
  // The edges whose midpoint one face has made and the other has yet to find, in a list by their
  // earlier-made end (edgeHeads_, kNone for none); spent entries are reused.
  struct PendingEdge {
    uint32_t high;  // the later-made end
    uint32_t midpoint;
    uint32_t next;
  };
  std::vector<uint32_t> edgeHeads_;
  std::vector<PendingEdge> edges_;
  uint32_t freeEdges_ = kNone;
  // By vertex number (ascending ID).
  std::vector<uint32_t> made_;
  std::vector<uint64_t> ids_;
  std::vector<glm::dvec3> dirs_;
  std::vector<VertexFaces> faces_;
  std::vector<LeafFace> leaves_;
  std::vector<TreeFace> tree_;
  uint32_t base_[20] = {};
};

// A chain of searches that start from the face the previous one found. It remembers its first
// search, so that a chain started in the middle of a pass without knowing the face before can be
// checked against the search that would have started there.
class SearchChain {
 public:
  SearchChain(const Sphere& sphere, uint32_t start) : sphere_(sphere), face_(start) {}

  uint32_t find(const glm::dvec3& p, uint32_t near) {
    face_ = sphere_.locate(p, face_, near);
    if (firstFace_ == kNone) {
      firstPoint_ = p;
      firstFace_ = face_;
    }
    return face_;
  }
  // find(p, near) for a point that lies closer to `near` than any edge of the faces around it
  // that does not end at `near`, and in none of those faces clear of their edges: no face holds
  // it clear of its edges then (only faces around `near` reach that close to it), so every scan
  // of find would come up empty and it ends in the climb from the chain's face.
  uint32_t findOnSpoke(const glm::dvec3& p) {
    face_ = sphere_.climb(p, face_);
    if (firstFace_ == kNone) {
      firstPoint_ = p;
      firstFace_ = face_;
    }
    return face_;
  }
  uint32_t face() const { return face_; }
  // Takes in a run of searches made elsewhere whose first search, of `point`, found `firstFace`
  // (from the face this chain stands on, or from anywhere for a point off every edge) and whose
  // last found `lastFace`.
  void accept(const glm::dvec3& point, uint32_t firstFace, uint32_t lastFace) {
    if (firstFace_ == kNone) {
      firstPoint_ = point;
      firstFace_ = firstFace;
    }
    face_ = lastFace;
  }
  const glm::dvec3& firstPoint() const { return firstPoint_; }
  uint32_t firstFace() const { return firstFace_; }

 private:
  const Sphere& sphere_;
  uint32_t face_;
  glm::dvec3 firstPoint_{0.0};
  uint32_t firstFace_ = kNone;
};

template <size_t... I>
std::array<SearchChain, sizeof...(I)> makeChains(const Sphere& sphere,
                                                 const std::array<uint32_t, sizeof...(I)>& starts,
                                                 std::index_sequence<I...>) {
  return {SearchChain(sphere, starts[I])...};
}

// Runs a pass over the vertices in ID order whose searches chain from vertex to vertex, in pieces
// on several threads, with the result of running it in one piece. `piece(first, end, chains)` runs
// the vertices [first, end) with one search chain per entry of `chains`, writing every result of
// those vertices anew.
//
// The pieces run at once, each chain starting from nothing. Then, piece after piece, each chain's
// first search is done again from the face the piece before ended on, as one run would have done
// it; a piece where that finds another face (a sample on a face's edge, where the search's start
// decides) runs again from those faces. From its first search on, a chain continues alike either
// way, so every other piece already holds the one-run results.
template <size_t Chains, class Piece>
void runChainedPass(ParallelRunner& runner, const Sphere& sphere, size_t count, Piece piece) {
  using Faces = std::array<uint32_t, Chains>;
  const size_t pieces = (count + kPieceSize - 1) / kPieceSize;
  std::vector<Faces> ends(pieces);
  std::vector<std::array<std::pair<glm::dvec3, uint32_t>, Chains>> firsts(pieces);
  auto run = [&](size_t k, const Faces& starts) {
    std::array<SearchChain, Chains> chains =
        makeChains(sphere, starts, std::make_index_sequence<Chains>());
    const size_t first = k * kPieceSize, end = std::min(count, first + kPieceSize);
    piece(first, end, chains);
    for (size_t c = 0; c < Chains; ++c) {
      ends[k][c] = chains[c].face();
      firsts[k][c] = {chains[c].firstPoint(), chains[c].firstFace()};
    }
  };
  Faces none;
  none.fill(kNone);
  runner.forEach(pieces, [&](size_t k) { run(k, none); });
  for (size_t k = 1; k < pieces; ++k) {
    bool same = true;
    for (size_t c = 0; c < Chains; ++c) {
      same = same && sphere.locate(firsts[k][c].first, ends[k - 1][c]) == firsts[k][c].second;
    }
    if (!same) run(k, ends[k - 1]);
  }
}

// The rainfall traces two lanes wide, for every processor.
namespace rain_lanes2 {
using L = Lanes;
using L3 = Lanes3;
constexpr int kLanes = 2;
#include "terrain/TerrainRainTraces.inc"
}  // namespace rain_lanes2

// The same four lanes wide, for processors with AVX2: the same operations (none fused), the same
// bits.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace rain_lanes4 {
using L = Lanes4;
using L3 = Lanes4x3;
constexpr int kLanes = 4;
#include "terrain/TerrainRainTraces.inc"
}  // namespace rain_lanes4
#pragma GCC pop_options

// The same eight lanes wide, for processors with AVX-512: again the same bits.
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace rain_lanes8 {
using L = Lanes8;
using L3 = Lanes8x3;
constexpr int kLanes = 8;
#include "terrain/TerrainRainTraces.inc"
}  // namespace rain_lanes8
#pragma GCC pop_options

}  // namespace

TerrainPreGenerator::TerrainPreGenerator(const std::vector<DynamicLibrary*>& nativeLibraries,
                                         TerrainRiverGen* riverGen, uint32_t seed, int levels,
                                         const VXLuaRef* options, unsigned threads) {
  const ZIDuziduFunctions& z = zidFunctions();
  if (!z.complete()) {
    VXLog("ERROR:ZIDuzidu is missing; the planet cannot be pre-generated");
    return;
  }
  qbNoise* noiseA = z.noiseNew(static_cast<int32_t>(seed + 43u), 0.625);
  qbNoise* noiseB = z.noiseNew(static_cast<int32_t>(seed + 633u), 0.625);
  if (!noiseA || !noiseB) {
    VXLog("ERROR:ZIDuzidu gave no noise; the planet cannot be pre-generated");
    if (noiseA) z.noiseDelete(noiseA);
    if (noiseB) z.noiseDelete(noiseB);
    return;
  }
  struct NoiseRelease {
    const ZIDuziduFunctions& z;
    qbNoise* a;
    qbNoise* b;
    ~NoiseRelease() {
      z.noiseDelete(a);
      z.noiseDelete(b);
    }
  } noiseRelease{z, noiseA, noiseB};

  if (options && !options->isNilOrFalse()) {
    lua_State* L = options->state();
    const int top = lua_gettop(L);
    options->push(L);
    options_ = newWorldGenOptionsFromLua(L, -1);
    lua_settop(L, top);
  } else {
    options_ = newWorldGenOptionsFromLua(nullptr, 0);
  }

  NativeHeightChain chain;
  for (DynamicLibrary* library : nativeLibraries) {
    if (!library) continue;
    chain.addLibrary(*library);
    NativeHeightChain::initLibrary(*library, noiseA, noiseB, options_);
  }
  Timer timer;

  // The native libraries and ZIDuzidu are called on this thread only, as the scripts' thread
  // would; the engine's own work runs on the runner's threads in pieces whose results do not
  // depend on the split.
  ParallelRunner runner(threads);
  auto sphere = std::make_unique<Sphere>(levels);
  sphere->build();
  const Sphere& sp = *sphere;
  const size_t vertexCount = sp.vertexCount();
  const std::vector<uint32_t>& made = sp.madeOrder();
  std::vector<VertexClimate> climate(vertexCount);
  // Work on each vertex alone in pieces, in the order they were made: neighbours in that order
  // lie close together on the sphere (and in the river generator's tables), unlike neighbours by
  // ID.
  const size_t pieces = (vertexCount + kPieceSize - 1) / kPieceSize;

  // Rivers, then heights by the native chain in the order the vertices were made, then the base
  // temperatures.
  std::vector<double> riverValues(vertexCount, 0.0), riverDistances(vertexCount, 1.0);
  if (riverGen) {
    runner.forEach(pieces, [&](size_t k) {
      const size_t first = k * kPieceSize;
      const size_t count = std::min(vertexCount, first + kPieceSize) - first;
      std::array<glm::dvec3, kPieceSize> directions{};
      for (size_t i = 0; i < count; ++i) directions[i] = sp.direction(made[first + i]);
      riverGen->riversAt(directions.data(), count, &riverValues[first], &riverDistances[first]);
    });
  }
  const auto chainStart = std::chrono::steady_clock::now();
  for (size_t m = 0; m < vertexCount; ++m) {
    const glm::dvec3& d = sp.direction(made[m]);
    const glm::dvec3 offset = d + glm::dvec3(1.2);
    const double dir[3] = {d.x, d.y, d.z};
    const double off[3] = {offset.x, offset.y, offset.z};
    double result[4];
    chain.evaluate(noiseA, noiseB, options_, dir, off, riverValues[m], riverDistances[m], result);
    climate[made[m]].height = result[0];
  }
  heightChainSeconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - chainStart).count();
  const float offsetT = static_cast<float>(options_.temperatureOffset);
  // The latitude terms, which the temperature, pressure and wind read.
  std::vector<uint32_t> latitudeOf;
  const std::vector<Latitude> latitudes = latitudesOf(sp.directions(), latitudeOf);
  // The temperature noise (ZIDuzidu's, on this thread) in the order the vertices were made, then
  // the temperatures in ID order, which walks the climate records in their own order instead of
  // jumping between them.
  std::vector<double> noiseTerm(vertexCount);
  for (const uint32_t v : made) {
    const glm::dvec3 offset = sp.direction(v) + glm::dvec3(1.2);
    const double off[3] = {offset.x, offset.y, offset.z};
    double scaled[3];
    z.vec3Mul(scaled, off, 3070.5);
    noiseTerm[v] = 2.5 * z.noiseGet(noiseA, scaled, 2);
  }
  for (uint32_t v = 0; v < vertexCount; ++v) {
    VertexClimate& c = climate[v];
    const double m = noiseTerm[v];
    const double lat = 1.0 - 2.0 * latitudes[latitudeOf[v]].polar / kPi;
    const float f = static_cast<float>(-0.004 * 8388608.0 * std::max(0.0, c.height));
    const double base = 34.0 - 59.0 * std::fabs(lat) + f;
    c.baseTemperature[0] = static_cast<float>(options_.temperatureOffset + m) +
                           static_cast<float>(base - 20.0 * lat);
    c.baseTemperature[1] = static_cast<float>(base + 20.0 * lat) + offsetT;
  }

  // Pressure from the land share around each vertex and the latitude bands, then centred. The
  // walk reads compact tables: each vertex's neighbours (the corners of its faces, face after
  // face, each once and in the order first met, the vertex itself left out) and whether each
  // vertex is land. Walking those visits the vertices of the two rings in the same order as
  // walking every corner of every face would, since a corner met again, or the vertex whose
  // ring is being walked, is passed over either way.
  struct Neighbours {
    uint32_t vertex[6];
    uint32_t count;
  };
  std::vector<Neighbours> rings(vertexCount);
  std::vector<uint8_t> land(vertexCount);
  // The walks' tables of visits are as long as the vertex count, so their pieces are few: two
  // per thread.
  const size_t walkPieces = std::min<size_t>(pieces, 2 * runner.threads());
  const size_t walkPieceSize = (vertexCount + walkPieces - 1) / walkPieces;
  runner.forEach(walkPieces, [&](size_t k) {
    // `met` holds, by vertex, the vertex whose ring last met it. Each corner is written to the
    // next free slot, and kept (the count moves on) when it is new, so no branch waits on the
    // test.
    std::vector<uint32_t> met(vertexCount, UINT32_MAX);
    const size_t pieceEnd = std::min(vertexCount, (k + 1) * walkPieceSize);
    for (size_t v = k * walkPieceSize; v < pieceEnd; ++v) {
      const uint32_t self = static_cast<uint32_t>(v);
      met[self] = self;
      const VertexFaces& around = sp.facesAround(self);
      uint32_t list[7];
      uint32_t count = 0;
      for (uint32_t i = 0; i < around.count; ++i) {
        for (const uint32_t w : sp.leaf(around.faces[i]).corners) {
          const bool fresh = met[w] != self;
          met[w] = self;
          list[count] = w;
          count += fresh;
        }
      }
      Neighbours& ring = rings[v];
      std::copy(list, list + count, ring.vertex);
      ring.count = count;
      land[v] = climate[v].height > 0.0;
    }
  });
  runner.forEach(walkPieces, [&](size_t k) {
    // The vertex and its two rings (at most 19), each counted once, in the order first met:
    // `seen` holds, by vertex, the vertex whose rings last met it.
    std::vector<uint32_t> seen(vertexCount, UINT32_MAX);
    // share + step[land] is share + 1/36 on land and share - 1/36 (which is share + -1/36) on
    // water. share is never -0 (it starts at +0, and a sum of two finite values that comes to 0
    // is +0), so adding 0 for a vertex met before leaves it as it is.
    const float step[2] = {-kShareStep, kShareStep};
    const size_t pieceEnd = std::min(vertexCount, (k + 1) * walkPieceSize);
    for (size_t v = k * walkPieceSize; v < pieceEnd; ++v) {
      const uint32_t self = static_cast<uint32_t>(v);
      seen[self] = self;
      float share = 0.0f;
      const Neighbours& ring = rings[v];
      for (uint32_t a = 0; a < ring.count; ++a) {
        const uint32_t w = ring.vertex[a];
        if (seen[w] == self) continue;
        seen[w] = self;
        share += step[land[w]];
        const Neighbours& around = rings[w];
        for (uint32_t b = 0; b < around.count; ++b) {
          const uint32_t x = around.vertex[b];
          const bool fresh = seen[x] != self;
          seen[x] = self;
          share += fresh ? step[land[x]] : 0.0f;
        }
      }
      VertexClimate& c = climate[v];
      const double g = 0.05 * share;
      const Latitude& latitude = latitudes[latitudeOf[v]];
      c.pressure[0] = static_cast<float>(g);
      c.pressure[0] = static_cast<float>(c.pressure[0] + 0.1 * latitude.band[0]);
      c.pressure[1] = static_cast<float>(-g);
      c.pressure[1] = static_cast<float>(c.pressure[1] + 0.1 * latitude.band[1]);
    }
  });
  double accumulator[2] = {0.0, 0.0};
  for (const VertexClimate& c : climate) {
    accumulator[0] += c.pressure[0];
    accumulator[1] += c.pressure[1];
  }
  const double count = static_cast<double>(vertexCount);
  for (VertexClimate& c : climate) {
    for (int s = 0; s < 2; ++s) {
      c.pressure[s] = static_cast<float>(c.pressure[s] - accumulator[s] / count);
    }
  }

  // Wind from the pressure differences toward two nearby points (one search chain for the points
  // toward t, one for those toward -b).
  const SineCosine alpha = sinCos(kAlpha);
  const double cosAlpha = alpha.cos, sinAlpha = alpha.sin;
  // v turned by kAlpha about the axis, two vectors about two axes, one in each lane:
  // v cos + (axis x v) sin + axis (axis . v)(1 - cos), term for term as glm's forms.
  const Lanes cosLanes{cosAlpha, cosAlpha}, sinLanes{sinAlpha, sinAlpha};
  const double keep = 1.0 - cosAlpha;
  const Lanes keepLanes{keep, keep};
  auto rotateLanes = [&](const Lanes3& v, const Lanes3& axis) {
    return v * cosLanes + crossLanes(axis, v) * sinLanes + axis * (dotLanes(axis, v) * keepLanes);
  };
  runChainedPass<2>(runner, sp, vertexCount, [&](size_t first, size_t end, auto& chains) {
    // The points of the piece's vertices first: each vertex's chain of square roots and
    // divisions stands alone, and a loop of nothing else lets the processor run several at once,
    // two vertices side by side (the last of an odd count beside itself), each lane with the bits
    // of glm's normalize, cross and dot of its own vertex.
    std::array<Lanes3, kPieceSize> points;
    const Lanes zero{0.0, 0.0}, nearPole{0.9999998807907104, 0.9999998807907104};
    typedef uint64_t Bits __attribute__((vector_size(16)));
    for (size_t i = first; i < end; i += 2) {
      const size_t j = std::min(i + 1, end - 1);
      const Lanes3 d = lanesOf(sp.direction(static_cast<uint32_t>(i)),
                               sp.direction(static_cast<uint32_t>(j)));
      // t: (d.z, 0, -d.x) normalised, or (1, 0, 0) within a hair of a pole.
      const Lanes3 east = normalizeLanes(Lanes3{d.z, zero, -d.x});
      const Lanes absY = __builtin_bit_cast(Lanes, __builtin_bit_cast(Bits, d.y) & INT64_MAX);
      const auto pole = absY > nearPole;
      const Lanes3 t{pole ? Lanes{1.0, 1.0} : east.x, pole ? zero : east.y, pole ? zero : east.z};
      const Lanes3 b = normalizeLanes(crossLanes(d, t));
      const Lanes3 towardB = normalizeLanes(rotateLanes(d, b));
      const Lanes3 towardT = normalizeLanes(rotateLanes(d, t));
      points[i - first] = lanesOf(laneOf(towardB, 0), laneOf(towardT, 0));
      points[j - first] = lanesOf(laneOf(towardB, 1), laneOf(towardT, 1));
    }
    for (size_t i = first; i < end; ++i) {
      const uint32_t v = static_cast<uint32_t>(i);
      VertexClimate& c = climate[v];
      // Both points lie in faces around v: those faces' planes serve both searches, and the two
      // samples are taken side by side. They lie kAlpha from v, inside the ring of edges around
      // it (no such edge comes closer to its vertex than 0.028, 1.7 kAlpha): a point that no face
      // around v holds clear of its edges lies on one of the edges that meet at v.
      const Lanes3& p = points[i - first];
      const glm::dvec3 p1 = laneOf(p, 0), p2 = laneOf(p, 1);
      uint32_t f[2];
      sp.insideAroundPairCloseTo(p, v, f);
      for (int l = 0; l < 2; ++l) {
        const glm::dvec3& point = l == 0 ? p1 : p2;
        if (f[l] != kNone) {
          chains[l].accept(point, f[l], f[l]);
        } else {
          f[l] = chains[l].findOnSpoke(point);
        }
      }
      const auto w = sp.weightsPair(f, p);
      PressureSample s1{}, s2{};
      for (int s = 0; s < 2; ++s) {
        Lanes sampled{0.0, 0.0};
        for (int k = 0; k < 3; ++k) {
          sampled += w[k] * Lanes{climate[sp.leaf(f[0]).corners[k]].pressure[s],
                                  climate[sp.leaf(f[1]).corners[k]].pressure[s]};
        }
        s1.pressure[s] = sampled[0];
        s2.pressure[s] = sampled[1];
      }
      const double k = latitudes[latitudeOf[v]].turn;
      for (int s = 0; s < 2; ++s) {
        const double dE = static_cast<float>(c.pressure[s] - s1.pressure[s]);
        const double dN = static_cast<float>(c.pressure[s] - s2.pressure[s]);
        c.wind[s] = glm::dvec2(dE + k * dN, dN - k * dE);
      }
    }
  });

  // Rainfall from a moisture trace along the wind from every vertex, for each season
  // (TerrainRainTraces.inc): eight traces to a vector where the processor has AVX-512, four where
  // it has AVX2, else two.
  std::vector<float> rainfall(2 * vertexCount, 0.0f);
  if (eightLanesInUse()) {
    rain_lanes8::traceRainfall(runner, sp, climate, rainfall);
  } else if (fourLanesInUse()) {
    rain_lanes4::traceRainfall(runner, sp, climate, rainfall);
  } else {
    rain_lanes2::traceRainfall(runner, sp, climate, rainfall);
  }

  records_.reserve(vertexCount);
  for (uint32_t v = 0; v < vertexCount; ++v) {
    const VertexClimate& c = climate[v];
    TerrainPreGenVert r{};
    r.id = sp.id(v);
    r.height = c.height;
    for (int s = 0; s < 2; ++s) {
      r.windX[s] = static_cast<float>(c.wind[s].x);
      r.windY[s] = static_cast<float>(c.wind[s].y);
      r.rainfall[s] = rainfall[2 * v + s];
      r.baseTemperature[s] = c.baseTemperature[s];
      r.pressure[s] = c.pressure[s];
    }
    records_.push_back(r);
  }
  VXLog("pregeneration complete in %.2fs", timer.secondsSinceLastCall());
}

TerrainPreGenerator::~TerrainPreGenerator() { freeWorldGenOptions(options_); }

bool TerrainPreGenerator::writeCache(const std::string& path) const {
  if (!complete()) {
    VXLog("ERROR:The pre-generation failed; no terrain cache was written to %s", path.c_str());
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  const size_t bytes = records_.size() * sizeof(TerrainPreGenVert);
  bool ok = file != nullptr;
  if (ok && bytes > 0) ok = std::fwrite(records_.data(), 1, bytes, file) == bytes;
  if (file && std::fclose(file) != 0) ok = false;
  if (!ok) {
    VXLog("ERROR:Failed to write the pre-generated terrain to %s", path.c_str());
    return false;
  }
  VXLog("%lu verts totalsize:%lu (%.2fKB)", static_cast<unsigned long>(records_.size()),
        static_cast<unsigned long>(bytes), static_cast<double>(static_cast<float>(bytes / 1024.0)));
  return true;
}
