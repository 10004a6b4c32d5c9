#include "terrain/TerrainPreGenerator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <glm/geometric.hpp>
#include <lua.hpp>

#include "NativeInterface.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaRef.h"
#include "scripting/ZIDuzidu.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TerrainIDs.h"
#include "terrain/TerrainRiverGen.h"
#include "terrain/TriangleMath.h"
#include "terrain/WorldGenOptionsLua.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAlpha = kPi / 192.0;
constexpr float kShareStep = 0.027777778f;  // 1/36
constexpr int kPreGenLevel = 5;

struct PreGenFace;

struct PreGenVertex {
  uint64_t id = 0;
  glm::dvec3 direction{0.0};
  glm::dvec3 position{0.0};
  double height = 0.0;
  float baseTemperature[2] = {0.0f, 0.0f};
  float pressure[2] = {0.0f, 0.0f};
  glm::dvec2 wind[2] = {glm::dvec2(0.0), glm::dvec2(0.0)};
  float rainfall[2] = {0.0f, 0.0f};
  std::vector<PreGenFace*> faces;  // level-5 faces
};

struct PreGenFace {
  PreGenVertex* corners[3] = {nullptr, nullptr, nullptr};
  PreGenFace* children[4] = {nullptr, nullptr, nullptr, nullptr};
  PreGenFace* parent = nullptr;
};

// A value of a vertex field sampled at a direction.
struct Sample {
  double height;
  glm::dvec2 wind[2];
  double pressure[2];
  double baseTemperature[2];
};

class Sphere {
 public:
  Sphere(const std::vector<qbHeightGetFn>& chain, qbNoise* noiseA, qbNoise* noiseB,
         const WorldGenOptions& options, TerrainRiverGen* riverGen, int levels, double* chainTime)
      : chain_(chain),
        noiseA_(noiseA),
        noiseB_(noiseB),
        options_(options),
        riverGen_(riverGen),
        levels_(levels),
        mask_(vertCoordMaskForLevels(levels)),
        chainTime_(chainTime) {}

  void build() {
    for (int j = 0; j < 12; ++j) {
      PreGenVertex& v = verts_[static_cast<uint64_t>(j)];
      v.id = static_cast<uint64_t>(j);
      v.direction = glm::normalize(icosahedronVerts[j]);
      v.position = v.direction;
      generate(v);
    }
    for (int j = 0; j < 20; ++j) {
      PreGenFace* face = newFace(nullptr);
      for (int c = 0; c < 3; ++c) face->corners[c] = &verts_[icosahedronFaces[j][c]];
      base_[j] = face;
      subdivide(face, 0, static_cast<uint32_t>(j));
    }
  }

  std::map<uint64_t, PreGenVertex>& verts() { return verts_; }

  // The face holding p, searched from `hint` upward and then down through the children.
  PreGenFace* locate(const glm::dvec3& p, PreGenFace*& hint) const {
    PreGenFace* f = hint;
    while (f && !pointInSphericalTriangle(p, f->corners[0]->direction, f->corners[1]->direction,
                                          f->corners[2]->direction)) {
      f = f->parent;
    }
    if (!f) f = base_[icoFaceForDirection(p)];
    while (f->children[0]) {
      f = f->children[childIndexForPointInTriangle(p, f->corners[0]->direction,
                                                   f->corners[1]->direction,
                                                   f->corners[2]->direction)];
    }
    hint = f;
    return f;
  }

  Sample sample(const glm::dvec3& p, PreGenFace*& hint) const {
    PreGenFace* f = locate(p, hint);
    const auto w = barycentricWeightsForPointInTriangle(p, f->corners[0]->direction,
                                                        f->corners[1]->direction,
                                                        f->corners[2]->direction);
    Sample s{};
    for (int c = 0; c < 3; ++c) {
      const PreGenVertex& v = *f->corners[c];
      s.height += w[c] * v.height;
      for (int k = 0; k < 2; ++k) {
        s.wind[k] += w[c] * v.wind[k];
        s.pressure[k] += w[c] * v.pressure[k];
        s.baseTemperature[k] += w[c] * v.baseTemperature[k];
      }
    }
    return s;
  }

 private:
  PreGenFace* newFace(PreGenFace* parent) {
    faces_.push_back(std::make_unique<PreGenFace>());
    faces_.back()->parent = parent;
    return faces_.back().get();
  }

  PreGenVertex* midpoint(PreGenVertex* a, PreGenVertex* b, uint32_t baseFace) {
    const uint64_t id =
        midpointVertID(a->id, b->id, baseFace, levels_, static_cast<uint32_t>(mask_));
    auto found = verts_.find(id);
    if (found != verts_.end()) return &found->second;
    PreGenVertex& v = verts_[id];
    v.id = id;
    v.direction = glm::normalize(a->direction + b->direction);
    v.position = v.direction;
    generate(v);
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
          for (int i = 0; i < 3; ++i) face->children[k]->corners[i]->faces.push_back(face->children[k]);
        }
      }
      for (int k = 0; k < 3; ++k) subdivide(face->children[k], depth + 1, baseFace);
      face = face->children[3];
      ++depth;
    }
  }

  void generate(PreGenVertex& v) {
    const ZIDuziduFunctions& z = zidFunctions();
    const glm::dvec3 d = v.direction;
    double riverDistance = 1.0;
    const double riverValue = riverGen_ ? riverGen_->riverAt(d, &riverDistance) : 0.0;
    const auto chainStart = std::chrono::steady_clock::now();
    const glm::dvec3 offset = d + glm::dvec3(1.2);
    const double dir[3] = {d.x, d.y, d.z};
    const double off[3] = {offset.x, offset.y, offset.z};
    double result[4] = {0.0, 0.0, 0.0, 0.0};
    for (qbHeightGetFn f : chain_) {
      double next[4] = {0.0, 0.0, 0.0, 0.0};
      WorldGenOptions copy = options_;
      const double* r = f(next, result, noiseA_, noiseB_, dir, off, &copy, riverValue,
                          riverDistance);
      std::memcpy(result, r ? r : next, sizeof(result));
    }
    *chainTime_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - chainStart)
                       .count();
    const double height = result[0];
    v.height = height;

    double scaled[3];
    z.vec3Mul(scaled, off, 3070.5);
    const double m = 2.5 * z.noiseGet(noiseA_, scaled, 2);
    const double lat = 1.0 - 2.0 * std::acos(std::clamp(d.y, -1.0, 1.0)) / kPi;
    const float f = static_cast<float>(-0.004 * 8388608.0 * std::max(0.0, height));
    const double base = 34.0 - 59.0 * std::fabs(lat) + f;
    const float offsetT = static_cast<float>(options_.temperatureOffset);
    v.baseTemperature[0] = static_cast<float>(options_.temperatureOffset + m) +
                           static_cast<float>(base - 20.0 * lat);
    v.baseTemperature[1] = static_cast<float>(base + 20.0 * lat) + offsetT;
    v.position = d * (1.0 + height);
  }

  const std::vector<qbHeightGetFn>& chain_;
  qbNoise* noiseA_;
  qbNoise* noiseB_;
  const WorldGenOptions& options_;
  TerrainRiverGen* riverGen_;
  int levels_;
  uint64_t mask_;
  double* chainTime_;
  std::map<uint64_t, PreGenVertex> verts_;
  PreGenFace* base_[20] = {};
  std::vector<std::unique_ptr<PreGenFace>> faces_;
};

glm::dvec3 rotate(const glm::dvec3& v, const glm::dvec3& axis, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return v * c + glm::cross(axis, v) * s + axis * (glm::dot(axis, v) * (1.0 - c));
}

}  // namespace

TerrainPreGenerator::TerrainPreGenerator(const std::vector<DynamicLibrary*>& nativeLibraries,
                                         TerrainRiverGen* riverGen, uint32_t seed, int levels,
                                         const VXLuaRef* options) {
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

  if (options && !options->isNilOrFalse()) {
    lua_State* L = options->state();
    const int top = lua_gettop(L);
    options->push(L);
    options_ = newWorldGenOptionsFromLua(L, -1);
    lua_settop(L, top);
  } else {
    options_ = newWorldGenOptionsFromLua(nullptr, 0);
  }

  std::vector<qbHeightGetFn> chain;
  for (DynamicLibrary* library : nativeLibraries) {
    if (!library) continue;
    qbHeightGetFn heightGet = nullptr;
    if (library->getSymbol("qbHeightGet", heightGet)) {
      qbReplacesPreviousHeightFn replaces = nullptr;
      if (!library->getSymbol("qbReplacesPreviousHeight", replaces) || replaces()) chain.clear();
      chain.push_back(heightGet);
    }
    qbHeightInitFn heightInit = nullptr;
    if (library->getSymbol("qbHeightInit", heightInit)) {
      WorldGenOptions copy = options_;
      heightInit(noiseA, noiseB, &copy);
    }
  }
  Timer timer;

  auto sphere = std::make_unique<Sphere>(chain, noiseA, noiseB, options_, riverGen, levels,
                                         &heightChainSeconds_);
  sphere->build();
  auto& verts = sphere->verts();

  // Pressure from the land share around each vertex and the latitude bands.
  double accumulator[2] = {0.0, 0.0};
  std::vector<uint64_t> visited;
  for (auto& [id, v] : verts) {
    visited.assign(1, id);
    auto firstVisit = [&](uint64_t vid) {
      if (std::find(visited.begin(), visited.end(), vid) != visited.end()) return false;
      visited.push_back(vid);
      return true;
    };
    float share = 0.0f;
    for (PreGenFace* f : v.faces) {
      for (PreGenVertex* w : f->corners) {
        if (!firstVisit(w->id)) continue;
        share = w->height > 0.0 ? share + kShareStep : share - kShareStep;
        for (PreGenFace* g : w->faces) {
          for (PreGenVertex* x : g->corners) {
            if (!firstVisit(x->id)) continue;
            share = x->height > 0.0 ? share + kShareStep : share - kShareStep;
          }
        }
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
    accumulator[0] += v.pressure[0];
    accumulator[1] += v.pressure[1];
  }
  const double count = static_cast<double>(verts.size());
  for (auto& [id, v] : verts) {
    for (int s = 0; s < 2; ++s) {
      v.pressure[s] = static_cast<float>(v.pressure[s] - accumulator[s] / count);
    }
  }

  // Wind from the pressure differences toward two nearby points.
  PreGenFace* hintT = nullptr;
  PreGenFace* hintB = nullptr;
  for (auto& [id, v] : verts) {
    const glm::dvec3 d = v.direction;
    glm::dvec3 t = std::fabs(d.y) > 0.9999998807907104 ? glm::dvec3(1.0, 0.0, 0.0)
                                                       : glm::normalize(glm::dvec3(d.z, 0.0, -d.x));
    const glm::dvec3 b = glm::normalize(glm::cross(d, t));
    const glm::dvec3 p1 = glm::normalize(rotate(d, b, kAlpha));
    const glm::dvec3 p2 = glm::normalize(rotate(d, t, kAlpha));
    const Sample s1 = sphere->sample(p1, hintT);
    const Sample s2 = sphere->sample(p2, hintB);
    const double k = 4.0 * std::sin(std::acos(std::clamp(d.y, -1.0, 1.0)) + kPi / 2.0);
    for (int s = 0; s < 2; ++s) {
      const double dE = static_cast<float>(v.pressure[s] - s1.pressure[s]);
      const double dN = static_cast<float>(v.pressure[s] - s2.pressure[s]);
      v.wind[s] = glm::dvec2(dE + k * dN, dN - k * dE);
    }
  }

  // Rainfall from a moisture trace along the wind.
  PreGenFace* hintR = nullptr;
  struct TracePoint {
    double height, y, windY, pressure, temperature;
  };
  TracePoint trace[20];
  for (auto& [id, v] : verts) {
    for (int s = 0; s < 2; ++s) {
      glm::dvec3 dir = glm::normalize(v.position);
      glm::dvec2 wind = v.wind[s];
      trace[0] = {v.height, dir.y, wind.y, v.pressure[s], v.baseTemperature[s]};
      for (int i = 1; i < 20; ++i) {
        const double phi = 0.01 * wind.x, psi = 0.01 * wind.y;
        const glm::dvec3 rx(dir.x, dir.y * std::cos(psi) - dir.z * std::sin(psi),
                            dir.y * std::sin(psi) + dir.z * std::cos(psi));
        const glm::dvec3 ry(rx.x * std::cos(phi) + rx.z * std::sin(phi), rx.y,
                            -rx.x * std::sin(phi) + rx.z * std::cos(phi));
        dir = glm::normalize(ry);
        const Sample sample = sphere->sample(dir, hintR);
        wind = sample.wind[s];
        trace[i] = {sample.height, dir.y, wind.y, static_cast<float>(sample.pressure[s]),
                    static_cast<float>(sample.baseTemperature[s])};
      }
      double moisture = 0.0;
      double previousT = trace[19].temperature;
      for (int k = 19; k >= 0; --k) {
        const TracePoint& tp = trace[k];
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
          const double r =
              std::min(moisture, std::max(-1.0, ((1.0 - c2) - 0.1 * (T - previousT)) * moisture));
          if (r > 0.0) {
            moisture -= 0.001 * r;
            if (k == 0) v.rainfall[s] = static_cast<float>(100.0 * r);
          }
        }
        previousT = T;
      }
    }
  }

  records_.reserve(verts.size());
  for (auto& [id, v] : verts) {
    TerrainPreGenVert r{};
    r.id = id;
    r.height = v.height;
    for (int s = 0; s < 2; ++s) {
      r.windX[s] = static_cast<float>(v.wind[s].x);
      r.windY[s] = static_cast<float>(v.wind[s].y);
      r.rainfall[s] = v.rainfall[s];
      r.baseTemperature[s] = v.baseTemperature[s];
      r.pressure[s] = v.pressure[s];
    }
    records_.push_back(r);
  }
  VXLog("pregeneration complete in %.2fs", timer.secondsSinceLastCall());

  sphere.reset();
  z.noiseDelete(noiseA);
  z.noiseDelete(noiseB);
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
