// Reading models and posing skeletons, each beside a baseline measured in the same run:
// - a 20,000-triangle skinned model against a rapidjson parse of its JSON plus a copy of the bytes
//   of its accessors (both read the file);
// - that mesh in the edge-decal material "grass" against a plain material;
// - evaluateBlended for 1,000 walkers, throttled (each evaluated every eighth call) against
//   unthrottled;
// - two many-node files against tinygltf loading the same bytes (images off): a scene of 82 nodes
//   with their own meshes, about 121,500 triangles, and 100 nodes instancing 10 meshes. Both
//   sides read the file; the engine also builds faces, bounds and decal fins, tinygltf only parses
//   and copies.
#include "objects/ModelJson.h"  // first: it configures rapidjson

#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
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

// 82 nodes, each with a mesh of its own: 81 grids of 27 x 27 squares and one of 41 x 41, about
// 121,500 triangles with texture coordinates in four plain materials.
std::string sceneFile() {
  modelgen::GlbDocument document;
  const char* materials[] = {"rock", "mud", "dirt", "clay"};
  for (int n = 0; n < 82; ++n) {
    modelgen::Primitive grid = modelgen::gridPrimitive(materials[n % 4], 1.0f, n == 81 ? 41 : 27);
    grid.texCoords = true;
    modelgen::Node node;
    node.name = "part" + std::to_string(n);
    node.translation = glm::vec3(static_cast<float>(n % 9), 0.0f, static_cast<float>(n / 9));
    node.mesh = document.addMesh({grid});
    document.addNode(node);
  }
  return document.toGlb();
}

// 10 meshes of 40 x 40 squares (3,200 triangles each), each placed by 10 of 100 nodes.
std::string instancedFile() {
  modelgen::GlbDocument document;
  const char* materials[] = {"rock", "mud", "dirt", "clay", "limestone"};
  int meshes[10];
  for (int m = 0; m < 10; ++m) {
    modelgen::Primitive grid = modelgen::gridPrimitive(materials[m % 5], 1.0f + 0.1f * m, 40);
    grid.texCoords = true;
    meshes[m] = document.addMesh({grid});
  }
  for (int n = 0; n < 100; ++n) {
    modelgen::Node node;
    node.name = "instance" + std::to_string(n);
    node.translation = glm::vec3(static_cast<float>(n % 10), 0.0f, static_cast<float>(n / 10));
    node.mesh = meshes[n % 10];
    document.addNode(node);
  }
  return document.toGlb();
}

// The Lua environment, materials and model information the benchmarks share.
struct ModelBenchWorld {
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<MaterialTable> materials;
  std::string gridPath;
  std::map<std::string, std::string> overrides;
  std::string scenePath, instancedPath;
  std::filesystem::path folder;
  int32_t plainIndex = 9001, grassIndex = 9002, walkerIndex = 9003, sceneIndex = 9004, instancedIndex = 9005;

  ModelBenchWorld() {
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Bench");
    materials = std::make_unique<MaterialTable>(*environment);
    // A folder of this process's own: runs side by side must not overwrite each other's models.
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-bench-models-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    folder = pattern;
    gridPath = (folder / "grid.glb").string();
    modelgen::writeFile(gridPath, skinnedGridFile());
    overrides["models/bench/grid.glb"] = gridPath;
    scenePath = (folder / "scene82.glb").string();
    modelgen::writeFile(scenePath, sceneFile());
    overrides["models/bench/scene82.glb"] = scenePath;
    instancedPath = (folder / "instances100.glb").string();
    modelgen::writeFile(instancedPath, instancedFile());
    overrides["models/bench/instances100.glb"] = instancedPath;
    environment->runString("local infos = vxrequire('common/model').modelInfos "
                           "infos[9001] = { path = 'bench/grid.glb' } "
                           "infos[9002] = { path = 'bench/grid.glb', materialRemap = { rock = 'grass' } } "
                           "infos[9003] = { path = 'walker.glb' } "
                           "infos[9004] = { path = 'bench/scene82.glb' } "
                           "infos[9005] = { path = 'bench/instances100.glb' }");
  }

  ~ModelBenchWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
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

void readManyNodeModel(benchmark::State& state, int32_t index, size_t expectedFaces) {
  ModelBenchWorld& world = ModelBenchWorld::shared();
  for (auto _ : state) {
    Model model(index, *world.environment, *world.materials, world.overrides);
    if (model.faces.size() != expectedFaces) state.SkipWithError("the file did not read whole");
    benchmark::DoNotOptimize(model.faces.data());
  }
}

// Images are off: the peer is handed a loader that decodes nothing (the files hold no images).
bool skipImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int,
               void*) {
  return true;
}

void loadWithTinyGltf(benchmark::State& state, const std::string& path, size_t expectedMeshes) {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(skipImage, nullptr);
  for (auto _ : state) {
    const std::string bytes = getFileContents(path);
    tinygltf::Model model;
    std::string error, warning;
    if (!loader.LoadBinaryFromMemory(&model, &error, &warning, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<unsigned int>(bytes.size())) ||
        model.meshes.size() != expectedMeshes) {
      state.SkipWithError(("tinygltf did not load the file: " + error).c_str());
    }
    benchmark::DoNotOptimize(model.buffers.data());
  }
}

constexpr size_t kSceneTriangles = 81 * 2 * 27 * 27 + 2 * 41 * 41;
constexpr size_t kInstancedTriangles = 100 * 2 * 40 * 40;

void BM_ReadScene82Nodes(benchmark::State& state) {
  readManyNodeModel(state, ModelBenchWorld::shared().sceneIndex, kSceneTriangles);
}
BENCHMARK(BM_ReadScene82Nodes)->Unit(benchmark::kMicrosecond);

void BM_TinyGltfLoadScene82Nodes(benchmark::State& state) {
  loadWithTinyGltf(state, ModelBenchWorld::shared().scenePath, 82);
}
BENCHMARK(BM_TinyGltfLoadScene82Nodes)->Unit(benchmark::kMicrosecond);

void BM_ReadInstanced100Nodes(benchmark::State& state) {
  readManyNodeModel(state, ModelBenchWorld::shared().instancedIndex, kInstancedTriangles);
}
BENCHMARK(BM_ReadInstanced100Nodes)->Unit(benchmark::kMicrosecond);

void BM_TinyGltfLoadInstanced100Nodes(benchmark::State& state) {
  loadWithTinyGltf(state, ModelBenchWorld::shared().instancedPath, 10);
}
BENCHMARK(BM_TinyGltfLoadInstanced100Nodes)->Unit(benchmark::kMicrosecond);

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
