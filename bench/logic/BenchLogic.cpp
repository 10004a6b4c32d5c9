/*
 * Builds and drives the shared logic benchmark fixture. The constructor creates a world, polls the
 * logic thread until it reports the world's info, creates the client world and pushes a first
 * frame, returning once that frame is held. The afterObjectsFrame hook runs on the logic thread,
 * while runFrame and setHoldingFrames run on the bench thread; they meet on mutex_ and changed_.
 * The hook counts frames in frames_ and parks until released_ reaches its frame or holding stops.
 * The hook stamps frameEnd_ and resumed_, and runFrame reads them under the same lock.
 */
#include "BenchLogic.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogicBenchSupport.h"
#include "render/RenderBenchSupport.h"
#include "scripting/RandomNumbers.h"
#include "server/ServerWorld.h"

namespace logic_bench {

LogicFrameInput benchFrame() {
  LogicFrameInput input;
  input.playerPosition = glm::dvec3(1.0, 0.0, 0.0);
  input.viewDirection = glm::dvec3(0.0, 0.0, 1.0);
  input.detailFactor = 1.7;
  input.animationBufferIndex = 0;
  return input;
}

BenchLogic::BenchLogic() : world(&render_bench::context()) {
  world.recordFrames = false;
  world.recordMessages = false;
  world.logicScript = R"(
    vxrequire("logicThread/logic").bridge:registerLogicThreadLocalFunction("bench", function(argument)
      return {count = argument.count + 1, name = argument.name, list = {1, 2, 3}, nested = {x = 0.5}}
    end)
  )";
  // Stamps frameEnd_ before parking and resumed_ after waking, so the span from one release to the
  // next frame's end is the thread's own work; with holding off it returns at once.
  world.afterObjectsFrame = [this](logic_test::RecordingClientObjects&) {
    std::unique_lock lock(mutex_);
    if (!holdFrames_) return;
    frameEnd_ = std::chrono::steady_clock::now();
    const uint64_t frame = ++frames_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= frame || !holdFrames_; });
    resumed_ = std::chrono::steady_clock::now();
  };
  logic = std::make_unique<Logic>(&render_bench::context(), "76561198000000001", 1, false, "en_us", "",
                                  std::vector<std::string>{}, world.factory());
  logic->createWorld("bench", "b", "", {}, {});
  ClientWorldInfo info;
  // Each pass pushes a payload-free update and drains the output queue until world info arrives; a
  // refusal throws.
  for (bool known = false; !known;) {
    // The main end's drain while the world is not loaded: each update makes the thread poll.
    logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, nullptr});
    LogicThreadMessage message;
    while (logic->outputQueue.tryPop(message)) {
      if (message.type == LOGIC_OUTPUT_WORLD_INFO) {
        // The info is copied out before freeLogicOutputPayload releases the payload it points
        // into.
        info = *static_cast<ClientWorldInfo*>(message.payload);
        known = true;
      }
      if (message.type == LOGIC_OUTPUT_JOIN_REFUSED) throw std::runtime_error("the bench world was refused");
      freeLogicOutputPayload(message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const glm::dvec3 position(1.0, 0.0, 0.0);
  // The seed text becomes the integer seed, and the level count is the server's full count minus
  // the world's reduction.
  logic->createClientWorld(info.worldID, static_cast<int32_t>(RandomNumberGenerator::seedFromText(info.seed)),
                           ServerWorld::kLevelsWithoutReduction - info.terrainLevelReduction, nullptr, nullptr,
                           &queries, position, position, false, info.worldGenOptions, {});
  // The first frame: the thread is held at its end from now on.
  logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, new LogicFrameInput(benchFrame())});
  std::unique_lock lock(mutex_);
  // Holding starts true, so the constructor returns only once the first frame's hook has counted
  // that frame and parked.
  changed_.wait(lock, [&] { return frames_ > 0; });
}

BenchLogic::~BenchLogic() {
  // Holding is switched off first, so a thread parked in the hook wakes and leaves it before logic
  // is destroyed.
  setHoldingFrames(false);
  logic.reset();
}

double BenchLogic::runFrame(int emptyUpdates) {
  const auto pushStart = std::chrono::steady_clock::now();
  for (int i = 0; i < emptyUpdates; ++i) logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, nullptr});
  logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, new LogicFrameInput(benchFrame())});
  const double pushSeconds = secondsSince(pushStart);
  std::unique_lock lock(mutex_);
  const uint64_t held = frames_;
  // Setting released_ to the held frame's number frees exactly that frame; the next frame, one
  // higher, parks again, and threadSeconds runs from the release to that frame's end.
  released_ = held;
  changed_.notify_all();
  changed_.wait(lock, [&] { return frames_ > held; });
  const double threadSeconds = std::chrono::duration<double>(frameEnd_ - resumed_).count();
  lock.unlock();
  // The main end returns the snapshot buffers, as its fixed step does.
  queries.takeFilledSnapshot();
  return pushSeconds + threadSeconds;
}

void BenchLogic::setHoldingFrames(bool hold) {
  std::unique_lock lock(mutex_);
  if (hold == holdFrames_) return;
  holdFrames_ = hold;
  changed_.notify_all();
  if (!hold) return;
  const uint64_t before = frames_;
  // With frames_ at 5, released_ becomes 5, so frame 6 from the update pushed here parks, and the
  // wait ends once the hook has counted it.
  released_ = before;
  logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, new LogicFrameInput(benchFrame())});
  changed_.wait(lock, [&] { return frames_ > before; });
}

BenchLogic& benchLogic() {
  static BenchLogic* shared = new BenchLogic;
  return *shared;
}

}  // namespace logic_bench
