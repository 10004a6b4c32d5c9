#pragma once
// A ready Logic for the logic benchmarks: a new local world of the internal server, the logic
// tests' recording client world (its journal of frames and messages off) and the render
// benchmarks' Vulkan context. While `holdFrames` is set, the logic thread waits at the end of each
// frame's object-manager step until the bench releases it, so that the bench can time a frame's
// work on the logic thread itself and call into the logic object while the thread stands still.
// The logic script registers "bench" (the main thread may call it): it answers a table built from
// its argument.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ClientWorldRecorder.h"
#include "logic/Logic.h"
#include "logic/PhysicsSnapshot.h"

namespace logic_bench {

// A frame at (1, 0, 0) with the main thread's animation index 0.
LogicFrameInput benchFrame();

class BenchLogic {
 public:
  BenchLogic();
  ~BenchLogic();

  // Pushes `emptyUpdates` updates without payload and one with, releases the held thread and waits
  // until it is held again after the next frame: the seconds of the pushes and of the thread's
  // work from its release. Only while frames are held.
  double runFrame(int emptyUpdates);
  // Starts holding frames (and returns once the thread is held after a frame), or stops and lets
  // the thread go on.
  void setHoldingFrames(bool hold);

  logic_test::TestClientWorld world;
  PhysicsSnapshot queries;
  std::unique_ptr<Logic> logic;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdFrames_ = true;
  uint64_t frames_ = 0;
  uint64_t released_ = 0;
  std::chrono::steady_clock::time_point frameEnd_;
  std::chrono::steady_clock::time_point resumed_;
};

// The one shared by the benchmarks of the binary, made at first use (it is never destroyed: its
// threads wait on their queues until the process ends).
BenchLogic& benchLogic();

}  // namespace logic_bench
