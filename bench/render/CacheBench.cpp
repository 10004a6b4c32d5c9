// The resource cache's hot paths beside their plain baselines, each pair measured in one run:
// getTexture of a cached texture (override lookup, key text, ordered-map lookup) beside the
// ordered-map lookup of a prepared key in the same map; and the vertices of a 10,000-face model
// view beside a plain copy of the same face bytes. Run under Xvfb with lavapipe (see tools/test.sh
// for the environment); compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/ModelViewVertices.h"
#include "render/RenderBenchSupport.h"

namespace {

constexpr int kCachedTextures = 256;

std::string textureName(int i) { return "img/bench/texture" + std::to_string(i) + ".png"; }

// A cache whose mods override 256 texture paths with small image files, all of them requested
// once.
render_bench::BenchCache& setup() {
  static render_bench::BenchCache* shared = [] {
    char folder[] = "/tmp/pelmora-cache-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
    std::map<std::string, std::string> overrides;
    const uint8_t pixel[4] = {200, 100, 50, 255};
    for (int i = 0; i < kCachedTextures; ++i) {
      const std::string file = std::string(folder) + "/texture" + std::to_string(i) + ".png";
      stbi_write_png(file.c_str(), 1, 1, 4, pixel, 4);
      overrides[textureName(i)] = file;
    }
    auto* bench = new render_bench::BenchCache(overrides);
    for (int i = 0; i < kCachedTextures; ++i) bench->cache->getTexture(textureName(i), false, false, true);
    if (bench->cache->textures.size() != size_t(kCachedTextures)) throw std::runtime_error("textures missing");
    return bench;
  }();
  return *shared;
}

void BM_CachedGetTexture(benchmark::State& state) {
  VXCache& cache = *setup().cache;
  const std::string name = textureName(137);
  for (auto _ : state) benchmark::DoNotOptimize(cache.getTexture(name, false, false, true));
}
BENCHMARK(BM_CachedGetTexture);

void BM_PreparedKeyMapLookup(benchmark::State& state) {
  VXCache& cache = *setup().cache;
  TextureOptions options;
  options.mipmaps = true;
  const std::string key = textureKey(cache.modManager->getResourcePath(textureName(137)), options, "");
  if (!cache.textures.count(key)) throw std::runtime_error("the prepared key is not the cache's");
  for (auto _ : state) benchmark::DoNotOptimize(cache.textures.find(key)->second.get());
}
BENCHMARK(BM_PreparedKeyMapLookup);

// 10,000 faces of varied materials, positions and directions.
const Model& bigModel() {
  static Model* model = [] {
    auto* m = new Model;
    m->modelIndex = 77;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    m->faces.resize(10000);
    for (ModelFace& face : m->faces) {
      for (int c = 0; c < 3; ++c) {
        face.positions[c] = glm::vec3(unit(rng), unit(rng), unit(rng)) * 100.0f;
        face.normals[c] = glm::normalize(glm::vec3(unit(rng), unit(rng), unit(rng)) + glm::vec3(0, 0, 2));
        face.tangents[c] = glm::vec3(1, 0, 0);
        face.texCoords[c] = glm::vec2(unit(rng), unit(rng));
      }
      face.materialIndex = int32_t(rng() % 12) + 1;
    }
    return m;
  }();
  return *model;
}

void BM_ModelViewVertices10000Faces(benchmark::State& state) {
  const Model& model = bigModel();
  const MaterialTable& materials = *setup().materials;
  const std::map<int32_t, int32_t> remap{{5, 9}};
  for (auto _ : state) {
    ModelViewVertices vertices = modelViewVertices(model, materials, remap, 2);
    benchmark::DoNotOptimize(vertices.triangles.data());
  }
}
BENCHMARK(BM_ModelViewVertices10000Faces)->Unit(benchmark::kMicrosecond);

void BM_PlainCopyOf10000FaceBytes(benchmark::State& state) {
  const Model& model = bigModel();
  const auto* bytes = reinterpret_cast<const uint8_t*>(model.faces.data());
  const size_t size = model.faces.size() * sizeof(ModelFace);
  for (auto _ : state) {
    std::vector<uint8_t> copy(bytes, bytes + size);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_PlainCopyOf10000FaceBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
