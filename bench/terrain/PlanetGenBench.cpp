// Planet generation: the whole pre-generation (10242 records) beside the time the native height
// chain takes inside the same run (its baseline), on the calling thread alone and with one thread
// per core, and vertex generation at level 21.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <memory>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "foundation/Paths.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/MaterialTable.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TerrainPreGenerator.h"
#include "terrain/TerrainRiverGen.h"

namespace {

// Made on the first call and kept for the process; BM_PreGeneration calls it before its timed
// loop, so this construction is never part of its timing.
TerrainRiverGen& rivers() {
  static TerrainRiverGen gen(22, 2024, 0.5);
  return gen;
}

// Opened once and kept for the process; both benchmarks pass its address as the only entry of the
// library list.
DynamicLibrary& baseLibrary() {
  static DynamicLibrary library(getResourcePath("mods/ZORidezud"));
  return library;
}

// Argument: the threads in all (0: one per hardware thread, 1: the calling thread alone).
void BM_PreGeneration(benchmark::State& state) {
  TerrainRiverGen& gen = rivers();
  // Passed to the pre-generator as is, so 0 reaches it unchanged; only the counter below turns 0
  // into a core count.
  const unsigned threads = static_cast<unsigned>(state.range(0));
  double chain = 0.0, total = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Only this construction falls between the two clock reads, so `total` is the whole
    // pre-generation and `chain` is the part of it the run itself reports.
    TerrainPreGenerator run({&baseLibrary()}, &gen, 2024, 22, nullptr, threads);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    chain += run.heightChainSeconds();
    benchmark::DoNotOptimize(run.records().data());
  }
  // kAvgIterations divides the summed chain time by the iteration count, giving seconds per run.
  state.counters["heightChainSeconds"] = benchmark::Counter(chain, benchmark::Counter::kAvgIterations);
  // A ratio of sums, so the iteration counts cancel: 6.0 s total over 1.5 s of chain gives 4.0.
  state.counters["ratioToHeightChain"] = total / chain;
  // hardware_concurrency may return 0, hence the floor of 1.
  state.counters["threads"] = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  state.SetItemsProcessed(state.iterations() * 10242);
}
BENCHMARK(BM_PreGeneration)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateVertLevel21(benchmark::State& state) {
  VXLuaEnvironment environment(getResourcePath("scripts/"), "Bench");
  MaterialTable materials;
  LuaRef list = environment.getModule("common/material")->callFunction("materials");
  list.push();
  materials.buildFromLuaArray(environment.state(), -1);
  lua_pop(environment.state(), 1);
  // Built once outside the timed loop; its bytes seed the generator.
  TerrainPreGenerator pre({&baseLibrary()}, &rivers(), 2024, 22, nullptr);
  NativeCallbackTable table{};
  TerrainGenerator generator(&environment, {&baseLibrary()}, &materials, &table, pre.bytes(),
                             &rivers(), 2024, 22, nullptr);
  uint64_t id = 0x1000000;
  for (auto _ : state) {
    // A spiral over the sphere: `a` turns about 2.4 radians per id and z steps 0.000137 per id,
    // wrapped into [-1, 1); for id 0x1000000, 16777216 × 0.000137 = 2298.478592, fmod 2 gives
    // 0.478592, so z = -0.521408.
    const double a = static_cast<double>(id) * 2.399963, z = std::fmod(id * 0.000137, 2.0) - 1.0;
    // Gives the point unit length.
    const double r = std::sqrt(1.0 - z * z);
    TerrainFaceVert v;
    v.uniqueID = id++;
    v.level = 21;
    v.normalizedVert = glm::dvec3(r * std::cos(a), z, r * std::sin(a));
    generator.generateVert(v);
    benchmark::DoNotOptimize(v.baseAltitude);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateVertLevel21);

}  // namespace
