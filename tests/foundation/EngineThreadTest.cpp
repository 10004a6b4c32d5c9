// Engine threads and their alternate signal stacks (the crash-log tests show what they are for).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/EngineThread.h"
#include "platform/ThreadPriority.h"

namespace {

stack_t currentSignalStack() {
  stack_t stack{};
  sigaltstack(nullptr, &stack);
  return stack;
}

TEST(EngineThread, RunsTheBodyOnItsOwnSignalStackAndRemovesItAtTheEnd) {
  stack_t seen{};
  std::string text;
  std::thread worker = platform::startEngineThread(
      [&seen, &text](std::string word, int count) {
        seen = currentSignalStack();
        for (int i = 0; i < count; ++i) text += word;
      },
      std::string("ab"), 3);
  worker.join();
  EXPECT_EQ(text, "ababab");
  EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
  EXPECT_EQ(seen.ss_size, platform::kThreadSignalStackSize);
}

TEST(EngineThread, AnInnerSignalStackGivesTheOuterOneBack) {
  stack_t inner{}, afterInner{}, afterOuter{};
  const void* outerBase = nullptr;
  const void* innerBase = nullptr;
  std::thread worker = platform::startEngineThread([&] {
    {
      platform::ThreadSignalStack outer;
      outerBase = outer.base();
      {
        platform::ThreadSignalStack nested;
        innerBase = nested.base();
        inner = currentSignalStack();
      }
      afterInner = currentSignalStack();
    }
    afterOuter = currentSignalStack();
  });
  worker.join();
  ASSERT_NE(innerBase, nullptr);
  EXPECT_EQ(inner.ss_sp, innerBase);
  EXPECT_EQ(afterInner.ss_sp, outerBase);
  EXPECT_FALSE(afterInner.ss_flags & SS_DISABLE);
  // Back to the stack that startEngineThread installed for the thread itself.
  EXPECT_FALSE(afterOuter.ss_flags & SS_DISABLE);
  EXPECT_NE(afterOuter.ss_sp, outerBase);
}

int currentThreadNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

// The main thread runs above normal; the threads it starts must not inherit that (Linux gives a new
// thread its creator's nice value), and a thread's own later change still holds.
TEST(EngineThread, StartsAtNormalPriorityWhateverItsStarterRunsAt) {
  if (geteuid() != 0) GTEST_SKIP() << "raising a thread's priority needs the privilege";
  int starter = -100, started = -100, lowered = -100;
  std::thread([&] {
    ASSERT_TRUE(platform::setCurrentThreadPriority(platform::ThreadPriority::AboveNormal));
    platform::startEngineThread([&] {
      started = currentThreadNice();
      platform::setCurrentThreadPriority(platform::ThreadPriority::BelowNormal);
      lowered = currentThreadNice();
    }).join();
    starter = currentThreadNice();
  }).join();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(lowered, 5);
  EXPECT_EQ(starter, -5);
}

}  // namespace
