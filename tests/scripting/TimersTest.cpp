// Script timers: identifiers, when callback timers fire, update timers, and timers added or
// removed while a pass is under way.
#include <gtest/gtest.h>

#include "ScriptingTestSupport.h"
#include "scripting/VXLuaTimers.h"
#include "scripting/bind/Bind.h"

using namespace scripting_test;

namespace {

// The fixture reaches the concrete timer service behind the environment, so tests can drive
// update() and read the timer counts, and it defines Lua helpers that log calls in order.
class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    timers = dynamic_cast<VXLuaTimers*>(environment->timerService());
    ASSERT_NE(timers, nullptr);
    run(*environment,
        "timer = vxrequire('common/timer')\n"
        "calls = {}\n"
        "function record(text) calls[#calls + 1] = text end\n"
        "function callsText() return table.concat(calls, ' ') end\n");
  }
  void TearDown() override { environment.reset(); }
  std::string calls() { return eval(*environment, "callsText()"); }

  std::unique_ptr<VXLuaEnvironment> environment;
  VXLuaTimers* timers = nullptr;
};

TEST_F(TimersTest, IdentifiersStartAtOneAndAreSharedByBothKinds) {
  EXPECT_EQ(eval(*environment, "timer:addCallbackTimer(5, function() end)"), "1");
  EXPECT_EQ(eval(*environment, "timer:addUpdateTimer(function() end)"), "2");
  run(*environment, "timer:removeTimer(1)");
  // Removing 1 does not free its identifier: the next timer gets 3, from a counter both kinds
  // share.
  EXPECT_EQ(eval(*environment, "timer:addCallbackTimer(5, function() end)"), "3");
  // Identifiers never handed out, or already removed, are ignored.
  run(*environment, "timer:removeTimer(1) timer:removeTimer(99)");
  EXPECT_EQ(timers->callbackTimerCount(), 1u);
  EXPECT_EQ(timers->updateTimerCount(), 1u);
}

TEST_F(TimersTest, CallbackTimerFiresOnceWhenItsTimeIsUsedUp) {
  run(*environment, "timer:addCallbackTimer(1.0, function(id) record('fired' .. id) end)");
  // Three steps of 0.25 add up to 0.75, short of 1.0; the fourth reaches 1.0 and fires the timer,
  // which is then gone.
  for (int step = 1; step <= 3; ++step) timers->update(0.25f);
  EXPECT_EQ(calls(), "");
  timers->update(0.25f);
  EXPECT_EQ(calls(), "fired1");
  timers->update(0.25f);
  EXPECT_EQ(calls(), "fired1");
  EXPECT_EQ(timers->callbackTimerCount(), 0u);
}

TEST_F(TimersTest, ZeroSecondTimerFiresAtTheNextUpdateEvenWithZeroStep) {
  run(*environment, "timer:addCallbackTimer(0, function(id) record('zero') end)");
  // A due time of 0 is already used up, so even a step of 0 fires it.
  timers->update(0.0f);
  EXPECT_EQ(calls(), "zero");
}

TEST_F(TimersTest, UpdateTimersGetTheStepAndTheirIdentifierUntilRemoved) {
  run(*environment, "u = timer:addUpdateTimer(function(dt, id) record(dt .. '/' .. id) end)");
  timers->update(0.5f);
  timers->update(0.25f);
  run(*environment, "timer:removeTimer(u)");
  timers->update(0.25f);
  // The update after removal records nothing; each earlier call got its step and the identifier 1.
  EXPECT_EQ(calls(), "0.5/1 0.25/1");
}

TEST_F(TimersTest, RemovalsDuringAPassAreSafeAndHonoured) {
  run(*environment,
      // 1 removes itself, then 2 (due in the same update) which is not called
      "timer:addCallbackTimer(0, function(id) record('a') timer:removeTimer(id) timer:removeTimer(2) end)\n"
      "timer:addCallbackTimer(0, function(id) record('b') end)\n"
      // update timer 3 removes update timer 4 before it runs
      "timer:addUpdateTimer(function(dt, id) record('c') timer:removeTimer(4) end)\n"
      "timer:addUpdateTimer(function(dt, id) record('d') end)\n");
  timers->update(0.1f);
  timers->update(0.1f);
  // Timer 2 and update timer 4 never run although they were due, and update timer 3 runs in both
  // updates.
  EXPECT_EQ(calls(), "a c c");
}

TEST_F(TimersTest, TimersAddedDuringAPass) {
  run(*environment,
      // an update timer added by a callback runs in the same update; a callback timer added by
      // a callback waits for the next one; an update timer added by an update timer waits too
      "timer:addCallbackTimer(0, function()\n"
      "  record('cb')\n"
      "  timer:addCallbackTimer(0, function() record('late') end)\n"
      "  timer:addUpdateTimer(function(dt, id)\n"
      "    record('up' .. id)\n"
      "    if not added then added = true timer:addUpdateTimer(function() record('next') end) end\n"
      "  end)\n"
      "end)\n");
  // In the first update callback 1 records cb and adds callback 2 and update timer 3; 3 runs in
  // the same pass and adds update timer 4. In the second update callback 2 fires before update
  // timers 3 and 4, so callbacks run ahead of update timers in a pass.
  timers->update(0.1f);
  EXPECT_EQ(calls(), "cb up3");
  timers->update(0.1f);
  EXPECT_EQ(calls(), "cb up3 late up3 next");
}

TEST_F(TimersTest, ScriptErrorLeavesUpdateAndTheTimerFiresAgain) {
  run(*environment,
      "timer:addCallbackTimer(0, function() record('boom') error('timer failed') end)\n"
      "timer:addCallbackTimer(0, function() record('later') end)\n");
  // The error escapes update as a LuaException before 'later' runs, and the failing timer is not
  // removed, so both timers stay counted and the next update fails the same way.
  EXPECT_THROW(timers->update(0.1f), LuaException);
  EXPECT_EQ(calls(), "boom");
  EXPECT_EQ(timers->callbackTimerCount(), 2u);
  EXPECT_THROW(timers->update(0.1f), LuaException);
  EXPECT_EQ(calls(), "boom boom");
  run(*environment, "timer:removeTimer(1)");
  timers->update(0.1f);
  EXPECT_EQ(calls(), "boom boom later");
}

TEST_F(TimersTest, MethodsCheckTheirReceiverAndArguments) {
  vxbind::setGlobal(environment->state(), "service", timers);
  // The dot call passes nil as the receiver, and 'soon' is not a number of seconds, so both pcalls
  // must fail.
  run(*environment, "ok1, e1 = pcall(function() return service.addUpdateTimer(nil, print) end)\n"
                    "ok2 = pcall(function() return timer:addCallbackTimer('soon', print) end)\n");
  EXPECT_EQ(eval(*environment, "ok1"), "false");
  EXPECT_NE(eval(*environment, "e1").find("calling function on nil object"), std::string::npos);
  EXPECT_EQ(eval(*environment, "ok2"), "false");
}

}  // namespace
