// The fixed step of a loaded, displayable world (no script "update" on the local player) beside a
// plain loop doing the same clock and sun arithmetic and one frame-record push, measured in the
// same run (aim: within 1.5x). Both drain the record they pushed, as the logic thread would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "SceneBenchSupport.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/Logic.h"
#include "logic/LogicMessages.h"
#include "render/RenderBenchSupport.h"
#include "render/ScreenInfo.h"
#include "render/Textures.h"
#include "render/VRState.h"
#include "render/VXCache.h"
#include "scene/LogicInterface.h"
#include "scene/TerrainRenderer.h"
#include "scene/World.h"
#include "scripting/LuaSerialization.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

// The same 60 Hz step, in seconds, is fed both to the world and to the plain loop.
constexpr double kStep = 1.0 / 60.0;

std::string benchSaveFolder;

// The world's settings database goes to a save folder of this run's own, removed at exit.
void useBenchSaveFolder() {
  // Runs at most once per process; a second world would reuse the folder.
  if (!benchSaveFolder.empty()) return;
  // mkdtemp rewrites the XXXXXX in place, which needs a writable char array rather than a string
  // literal.
  char path[] = "/tmp/pelmora-bench-scene-XXXXXX";
  // If the folder cannot be made, XDG_DATA_HOME is left as it was.
  if (!mkdtemp(path)) return;
  benchSaveFolder = path;
  // The overwrite flag 1 replaces any existing value for the rest of the process.
  setenv("XDG_DATA_HOME", path, 1);
  // The lambda captures nothing and reads the global at exit, when the folder name is already set.
  std::atexit([] { std::filesystem::remove_all(benchSaveFolder); });
}

// Runs a chunk and takes the single value it returns off the stack.
LuaRef luaValue(VXLuaEnvironment& environment, const char* code) {
  lua_State* L = environment.state();
  luaL_dostring(L, code);
  return LuaRef::popFromStack(L);
}

// A world loaded through its staged load and made displayable, its logic thread not started.
struct LoadedWorld {
  LoadedWorld() {
    useBenchSaveFolder();
    screen.setWindowSize(1280.0f, 720.0f);
    screen.setRenderSize(1280.0f, 720.0f);
    // 64 bytes, four per texel of a 4×4 texture, all set to 128. The cache holds only a pointer;
    // this member owns the texture.
    std::vector<uint8_t> pixels(4 * 4 * 4, 128);
    noise = std::make_unique<PixelTexture>(cache.cache->context, glm::ivec2(4, 4), pixels);
    cache.cache->randomDirectionTexture = noise.get();
    world = scene_bench::makeBenchWorld(&host, cache.environment.get(), cache.cache.get(), &generator, &screen, &vrState);
    world->createLogicInterface(WorldLogicSettings{});
    ClientWorldInfo info;
    info.worldName = "Bench";
    // A fresh world ID on every run.
    info.worldID = generator.randomHashString();
    info.seed = "abc";
    info.worldTime = 100.0;
    info.sunRotationSpeed = 0.004;
    info.yearSpeed = 0.001;
    info.terrainLevelReduction = 1;
    // The player starts at (0, 0, 1.5), the same position PlainClocks pushes in its records.
    info.luaClientData =
        serializeLuaValue(luaValue(*cache.environment, "return {pos = vxrequire('common/vxm').vec3(0, 0, 1.5)}"));
    world->applyWorldInfo(info);
    // These settings are written before startLoading so the load sees them.
    cache.environment->runString(
        "vxrequire('mainThread/clientGameSettings').values = {renderDistance = 3, grassDistance = 2,\n"
        "  brightness = 50, animatedObjectsCount = 5}");
    world->startLoading(cache.environment.get(), &generator, cache.cache.get());
    // Drives the staged load with thirteen fixed steps. The two flags below are then set by hand,
    // because no terrain data arrives and the logic thread never runs.
    for (int step = 0; step < 13; ++step) world->update(kStep);
    world->terrainRenderer->hasData = true;
    world->logicInterface->readyToDisplay = true;
    world->mapMode = 0;
    // This extra step runs with the world displayable, so its one-time load-time work stays out of
    // the measurement.
    world->update(kStep);  // the first displayable step logs the load time
    // Empties the records that the load steps queued, so the measured loop starts with an empty
    // input queue.
    drain();
  }
  void drain() {
    LogicThreadMessage message;
    while (world->logicInterface->logic->inputQueue.tryPop(message)) freeLogicInputPayload(message);
  }
  render_bench::BenchCache cache;
  std::unique_ptr<PixelTexture> noise;
  scene_bench::BenchHost host;
  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  std::unique_ptr<World> world;
};

LoadedWorld& loadedWorld() {
  static LoadedWorld* shared = new LoadedWorld;
  return *shared;
}

void BM_WorldFixedStep(benchmark::State& state) {
  LoadedWorld& bench = loadedWorld();
  if (!bench.world->isDisplayable()) {
    state.SkipWithError("the world did not load");
    return;
  }
  ThreadSafeQueue<LogicThreadMessage>& queue = bench.world->logicInterface->logic->inputQueue;
  for (auto _ : state) {
    bench.world->update(kStep);
    LogicThreadMessage message;
    // One pop per step takes back the one frame record the step pushed, keeping the queue from
    // growing across iterations.
    queue.tryPop(message);
    freeLogicInputPayload(message);
  }
  benchmark::DoNotOptimize(bench.world->sunDirection);
}
BENCHMARK(BM_WorldFixedStep);

// The same clocks, sun and record as the world's step, on plain members.
struct PlainClocks {
  // The starting values match the ClientWorldInfo given to the loaded world: time 100, sun
  // rotation speed 0.004, year speed 0.001.
  double worldTime = 100.0, speedMultiplier = 1.0, sunRotationSpeed = 0.004, yearSpeed = 0.001;
  double sunRotation = 0.0, smoothedSunRotation = 0.0, sunDeclination = 0.0;
  double windStrength = 0.1, animationTime = 0.0, windAnimationTime = 0.0;
  glm::dvec3 sunDirection{0.0};
  glm::dvec3 playerPosition{0.0, 0.0, 1.5};
};

void BM_RawClocksAndRecordPush(benchmark::State& state) {
  PlainClocks c;
  ThreadSafeQueue<LogicThreadMessage> queue;
  for (auto _ : state) {
    const double dt = kStep;
    c.worldTime += dt * c.speedMultiplier;
    c.sunRotation = c.worldTime * c.sunRotationSpeed;
    // First iteration: time ≈ 100.0167, rotation ≈ 0.40007, and smoothing by min(2/60, 1) ≈ 0.0333
    // moves the smoothed value from 0 to ≈ 0.01334.
    c.smoothedSunRotation += (c.sunRotation - c.smoothedSunRotation) * std::min(2.0 * dt, 1.0);
    // First iteration: 0.41 × sin(100.0167 × 0.001 × 2π) ≈ 0.41 × 0.588 ≈ 0.241 radians.
    c.sunDeclination = 0.41 * std::sin(c.worldTime * c.yearSpeed * M_PI * 2.0);
    const double d = c.sunDeclination, r = c.smoothedSunRotation;
    // The vector already has length 1, since cos²d(sin²r + cos²r) + sin²d = 1, so normalize only
    // repeats the world's work.
    c.sunDirection = glm::normalize(glm::dvec3(-std::cos(d) * std::sin(r), std::sin(d), std::cos(d) * std::cos(r)));
    c.animationTime += std::min(c.speedMultiplier, 5.0) * dt;
    // With wind 0.1 the rate is (0.01 + 0.5) × 1 = 0.51 per second, clamped at 5.
    c.windAnimationTime += dt * std::min((c.windStrength * 0.1 + 0.5) * c.speedMultiplier, 5.0);
    // The wind clock wraps after 200 only while the wind is below 0.5, which holds for the 0.1
    // here.
    if (c.windAnimationTime > 200.0 && c.windStrength < 0.5) c.windAnimationTime = 0.0;
    if (c.animationTime > 1000.0) c.animationTime = 0.0;
    // Allocate, push, pop and free all happen on this thread, standing in for the logic thread's
    // drain.
    auto* input = new LogicFrameInput;
    input->playerPosition = c.playerPosition;
    input->worldTime = c.worldTime;
    input->speedMultiplier = c.speedMultiplier;
    queue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, input});
    LogicThreadMessage message;
    queue.tryPop(message);
    freeLogicInputPayload(message);
  }
  benchmark::DoNotOptimize(c.sunDirection);
}
BENCHMARK(BM_RawClocksAndRecordPush);

}  // namespace
