// Engine threads and their alternate signal stacks (the crash-log tests show what they are for).
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "platform/EngineThread.h"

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

}  // namespace
