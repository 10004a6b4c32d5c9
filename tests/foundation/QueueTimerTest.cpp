/*
 * Exercises ThreadSafeQueue's blocking and non-blocking pops, its order under several producers
 * and the destruction of elements left in it; Timer's split and total readings on an injected
 * clock and on the real one; and how setCurrentThreadPriority levels map to nice values, read back
 * per thread through the kernel thread id. Each priority case runs in a new thread so the test's
 * own thread keeps its nice value, and the refused raise runs in a forked child that gives up root
 * before asking.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/ThreadSafeQueue.h"
#include "foundation/Timer.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadSafeQueue, PopSleepsUntilAnotherThreadPushes) {
  ThreadSafeQueue<int> queue;
  std::atomic<bool> popped{false};
  int value = 0;
  std::thread consumer([&] {
    queue.pop(value);
    popped = true;
  });
  // Gives the consumer time to block inside pop; popped still being false shows pop waited and did
  // not return empty-handed.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(popped);
  queue.push(42);
  consumer.join();
  EXPECT_TRUE(popped);
  EXPECT_EQ(value, 42);
}

TEST(ThreadSafeQueue, KeepsOrderAndEmptyThenPopNeverBlocks) {
  ThreadSafeQueue<std::string> queue;
  EXPECT_TRUE(queue.empty());
  for (const char* text : {"a", "b", "c"}) queue.push(text);
  std::vector<std::string> out;
  // pop runs only while empty() is false, so it never blocks here, and the values come out first
  // in, first out.
  while (!queue.empty()) {
    std::string value;
    queue.pop(value);
    out.push_back(value);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ThreadSafeQueue, TryPopTakesTheOldestOrReportsEmptyWithoutWaiting) {
  ThreadSafeQueue<int> queue;
  int value = -1;
  // On an empty queue tryPop returns false and leaves its argument alone, so -1 stays.
  EXPECT_FALSE(queue.tryPop(value));
  EXPECT_EQ(value, -1);
  queue.push(1);
  queue.push(2);
  EXPECT_TRUE(queue.tryPop(value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(queue.tryPop(value));
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(queue.tryPop(value));
}

TEST(ThreadSafeQueue, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  ThreadSafeQueue<std::pair<int, int>> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue.push({p, i});
    });
  std::vector<int> next(kProducers, 0);
  // The consumer pops exactly kProducers * kEach items, so it finishes without waiting on the
  // joins; producers interleave, but each one's numbers must arrive as 0, 1, 2 and so on.
  for (int n = 0; n < kProducers * kEach; ++n) {
    std::pair<int, int> item;
    queue.pop(item);
    ASSERT_EQ(item.second, next[item.first]) << "producer " << item.first;
    ++next[item.first];
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_TRUE(queue.empty());
}

TEST(ThreadSafeQueue, DestroysElementsLeftInIt) {
  auto payload = std::make_shared<int>(1);
  {
    ThreadSafeQueue<std::shared_ptr<int>> queue;
    queue.push(payload);
    queue.push(payload);
    // Three owners: the local pointer and the two copies in the queue; back to one once the queue
    // is destroyed.
    EXPECT_EQ(payload.use_count(), 3);
  }
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Timer, MeasuresOnTheClockItWasGiven) {
  int64_t now = 5'000'000'000;
  // The clock is a function returning nanoseconds, starting at 5 s: 2.5 s later the split is 2.5,
  // the next 10'000 ns is 0.00001 s, and the total since start is 2.50001.
  Timer timer([&now] { return now; });
  now += 2'500'000'000;
  EXPECT_DOUBLE_EQ(timer.secondsSinceLastCall(), 2.5);
  now += 10'000;
  EXPECT_DOUBLE_EQ(timer.secondsSinceLastCall(), 0.00001);
  EXPECT_DOUBLE_EQ(timer.secondsSinceStart(), 2.50001);
}

TEST(Timer, SplitsTimeWithoutGapsAndStartTimeKeepsGrowing) {
  Timer timer;
  std::this_thread::sleep_for(30ms);
  double first = timer.secondsSinceLastCall();
  // Back to back, so the second split is near zero: each call starts a new split, and the three
  // splits add up to the time since start within 5 ms.
  double second = timer.secondsSinceLastCall();
  EXPECT_GE(first, 0.030);
  EXPECT_GE(second, 0.0);
  EXPECT_LT(second, 0.005);
  std::this_thread::sleep_for(20ms);
  double third = timer.secondsSinceLastCall();
  double sinceStart = timer.secondsSinceStart();
  EXPECT_GE(third, 0.020);
  EXPECT_GE(sinceStart, first + second + third);
  EXPECT_LT(sinceStart, first + second + third + 0.005);
}

int currentThreadNice() {
  // Cleared because -1 is a valid nice value, so only errno could tell a failure apart.
  errno = 0;
  // With PRIO_PROCESS and a kernel thread id, getpriority on Linux reads that one thread's nice
  // value.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(ThreadPriority, LevelsMapToBelowNormalNormalAndAboveNormal) {
  struct Case {
    int level;
    int nice;
  };
  // Each case in a fresh thread, so the test's own thread keeps its priority.
  const Case cases[] = {{0, 5}, {1, 0}, {3, 0}, {-1, 0}};
  for (const Case& c : cases) {
    int nice = -100;
    std::thread([&] {
      setCurrentThreadPriority(c.level);
      nice = currentThreadNice();
    }).join();
    EXPECT_EQ(nice, c.nice) << "level " << c.level;
  }
  if (geteuid() == 0) {
    int nice = -100;
    std::thread([&] {
      setCurrentThreadPriority(2);
      nice = currentThreadNice();
    }).join();
    EXPECT_EQ(nice, -5);
  }
}

// Raising the priority needs a privilege; without it the change is refused and logged.
TEST(ThreadPriority, RefusedChangeIsLoggedAsAWarning) {
  std::string dir = pelmora_test::makeTempDir("pelmora-priority");
  std::string logPath = dir + "/child.log";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The log opens before the privilege goes: the temporary folder's parents may be closed to
    // other users (a private TMPDIR), and the open stream keeps working after setuid.
    openThreadLog(logPath);
    // The test run itself may be started at another nice value: a refused change keeps it.
    const int before = currentThreadNice();
    // As root the child gives up its privilege first, exiting with 2 if it cannot, so the raise
    // below is refused.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    setCurrentThreadPriority(2);
    // Exit 0 only when the nice value is unchanged; the parent asserts on it before reading the
    // log.
    _exit(currentThreadNice() == before ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string log;
  ASSERT_TRUE(pelmora_test::readWholeFile(logPath, log));
  EXPECT_NE(log.find(":WARNING: Failed to set the given thread priority.\n"), std::string::npos) << log;
}

}  // namespace
