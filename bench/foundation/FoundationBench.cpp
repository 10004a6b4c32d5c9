// VXLog against a plain fwrite + fflush of the same line, and ThreadSafeQueue against a bare
// mutex + deque + condition variable, each pair in the same run.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <SDL2/SDL_log.h>

#include "foundation/Log.h"
#include "foundation/ThreadSafeQueue.h"

namespace {

// Makes one temporary folder per process on the first call, with mkdtemp filling the XXXXXX of the
// pattern, and returns the same path to every later caller, so both log benchmarks write into it.
std::string benchFolder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/pelmora-bench-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return folder;
}

// SDL's default output (stderr) would dominate both sides; the platform log stays in the path
// but prints nothing.
void quietPlatformLog() {
  // The output function does nothing with any message, so platform log calls still run their own
  // code but print nothing.
  SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
}

void BM_VXLogLine(benchmark::State& state) {
  quietPlatformLog();
  // The log file is opened before the loop, so each timed iteration covers only formatting and
  // writing one line.
  openThreadLog(benchFolder() + "/vxlog.log");
  int i = 0;
  for (auto _ : state) VXLog("frame %d took %f seconds on %s", ++i, 0.016, "main");
}
BENCHMARK(BM_VXLogLine);

void BM_FwriteFflushLine(benchmark::State& state) {
  std::string path = benchFolder() + "/plain.log";
  FILE* file = std::fopen(path.c_str(), "wb");
  int i = 0;
  for (auto _ : state) {
    char line[128];
    // The fixed 1.5 fills the leading %.6f field, so every line has the same shape, e.g.
    // "1.500000:frame 12 took 0.016000 seconds on main\n", well inside the 128 bytes.
    int length = std::snprintf(line, sizeof line, "%.6f:frame %d took %f seconds on %s\n", 1.5, ++i,
                               0.016, "main");
    std::fwrite(line, 1, static_cast<size_t>(length), file);
    std::fflush(file);
  }
  std::fclose(file);
}
BENCHMARK(BM_FwriteFflushLine);

constexpr int kBatch = 10000;

void BM_ThreadSafeQueuePushPop(benchmark::State& state) {
  // Each iteration builds a fresh queue and producer thread, so thread start and join are timed on
  // both sides alike.
  for (auto _ : state) {
    ThreadSafeQueue<int> queue;
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) queue.push(i);
    });
    int value = 0;
    for (int i = 0; i < kBatch; ++i) queue.pop(value);
    producer.join();
    benchmark::DoNotOptimize(value);
  }
  // Items count every value passed, e.g. 50 iterations report 500,000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ThreadSafeQueuePushPop)->UseRealTime();

void BM_MutexDequePushPop(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<int> queue;
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) {
        {
          std::lock_guard lock(mutex);
          queue.push_back(i);
        }
        // The lock is released before notify_one, so the woken consumer does not find the mutex
        // still held.
        condition.notify_one();
      }
    });
    int value = 0;
    for (int i = 0; i < kBatch; ++i) {
      std::unique_lock lock(mutex);
      // The predicate re-checks the deque, which covers spurious wakeups and values pushed before
      // the consumer began waiting.
      condition.wait(lock, [&] { return !queue.empty(); });
      value = queue.front();
      queue.pop_front();
    }
    producer.join();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexDequePushPop)->UseRealTime();

}  // namespace
