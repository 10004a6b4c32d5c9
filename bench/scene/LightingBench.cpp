// The lighting and terrain renderers' per-frame CPU work beside plain floors, in the same run:
// - the nearest-64 light sort over 1,000 lights (distances, the index sort and the block writes),
//   beside std::sort of the same distances (aim: within 1.5x);
// - TerrainRenderer::updateUniforms for 16 levels with geometry, beside the same glm matrices built
//   in a plain loop and copied into mapped memory (aim: within 1.3x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/CameraUBO.h"
#include "SceneBenchSupport.h"
#include "render/RenderBenchSupport.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "render/VXCache.h"
#include "render/VulkanChoices.h"
#include "render/VulkanContext.h"
#include "scene/LightingManager.h"
#include "scene/TerrainRenderer.h"
#include "scene/World.h"
#include "scene/WorldHost.h"
#include "scripting/RandomNumbers.h"

namespace {

constexpr int kLights = 1000;
constexpr double kMetre = 1.0 / 8388608.0;

std::vector<ObjectLight> benchLights() {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> offset(-2000.0 * kMetre, 2000.0 * kMetre);
  std::vector<ObjectLight> lights(kLights);
  for (int i = 0; i < kLights; ++i) {
    lights[size_t(i)].objectID = uint64_t(i);
    lights[size_t(i)].position = glm::dvec3(offset(random), offset(random), 1.0 + offset(random));
    lights[size_t(i)].colour = glm::vec4(1.0f);
  }
  return lights;
}

void BM_NearestLightsSort(benchmark::State& state) {
  std::vector<ObjectLight> lights = benchLights();
  std::vector<uint32_t> order(lights.size());
  std::vector<double> distances(lights.size());
  LightBlock block{};
  glm::dvec3 camera(0.0, 0.0, 1.0);
  for (auto _ : state) {
    camera.x += 1e-9;  // a new camera position each time, as a moving player gives
    benchmark::DoNotOptimize(LightingManager::writeNearestLights(lights, camera, order, distances, block));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NearestLightsSort);

void BM_NearestLightsSortFloor(benchmark::State& state) {
  const std::vector<ObjectLight> lights = benchLights();
  std::vector<double> distances(lights.size());
  glm::dvec3 camera(0.0, 0.0, 1.0);
  for (auto _ : state) {
    camera.x += 1e-9;
    for (size_t i = 0; i < lights.size(); ++i) {
      const glm::dvec3 d = lights[i].position - camera;
      distances[i] = glm::dot(d, d);
    }
    std::sort(distances.begin(), distances.end());
    benchmark::DoNotOptimize(distances.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NearestLightsSortFloor);

using scene_bench::BenchHost;

// A world with a lighting manager and a terrain renderer of 22 levels, 16 of them (6 to 21) with
// geometry, each at an origin of its own.
struct TerrainBench {
  TerrainBench() {
    screen.setWindowSize(1280.0f, 720.0f);
    screen.setRenderSize(1280.0f, 720.0f);
    world = scene_bench::makeBenchWorld(&host, cache.environment.get(), cache.cache.get(), &generator, &screen, &vrState);
    world->sunDirection = glm::normalize(glm::dvec3(0.3, 0.2, 1.0));
    world->shadowCentre = glm::dvec3(0.0, 0.0, 1.0);
    world->shadowLightDirection = world->sunDirection;
    world->shadowCentreDirection = glm::dvec3(0.0, 0.0, 1.0);
    world->mapMode = 0;
    for (int i = 0; i < 5; ++i) world->shadowMatrices[i] = glm::dmat4(1.0 / (i + 1.0));
    world->lightingManager = std::make_unique<LightingManager>(cache.cache->context, world.get(), glm::dvec3(0, 0, 1),
                                                               cache.cache->atmosphere.get(),
                                                               cache.cache->randomDirectionTexture);
    world->terrainRenderer = std::make_unique<TerrainRenderer>(22, cache.cache.get(), world.get(),
                                                               world->lightingManager.get(),
                                                               cache.cache->atmosphere.get());
    for (int level = 6; level < 22; ++level) {
      MeshBufferBinding& binding = world->terrainRenderer->levels[size_t(level)];
      binding.indexCount = 3;
      binding.record = glm::normalize(glm::dvec3(0.001 * level, 0.002, 1.0));
    }
    mapped.resize(16 * 2048);
  }
  render_bench::BenchCache cache;
  BenchHost host;
  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  std::unique_ptr<World> world;
  std::vector<uint8_t> mapped;
};

TerrainBench& terrainBench() {
  static TerrainBench* shared = new TerrainBench;
  return *shared;
}

const glm::dvec3 kLightCamera(0.0, 0.0, 1.0 + 10.0 * kMetre);
const glm::dvec3 kLightView(1.0, 0.0, 0.0);
const glm::dvec3 kLightUp(0.0, 0.0, 1.0);

void BM_TerrainUpdateUniforms(benchmark::State& state) {
  TerrainBench& bench = terrainBench();
  for (auto _ : state) {
    bench.world->terrainRenderer->updateUniforms(kLightCamera, kLightView, kLightUp);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TerrainUpdateUniforms);

// The same matrices for the same 16 levels, built in a plain loop and copied into memory: the
// view and shadow blocks of the main, depth and cube passes and the shadow pass.
void BM_TerrainUpdateUniformsFloor(benchmark::State& state) {
  TerrainBench& bench = terrainBench();
  World& world = *bench.world;
  uint8_t* out = bench.mapped.data();
  for (auto _ : state) {
    for (int level = 21; level >= 6; --level) {
      const glm::dvec3 origin = bench.world->terrainRenderer->levels[size_t(level)].record;
      const glm::dvec3 eye = (kLightCamera - origin) * 100000.0;
      const glm::dvec3 shadowEye = (world.shadowCentre - origin) * 100000.0;
      const glm::dmat4 shadowView = glm::lookAt(shadowEye, shadowEye - world.sunDirection, world.shadowCentreDirection);
      glm::mat4 block[11];
      block[0] = glm::mat4(glm::lookAt(eye, eye + kLightView, kLightUp));
      for (int k = 0; k < 4; ++k) block[1 + k] = glm::mat4(shadowBiasMatrix * world.shadowMatrices[k] * shadowView);
      uint8_t* levelOut = out + size_t(level - 6) * 2048;
      std::memcpy(levelOut, block, 320);        // main pass
      std::memcpy(levelOut + 368, block, 320);  // depth pass
      glm::mat4 faces[6];
      for (int f = 0; f < 6; ++f) {
        faces[f] = glm::mat4(glm::lookAt(eye, eye + glm::dvec3(cubeFaceDirection(f)), glm::dvec3(cubeFaceUpVector(f))));
      }
      std::memcpy(levelOut + 736, faces, sizeof(faces));
      std::memcpy(levelOut + 1120, block + 1, 256);
      glm::mat4 shadow[10];
      for (int k = 0; k < 4; ++k) shadow[k] = glm::mat4(shadowView);
      shadow[4] = glm::mat4(glm::lookAt(shadowEye, shadowEye - world.shadowCentreDirection, glm::dvec3(0.0, 1.0, 0.0)));
      for (int k = 0; k < 5; ++k) shadow[5 + k] = glm::mat4(world.shadowMatrices[k]);
      std::memcpy(levelOut + 1376, shadow, 640);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TerrainUpdateUniformsFloor);

}  // namespace
