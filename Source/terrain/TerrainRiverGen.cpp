#include "terrain/TerrainRiverGen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <glm/geometric.hpp>
#include <lua.hpp>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"
#include "terrain/DoubleLanes.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TriangleMath.h"

namespace {

constexpr double kSegmentNearSquared = 1.4551915228366852e-05;
constexpr double kSegmentWidthSquared = 3.637978807091713e-06;
constexpr double kMaxMeander = 0.0019073486328125;
// No segment's meander moves its nearest point further than this (a bound on |k| below: the noise
// is a blend of unit gradients at offsets within the unit cell, so |noise| <= sqrt(3), and a
// 4-octave fractal of persistence 0.825 stays within 3.0672 times that).
constexpr double kMeanderBound = 0.0002 * (1.7321 * 3.0672) * (1.0 + 0.05) + 1e-9;
// A point this far from the course line cannot come within the river's width of the meandering
// course (the width plus the meander bound, with a margin for rounding).
constexpr double kBeyondMeanderSquared = (1.9073486328125e-3 + kMeanderBound + 1e-7) *
                                         (1.9073486328125e-3 + kMeanderBound + 1e-7);

// The three fields of the lookups' small displacement, one per axis: where a point (moved by 1.2
// on every axis) reads each, as an offset and a scale.
struct DisplacementField {
  double x, y, z, scale;
};
constexpr DisplacementField kDisplacementFields[3] = {
    {0.01, 0.05, 0.04, 42.1}, {0.34, 0.14, 0.08, 48.6}, {0.74, 0.44, 0.58, 54.2}};
inline glm::dvec3 fieldPoint(const glm::dvec3& q, const DisplacementField& f) {
  return glm::dvec3(q.x + f.x, q.y + f.y, q.z + f.z) * f.scale;
}

// One frontier of the growth, with the hashed insertion that keeps its order shuffled.
struct Frontier {
  std::vector<uint32_t> entries;
  Frontier() { entries.reserve(TerrainRiverGen::kFrontierCapacity); }
};

// `index` where `take` holds, else `other`, picked without a branch (a branch on data that is as
// good as random guesses wrong half the time).
inline uint32_t indexOr(bool take, uint32_t index, uint32_t other) {
  return other ^ ((index ^ other) & (0u - static_cast<uint32_t>(take)));
}

[[noreturn]] void frontierOverflow() {
  VXLog("ERROR:Preallocated buffer in TerrainRiverGen wasn't big enough. Memory corruption occured.");
  std::exit(EXIT_FAILURE);
}

namespace river_lanes2 {
using L = Lanes;
using L3 = Lanes3;
constexpr int kLanes = 2;
inline L splatLanes(double x) { return L{x, x}; }
#include "terrain/TerrainRiverLanes.inc"
}  // namespace river_lanes2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace river_lanes4 {
using L = Lanes4;
using L3 = Lanes4x3;
constexpr int kLanes = 4;
inline L splatLanes(double x) { return L{x, x, x, x}; }
#include "terrain/TerrainRiverLanes.inc"
}  // namespace river_lanes4
#pragma GCC pop_options

}  // namespace

double TerrainRiverGen::strengthForScaleSlider(double x) {
  // Sliders outside [0, 1] would leave the growth without faces (and its averages undefined).
  if (!(x >= 0.0)) x = 0.0;
  if (x > 1.0) x = 1.0;
  if (x < 0.5) return 1.0 + (0.5 - x) * 8.0;
  return 1.0 / (1.0 + (x - 0.5) * 8.0);
}

double TerrainRiverGen::readScales(const VXLuaRef* options) {
  if (!options || options->isNilOrFalse()) return 1.0;
  lua_State* L = options->state();
  const int top = lua_gettop(L);
  options->push();
  double result = 1.0;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "scales");
    double scales[3] = {0.5, 0.5, 0.5};
    if (!lua_isnil(L, -1) && luaTryReadDoubles(L, -1, scales, 3)) {
      result = strengthForScaleSlider(scales[0]);
    }
  }
  lua_settop(L, top);
  return result;
}

TerrainRiverGen::TerrainRiverGen(int levels, int32_t seed, const VXLuaRef* options)
    : seed_(seed),
      levels_(levels),
      vertIDMask_(vertCoordMaskForLevels(levels)),
      strength_(readScales(options)),
      noise_(static_cast<int32_t>(static_cast<uint32_t>(seed) + 456895u), 0.825) {
  build();
}

TerrainRiverGen::TerrainRiverGen(int levels, int32_t seed, double scaleSlider)
    : seed_(seed),
      levels_(levels),
      vertIDMask_(vertCoordMaskForLevels(levels)),
      strength_(strengthForScaleSlider(scaleSlider)),
      noise_(static_cast<int32_t>(static_cast<uint32_t>(seed) + 456895u), 0.825) {
  build();
}

void TerrainRiverGen::build() {
  buildSphere();
  grow();
}

uint32_t TerrainRiverGen::bucket(uint32_t k, uint32_t n) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(seed_) + k);
  const uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(sum));
  const uint32_t value = murmurHash3Bucket(key, static_cast<uint32_t>(seed_) + drawCounter_, n);
  ++drawCounter_;
  return value;
}

double TerrainRiverGen::hashUnit(uint64_t id, uint32_t k) const {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  uint32_t out = 0;
  murmurHash3_x86_32(bytes, 8, static_cast<uint32_t>(seed_) + k, &out);
  return static_cast<double>(out) / 4294967295.0;
}

double TerrainRiverGen::fractal(const glm::dvec3& q, int octaves) const {
  double sum = 0.0;
  double scale = 1.0;
  double amplitude = 1.0;
  for (int i = 0; i < octaves; ++i) {
    sum += noise_.noise(q * scale) * amplitude;
    scale *= 2.0;
    amplitude *= 0.825;
  }
  return sum;
}

void TerrainRiverGen::fractalPair(const glm::dvec3& a, const glm::dvec3& b, int octaves,
                                  double out[2]) const {
  double sum[2] = {0.0, 0.0};
  double scale = 1.0;
  double amplitude = 1.0;
  for (int i = 0; i < octaves; ++i) {
    double n[2];
    noise_.noisePair(a * scale, b * scale, n);
    sum[0] += n[0] * amplitude;
    sum[1] += n[1] * amplitude;
    scale *= 2.0;
    amplitude *= 0.825;
  }
  out[0] = sum[0];
  out[1] = sum[1];
}

double TerrainRiverGen::fractalOf4Octaves(const glm::dvec3& q) const {
  // The octaves' points and amplitudes as fractal() steps through them; their noise does not
  // depend on the sum, only the sum on the order.
  glm::dvec3 points[4];
  double scale = 1.0;
  for (int i = 0; i < 4; ++i) {
    points[i] = q * scale;
    scale *= 2.0;
  }
  double n[4];
  if (fourLanesInUse()) {
    noise_.noiseQuad(points, n);
  } else {
    noise_.noisePair(points[0], points[1], n);
    noise_.noisePair(points[2], points[3], n + 2);
  }
  double sum = 0.0;
  double amplitude = 1.0;
  for (int i = 0; i < 4; ++i) {
    sum += n[i] * amplitude;
    amplitude *= 0.825;
  }
  return sum;
}

void TerrainRiverGen::buildSphere() {
  // Every table is reserved at its final size and filled in order, with no first pass of default
  // values that the real ones then overwrite.
  verts_.reserve(kVertCount);
  faces_.reserve(kFaceCount);
  level7Faces_.reserve(kLevel7FaceCount);
  courses_.reserve(kLevel7FaceCount);
  secondChildren_.reserve(kLevel7FaceCount);

  for (int i = 0; i < 12; ++i) {
    RiverVert v;
    v.id = static_cast<VertID>(i);
    v.position = icosahedronVerts[i];
    verts_.push_back(v);
  }
  for (int i = 0; i < 20; ++i) {
    RiverFace f;
    f.id = static_cast<FaceID>(i);
    for (int c = 0; c < 3; ++c) f.verts[c] = static_cast<uint32_t>(icosahedronFaces[i][c]);
    faces_.push_back(f);
  }

  // Midpoints by vertex pair (the pair's two indices, smaller first).
  std::unordered_map<uint64_t, uint32_t> midpoints;
  midpoints.reserve(kVertCount * 2);
  auto midpoint = [&](uint32_t a, uint32_t b, uint32_t baseFace) -> uint32_t {
    const uint64_t key = (static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    auto found = midpoints.find(key);
    if (found != midpoints.end()) return found->second;
    RiverVert m;
    m.id = midpointVertID(verts_[a].id, verts_[b].id, baseFace, levels_,
                          static_cast<uint32_t>(vertIDMask_));
    m.position = glm::normalize(verts_[a].position + verts_[b].position);
    const uint32_t index = static_cast<uint32_t>(verts_.size());
    verts_.push_back(m);
    midpoints.emplace(key, index);
    return index;
  };
  auto childCorners = [](const RiverFace& face, const uint32_t m[3], int c, uint32_t out[3]) {
    const uint32_t v0 = face.verts[0], v1 = face.verts[1], v2 = face.verts[2];
    const uint32_t corners[4][3] = {
        {m[0], v1, m[1]}, {m[0], m[1], m[2]}, {v0, m[0], m[2]}, {m[2], m[1], v2}};
    for (int k = 0; k < 3; ++k) out[k] = corners[c][k];
  };

  // Depth-first split of one face down to level 6; a level-6 face's split only makes its
  // midpoints (so vertices are numbered in the order of the walk) and keeps them in its
  // riverChildren, unused on a face above level 7, until its children are made below.
  uint32_t level6Split = 0;
  auto split = [&](auto&& self, uint32_t faceIndex, uint32_t baseFace) -> void {
    const RiverFace& face = faces_[faceIndex];
    const int level = face.level;
    const uint32_t v0 = face.verts[0], v1 = face.verts[1], v2 = face.verts[2];
    const uint32_t m[3] = {midpoint(v0, v1, baseFace), midpoint(v1, v2, baseFace),
                           midpoint(v2, v0, baseFace)};
    if (level == kRiverLevel - 1) {
      RiverFace& parent = faces_[faceIndex];
      parent.firstChild = kFirstLevel7 + 4 * level6Split++;
      for (int k = 0; k < 3; ++k) parent.riverChildren[k] = m[k];
      return;
    }
    const uint32_t first = static_cast<uint32_t>(faces_.size());
    const FaceID parentID = face.id;
    for (int c = 0; c < 4; ++c) {
      RiverFace child;
      child.id = childFaceID(parentID, level, c);
      child.level = static_cast<uint8_t>(level + 1);
      child.parent = faceIndex;
      childCorners(faces_[faceIndex], m, c, child.verts);
      faces_.push_back(child);
    }
    faces_[faceIndex].firstChild = first;
    for (uint32_t c = 0; c < 4; ++c) self(self, first + c, baseFace);
  };
  for (uint32_t i = 0; i < 20; ++i) split(split, i, i);

  // The level-7 faces, four by four in the order their parents were split: the order of a
  // depth-first walk, which is also the order of the faces' paths (base face, then the child
  // indices from the base face down), so a path gives the face's index without a table.
  for (uint32_t p = 0; p < kFirstLevel7; ++p) {
    if (faces_[p].level != kRiverLevel - 1) continue;
    const uint32_t m[3] = {faces_[p].riverChildren[0], faces_[p].riverChildren[1],
                           faces_[p].riverChildren[2]};
    for (int k = 0; k < 3; ++k) faces_[p].riverChildren[k] = kNone;
    for (int c = 0; c < 4; ++c) {
      const uint32_t faceIndex = static_cast<uint32_t>(faces_.size());
      RiverFace face;
      face.id = childFaceID(faces_[p].id, kRiverLevel - 1, c);
      face.level = static_cast<uint8_t>(kRiverLevel);
      face.parent = p;
      face.level7Index = faceIndex - kFirstLevel7;
      childCorners(faces_[p], m, c, face.verts);
      for (int k = 0; k < 3; ++k) {
        RiverVert& v = verts_[face.verts[k]];
        if (v.faceCount < 6) v.faces[v.faceCount++] = faceIndex;
      }
      const double r1 = 0.25 + 0.5 * hashUnit(face.id, 4230);
      const double r2 = 0.25 + 0.5 * hashUnit(face.id, 1111);
      Course course;
      course.center = glm::normalize(
          randomPointInTriangle(verts_[face.verts[0]].position, verts_[face.verts[1]].position,
                                verts_[face.verts[2]].position, r1, r2));
      faces_.push_back(face);
      courses_.push_back(course);
      level7Faces_.push_back(faceIndex);
    }
  }
}

uint32_t TerrainRiverGen::neighbourAcrossEdge(uint32_t faceIndex, int edge) const {
  const RiverFace& face = faces_[faceIndex];
  const RiverVert& a = verts_[face.verts[edge]];
  const uint32_t b = face.verts[(edge + 1) % 3];
  for (int i = 0; i < a.faceCount; ++i) {
    const uint32_t other = a.faces[i];
    if (other == faceIndex) continue;
    const RiverFace& o = faces_[other];
    if (o.verts[0] == b || o.verts[1] == b || o.verts[2] == b) return other;
  }
  VXLog("ERROR: Neighbor not found in TerrainRiverGen");
  return kNone;
}

void TerrainRiverGen::grow() {
  const double s = strength_;
  Frontier current, next;

  auto insert = [&](Frontier& frontier, uint32_t face) {
    std::vector<uint32_t>& e = frontier.entries;
    if (e.empty()) {
      e.push_back(face);
      return;
    }
    if (e.size() >= kFrontierCapacity) frontierOverflow();
    const uint32_t j = bucket(5431212u, static_cast<uint32_t>(e.size()));
    e.push_back(e[j]);
    e[j] = face;
  };

  const int sources = static_cast<int>(40.0 * s * s);
  for (int i = 0; i < sources; ++i) {
    const uint32_t f = level7Faces_[bucket(853954982u, kLevel7FaceCount)];
    faces_[f].isRiver = 1;
    if (current.entries.size() >= kFrontierCapacity) frontierOverflow();
    current.entries.push_back(f);
    riverStarts_.push_back(f);
  }

  const uint32_t spawnModulo = static_cast<uint32_t>(std::max(2.0, 20.0 / s));
  std::vector<uint32_t> endFaces;
  double total = 0.0;

  while (!current.entries.empty()) {
    const uint32_t a = static_cast<uint32_t>(current.entries.size());
    next.entries.clear();
    if (bucket(43326452u, spawnModulo) == 1) {
      const uint32_t g = level7Faces_[bucket(8963143u, kLevel7FaceCount)];
      if (!faces_[g].isRiver) {
        faces_[g].isRiver = 1;
        faces_[g].strength = static_cast<float>(maxStrength_ * 0.8);
        insert(next, g);
        riverStarts_.push_back(g);
      }
    }
    const uint32_t processed = a <= 32 ? a : bucket(23823823u, a >> 2) + (a >> 3);
    for (uint32_t i = 0; i < processed; ++i) {
      const uint32_t f = current.entries[i];
      const uint32_t d = bucket(2564u, 3);
      uint32_t found = kNone;
      for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t n = neighbourAcrossEdge(f, static_cast<int>((d + k) % 3));
        if (n != kNone && !faces_[n].isRiver) {
          found = n;
          break;
        }
      }
      RiverFace& parent = faces_[f];
      if (found == kNone) {
        if (parent.riverChildCount == 0) endFaces.push_back(f);
        continue;
      }
      RiverFace& child = faces_[found];
      parent.riverChildren[parent.riverChildCount++] = found;
      child.riverParent = f;
      const double n =
          noise_.noise((courses_[found - kFirstLevel7].center + glm::dvec3(1.2)) * 32.0);
      child.strength = static_cast<float>(parent.strength + std::fabs(n));
      maxStrength_ = std::max(maxStrength_, static_cast<double>(child.strength));
      total += child.strength;
      child.isRiver = 1;
      ++growthSteps_;
      insert(next, found);
      insert(next, f);
    }
    for (uint32_t i = processed; i < a; ++i) insert(next, current.entries[i]);
    std::swap(current, next);
  }

  // Length to the river's end, counted from every end face up its course.
  for (uint32_t e : endFaces) {
    uint32_t c = faces_[e].riverParent;
    uint16_t k = 1;
    while (c != kNone) {
      RiverFace& face = faces_[c];
      face.lengthToEnd = static_cast<uint16_t>(face.lengthToEnd + k);
      face.reported = static_cast<uint8_t>(face.reported + 1);
      if (face.reported != face.riverChildCount) break;
      c = face.riverParent;
      k = static_cast<uint16_t>(k + 1);
    }
  }

  secondChildren_.resize(kLevel7FaceCount);
  for (uint32_t l7 = 0; l7 < kLevel7FaceCount; ++l7) {
    const RiverFace& face = faces_[kFirstLevel7 + l7];
    Course& course = courses_[l7];
    course.lengthToEnd = face.lengthToEnd;
    course.riverChildCount = face.riverChildCount;
    course.riverParent = face.riverParent == kNone ? kNoLink : face.riverParent - kFirstLevel7;
    course.firstChild = face.riverChildCount > 0 ? face.riverChildren[0] - kFirstLevel7 : kNoLink;
    secondChildren_[l7] = face.riverChildCount > 1 ? face.riverChildren[1] - kFirstLevel7 : l7;
  }

  meanStrength_ = growthSteps_ > 0 ? total / growthSteps_ : 0.0;
  strengthBias_ = maxStrength_ > 0.0 ? (0.5 * maxStrength_ - meanStrength_) / maxStrength_ : 0.0;
  for (uint32_t f : level7Faces_) {
    const RiverFace& face = faces_[f];
    const double w =
        (maxStrength_ > 0.0 ? static_cast<double>(face.strength) / maxStrength_ : 0.0) +
        strengthBias_;
    for (int c = 0; c < 3; ++c) {
      RiverVert& v = verts_[face.verts[c]];
      v.value = static_cast<float>(v.value + w / v.faceCount);
    }
  }
  vertValues_.reserve(verts_.size());
  for (const RiverVert& v : verts_) vertValues_.push_back(v.value);
}

glm::dvec3 TerrainRiverGen::riverNoiseAt(const glm::dvec3& p) const {
  const glm::dvec3 q = p + glm::dvec3(1.2);
  glm::dvec3 shift;
  for (int c = 0; c < 3; ++c) shift[c] = fractal(fieldPoint(q, kDisplacementFields[c]), 3);
  return shift * 0.005;
}

void TerrainRiverGen::riverNoisePair(const glm::dvec3& p0, const glm::dvec3& p1,
                                     glm::dvec3 out[2]) const {
  const glm::dvec3 q0 = p0 + glm::dvec3(1.2), q1 = p1 + glm::dvec3(1.2);
  glm::dvec3 shift[2];
  for (int c = 0; c < 3; ++c) {
    double n[2];
    fractalPair(fieldPoint(q0, kDisplacementFields[c]), fieldPoint(q1, kDisplacementFields[c]), 3, n);
    shift[0][c] = n[0];
    shift[1][c] = n[1];
  }
  out[0] = shift[0] * 0.005;
  out[1] = shift[1] * 0.005;
}

#pragma GCC push_options
#pragma GCC target("avx2")
void TerrainRiverGen::riverNoiseQuad(const glm::dvec3 p[4], glm::dvec3 out[4]) const {
  glm::dvec3 q[4];
  for (int l = 0; l < 4; ++l) q[l] = p[l] + glm::dvec3(1.2);
  glm::dvec3 shift[4];
  for (int c = 0; c < 3; ++c) {
    // fractal() of each lane's field point, 3 octaves.
    glm::dvec3 field[4];
    for (int l = 0; l < 4; ++l) field[l] = fieldPoint(q[l], kDisplacementFields[c]);
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    double scale = 1.0;
    double amplitude = 1.0;
    for (int o = 0; o < 3; ++o) {
      glm::dvec3 points[4];
      for (int l = 0; l < 4; ++l) points[l] = field[l] * scale;
      double n[4];
      noise_.noiseQuad(points, n);
      for (int l = 0; l < 4; ++l) sum[l] += n[l] * amplitude;
      scale *= 2.0;
      amplitude *= 0.825;
    }
    for (int l = 0; l < 4; ++l) shift[l][c] = sum[l];
  }
  for (int l = 0; l < 4; ++l) out[l] = shift[l] * 0.005;
}
#pragma GCC pop_options

double TerrainRiverGen::riverAt(const glm::dvec3& p, double* riverDistance) const {
  double value;
  riversAt(&p, 1, &value, riverDistance);
  return value;
}

void TerrainRiverGen::riversAt(const glm::dvec3* points, size_t count, double* riverValues,
                               double* riverDistances) const {
  // The points go through in groups, stage by stage: each stage asks for the table entries the
  // next one reads (faces, then the nearest corners, then the faces around them, then their
  // courses' other ends). The stages of successive groups are staggered, a stage a round: while
  // one group's displacements and face paths are worked out, the entries the groups before it
  // asked for arrive, so that each stage finds them there instead of waiting on them. No stage
  // branches on what it reads from the large tables (the links are as good as random: every wrong
  // guess would throw away the requests after it).
  constexpr size_t kGroup = 8;
  struct Lookup {
    glm::dvec3 q;
    const RiverFace* face;
    glm::dvec3 corners[3];
    const RiverVert* nearest;
    // The faces around the nearest vertex (level-7 indices; kNone - kFirstLevel7 past the last),
    // each one's first child, parent and second child (itself for none).
    int32_t aroundCount;
    uint32_t around[6];
    uint32_t firstChild[6];
    uint32_t parent[6];
    uint32_t secondChild[6];
  };
  struct Group {
    size_t first;
    size_t n;
    Lookup look[kGroup];
  };
  constexpr size_t kStages = 5;
  Group ring[kStages];  // the groups in flight, by group number modulo kStages

  // Stage 1: the displaced directions and the faces that hold them, whose records are asked for.
  auto locate = [&](Group& group) {
    const size_t first = group.first, n = group.n;
    Lookup* look = group.look;
    // The small displacements four points at a time where the processor allows, else two.
    size_t displaced = 0;
    if (fourLanesInUse()) {
      for (; displaced + 4 <= n; displaced += 4) {
        glm::dvec3 shift[4];
        riverNoiseQuad(&points[first + displaced], shift);
        for (size_t l = 0; l < 4; ++l) {
          look[displaced + l].q = glm::normalize(points[first + displaced + l] + shift[l]);
        }
      }
    }
    for (size_t i = displaced; i < n; i += 2) {
      const glm::dvec3& p0 = points[first + i];
      const glm::dvec3& p1 = points[first + std::min(i + 1, n - 1)];
      glm::dvec3 shift[2];
      riverNoisePair(p0, p1, shift);
      look[i].q = glm::normalize(p0 + shift[0]);
      if (i + 1 < n) look[i + 1].q = glm::normalize(p1 + shift[1]);
    }
    // The faces' paths four or two at a time (each level of a path waits on the one above it),
    // with their corners: the mesh's vertices, to the bit.
    auto reached = [&](size_t i, int base, uint32_t code, const glm::dvec3 corners[3]) {
      look[i].face = &faces_[kFirstLevel7 + static_cast<uint32_t>(base) * kLevel7PerBaseFace + code];
      __builtin_prefetch(look[i].face);
      for (int c = 0; c < 3; ++c) look[i].corners[c] = corners[c];
    };
    size_t i = 0;
    if (fourLanesInUse()) {
      for (; i + 4 <= n; i += 4) {
        const glm::dvec3 d[4] = {look[i].q, look[i + 1].q, look[i + 2].q, look[i + 3].q};
        int bases[4];
        uint32_t codes[4];
        glm::dvec3 corners[4][3];
        idealFacePathCodes4(d, kRiverLevel, bases, codes, corners);
        for (size_t l = 0; l < 4; ++l) reached(i + l, bases[l], codes[l], corners[l]);
      }
    }
    for (; i < n; i += 2) {
      // A last point alone takes both lanes.
      const size_t second = std::min(i + 1, n - 1);
      int bases[2];
      uint32_t codes[2];
      glm::dvec3 corners[2][3];
      idealFacePathCodes(look[i].q, look[second].q, kRiverLevel, bases, codes, corners);
      reached(i, bases[0], codes[0], corners[0]);
      if (second > i) reached(second, bases[1], codes[1], corners[1]);
    }
  };

  // Stage 2: the corners' values from the small table of them; of the corners' records only the
  // nearest one's is read, and asked for.
  auto interpolate = [&](Group& group) {
    // The barycentric weights of the group's points side by side (four or two at a time).
    const glm::dvec3* qs[kGroup];
    const glm::dvec3* triangles[kGroup];
    double weights[kGroup][3];
    for (size_t i = 0; i < group.n; ++i) {
      qs[i] = &group.look[i].q;
      triangles[i] = group.look[i].corners;
    }
    if (fourLanesInUse()) {
      river_lanes4::weightsLanes(qs, triangles, group.n, weights);
    } else {
      river_lanes2::weightsLanes(qs, triangles, group.n, weights);
    }
    for (size_t i = 0; i < group.n; ++i) {
      Lookup& look = group.look[i];
      const RiverFace& face = *look.face;
      const double* w = weights[i];
      riverValues[group.first + i] = w[0] * vertValues_[face.verts[0]] +
                                     w[1] * vertValues_[face.verts[1]] +
                                     w[2] * vertValues_[face.verts[2]];
      int nearest = 0;
      double best = w[0];
      if (w[1] > best) {
        nearest = 1;
        best = w[1];
      }
      if (w[2] > best) nearest = 2;
      look.nearest = &verts_[face.verts[nearest]];
      __builtin_prefetch(look.nearest);
    }
  };

  // Stage 3: the faces around each nearest vertex, whose courses and second children are asked
  // for. (Each stage after the first two writes what it found: a loop that only asks for entries
  // may be left out by the compiler.)
  auto askCourses = [&](Group& group) {
    for (size_t i = 0; i < group.n; ++i) {
      Lookup& look = group.look[i];
      const RiverVert* nearest = look.nearest;
      look.aroundCount = nearest->faceCount;
      for (int k = 0; k < 6; ++k) look.around[k] = nearest->faces[k] - kFirstLevel7;
      for (int k = 0; k < look.aroundCount; ++k) {
        __builtin_prefetch(&courses_[look.around[k]]);
        __builtin_prefetch(&secondChildren_[look.around[k]]);
      }
    }
  };

  // Stage 4: the courses' far ends, asked for: the first and second faces grown from each face
  // and the face it grew from.
  auto askFarEnds = [&](Group& group) {
    for (size_t i = 0; i < group.n; ++i) {
      Lookup& look = group.look[i];
      for (int k = 0; k < look.aroundCount; ++k) {
        const uint32_t own = look.around[k];
        const Course& f = courses_[own];
        const uint32_t child = f.firstChild, parent = f.riverParent;
        look.firstChild[k] = indexOr(child != kNoLink, child, own);
        look.parent[k] = indexOr(parent != kNoLink, parent, own);
        look.secondChild[k] = secondChildren_[own];
        __builtin_prefetch(&courses_[look.firstChild[k]]);
        __builtin_prefetch(&courses_[look.parent[k]]);
        __builtin_prefetch(&courses_[look.secondChild[k]]);
      }
    }
  };

  // Stage 5: every course segment around each point's nearest vertex, point after point, then
  // their values side by side, then each point's least. Each possible segment is written and kept
  // (the count moves on) where it exists; a third child (about one face in six thousand grows
  // one) is taken by a branch that is all but never taken, and so all but never guessed wrong.
  auto distances = [&](const Group& group) {
    constexpr size_t kMostSegments = 6 * 4;  // six faces, each with three children and a parent
    SegmentQuery segments[kGroup * kMostSegments + 1];  // + 1: the last one written, not kept
    size_t ends[kGroup];
    size_t segmentCount = 0;
    for (size_t i = 0; i < group.n; ++i) {
      const Lookup& look = group.look[i];
      for (int k = 0; k < look.aroundCount; ++k) {
        const uint32_t own = look.around[k];
        const Course& f = courses_[own];
        const uint32_t children = f.riverChildCount;
        for (uint32_t c = 0; c < 2; ++c) {
          const Course& child = courses_[c == 0 ? look.firstChild[k] : look.secondChild[k]];
          segments[segmentCount] = {&look.q, &f.center, &child.center,
                                    static_cast<uint16_t>(child.lengthToEnd)};
          segmentCount += c < children;
        }
        if (children > 2) [[unlikely]] {
          const Course& child = courses_[faces_[kFirstLevel7 + own].riverChildren[2] - kFirstLevel7];
          segments[segmentCount++] = {&look.q, &f.center, &child.center,
                                      static_cast<uint16_t>(child.lengthToEnd)};
        }
        // A course from a parent that is itself around the vertex was taken as that parent's
        // child. The faces around are compared four and four (the first four, the last four); the
        // entries past the last are kNone - kFirstLevel7, which no parent is.
        const uint32_t parent = f.riverParent;
        const __m128i wanted = _mm_set1_epi32(static_cast<int>(parent));
        const __m128i first4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&look.around[0]));
        const __m128i last4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&look.around[2]));
        const bool parentAround =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(first4, wanted),
                                           _mm_cmpeq_epi32(last4, wanted))) != 0;
        segments[segmentCount] = {&look.q, &courses_[look.parent[k]].center, &f.center,
                                  static_cast<uint16_t>(f.lengthToEnd)};
        segmentCount += (parent != kNoLink) & !parentAround;
      }
      ends[i] = segmentCount;
    }
    double values[kGroup * kMostSegments];
    segmentValues(segments, segmentCount, values);
    size_t s = 0;
    for (size_t i = 0; i < group.n; ++i) {
      double r = 1.0;
      for (; s < ends[i]; ++s) r = std::min(r, values[s]);
      riverDistances[group.first + i] = r;
    }
  };

  // Round r takes group r through stage 1, group r - 1 through stage 2, and so on; without
  // distances only the first two stages are wanted.
  const size_t groups = (count + kGroup - 1) / kGroup;
  const size_t stages = riverDistances ? kStages : 2;
  auto at = [&](size_t round, size_t stage) -> Group* {
    if (round < stage || round - stage >= groups) return nullptr;
    return &ring[(round - stage) % kStages];
  };
  for (size_t round = 0; round + 1 < groups + stages; ++round) {
    if (Group* g = at(round, 0)) {
      g->first = round * kGroup;
      g->n = std::min(kGroup, count - g->first);
      locate(*g);
    }
    if (Group* g = at(round, 1)) interpolate(*g);
    if (!riverDistances) continue;
    if (Group* g = at(round, 2)) askCourses(*g);
    if (Group* g = at(round, 3)) askFarEnds(*g);
    if (const Group* g = at(round, 4)) distances(*g);
  }
}

void TerrainRiverGen::segmentValues(const SegmentQuery* segments, size_t count,
                                    double* out) const {
  struct Tail {
    const TerrainRiverGen& gen;
    const SegmentQuery* segments;
    double atEnd(size_t s, const glm::dvec3& x, double d2) const {
      return gen.channelValue(x, d2, segments[s].lengthToEnd);
    }
    double beside(size_t s, const glm::dvec3& dir, double len, double t, const glm::dvec3& p,
                  const glm::dvec3& qp) const {
      return gen.meanderedSegmentValue(*segments[s].q, dir, len, t, p, qp,
                                       segments[s].lengthToEnd);
    }
  } tail{*this, segments};
  if (count == 0) return;
  if (fourLanesInUse()) {
    river_lanes4::segmentLanes(segments, count, out, tail);
  } else {
    river_lanes2::segmentLanes(segments, count, out, tail);
  }
}

double TerrainRiverGen::segmentValue(const glm::dvec3& q, const glm::dvec3& a, const glm::dvec3& b,
                                     const RiverFace& downstream) const {
  const glm::dvec3 ab = b - a;
  const double len = glm::length(ab);
  const glm::dvec3 dir = ab / len;
  const double t = glm::dot(q - a, dir);
  glm::dvec3 x;
  if (t <= 0.0) {
    x = a;
  } else if (t > len) {
    x = b;
  } else {
    const glm::dvec3 p = glm::normalize(a + dir * t);
    const glm::dvec3 qp = q - p;
    const double qp2 = glm::dot(qp, qp);
    if (qp2 > kSegmentNearSquared) return 1.0;
    // Whatever the meander, x stays too far from q: the width test would give 1.
    if (qp2 > kBeyondMeanderSquared) return 1.0;
    return meanderedSegmentValue(q, dir, len, t, p, qp, downstream.lengthToEnd);
  }
  const glm::dvec3 qx = q - x;
  const double d2 = glm::dot(qx, qx);
  if (d2 > kSegmentWidthSquared) return 1.0;
  return channelValue(x, d2, downstream.lengthToEnd);
}

double TerrainRiverGen::meanderedSegmentValue(const glm::dvec3& q, const glm::dvec3& dir,
                                              double len, double t, const glm::dvec3& p,
                                              const glm::dvec3& qp,
                                              uint16_t lengthToEnd) const {
  const double m = 1.0 - std::fabs(t / len - 0.5) * 2.0;
  const double meander = fractalOf4Octaves((p + glm::dvec3(1.2)) * 1048.0) * std::min(8.0 * m, 1.0);
  const double near = std::max(0.0, 1.0 - 2.0 * glm::length(qp) / kMaxMeander);
  // Away from the course line the wobble is weighted by zero; it is skipped there unless the
  // meander is zero too, where the zero's sign would come from the wobble.
  const double wobble =
      near > 0.0 || meander == 0.0 ? fractalOf4Octaves((p + glm::dvec3(1.3)) * 12092.0) : 0.0;
  double k = (near * wobble * std::min(128.0 * m, 1.0) * 0.05 + meander) * 0.0002;
  k = std::min(k, kMaxMeander);
  const glm::dvec3 x = glm::normalize(p + glm::normalize(glm::cross(p, dir)) * k);
  const glm::dvec3 qx = q - x;
  const double d2 = glm::dot(qx, qx);
  if (d2 > kSegmentWidthSquared) return 1.0;
  return channelValue(x, d2, lengthToEnd);
}

double TerrainRiverGen::channelValue(const glm::dvec3& x, double d2, uint16_t lengthToEnd) const {
  const double n = noise_.noise((x + glm::dvec3(1.2)) * 45.0);
  const double l = lengthToEnd;
  return std::max(0.0, 0.5 - 0.2 * l) +
         std::min(1.0, d2 / (std::min(1.0, 4.0 * n * n + 0.2) * kSegmentWidthSquared) *
                           (2.0 * std::max(0.0, 1.0 - 0.08 * l) + 1.0));
}
