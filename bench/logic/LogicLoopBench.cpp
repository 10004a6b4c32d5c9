// The logic thread's loop and frame against the raw work they wrap, on a ready Logic over a new
// local world of the internal server, with the logic tests' recording client world (its per-frame
// journal off) and the render benchmarks' Vulkan context:
// - a burst of 1,000 updates without payload and one with through the loop, beside pushing and
//   popping the same messages on a ThreadSafeQueue on one thread plus one lua_pcall of "update" of
//   "logicThread/logic" (aim: within 1.2x);
// - one idle frame beside a lua_pcall of "update" plus one Physics::update of the logic world's
//   client physics (aim: within 1.5x).
// The engine side is its work, not the waits of thread wake-ups: the logic thread is held at the
// end of each frame's object-manager step while the messages of the next are pushed (that time
// counts), and is timed on its own thread from its release to the same point of the next frame,
// which covers the rest of the frame before, the loop and the next frame up to there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchLogic.h"
#include "LogicBenchSupport.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "objects/Physics.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

namespace {

using logic_bench::benchFrame;
using logic_bench::BenchLogic;
using logic_bench::runTimedPairs;

constexpr int kEmptyUpdates = 1000;

// The raw side's Lua: the logic module in an environment of its own, "update" called through a
// plain lua_pcall with the arguments the frame gives it.
struct RawLua {
  RawLua() : environment(getResourcePath("scripts/"), "Logic") {
    module = environment.getModule("logicThread/logic");
  }
  void callUpdate() {
    lua_State* L = environment.state();
    const LogicFrameInput input = benchFrame();
    module->moduleValue()->push(L);
    lua_getfield(L, -1, "update");
    lua_pushvalue(L, -2);
    lua_pushnumber(L, 1.0 / 60.0);
    lua_pushnumber(L, input.speedMultiplier);
    vxbind::pushArg(L, input.playerPosition);
    vxbind::pushArg(L, input.viewDirection);
    lua_pushnumber(L, input.mapMode);
    lua_pushnumber(L, input.renderDistance);
    if (lua_pcall(L, 7, 1, 0) != 0) throw std::runtime_error(lua_tostring(L, -1));
    lua_pop(L, 2);
  }
  VXLuaEnvironment environment;
  VXLuaModule* module;
};

void BM_LogicBurstBesideQueueAndUpdateCall(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchLogic& engine = logic_bench::benchLogic();
  engine.setHoldingFrames(true);
  RawLua raw;
  ThreadSafeQueue<LogicThreadMessage> queue;
  runTimedPairs(
      state, "xRawQueueAndUpdate",
      [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEmptyUpdates; ++i) queue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, nullptr});
        queue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, new LogicFrameInput(benchFrame())});
        LogicThreadMessage message;
        while (queue.tryPop(message)) freeLogicInputPayload(message);
        raw.callUpdate();
        return logic_bench::secondsSince(start);
      },
      [&] { return engine.runFrame(kEmptyUpdates); });
}
BENCHMARK(BM_LogicBurstBesideQueueAndUpdateCall)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_IdleFrameBesideUpdateCallAndPhysicsStep(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchLogic& engine = logic_bench::benchLogic();
  engine.setHoldingFrames(true);
  RawLua raw;
  // The step of the logic world's own physics (with its terrain), taken on the bench thread while
  // the logic thread stands held.
  ClientPhysics& physics = *engine.logic->clientPhysics;
  runTimedPairs(
      state, "xRawUpdateAndPhysics",
      [&] {
        const auto start = std::chrono::steady_clock::now();
        raw.callUpdate();
        physics.update();
        return logic_bench::secondsSince(start);
      },
      [&] { return engine.runFrame(0); });
}
BENCHMARK(BM_IdleFrameBesideUpdateCallAndPhysicsStep)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
