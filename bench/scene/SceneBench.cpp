// The world scene's per-step costs beside their raw floors, measured in the same run:
// - the logic interface draining 1,000 world-time messages, beside the same pops from a raw
//   ThreadSafeQueue with the same arithmetic (aim: within 1.5x);
// - the local player's fixed step with a script "update", beside a raw lua_pcall of that function
//   plus the pose copies (aim: within 1.5x).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "foundation/Paths.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/Logic.h"
#include "SceneBenchSupport.h"
#include "render/RenderBenchSupport.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "scene/LocalPlayer.h"
#include "scene/LogicInterface.h"
#include "scene/World.h"
#include "scene/WorldHost.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace {

constexpr int kMessages = 1000;

using scene_bench::BenchHost;

struct BenchWorld {
  BenchWorld() {
    world = scene_bench::makeBenchWorld(&host, cache.environment.get(), cache.cache.get(), &generator, &screen, &vrState);
    world->createLogicInterface(WorldLogicSettings{});
    // Sets the flag directly, so the world counts as loaded without going through a staged load.
    world->loaded_ = true;
  }
  render_bench::BenchCache cache;
  BenchHost host;
  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  std::unique_ptr<World> world;
};

BenchWorld& benchWorld() {
  // Never deleted: the world is built once on first use, shared by every run of the drain
  // benchmark, and no destructor runs for it at exit.
  static BenchWorld* shared = new BenchWorld;
  return *shared;
}

// Message i carries world time 100.0 + i × 0.01, so one batch spans 100.00 to 109.99, all at speed
// multiplier 1.0 and speed index 1.
WorldTimeUpdate timeAt(int i) { return WorldTimeUpdate{100.0 + i * 0.01, 1.0, 1}; }

void BM_LogicInterfaceDrainWorldTime(benchmark::State& state) {
  BenchWorld& bench = benchWorld();
  LogicInterface& link = *bench.world->logicInterface;
  for (auto _ : state) {
    // Pushing the batch is left out of the timing, so only link.update() is measured. Each payload
    // is allocated with new for the consumer to free.
    state.PauseTiming();
    for (int i = 0; i < kMessages; ++i) {
      link.logic->outputQueue.push(LogicThreadMessage{LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate(timeAt(i))});
    }
    state.ResumeTiming();
    link.update();
    benchmark::DoNotOptimize(bench.world->worldTime);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_LogicInterfaceDrainWorldTime);

// The floor for the drain: the same queue type, the same 1,000 heap messages, and the interface's
// world-time arithmetic written out inline.
void BM_RawQueueDrainWorldTime(benchmark::State& state) {
  ThreadSafeQueue<LogicThreadMessage> queue;
  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  int32_t speedIndex = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kMessages; ++i) {
      queue.push(LogicThreadMessage{LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate(timeAt(i))});
    }
    state.ResumeTiming();
    LogicThreadMessage message;
    while (queue.tryPop(message)) {
      // Taking the payload into a unique_ptr frees it on every path, including the continue for
      // non-finite values.
      std::unique_ptr<WorldTimeUpdate> update(static_cast<WorldTimeUpdate*>(message.payload));
      if (!std::isfinite(update->worldTime) || !std::isfinite(update->speedMultiplier)) continue;
      // The speed is replaced when the index changes or the multipliers differ by 1e-15 or more.
      // NaN cannot reach this test because the check above already skipped it.
      if (update->speedIndex != speedIndex || !(std::fabs(update->speedMultiplier - speedMultiplier) < 1e-15)) {
        speedMultiplier = update->speedMultiplier;
        speedIndex = update->speedIndex;
      }
      // World time jumps only on a gap larger than 0.5. From 0.0, message 0 (100.0) is taken;
      // message 1 (100.01) differs by 0.01 and is ignored. In later iterations even message 0
      // matches the held 100.0, so nothing changes.
      if (std::fabs(update->worldTime - worldTime) > 0.5) worldTime = update->worldTime;
    }
    benchmark::DoNotOptimize(worldTime);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawQueueDrainWorldTime);

// Each call reads benchPlayer.pos and writes back a vec3 with y nudged by dt × 1e-9, so every call
// pays one property get and one set through the binding.
const char* kUpdateScript =
    "local vxm = vxrequire('common/vxm')\n"
    "return function(dt) local p = _G.benchPlayer; local x = p.pos; p.pos = vxm.vec3(x.x, x.y + dt * 1e-9, x.z) end";

struct PlayerBench {
  PlayerBench() : environment(std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread")) {
    lua_State* L = environment->state();
    player = std::make_unique<LocalPlayer>(environment.get(), LuaRef(L));
    player->setPos(glm::dvec3(0.0, 1.0, 0.0));
    player->rotationMatrix = glm::dmat3(1.0);
    vxbind::Stack<LocalPlayer*>::push(L, player.get());
    lua_setglobal(L, "benchPlayer");
    // The chunk returns the closure, and popFromStack takes it off the stack for the player's
    // update function.
    luaL_dostring(L, kUpdateScript);
    LuaRef function = LuaRef::popFromStack(L);
    player->updateFunction = std::make_unique<VXLuaRef>(function);
    // Running the chunk a second time makes a separate closure for the raw benchmark. luaL_ref
    // pops it and keeps it in the registry. Both closures write to the same player through the
    // global.
    luaL_dostring(L, kUpdateScript);
    rawFunction = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<LocalPlayer> player;
  int rawFunction = LUA_NOREF;
};

void BM_LocalPlayerUpdate(benchmark::State& state) {
  PlayerBench bench;
  for (auto _ : state) {
    bench.player->update(1.0 / 60.0);
    benchmark::DoNotOptimize(bench.player->currentPose.position);
  }
}
BENCHMARK(BM_LocalPlayerUpdate);

void BM_RawPcallAndPoseCopies(benchmark::State& state) {
  PlayerBench bench;
  lua_State* L = bench.environment->state();
  LocalPlayer& player = *bench.player;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, bench.rawFunction);
    lua_pushnumber(L, 1.0 / 60.0);
    // The single argument is dt and no results are kept, matching the player's own call.
    if (lua_pcall(L, 1, 0, 0) != 0) {
      // On failure the error message is on top of the stack; it is reported, popped, and the loop
      // stops.
      state.SkipWithError(lua_tostring(L, -1));
      lua_pop(L, 1);
      break;
    }
    // The previous and current pose copies stand in for the player's step after its script call.
    player.previousPose = player.currentPose;
    player.currentPose = LocalPlayerPose{player.pos, player.normalizedPos, player.rotationMatrix};
    benchmark::DoNotOptimize(player.currentPose.position);
  }
}
BENCHMARK(BM_RawPcallAndPoseCopies);

}  // namespace
