// Terrain life: splitting the whole planet to level 7 (faces per second, and the bytes the tree
// holds per face beside the sum of the record sizes), and a small region at the finest level
// following a moving point (time per update).

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <malloc.h>

#include "BenchTerrainWorld.h"
#include "TestTerrains.h"
#include "terrain/TerrainGenerator.h"

namespace {

using terrain_bench::kSeed;
using terrain_bench::world;
using terrain_test::TestServerTerrain;
using terrain_test::TestTerrainWorld;

// The heap's allocated bytes (the arena's and the chunks it mapped on their own), and the terrain's
// face blocks and vertex chunks, which are mapped apart from the heap.
size_t bytesHeld(const Terrain& terrain) {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + terrain.mappedBytes();
}

void BM_SubdivideWholePlanetToLevel7(benchmark::State& state) {
  TestTerrainWorld& w = world();
  double bytesPerFace = 0.0, floorPerFace = 0.0, faces = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto terrain = std::make_unique<TestServerTerrain>(kSeed);
    w.init(*terrain);
    const size_t before = bytesHeld(*terrain);
    state.ResumeTiming();

    terrain_test::subdivideEverywhereToLevel(*terrain, 7);

    state.PauseTiming();
    const size_t held = bytesHeld(*terrain) - before;
    const terrain_test::TreeCounts counts = terrain_test::countTree(*terrain);
    faces = static_cast<double>(counts.loadedFaces);
    bytesPerFace = static_cast<double>(held) / faces;
    floorPerFace = (faces * sizeof(TerrainFace) +
                    static_cast<double>(counts.verts) * sizeof(TerrainFaceVert)) /
                   faces;
    terrain.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(faces - 20));
  state.counters["faces"] = faces;
  // Everything the split made the heap hold (the generator's memory of each new vertex
  // included), per loaded face; the floor is the face and vertex records alone.
  state.counters["heldBytesPerFace"] = bytesPerFace;
  state.counters["recordBytesPerFace"] = floorPerFace;
  state.counters["heldToRecordRatio"] = bytesPerFace / floorPerFace;
}
BENCHMARK(BM_SubdivideWholePlanetToLevel7)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FinestRegionFollowingAPoint(benchmark::State& state) {
  TestTerrainWorld& w = world();
  auto terrain = std::make_unique<TestServerTerrain>(kSeed);
  w.init(*terrain);
  terrain->tick();
  // A walk along the equator in steps of about 2^-21 radians (a few finest faces at a time).
  const double step = std::ldexp(1.0, -21);
  double angle = 0.3;
  auto pointAt = [](double a) { return glm::dvec3(std::cos(a), 0.05, std::sin(a)); };
  terrain_test::subdivideAroundPoint(*terrain, pointAt(angle), 21, 1e-6);
  for (auto _ : state) {
    // The test's own anchor bookkeeping walks every face; only the terrain's update is timed.
    state.PauseTiming();
    angle += step;
    terrain->setAnchorLevels(terrain_test::anchorsAroundPoint(pointAt(angle), 21, 1e-6));
    state.ResumeTiming();
    terrain->tick();
  }
  state.counters["loadedFaces"] =
      static_cast<double>(terrain_test::countTree(*terrain).loadedFaces);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FinestRegionFollowingAPoint)->Unit(benchmark::kMicrosecond);

}  // namespace
