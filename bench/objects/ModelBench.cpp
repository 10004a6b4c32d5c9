// Reading models and posing skeletons, each beside a baseline measured in the same run:
// - a 20,000-triangle skinned model against a rapidjson parse of its JSON plus a copy of the bytes
//   of its accessors (both read the file);
// - that mesh in the edge-decal material "grass" against a plain material;
// - evaluateBlended for 1,000 walkers, throttled (each evaluated every eighth call) against
//   unthrottled.
#include "objects/ModelJson.h"  // first: it configures rapidjson

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "GlbWriter.h"
#include "Shapes.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "objects/BonePoseEvaluator.h"
#include "objects/Model.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/MaterialTable.h"

namespace {

constexpr int kGridCells = 100;  // 100 x 100 squares: 20,000 triangles

// A grid bent into a figure's height and bound to a chain of five joints, two per vertex.
std::string skinnedGridFile() {
  modelgen::GlbDocument document;
  modelgen::Primitive grid = modelgen::gridPrimitive("rock", 2.0f, kGridCells);
  grid.skinned = true;
  for (modelgen::Vertex& vertex : grid.vertices) {
    const float height = (vertex.position.z + 1.0f) * 1.0f;  // 0..2 along the grid
    vertex.position = glm::vec3(vertex.position.x, height, 0.05f * vertex.position.x * vertex.position.x);
    const float along = height / 2.0f * 4.0f;
    const int joint = std::min(3, static_cast<int>(along));
    const float weight = 1.0f - (along - joint) * 0.5f;
    vertex.joints = glm::u16vec4(joint, joint + 1, 0, 0);
    vertex.weights = glm::vec4(weight, 1.0f - weight, 0.0f, 0.0f);
  }
  modelgen::Node mesh;
  mesh.name = "figure";
  mesh.mesh = document.addMesh({grid});
  mesh.skin = 0;
  document.addNode(mesh);
  std::vector<int> joints;
  std::vector<glm::mat4> inverseBind;
  for (int j = 0; j < 5; ++j) {
    modelgen::Node joint;
    joint.name = "joint" + std::to_string(j);
    joint.translation = glm::vec3(0.0f, j ? 0.5f : 0.0f, 0.0f);
    if (j < 4) joint.children.push_back(2 + j);
    joints.push_back(document.addNode(joint));
    inverseBind.push_back(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -0.5f * j, 0.0f)));
  }
  document.addSkin(joints, inverseBind);
  return document.toGlb();
}

// The Lua environment, materials and model information the benchmarks share.
struct ModelBenchWorld {
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<MaterialTable> materials;
  std::string gridPath;
  std::map<std::string, std::string> overrides;
  int32_t plainIndex = 9001, grassIndex = 9002, walkerIndex = 9003;

  ModelBenchWorld() {
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Bench");
    materials = std::make_unique<MaterialTable>(*environment);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "pelmora-bench-models";
    std::filesystem::create_directories(folder);
    gridPath = (folder / "grid.glb").string();
    modelgen::writeFile(gridPath, skinnedGridFile());
    overrides["models/bench/grid.glb"] = gridPath;
    environment->runString("local infos = vxrequire('common/model').modelInfos "
                           "infos[9001] = { path = 'bench/grid.glb' } "
                           "infos[9002] = { path = 'bench/grid.glb', materialRemap = { rock = 'grass' } } "
                           "infos[9003] = { path = 'walker.glb' }");
  }

  static ModelBenchWorld& shared() {
    static ModelBenchWorld world;
    return world;
  }
};

void BM_ReadSkinnedModel20k(benchmark::State& state) {
  ModelBenchWorld& world = ModelBenchWorld::shared();
  for (auto _ : state) {
    Model model(world.plainIndex, *world.environment, *world.materials, world.overrides);
    if (model.faces.size() != 2u * kGridCells * kGridCells) state.SkipWithError("the grid did not read");
    benchmark::DoNotOptimize(model.faces.data());
  }
}
BENCHMARK(BM_ReadSkinnedModel20k)->Unit(benchmark::kMicrosecond);

// The baseline: the file read, its JSON parsed, the bytes of every accessor copied out.
void BM_ParseJsonAndCopyAccessors20k(benchmark::State& state) {
  ModelBenchWorld& world = ModelBenchWorld::shared();
  std::vector<uint8_t> copy;
  for (auto _ : state) {
    const std::string bytes = getFileContents(world.gridPath);
    uint32_t jsonLength = 0;
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    model_json::Document document;
    document.Parse<kModelJsonParseFlags>(bytes.data() + 20, jsonLength);
    const uint8_t* binary = reinterpret_cast<const uint8_t*>(bytes.data()) + 28 + jsonLength;
    const model_json::Value& views = document["bufferViews"];
    copy.clear();
    for (const model_json::Value& accessor : document["accessors"].GetArray()) {
      const model_json::Value& view = views[accessor["bufferView"].GetUint()];
      const uint8_t* begin = binary + view["byteOffset"].GetInt64();
      copy.insert(copy.end(), begin, begin + view["byteLength"].GetInt64());
    }
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ParseJsonAndCopyAccessors20k)->Unit(benchmark::kMicrosecond);

void BM_ReadSkinnedModel20kInGrass(benchmark::State& state) {
  ModelBenchWorld& world = ModelBenchWorld::shared();
  for (auto _ : state) {
    Model model(world.grassIndex, *world.environment, *world.materials, world.overrides);
    if (model.edgeDecals.empty()) state.SkipWithError("no edge decals");
    benchmark::DoNotOptimize(model.edgeDecals.data());
  }
}
BENCHMARK(BM_ReadSkinnedModel20kInGrass)->Unit(benchmark::kMicrosecond);

// 1,000 walkers of the game's walker model, each at its own place in the walk.
void evaluateWalkers(benchmark::State& state, bool throttled) {
  ModelBenchWorld& world = ModelBenchWorld::shared();
  static const Model walker(world.walkerIndex, *world.environment, *world.materials, {});
  if (walker.keyFrames.size() < 4) {
    state.SkipWithError("the walker has no walk");
    return;
  }
  AnimationKeyFrameEntry entries[5];
  for (int i = 0; i < 5; ++i) entries[i].frameIndex = i;
  constexpr int kWalkers = 1000;
  std::vector<BonePoseState> states(kWalkers);
  std::vector<BonePoseOutput> outputs(kWalkers);
  BoneLimits limits;
  for (int i = 0; i < kWalkers; ++i) {
    for (int e = 0; e < 4; ++e) states[i].slotEntries[0][e] = &entries[i % 2 + e];
    states[i].slotTime[0] = (i % 17) / 17.0;
    states[i].throttleCounter = 1 + i % 8;
  }
  const glm::mat3 rotation(1.0f);
  for (auto _ : state) {
    for (int i = 0; i < kWalkers; ++i) {
      BonePoseEvaluator::evaluateBlended(outputs[i], rotation, walker, states[i], limits, 0.01, 0.016f, throttled);
    }
    benchmark::DoNotOptimize(outputs.data());
  }
}

void BM_EvaluateBlended1000Walkers(benchmark::State& state) { evaluateWalkers(state, false); }
BENCHMARK(BM_EvaluateBlended1000Walkers)->Unit(benchmark::kMicrosecond);

void BM_EvaluateBlended1000WalkersThrottled(benchmark::State& state) { evaluateWalkers(state, true); }
BENCHMARK(BM_EvaluateBlended1000WalkersThrottled)->Unit(benchmark::kMicrosecond);

}  // namespace
