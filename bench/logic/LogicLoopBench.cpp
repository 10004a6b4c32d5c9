// The logic thread's loop and frame against the raw work they wrap, on a ready Logic over a new
// local world of the internal server, with the logic tests' recording client world (its per-frame
// journal off) and the render benchmarks' Vulkan context:
// - a burst of 1,000 updates without payload and one with through the loop, beside pushing and
//   popping the same messages on a ThreadSafeQueue on one thread plus one lua_pcall of "update" of
//   "logicThread/logic" (aim: within 1.2x);
// - one idle frame beside a lua_pcall of "update" plus one Physics::update of an empty client
//   physics world (aim: within 1.5x).
// The engine side is its work, not the waits of thread wake-ups: the logic thread is held at the
// end of each frame's object-manager step while the messages of the next are pushed (that time
// counts), and is timed on its own thread from its release to the same point of the next frame,
// which covers the rest of the frame before, the loop and the next frame up to there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ClientWorldRecorder.h"
#include "LogicBenchSupport.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "logic/PhysicsSnapshot.h"
#include "objects/Physics.h"
#include "render/RenderBenchSupport.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "server/ServerWorld.h"

namespace {

using logic_bench::runTimedPairs;

constexpr int kEmptyUpdates = 1000;

LogicFrameInput benchFrame() {
  LogicFrameInput input;
  input.playerPosition = glm::dvec3(1.0, 0.0, 0.0);
  input.viewDirection = glm::dvec3(0.0, 0.0, 1.0);
  input.detailFactor = 1.7;
  input.animationBufferIndex = 0;
  return input;
}

// A ready Logic whose logic thread waits at the end of each frame's object-manager step until the
// bench releases it.
class BenchLogic {
 public:
  BenchLogic() : world(&render_bench::context()) {
    world.recordFrames = false;
    world.afterObjectsFrame = [this](logic_test::RecordingClientObjects&) {
      std::unique_lock lock(mutex_);
      frameEnd_ = std::chrono::steady_clock::now();
      const uint64_t frame = ++frames_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= frame; });
      resumed_ = std::chrono::steady_clock::now();
    };
    logic = std::make_unique<Logic>(&render_bench::context(), "76561198000000001", 1, false, "en_us", "",
                                    std::vector<std::string>{}, world.factory());
    logic->createWorld("bench", "b", "", {}, {});
    ClientWorldInfo info;
    for (bool known = false; !known;) {
      logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, nullptr});
      LogicThreadMessage message;
      while (logic->outputQueue.tryPop(message)) {
        if (message.type == LOGIC_OUTPUT_WORLD_INFO) {
          info = *static_cast<ClientWorldInfo*>(message.payload);
          known = true;
        }
        if (message.type == LOGIC_OUTPUT_JOIN_REFUSED) throw std::runtime_error("the bench world was refused");
        freeLogicOutputPayload(message);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const glm::dvec3 position(1.0, 0.0, 0.0);
    logic->createClientWorld(info.worldID, static_cast<int32_t>(RandomNumberGenerator::seedFromText(info.seed)),
                             ServerWorld::kLevelsWithoutReduction - info.terrainLevelReduction, nullptr, nullptr,
                             &queries, position, position, false, info.worldGenOptions, {});
    // The first frame: the thread is held at its end from now on.
    logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, new LogicFrameInput(benchFrame())});
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return frames_ > 0; });
  }

  // Pushes `emptyUpdates` updates without payload and one with, releases the held thread and waits
  // until it is held again after the next frame: the seconds of the pushes and of the thread's
  // work from its release.
  double runFrame(int emptyUpdates) {
    const auto pushStart = std::chrono::steady_clock::now();
    for (int i = 0; i < emptyUpdates; ++i) logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, nullptr});
    logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, new LogicFrameInput(benchFrame())});
    const double pushSeconds = logic_bench::secondsSince(pushStart);
    std::unique_lock lock(mutex_);
    const uint64_t held = frames_;
    released_ = held;
    changed_.notify_all();
    changed_.wait(lock, [&] { return frames_ > held; });
    const double threadSeconds = std::chrono::duration<double>(frameEnd_ - resumed_).count();
    lock.unlock();
    // The main end returns the snapshot buffers, as its fixed step does.
    queries.takeFilledSnapshot();
    return pushSeconds + threadSeconds;
  }

  logic_test::TestClientWorld world;
  PhysicsSnapshot queries;
  std::unique_ptr<Logic> logic;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t frames_ = 0;
  uint64_t released_ = 0;
  std::chrono::steady_clock::time_point frameEnd_;
  std::chrono::steady_clock::time_point resumed_;
};

BenchLogic& benchLogic() {
  static BenchLogic* shared = new BenchLogic;
  return *shared;
}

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
  BenchLogic& engine = benchLogic();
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
  BenchLogic& engine = benchLogic();
  RawLua raw;
  ClientPhysics physics;
  physics.init(&raw.environment);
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
