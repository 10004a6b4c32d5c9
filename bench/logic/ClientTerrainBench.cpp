// The client terrain's mesh work against the raw work it wraps, on a terrain of the object tests'
// shared world built around a player on the ground with a fine detail factor (about 10,000 finest
// faces), on the render benchmarks' Vulkan context:
// - the full rewrite of 10,000 finest faces, beside a plain loop packing the same 48-byte vertices
//   from doubles prepared beforehand (aim: within 1.5x);
// - the virtual detail pass over 800 coarse faces, each getting its first level of detail, beside
//   TerrainGenerator::generateVert of the same 2,400 edge midpoints on a generator of the same
//   world (aim: within 1.3x). Midpoints are generated once per generator and then come from its
//   cache, so each pair of runs takes 800 faces neither side has seen: the benchmark runs a fixed
//   number of iterations over the faces the terrain holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <glm/geometric.hpp>

#include "ClientTerrainRig.h"
#include "LogicBenchSupport.h"
#include "render/RenderBenchSupport.h"
#include "terrain/TerrainGenerator.h"

namespace {

using logic_bench::runTimedPairs;

constexpr size_t kRewrittenFaces = 10000;
constexpr size_t kDetailFaces = ClientTerrain::kDetailPassLimit;
constexpr int kDetailIterations = 6;

struct BenchTerrain {
  BenchTerrain() {
    logic_bench::quietPlatformLog();
    rig = std::make_unique<client_terrain_test::ClientTerrainRig>(&render_bench::context());
    rig->update({.detailFactor = 0.65});
    ClientTerrain& terrain = *rig->terrain;
    finest = rig->slotFaces(terrain.levels - 1);
    if (finest.size() < kRewrittenFaces) throw std::runtime_error("the bench terrain has too few finest faces");
    finest.resize(kRewrittenFaces);
    std::sort(finest.begin(), finest.end(), [](const TerrainFace* a, const TerrainFace* b) { return a->poolIndex < b->poolIndex; });
    // The coarse faces waiting for their first level of detail, in sets of 800.
    std::vector<TerrainFace*> waiting;
    for (int level = terrain.levels - 5; level >= terrain.firstUpdateLevel; --level) {
      for (TerrainFace* face : rig->slotFaces(level)) {
        if (face->meshState == 0) waiting.push_back(face);
      }
    }
    for (size_t first = 0; first + kDetailFaces <= waiting.size(); first += kDetailFaces) {
      detailSets.emplace_back(waiting.begin() + long(first), waiting.begin() + long(first + kDetailFaces));
    }
  }
  std::unique_ptr<client_terrain_test::ClientTerrainRig> rig;
  std::vector<TerrainFace*> finest;
  std::vector<std::vector<TerrainFace*>> detailSets;
  size_t nextDetailSet = 0;
};

BenchTerrain& benchTerrain() {
  static BenchTerrain terrain;
  return terrain;
}

// What the rewrite packs, prepared as doubles.
struct PreparedFace {
  glm::dvec3 pos[3];
  double altitude[3];
  glm::dvec3 normal[3];
  glm::dvec3 edge;
  int32_t colourA[3], colourB[3];
};

void BM_FinestFaceRewrite(benchmark::State& state) {
  BenchTerrain& bench = benchTerrain();
  ClientTerrain& terrain = *bench.rig->terrain;
  std::vector<PreparedFace> prepared(bench.finest.size());
  for (size_t i = 0; i < bench.finest.size(); ++i) {
    const TerrainFace* face = bench.finest[i];
    PreparedFace& p = prepared[i];
    for (int c = 0; c < 3; ++c) {
      const TerrainFaceVert& v = *face->verts[c];
      const bool own = v.faces.size() > 4;
      p.pos[c] = own ? v.pos : v.edgeMidpointPos;
      p.altitude[c] = own ? v.altitude : v.edgeMidpointAltitude;
      p.normal[c] = own ? v.normal : v.edgeNormal;
      p.colourA[c] = v.materialInfoA;
      p.colourB[c] = v.materialInfoB;
    }
    p.edge = glm::normalize(p.pos[2] - p.pos[0]);
  }
  std::vector<FinestTerrainVertex> packed(3 * prepared.size());
  const glm::dvec3 origin = terrain.origin;

  auto raw = [&] {
    for (size_t i = 0; i < prepared.size(); ++i) {
      const PreparedFace& p = prepared[i];
      const uint32_t edge = packSignedBytes(glm::normalize(p.pos[2] - p.pos[0]));
      for (int c = 0; c < 3; ++c) {
        FinestTerrainVertex& v = packed[3 * i + size_t(c)];
        const glm::vec3 position((p.pos[c] - origin) * kTerrainRenderScale);
        v.x = position.x;
        v.y = position.y;
        v.z = position.z;
        v.w = float(p.altitude[c] * kTerrainRenderScale);
        v.normal = packSignedBytes(p.normal[c]);
        v.edge = edge;
        v.colour0 = uint32_t(p.colourA[0]);
        v.colour1 = uint32_t(p.colourA[1]);
        v.colour2 = uint32_t(p.colourA[2]);
        v.colourB0 = uint32_t(p.colourB[0]);
        v.colourB1 = uint32_t(p.colourB[1]);
        v.colourB2 = uint32_t(p.colourB[2]);
      }
    }
    benchmark::DoNotOptimize(packed.data());
  };
  auto engine = [&] {
    terrain.rewriteFaces(bench.finest);
    benchmark::DoNotOptimize(terrain.finestVertices.data());
  };
  logic_bench::runPairs(state, "rewriteRatio", raw, engine);
}
BENCHMARK(BM_FinestFaceRewrite)->Unit(benchmark::kMillisecond);

void BM_VirtualDetailPass(benchmark::State& state) {
  BenchTerrain& bench = benchTerrain();
  ClientTerrain& terrain = *bench.rig->terrain;
  TerrainGenerator& generator = *client_terrain_test::world().world.generator;
  size_t rawSet = bench.nextDetailSet;
  size_t engineSet = bench.nextDetailSet;
  auto nextSet = [&](size_t& set) -> const std::vector<TerrainFace*>& {
    if (set >= bench.detailSets.size()) throw std::runtime_error("the bench terrain ran out of fresh faces");
    return bench.detailSets[set++];
  };

  auto raw = [&] {
    const std::vector<TerrainFace*>& faces = nextSet(rawSet);
    std::vector<TerrainFaceVert> midpoints(3 * faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      const TerrainFace* face = faces[i];
      for (int e = 0; e < 3; ++e) {
        const TerrainFaceVert& a = *face->verts[e];
        const TerrainFaceVert& b = *face->verts[(e + 1) % 3];
        TerrainFaceVert& m = midpoints[3 * i + size_t(e)];
        m.uniqueID = midpointVertID(a.uniqueID, b.uniqueID, uint32_t(faceIDBaseFace(face->uniqueID)),
                                    terrain.levels, uint32_t(terrain.vertCoordMask));
        m.normalizedVert = glm::normalize(a.normalizedVert + b.normalizedVert);
        m.level = terrain.levels + 1;
        for (int s = 0; s < 2; ++s) {
          m.wind[s] = (a.wind[s] + b.wind[s]) * 0.5f;
          m.pregenRainfall[s] = (a.pregenRainfall[s] + b.pregenRainfall[s]) * 0.5;
          m.pressure[s] = (a.pressure[s] + b.pressure[s]) * 0.5;
        }
      }
    }
    const auto start = std::chrono::steady_clock::now();
    for (TerrainFaceVert& m : midpoints) generator.generateVert(m);
    return logic_bench::secondsSince(start);
  };
  auto engine = [&] {
    const std::vector<TerrainFace*>& faces = nextSet(engineSet);
    for (auto& pending : terrain.pendingDetailFaceIDs) pending.clear();
    for (TerrainFace* face : faces) terrain.pendingDetailFaceIDs[face->level].insert(face->uniqueID);
    const auto start = std::chrono::steady_clock::now();
    terrain.runVirtualDetailPass();
    const double seconds = logic_bench::secondsSince(start);
    for (TerrainFace* face : faces) {
      if (face->meshState != 1) throw std::runtime_error("a face of the pass did not get its detail");
    }
    return seconds;
  };
  runTimedPairs(state, "detailPassRatio", raw, engine);
  bench.nextDetailSet = std::max(rawSet, engineSet);
}
BENCHMARK(BM_VirtualDetailPass)->Unit(benchmark::kMillisecond)->Iterations(kDetailIterations);

}  // namespace
