// The runner that shares the pre-generation's work with worker threads.

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "terrain/ParallelRunner.h"

TEST(ParallelRunner, RunsEveryItemOnceForEachLoop) {
  // A request for 0 threads must still give at least one worker.
  for (unsigned threads : {1u, 3u, 0u}) {
    ParallelRunner runner(threads);
    EXPECT_GE(runner.threads(), 1u);
    for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(5000)}) {
      // The counters are atomic because items may run on different threads; each one must end at
      // exactly 1.
      std::vector<std::atomic<int>> calls(count);
      runner.forEach(count, [&](size_t i) { calls[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(calls[i].load(), 1) << threads << " threads, item " << i << " of " << count;
      }
    }
  }
}

TEST(ParallelRunner, AnItemsExceptionReachesTheCaller) {
  ParallelRunner runner(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(runner.forEach(1000,
                              [&](size_t i) {
                                ran.fetch_add(1);
                                if (i == 10) throw std::runtime_error("item 10");
                              }),
               std::runtime_error);
  // Items after the throwing one may or may not run, so only the upper bound holds.
  EXPECT_LE(ran.load(), 1000);
  // The runner goes on working afterwards.
  std::atomic<int> after{0};
  // After an item throws, the same runner must still run a full loop.
  runner.forEach(100, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 100);
}
