// One planet preview computation on the calling thread (no queues, nothing published), beside the
// generator work it is made of: the pre-generation and terrain generator of the seed, then
// generateVert and assignTerrainTypesForVert over the same vertices, level by level (aim: within
// 1.3x). Measured in one run; compare as a ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "foundation/Paths.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/MaterialTable.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TerrainLuaEnvironmentSetups.h"
#include "terrain/TerrainPreGenerator.h"
#include "terrain/TerrainRiverGen.h"
#include "ui/GlobeThread.h"

namespace {

constexpr int32_t kSeed = 4242;

struct PreviewWorld {
  PreviewWorld() {
    registerTerrainLuaEnvironmentSetups();
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "GlobeBench");
    lua_State* L = environment->state();
    mods = std::make_unique<ModManager>(environment.get(), LuaRef(L), LuaRef(L), LuaRef(L), LuaRef(L),
                                        std::vector<std::string>{});
    materials = std::make_unique<MaterialTable>(*environment);
    preview.setGeneratorSources(environment.get(), mods.get(), materials.get());
    preview.seed = kSeed;
    preview.buildMesh();
  }
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<ModManager> mods;
  std::unique_ptr<MaterialTable> materials;
  GlobePreview preview;
};

PreviewWorld& world() {
  static PreviewWorld instance;
  return instance;
}

void BM_GlobeComputePreview(benchmark::State& state) {
  PreviewWorld& w = world();
  w.preview.computePreview(0);  // the river generator of the seed, made once as the thread does
  for (auto _ : state) benchmark::DoNotOptimize(w.preview.computePreview(0));
}
BENCHMARK(BM_GlobeComputePreview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobeGeneratorWorkAlone(benchmark::State& state) {
  PreviewWorld& w = world();
  TerrainRiverGen rivers(GlobePreview::kGeneratorLevels, kSeed, nullptr);
  std::vector<DynamicLibrary*> libraries;
  for (const auto& library : w.mods->libraries()) libraries.push_back(library.get());
  NativeCallbackTable table{};
  for (auto _ : state) {
    TerrainPreGenerator preGen(libraries, &rivers, static_cast<uint32_t>(kSeed), GlobePreview::kGeneratorLevels,
                               nullptr);
    TerrainGenerator generator(w.environment.get(), libraries, w.materials.get(), &table, preGen.bytes(), &rivers,
                               kSeed, GlobePreview::kGeneratorLevels, nullptr);
    for (int level = 0; level <= GlobePreview::kLevels + 1; ++level) {
      for (TerrainFaceVert* v : w.preview.levelVertices()[level]) {
        generator.generateVert(*v);
        generator.assignTerrainTypesForVert(*v, 0);
      }
    }
  }
}
BENCHMARK(BM_GlobeGeneratorWorkAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
