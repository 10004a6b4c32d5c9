#include "terrain/TerrainPreGenerator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include <glm/geometric.hpp>
#include <lua.hpp>

#include "NativeInterface.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaRef.h"
#include "scripting/ZIDuzidu.h"
#include "terrain/DoubleLanes.h"
#include "terrain/HugePageAllocator.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/NativeHeightChain.h"
#include "terrain/ParallelRunner.h"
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
constexpr size_t kFaceCount = 27300;    // 20 * (4^6 - 1) / 3, levels 0 to 5
constexpr int kTraceSamples = 20;
// Vertices per piece of the climate passes handed to a thread.
constexpr size_t kPieceSize = 128;

struct PreGenFace;

struct PreGenVertex {
  uint64_t id = 0;
  uint32_t index = 0;  // in the order the vertices were made
  glm::dvec3 direction{0.0};
  glm::dvec3 position{0.0};
  double height = 0.0;
  double riverValue = 0.0;
  double riverDistance = 1.0;
  float baseTemperature[2] = {0.0f, 0.0f};
  float pressure[2] = {0.0f, 0.0f};
  glm::dvec2 wind[2] = {glm::dvec2(0.0), glm::dvec2(0.0)};
  float rainfall[2] = {0.0f, 0.0f};
  PreGenFace* faces[6] = {};  // the level-5 faces, in the order they were made
  int faceCount = 0;
};

// Laid out by use: the fields a point-in-face test reads fill the first two cache lines, those the
// weights read follow.
struct alignas(64) PreGenFace {
  // The planes of pointInSphericalTriangle: t2 x t1, t0 x t2 and t1 x t0 of the corner directions.
  glm::dvec3 planes[3];
  // The corner directions, and on level-5 faces the edge vectors c - b, a - c and b - a the
  // barycentric weights take, made once.
  glm::dvec3 dirs[3];
  glm::dvec3 edges[3];
  PreGenVertex* corners[3] = {nullptr, nullptr, nullptr};
  PreGenFace* children[4] = {nullptr, nullptr, nullptr, nullptr};
  PreGenFace* parent = nullptr;
  // Faces with children: the planes childIndexForPointInTriangle tests, in its order (children
  // 0, 2 and 3; else 1).
  glm::dvec3 childPlanes[3];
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

// The level-5 sphere: vertices (in the order they were made, and by ID) and faces.
class Sphere {
 public:
  Sphere(int levels) : levels_(levels), mask_(vertCoordMaskForLevels(levels)) {
    verts_.reserve(kVertexCount);
    faces_.reserve(kFaceCount);
    byID_.reserve(kVertexCount);
  }

  void build() {
    for (int j = 0; j < 12; ++j) {
      PreGenVertex& v = newVertex(static_cast<uint64_t>(j));
      v.direction = glm::normalize(icosahedronVerts[j]);
      v.position = v.direction;
    }
    for (int j = 0; j < 20; ++j) {
      PreGenFace* face = newFace(nullptr);
      for (int c = 0; c < 3; ++c) face->corners[c] = byID_.at(icosahedronFaces[j][c]);
      base_[j] = face;
      subdivide(face, 0, static_cast<uint32_t>(j));
    }
    for (PreGenFace& face : faces_) {
      const glm::dvec3& t0 = face.corners[0]->direction;
      const glm::dvec3& t1 = face.corners[1]->direction;
      const glm::dvec3& t2 = face.corners[2]->direction;
      face.dirs[0] = t0;
      face.dirs[1] = t1;
      face.dirs[2] = t2;
      face.planes[0] = glm::cross(t2, t1);
      face.planes[1] = glm::cross(t0, t2);
      face.planes[2] = glm::cross(t1, t0);
      if (!face.children[0]) {
        face.edges[0] = t2 - t1;
        face.edges[1] = t0 - t2;
        face.edges[2] = t1 - t0;
        continue;
      }
      const glm::dvec3 m01 = (t0 + t1) / 2.0;
      const glm::dvec3 m12 = (t1 + t2) / 2.0;
      const glm::dvec3 m20 = (t2 + t0) / 2.0;
      face.childPlanes[0] = glm::cross(m01, m12);
      face.childPlanes[1] = glm::cross(m20, m01);
      face.childPlanes[2] = glm::cross(m12, m20);
    }
    ordered_.reserve(verts_.size());
    for (PreGenVertex& v : verts_) ordered_.push_back(&v);
    std::sort(ordered_.begin(), ordered_.end(),
              [](const PreGenVertex* a, const PreGenVertex* b) { return a->id < b->id; });
  }

  // In the order they were made (the order the height chain sees them).
  std::vector<PreGenVertex>& madeOrder() { return verts_; }
  // In ascending ID order (the order of the climate passes and of the records).
  const std::vector<PreGenVertex*>& idOrder() const { return ordered_; }

  // The face holding p, searched from `hint` upward and then down through the children.
  //
  // A point clear of the edges of a face around `near` or around a corner of `hint` is found
  // there at once: every search finds such a point in that face.
  const PreGenFace* locate(const glm::dvec3& p, const PreGenFace* hint,
                           const PreGenVertex* near = nullptr) const {
    const bool leaf = hint && !hint->children[0];
    if (leaf && contains(*hint, p)) return hint;
    if (near) {
      for (int k = 0; k < near->faceCount; ++k) {
        if (inside(*near->faces[k], p)) return near->faces[k];
      }
    }
    if (leaf) {
      for (const PreGenVertex* corner : hint->corners) {
        for (int k = 0; k < corner->faceCount; ++k) {
          const PreGenFace* f = corner->faces[k];
          if (f != hint && inside(*f, p)) return f;
        }
      }
    }
    return climb(p, hint);
  }

  const PreGenFace* climb(const glm::dvec3& p, const PreGenFace* hint) const {
    const PreGenFace* f = hint;
    while (f && !contains(*f, p)) f = f->parent;
    if (!f) f = base_[icoFaceForDirection(p)];
    while (f->children[0]) f = f->children[childIndex(*f, p)];
    return f;
  }

  static PressureSample interpolatePressure(const PreGenFace& f, const glm::dvec3& p) {
    const auto w = weights(f, p);
    PressureSample s{};
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 2; ++k) s.pressure[k] += w[c] * f.corners[c]->pressure[k];
    }
    return s;
  }

  // The fields one season's trace reads, at p in the face f.
  static SeasonSample interpolateSeason(const PreGenFace& f, const glm::dvec3& p, int s) {
    const auto w = weights(f, p);
    SeasonSample r{};
    for (int c = 0; c < 3; ++c) {
      const PreGenVertex& v = *f.corners[c];
      r.height += w[c] * v.height;
      r.wind += w[c] * v.wind[s];
      r.pressure += w[c] * v.pressure[s];
      r.baseTemperature += w[c] * v.baseTemperature[s];
    }
    return r;
  }

  // barycentricWeightsForPointInTriangle of p in f, with the face's edge vectors.
  static std::array<double, 3> weights(const PreGenFace& f, const glm::dvec3& p) {
    const double ka = glm::length(glm::cross(p - f.dirs[1], f.edges[0]));
    const double kb = glm::length(glm::cross(p - f.dirs[2], f.edges[1]));
    const double kc = glm::length(glm::cross(p - f.dirs[0], f.edges[2]));
    const double sum = ka + kb + kc;
    if (!(sum > 0.0)) return {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    return {ka / sum, kb / sum, kc / sum};
  }

  // True when p lies inside the level-5 face f clear of its edges, by far more than the rounding
  // of any plane the searches test: then a search finds f whatever face it starts from.
  static bool inside(const PreGenFace& f, const glm::dvec3& p) {
    constexpr double kClear = 1e-12;  // the planes' lengths are about 0.03 at level 5
    return glm::dot(p, f.dirs[0]) > 0.0 && glm::dot(p, f.planes[0]) > kClear &&
           glm::dot(p, f.planes[1]) > kClear && glm::dot(p, f.planes[2]) > kClear;
  }

 private:
  // childIndexForPointInTriangle with the face's planes (the same products, made once).
  static int childIndex(const PreGenFace& f, const glm::dvec3& p) {
    if (glm::dot(f.childPlanes[0], p) >= 0.0) return 0;
    if (glm::dot(f.childPlanes[1], p) >= 0.0) return 2;
    if (glm::dot(f.childPlanes[2], p) >= 0.0) return 3;
    return 1;
  }

  // pointInSphericalTriangle with the face's planes.
  static bool contains(const PreGenFace& f, const glm::dvec3& p) {
    return glm::dot(p, f.dirs[0]) > 0.0 && glm::dot(p, f.planes[0]) >= 0.0 &&
           glm::dot(p, f.planes[1]) >= 0.0 && glm::dot(p, f.planes[2]) >= 0.0;
  }

  PreGenVertex& newVertex(uint64_t id) {
    verts_.emplace_back();
    PreGenVertex& v = verts_.back();
    v.id = id;
    v.index = static_cast<uint32_t>(verts_.size() - 1);
    byID_.emplace(id, &v);
    return v;
  }

  PreGenFace* newFace(PreGenFace* parent) {
    faces_.emplace_back();
    faces_.back().parent = parent;
    return &faces_.back();
  }

  PreGenVertex* midpoint(PreGenVertex* a, PreGenVertex* b, uint32_t baseFace) {
    const uint64_t id =
        midpointVertID(a->id, b->id, baseFace, levels_, static_cast<uint32_t>(mask_));
    auto found = byID_.find(id);
    if (found != byID_.end()) return found->second;
    PreGenVertex& v = newVertex(id);
    v.direction = glm::normalize(a->direction + b->direction);
    v.position = v.direction;
    return &v;
  }

  void subdivide(PreGenFace* face, int depth, uint32_t baseFace) {
    while (depth != kPreGenLevel) {
      PreGenVertex* a = face->corners[0];
      PreGenVertex* b = face->corners[1];
      PreGenVertex* c = face->corners[2];
      PreGenVertex* ab = midpoint(a, b, baseFace);
      PreGenVertex* bc = midpoint(b, c, baseFace);
      PreGenVertex* ca = midpoint(c, a, baseFace);
      PreGenVertex* corners[4][3] = {{ab, b, bc}, {ab, bc, ca}, {a, ab, ca}, {ca, bc, c}};
      for (int k = 0; k < 4; ++k) {
        PreGenFace* child = newFace(face);
        for (int i = 0; i < 3; ++i) child->corners[i] = corners[k][i];
        face->children[k] = child;
      }
      if (depth + 1 == kPreGenLevel) {
        for (int k = 0; k < 4; ++k) {
          for (PreGenVertex* corner : face->children[k]->corners) {
            corner->faces[corner->faceCount++] = face->children[k];
          }
        }
      }
      for (int k = 0; k < 3; ++k) subdivide(face->children[k], depth + 1, baseFace);
      face = face->children[3];
      ++depth;
    }
  }

  int levels_;
  uint64_t mask_;
  std::vector<PreGenVertex> verts_;
  std::unordered_map<uint64_t, PreGenVertex*> byID_;
  std::vector<PreGenVertex*> ordered_;
  // Some 10 MB of face records, read at random by the searches: in huge pages where the system
  // gives them (fewer translations per search, and a fresh block is touched in 2 MB steps).
  HugePageVector<PreGenFace> faces_;
  PreGenFace* base_[20] = {};
};

// A chain of searches that start from the face the previous one found. It remembers its first
// search, so that a chain started in the middle of a pass without knowing the face before can be
// checked against the search that would have started there.
class SearchChain {
 public:
  SearchChain(const Sphere& sphere, const PreGenFace* start) : sphere_(sphere), face_(start) {}

  PressureSample pressureAt(const glm::dvec3& p, const PreGenVertex* near) {
    return Sphere::interpolatePressure(find(p, near), p);
  }
  const PreGenFace* face() const { return face_; }
  // Takes in a run of searches made elsewhere whose first search, of `point`, found `firstFace`
  // (from the face this chain stands on, or from anywhere for a point off every edge) and whose
  // last found `lastFace`.
  void accept(const glm::dvec3& point, const PreGenFace* firstFace, const PreGenFace* lastFace) {
    if (!firstFace_) {
      firstPoint_ = point;
      firstFace_ = firstFace;
    }
    face_ = lastFace;
  }
  const glm::dvec3& firstPoint() const { return firstPoint_; }
  const PreGenFace* firstFace() const { return firstFace_; }

 private:
  const PreGenFace& find(const glm::dvec3& p, const PreGenVertex* near) {
    face_ = sphere_.locate(p, face_, near);
    if (!firstFace_) {
      firstPoint_ = p;
      firstFace_ = face_;
    }
    return *face_;
  }

  const Sphere& sphere_;
  const PreGenFace* face_;
  glm::dvec3 firstPoint_{0.0};
  const PreGenFace* firstFace_ = nullptr;
};

template <size_t... I>
std::array<SearchChain, sizeof...(I)> makeChains(
    const Sphere& sphere, const std::array<const PreGenFace*, sizeof...(I)>& starts,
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
  using Faces = std::array<const PreGenFace*, Chains>;
  const size_t pieces = (count + kPieceSize - 1) / kPieceSize;
  std::vector<Faces> ends(pieces);
  std::vector<std::array<std::pair<glm::dvec3, const PreGenFace*>, Chains>> firsts(pieces);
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
  runner.forEach(pieces, [&](size_t k) { run(k, Faces{}); });
  for (size_t k = 1; k < pieces; ++k) {
    bool same = true;
    for (size_t c = 0; c < Chains; ++c) {
      same = same && sphere.locate(firsts[k][c].first, ends[k - 1][c]) == firsts[k][c].second;
    }
    if (!same) run(k, ends[k - 1]);
  }
}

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
  std::vector<PreGenVertex>& made = sphere->madeOrder();
  const std::vector<PreGenVertex*>& verts = sphere->idOrder();
  // Work on each vertex alone in pieces, in the order they were made: neighbours in that order
  // lie close together on the sphere (and in the river generator's tables), unlike neighbours by
  // ID.
  const size_t pieces = (made.size() + kPieceSize - 1) / kPieceSize;

  // Rivers, then heights by the native chain in the order the vertices were made, then the base
  // temperatures.
  if (riverGen) {
    runner.forEach(pieces, [&](size_t k) {
      const size_t first = k * kPieceSize, count = std::min(made.size(), first + kPieceSize) - first;
      std::array<glm::dvec3, kPieceSize> directions{};
      double values[kPieceSize], distances[kPieceSize];
      for (size_t i = 0; i < count; ++i) directions[i] = made[first + i].direction;
      riverGen->riversAt(directions.data(), count, values, distances);
      for (size_t i = 0; i < count; ++i) {
        made[first + i].riverValue = values[i];
        made[first + i].riverDistance = distances[i];
      }
    });
  }
  const auto chainStart = std::chrono::steady_clock::now();
  for (PreGenVertex& v : made) {
    const glm::dvec3 offset = v.direction + glm::dvec3(1.2);
    const double dir[3] = {v.direction.x, v.direction.y, v.direction.z};
    const double off[3] = {offset.x, offset.y, offset.z};
    double result[4];
    chain.evaluate(noiseA, noiseB, options_, dir, off, v.riverValue, v.riverDistance, result);
    v.height = result[0];
  }
  heightChainSeconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - chainStart).count();
  const float offsetT = static_cast<float>(options_.temperatureOffset);
  for (PreGenVertex& v : made) {
    const glm::dvec3 d = v.direction;
    const glm::dvec3 offset = d + glm::dvec3(1.2);
    const double off[3] = {offset.x, offset.y, offset.z};
    double scaled[3];
    z.vec3Mul(scaled, off, 3070.5);
    const double m = 2.5 * z.noiseGet(noiseA, scaled, 2);
    const double lat = 1.0 - 2.0 * std::acos(std::clamp(d.y, -1.0, 1.0)) / kPi;
    const float f = static_cast<float>(-0.004 * 8388608.0 * std::max(0.0, v.height));
    const double base = 34.0 - 59.0 * std::fabs(lat) + f;
    v.baseTemperature[0] = static_cast<float>(options_.temperatureOffset + m) +
                           static_cast<float>(base - 20.0 * lat);
    v.baseTemperature[1] = static_cast<float>(base + 20.0 * lat) + offsetT;
    v.position = d * (1.0 + v.height);
  }

  // Pressure from the land share around each vertex and the latitude bands, then centred. The
  // walk reads compact tables: each vertex's ring (the corners of its faces, face after face, by
  // index) and whether each vertex is land.
  constexpr size_t kRingSlots = 18;  // six faces of three corners
  std::vector<uint32_t> rings(made.size() * kRingSlots);
  std::vector<uint8_t> ringSizes(made.size()), land(made.size());
  runner.forEach(pieces, [&](size_t k) {
    const size_t pieceEnd = std::min(made.size(), (k + 1) * kPieceSize);
    for (size_t m = k * kPieceSize; m < pieceEnd; ++m) {
      const PreGenVertex& v = made[m];
      uint32_t* ring = &rings[m * kRingSlots];
      int size = 0;
      for (int i = 0; i < v.faceCount; ++i) {
        for (const PreGenVertex* w : v.faces[i]->corners) ring[size++] = w->index;
      }
      ringSizes[m] = static_cast<uint8_t>(size);
      land[m] = v.height > 0.0;
    }
  });
  runner.forEach(pieces, [&](size_t k) {
    // The vertex and its two rings (at most 19), each counted once, in the order first met:
    // `seen` holds, by vertex, the vertex whose rings last met it.
    std::vector<uint32_t> seen(made.size(), UINT32_MAX);
    const size_t pieceEnd = std::min(made.size(), (k + 1) * kPieceSize);
    for (size_t m = k * kPieceSize; m < pieceEnd; ++m) {
      PreGenVertex& v = made[m];
      const uint32_t self = static_cast<uint32_t>(m);
      seen[self] = self;
      auto firstVisit = [&](uint32_t w) {
        if (seen[w] == self) return false;
        seen[w] = self;
        return true;
      };
      float share = 0.0f;
      const uint32_t* ring = &rings[m * kRingSlots];
      for (int a = 0; a < ringSizes[m]; ++a) {
        const uint32_t w = ring[a];
        if (!firstVisit(w)) continue;
        share = land[w] ? share + kShareStep : share - kShareStep;
        const uint32_t* around = &rings[w * kRingSlots];
        for (int b = 0; b < ringSizes[w]; ++b) {
          const uint32_t x = around[b];
          if (!firstVisit(x)) continue;
          share = land[x] ? share + kShareStep : share - kShareStep;
        }
      }
      const double y = v.direction.y;
      const double g = 0.05 * share;
      const double acy = std::acos(std::clamp(y, -1.0, 1.0));
      const float shift = static_cast<float>(0.2 * (1.0 - std::fabs(y)));
      const float theta0 = static_cast<float>(std::clamp(acy - shift, 0.0, kPi));
      const float theta1 = static_cast<float>(std::clamp(acy + shift, 0.0, kPi));
      v.pressure[0] = static_cast<float>(g);
      v.pressure[0] = static_cast<float>(v.pressure[0] + 0.1 * std::cos(6.0 * theta0));
      v.pressure[1] = static_cast<float>(-g);
      v.pressure[1] = static_cast<float>(v.pressure[1] + 0.1 * std::cos(6.0 * theta1));
    }
  });
  double accumulator[2] = {0.0, 0.0};
  for (const PreGenVertex* v : verts) {
    accumulator[0] += v->pressure[0];
    accumulator[1] += v->pressure[1];
  }
  const double count = static_cast<double>(verts.size());
  for (PreGenVertex* v : verts) {
    for (int s = 0; s < 2; ++s) {
      v->pressure[s] = static_cast<float>(v->pressure[s] - accumulator[s] / count);
    }
  }

  // Wind from the pressure differences toward two nearby points (one search chain for the points
  // toward t, one for those toward -b).
  const double cosAlpha = std::cos(kAlpha), sinAlpha = std::sin(kAlpha);
  auto rotate = [&](const glm::dvec3& v, const glm::dvec3& axis) {
    return v * cosAlpha + glm::cross(axis, v) * sinAlpha +
           axis * (glm::dot(axis, v) * (1.0 - cosAlpha));
  };
  runChainedPass<2>(runner, *sphere, verts.size(), [&](size_t first, size_t end, auto& chains) {
    for (size_t i = first; i < end; ++i) {
      PreGenVertex& v = *verts[i];
      // The samples are searched among the faces around the vertex: fetch the next vertex's.
      if (i + 1 < end) {
        const PreGenVertex& next = *verts[i + 1];
        for (int k = 0; k < next.faceCount; ++k) {
          __builtin_prefetch(next.faces[k]);
          __builtin_prefetch(reinterpret_cast<const char*>(next.faces[k]) + 64);
        }
      }
      const glm::dvec3 d = v.direction;
      glm::dvec3 t = std::fabs(d.y) > 0.9999998807907104
                         ? glm::dvec3(1.0, 0.0, 0.0)
                         : glm::normalize(glm::dvec3(d.z, 0.0, -d.x));
      const glm::dvec3 b = glm::normalize(glm::cross(d, t));
      const glm::dvec3 p1 = glm::normalize(rotate(d, b));
      const glm::dvec3 p2 = glm::normalize(rotate(d, t));
      const PressureSample s1 = chains[0].pressureAt(p1, &v);
      const PressureSample s2 = chains[1].pressureAt(p2, &v);
      const double k = 4.0 * std::sin(std::acos(std::clamp(d.y, -1.0, 1.0)) + kPi / 2.0);
      for (int s = 0; s < 2; ++s) {
        const double dE = static_cast<float>(v.pressure[s] - s1.pressure[s]);
        const double dN = static_cast<float>(v.pressure[s] - s2.pressure[s]);
        v.wind[s] = glm::dvec2(dE + k * dN, dN - k * dE);
      }
    }
  });

  // Rainfall from a moisture trace along the wind: one search chain for all traces, vertex after
  // vertex and season after season. The traces of a few vertices step along together, so that the
  // processor overlaps their work (each step of a trace waits on the one before it), a vertex's
  // two seasons in the two lanes of one vector; each trace
  // searches from its own last face. A search from any start finds the same face unless its point
  // lies on (or within rounding of) a face's edge, where the start decides: a trace whose first
  // point lies there runs again from the face the trace before it ended on, as one chain would.
  struct Trace {
    PreGenVertex* v;
    int s;
    glm::dvec3 dir;
    glm::dvec2 wind;
    const PreGenFace* face;
    glm::dvec3 firstPoint;
    const PreGenFace* firstFace;
    bool onEdge;
    TracePoint points[kTraceSamples];
  };
  auto start = [](Trace& t, PreGenVertex* v, int s) {
    t.v = v;
    t.s = s;
    t.dir = glm::normalize(v->position);
    t.wind = v->wind[s];
    t.points[0] = {v->height, t.dir.y, t.wind.y, v->pressure[s], v->baseTemperature[s]};
    // The first step searches the faces around the vertex: fetch their tests while the trace
    // starts.
    for (int k = 0; k < v->faceCount; ++k) {
      __builtin_prefetch(v->faces[k]);
      __builtin_prefetch(reinterpret_cast<const char*>(v->faces[k]) + 64);
    }
  };
  auto step = [&](Trace& t, int n, const PreGenFace* hint) {
    const double phi = 0.01 * t.wind.x, psi = 0.01 * t.wind.y;
    const glm::dvec3& dir = t.dir;
    const glm::dvec3 rx(dir.x, dir.y * std::cos(psi) - dir.z * std::sin(psi),
                        dir.y * std::sin(psi) + dir.z * std::cos(psi));
    const glm::dvec3 ry(rx.x * std::cos(phi) + rx.z * std::sin(phi), rx.y,
                        -rx.x * std::sin(phi) + rx.z * std::cos(phi));
    t.dir = glm::normalize(ry);
    t.face = sphere->locate(t.dir, hint, n == 1 ? t.v : nullptr);
    if (n == 1) {
      t.firstPoint = t.dir;
      t.firstFace = t.face;
      t.onEdge = !Sphere::inside(*t.face, t.dir);
    }
    const SeasonSample sample = Sphere::interpolateSeason(*t.face, t.dir, t.s);
    t.wind = sample.wind;
    t.points[n] = {sample.height, t.dir.y, t.wind.y, static_cast<float>(sample.pressure),
                   static_cast<float>(sample.baseTemperature)};
  };
  // Two traces' steps at once (each lane as `step` does it): the first trace searches from
  // `hintA`; the second from the first trace's new face on the first step, else from its own.
  auto stepPair = [&](Trace& a, Trace& b, int n, const PreGenFace* hintA) {
    const Lanes hundredth{0.01, 0.01};
    const Lanes phi = hundredth * Lanes{a.wind.x, b.wind.x};
    const Lanes psi = hundredth * Lanes{a.wind.y, b.wind.y};
    const Lanes cosPsi{std::cos(psi[0]), std::cos(psi[1])};
    const Lanes sinPsi{std::sin(psi[0]), std::sin(psi[1])};
    const Lanes cosPhi{std::cos(phi[0]), std::cos(phi[1])};
    const Lanes sinPhi{std::sin(phi[0]), std::sin(phi[1])};
    const Lanes3 dir = lanesOf(a.dir, b.dir);
    const Lanes3 rx{dir.x, dir.y * cosPsi - dir.z * sinPsi, dir.y * sinPsi + dir.z * cosPsi};
    const Lanes3 ry{rx.x * cosPhi + rx.z * sinPhi, rx.y, -rx.x * sinPhi + rx.z * cosPhi};
    const Lanes inverse = Lanes{1.0, 1.0} / sqrtLanes(dotLanes(ry, ry));
    const Lanes3 p{ry.x * inverse, ry.y * inverse, ry.z * inverse};
    a.dir = glm::dvec3(p.x[0], p.y[0], p.z[0]);
    b.dir = glm::dvec3(p.x[1], p.y[1], p.z[1]);
    a.face = sphere->locate(a.dir, hintA, n == 1 ? a.v : nullptr);
    b.face = sphere->locate(b.dir, n == 1 ? a.face : b.face, n == 1 ? b.v : nullptr);
    if (n == 1) {
      for (Trace* t : {&a, &b}) {
        t->firstPoint = t->dir;
        t->firstFace = t->face;
        t->onEdge = !Sphere::inside(*t->face, t->dir);
      }
    }
    const PreGenFace& fa = *a.face;
    const PreGenFace& fb = *b.face;
    const Lanes ka = lengthLanes(crossLanes(p - lanesOf(fa.dirs[1], fb.dirs[1]),
                                            lanesOf(fa.edges[0], fb.edges[0])));
    const Lanes kb = lengthLanes(crossLanes(p - lanesOf(fa.dirs[2], fb.dirs[2]),
                                            lanesOf(fa.edges[1], fb.edges[1])));
    const Lanes kc = lengthLanes(crossLanes(p - lanesOf(fa.dirs[0], fb.dirs[0]),
                                            lanesOf(fa.edges[2], fb.edges[2])));
    const Lanes sum = ka + kb + kc;
    Lanes w[3] = {ka / sum, kb / sum, kc / sum};
    for (int l = 0; l < 2; ++l) {
      if (!(sum[l] > 0.0)) w[0][l] = w[1][l] = w[2][l] = 1.0 / 3.0;
    }
    const Lanes zero{0.0, 0.0};
    Lanes height = zero, windX = zero, windY = zero, pressure = zero, temperature = zero;
    for (int c = 0; c < 3; ++c) {
      const PreGenVertex& va = *fa.corners[c];
      const PreGenVertex& vb = *fb.corners[c];
      height += w[c] * Lanes{va.height, vb.height};
      windX += w[c] * Lanes{va.wind[a.s].x, vb.wind[b.s].x};
      windY += w[c] * Lanes{va.wind[a.s].y, vb.wind[b.s].y};
      pressure += w[c] * Lanes{static_cast<double>(va.pressure[a.s]),
                               static_cast<double>(vb.pressure[b.s])};
      temperature += w[c] * Lanes{static_cast<double>(va.baseTemperature[a.s]),
                                  static_cast<double>(vb.baseTemperature[b.s])};
    }
    a.wind = glm::dvec2(windX[0], windY[0]);
    b.wind = glm::dvec2(windX[1], windY[1]);
    a.points[n] = {height[0], a.dir.y, a.wind.y, static_cast<float>(pressure[0]),
                   static_cast<float>(temperature[0])};
    b.points[n] = {height[1], b.dir.y, b.wind.y, static_cast<float>(pressure[1]),
                   static_cast<float>(temperature[1])};
  };
  auto rain = [](const Trace& t) {
    double moisture = 0.0;
    double previousT = t.points[kTraceSamples - 1].temperature;
    float rainfall = 0.0f;  // a trace without rain leaves it at 0
    for (int k = kTraceSamples - 1; k >= 0; --k) {
      const TracePoint& tp = t.points[k];
      const double T = tp.temperature;
      float e = static_cast<float>(0.01 * T * T - static_cast<float>(8.0 * tp.pressure));
      if (tp.height < 0.0) {
        e = e + e;
      } else {
        e = static_cast<float>((1.0 - std::max(0.0, tp.height)) * e);
      }
      moisture += 0.05 * std::max(0.0, static_cast<double>(e));
      if (moisture > 0.0) {
        const double c1 = std::clamp(-8.0 * tp.y, -1.0, 1.0);
        const double c2 = std::clamp(10.0 * tp.windY * c1, -1.0, 1.0);
        const double r = std::min(
            moisture, std::max(-1.0, ((1.0 - c2) - 0.1 * (T - previousT)) * moisture));
        if (r > 0.0) {
          moisture -= 0.001 * r;
          if (k == 0) rainfall = static_cast<float>(100.0 * r);
        }
      }
      previousT = T;
    }
    t.v->rainfall[t.s] = rainfall;
  };
  constexpr size_t kTogether = 4;  // vertices whose traces step along together
  runChainedPass<1>(runner, *sphere, verts.size(), [&](size_t first, size_t end, auto& chains) {
    SearchChain& chain = chains[0];
    Trace traces[2 * kTogether];
    for (size_t g = first; g < end; g += kTogether) {
      const size_t count = 2 * std::min(kTogether, end - g);
      for (size_t j = 0; j < count; ++j) {
        start(traces[j], verts[g + j / 2], static_cast<int>(j % 2));
      }
      for (size_t j = 0; j < count; j += 2) {
        // The first trace starts from the chain's face; the others from the first face of the
        // trace before them, a nearby guess checked below.
        stepPair(traces[j], traces[j + 1], 1, j == 0 ? chain.face() : traces[j - 1].face);
      }
      for (int n = 2; n < kTraceSamples; ++n) {
        for (size_t j = 0; j < count; j += 2) stepPair(traces[j], traces[j + 1], n, traces[j].face);
      }
      for (size_t j = 0; j < count; ++j) {
        Trace& t = traces[j];
        if (j > 0 && t.onEdge) {
          const PreGenFace* from = traces[j - 1].face;
          start(t, t.v, t.s);
          for (int n = 1; n < kTraceSamples; ++n) step(t, n, n == 1 ? from : t.face);
        }
        chain.accept(t.firstPoint, t.firstFace, t.face);
        rain(t);
      }
    }
  });

  records_.reserve(verts.size());
  for (const PreGenVertex* v : verts) {
    TerrainPreGenVert r{};
    r.id = v->id;
    r.height = v->height;
    for (int s = 0; s < 2; ++s) {
      r.windX[s] = static_cast<float>(v->wind[s].x);
      r.windY[s] = static_cast<float>(v->wind[s].y);
      r.rainfall[s] = v->rainfall[s];
      r.baseTemperature[s] = v->baseTemperature[s];
      r.pressure[s] = v->pressure[s];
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
