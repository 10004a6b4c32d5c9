// The event manager on the process's Controller: the fixed steps on a fake clock, SDL events
// pushed into the queue and what reaches the scripts' modules, focus and the main loop.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "render/ScreenInfo.h"
#include "render/VXAudio.h"
#include "render/VXSound.h"
#include "render/VulkanContext.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

using Calls = std::vector<std::string>;

// Fixture that points the event manager's step timer at a fake clock and records, as text, each
// call its six Lua handlers receive. Tests can then check exactly which calls one pump or one step
// produced.
class EventManagerTest : public app_test::AppTest {
 protected:
  // AppTest::SetUp must come first, because the controller whose event manager and Lua environment
  // are taken here is reached through it.
  void SetUp() override {
    AppTest::SetUp();
    useStartScreen();
    events = controller().eventManager.get();
    lua = controller().luaEnvironment.get();
    // With the fake clock's timer, the elapsed time each update sees is only what a test passes to
    // advanceSeconds, so step counts are exact.
    events->stepTimer = clock.makeTimer();
    // Time left over from an earlier test would otherwise give an extra step on the first frame.
    events->stepAccumulator = 0.0;
    app_test::recordCalls(*lua, "mainThread/eventManager",
                          {"keyChanged", "textEntry", "mouseMoved", "mouseDown", "mouseUp", "mouseWheel"});
    // SDL keeps the modifier state for the whole process, and the handlers report it, so a
    // leftover Ctrl would change every call's modifier code.
    SDL_SetModState(KMOD_NONE);
    // Drops whatever was recorded while setting up, so the first calls() of a test holds only that
    // test's calls.
    app_test::takeCalls(*lua);
  }
  // The modifier state is cleared here as well as in SetUp, so a test that fails halfway does not
  // leave Ctrl or Shift held for the next test.
  void TearDown() override {
    SDL_SetModState(KMOD_NONE);
    // The suite's other tests run in this process: a timer a test added would call into them.
    scripting_test::run(*controller().luaEnvironment,
                        "if __testUpdateTimer then\n"
                        "  vxrequire('common/timer'):removeTimer(__testUpdateTimer)\n"
                        "  __testUpdateTimer = nil\n"
                        "end");
    AppTest::TearDown();
  }

  Uint32 windowID() { return SDL_GetWindowID(controller().window); }
  // The event's keysym.mod stays zero, so the modifiers the handlers report come from
  // SDL_SetModState. An ASSERT inside a helper only leaves the helper; the test itself goes on.
  void pushKey(bool down, SDL_Keycode key, bool repeat = false) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = windowID();
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.sym = key;
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  void pushWindowEvent(Uint8 kind, int data1 = 0, int data2 = 0) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = windowID();
    event.window.event = kind;
    event.window.data1 = data1;
    event.window.data2 = data2;
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  void pushMotion(int x, int y, int xrel, int yrel) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = windowID();
    event.motion.x = x;
    event.motion.y = y;
    event.motion.xrel = xrel;
    event.motion.yrel = yrel;
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  void pushButton(bool down, Uint8 button, int x, int y) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = windowID();
    event.button.button = button;
    event.button.x = x;
    event.button.y = y;
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  // strncpy copies at most size - 1 bytes, and the zeroed event keeps the last byte 0, so even a
  // long text stays terminated.
  void pushText(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.windowID = windowID();
    std::strncpy(event.text.text, text, sizeof(event.text.text) - 1);
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  // A quit event belongs to no window, so no window id is set.
  void pushQuit() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  // One frame's worth of the event manager's update after `seconds` of the fake clock.
  void frameAfter(double seconds) {
    // The clock has to move before update, which reads the elapsed time from it.
    clock.advanceSeconds(seconds);
    events->update();
  }
  // Takes the recorded calls and empties the record, so each check sees only what happened since
  // the previous one.
  Calls calls() { return app_test::takeCalls(*lua); }

  // Shared with the event manager through the timer set in SetUp.
  app_test::FakeClock clock;
  // Non-owning; the controller keeps both, and SetUp fills them.
  EventManager* events = nullptr;
  VXLuaEnvironment* lua = nullptr;
};

// Three frames of 0.005 s add up to 0.015 s, which is below one step of 1/60 ≈ 0.016667 s. The
// fourth frame reaches 0.02 s and runs exactly one step.
TEST_F(EventManagerTest, FixedStepsWorkOffTheElapsedTimeAndPumpEventsOnlyInsideThem) {
  // Adds the controller's update to the record, so the order of pump, timer and update within a
  // step can be checked.
  app_test::recordCalls(*lua, "mainThread/controller", {"update"});
  // The timer is kept in a global so that TearDown can remove it.
  scripting_test::run(*lua,
                      "__calls = {}\n"
                      "__testUpdateTimer = vxrequire('common/timer'):addUpdateTimer(function(dt) "
                      "  __calls[#__calls + 1] = string.format('timer(%.17g)', dt) end)");
  // Pushed before any step; it may only reach keyChanged inside one.
  pushKey(true, SDLK_a);
  for (int frame = 0; frame < 3; ++frame) {
    frameAfter(0.005);
    EXPECT_EQ(calls(), Calls{}) << "frame " << frame;  // no step, and the key stays queued
  }
  frameAfter(0.005);
  // Within a step the events are pumped first, then the update timer runs, then the controller
  // updates, all with the same dt. That dt is 1/60 stored in single precision.
  EXPECT_EQ(calls(), (Calls{"keyChanged(true, 97, 0, false)", "timer(0.01666666753590107)",
                            "update(0.01666666753590107)"}));
  // 0.02 − 1/60 ≈ 0.003333 s is carried over to the next frame.
  EXPECT_NEAR(events->stepAccumulator, 0.02 - 1.0 / 60.0, 1e-12);

  // A long frame counts as 0.1 s: exactly six steps, the rest stays below one step.
  frameAfter(2.0);
  const Calls longFrame = calls();
  // Six steps of two calls each, a timer and an update, with no queued events. 0.1 s plus the
  // 0.003333 s carried over is 6.2 steps, which leaves about 0.0033 s over.
  EXPECT_EQ(longFrame.size(), 12u) << ::testing::PrintToString(longFrame);
  EXPECT_GE(events->stepAccumulator, 0.0);
  EXPECT_LT(events->stepAccumulator, 1.0 / 60.0);
  // A clock that goes back adds nothing.
  clock.advanceSeconds(-1.0);
  const double before = events->stepAccumulator;
  events->update();
  EXPECT_EQ(events->stepAccumulator, before);
}

// Modifier codes are 0 for none, 1 for Shift, 2 for Ctrl, 3 for Alt and 4 for GUI. Ctrl or GUI on
// a fresh key-down of V pastes a non-empty clipboard as textEntry. The Shift+Ctrl case reports
// code 1 and still pastes, so the paste does not depend on the reported code alone.
TEST_F(EventManagerTest, KeysAndPasting) {
  ASSERT_EQ(SDL_SetClipboardText(""), 0);
  struct Case {
    const char* name;
    SDL_Keymod modifiers;
    SDL_Keycode key;
    bool down;
    bool repeat;
    const char* clipboard;
    Calls expected;
  };
  const Case cases[] = {
      {"plain key up", KMOD_NONE, SDLK_b, false, false, "", {"keyChanged(false, 98, 0, false)"}},
      {"Ctrl+V with an empty clipboard", KMOD_LCTRL, SDLK_v, true, false, "", {"keyChanged(true, 118, 2, false)"}},
      {"Ctrl+V pastes even without text entry", KMOD_RCTRL, SDLK_v, true, false, "pasted",
       {"keyChanged(true, 118, 2, false)", "textEntry(pasted)"}},
      {"GUI+V pastes", KMOD_LGUI, SDLK_v, true, false, "pasted", {"keyChanged(true, 118, 4, false)", "textEntry(pasted)"}},
      {"a repeated Ctrl+V does not paste", KMOD_LCTRL, SDLK_v, true, true, "pasted",
       {"keyChanged(true, 118, 2, true)"}},
      {"Ctrl+V released does not paste", KMOD_LCTRL, SDLK_v, false, false, "pasted",
       {"keyChanged(false, 118, 2, false)"}},
      {"Alt+V does not paste", KMOD_LALT, SDLK_v, true, false, "pasted", {"keyChanged(true, 118, 3, false)"}},
      {"Shift wins over Ctrl", SDL_Keymod(KMOD_LSHIFT | KMOD_LCTRL), SDLK_v, true, false, "pasted",
       {"keyChanged(true, 118, 1, false)", "textEntry(pasted)"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SDL_SetClipboardText(c.clipboard), 0);
    SDL_SetModState(c.modifiers);
    pushKey(c.down, c.key, c.repeat);
    // Pumps without a step, so each case's calls are checked on their own.
    events->pollEvents();
    EXPECT_EQ(calls(), c.expected) << c.name;
  }
}

// The first code is the first held modifier in the order Shift, Ctrl, Alt, GUI, and the second
// code is the next held one. With all four held, that gives 1 and 2. Caps Lock counts as none.
TEST_F(EventManagerTest, ModifierCodesFollowShiftCtrlAltGui) {
  struct Case {
    SDL_Keymod state;
    int first;
    int second;
  };
  const Case cases[] = {
      {KMOD_NONE, 0, 0},
      {KMOD_RSHIFT, 1, 0},
      {SDL_Keymod(KMOD_LSHIFT | KMOD_RCTRL), 1, 2},
      {SDL_Keymod(KMOD_LCTRL | KMOD_LALT), 2, 3},
      {SDL_Keymod(KMOD_RALT | KMOD_RGUI), 3, 4},
      {KMOD_LALT, 3, 0},
      {KMOD_LGUI, 4, 0},
      {SDL_Keymod(KMOD_LSHIFT | KMOD_LGUI), 1, 4},
      {SDL_Keymod(KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT | KMOD_LGUI), 1, 2},
      {KMOD_CAPS, 0, 0},
  };
  for (const Case& c : cases) {
    SDL_SetModState(c.state);
    EXPECT_EQ(scripting_test::eval(*lua, "vxrequire('mainThread/eventManager').bridge:getModKey()"),
              std::to_string(c.first))
        << c.state;
    EXPECT_EQ(scripting_test::eval(*lua, "vxrequire('mainThread/eventManager').bridge:getSecondModKey()"),
              std::to_string(c.second))
        << c.state;
  }
}

// A window of 1280 × 720 scaled to 1920 × 1080 maps x to x·1.5 − 960 and y to 540 − y·1.5. So
// (320, 180) becomes (−480, 270). Buttons map left to 0, right to 1 and middle to 2, and the held
// Shift gives the last argument, 1.
TEST_F(EventManagerTest, PointerPositionsAreInRenderPixelsFromTheCentre) {
  ScreenInfo& screen = *controller().screenInfo;
  // Copied so the start sizes can be put back at the end for the other tests.
  const ScreenInfo saved = screen;
  screen.setWindowSize(1280, 720);
  screen.setRenderSize(1920, 1080);
  SDL_SetModState(KMOD_LSHIFT);
  pushButton(true, SDL_BUTTON_LEFT, 0, 0);
  pushButton(false, SDL_BUTTON_LEFT, 960, 540);
  pushButton(true, SDL_BUTTON_RIGHT, 320, 180);
  pushButton(true, SDL_BUTTON_MIDDLE, 1280, 720);
  pushButton(true, SDL_BUTTON_X1, 640, 360);  // a side button: no call
  pushButton(false, SDL_BUTTON_X2, 640, 360);
  events->pollEvents();
  EXPECT_EQ(calls(), (Calls{"mouseDown(vec2(-960, 540), 0, 1)", "mouseUp(vec2(480, -270), 0, 1)",
                            "mouseDown(vec2(-480, 270), 1, 1)", "mouseDown(vec2(960, -540), 2, 1)"}));

  // Motions are summed into one "mouseMoved" per step with the latest position.
  pushMotion(100, 100, 3, -4);
  pushMotion(960, 540, 10, 20);
  frameAfter(0.017);
  EXPECT_EQ(calls(), (Calls{"mouseMoved(vec2(480, -270), vec2(13, 16), 0.016666666666666666)"}));
  frameAfter(0.017);
  EXPECT_EQ(calls(), Calls{});  // no motion, no call

  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.windowID = windowID();
  wheel.wheel.x = -2;
  wheel.wheel.y = 3;
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  ASSERT_EQ(app_test::pushEvent(wheel), 1);
  // The modifiers are read when the event is handled, not when it is pushed, so this wheel reports
  // 0.
  SDL_SetModState(KMOD_NONE);
  events->pollEvents();
  EXPECT_EQ(calls(), (Calls{"mouseWheel(vec2(3, 1), vec2(-2, 3), 0)"}));
  screen = saved;
}

// setMouseHidden only marks a switch as pending when the value changes. The test resets the flag
// by hand to tell the two calls apart.
TEST_F(EventManagerTest, HidingThePointerSwitchesRelativeModeAtTheNextPump) {
  // Hiding twice changes nothing the second time.
  events->setMouseHidden(true);
  EXPECT_TRUE(events->relativeModeChangePending);
  events->relativeModeChangePending = false;
  events->setMouseHidden(true);
  EXPECT_FALSE(events->relativeModeChangePending);
  events->relativeModeChangePending = true;

  // Motion while the switch is pending is dropped; after the pump that applied it, delivered.
  pushMotion(10, 10, 1, 1);
  events->pollEvents();
  EXPECT_FALSE(events->motionPending);
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
  pushMotion(10, 10, 1, 1);
  events->pollEvents();
  EXPECT_TRUE(events->motionPending);
  // Cleared by hand so the next part starts with no motion.
  events->motionPending = false;
  events->relativeMotion = glm::dvec2(0.0);

  // Hide and show within one step: one pending switch to the final value; the pointer is centred.
  events->pointerPosition = glm::dvec2(5.0, 5.0);
  scripting_test::run(*lua, "local e = vxrequire('mainThread/eventManager').bridge\n"
                            "e.mouseHidden = false\n"
                            "e.mouseHidden = true\n"
                            "e.mouseHidden = false\n"
                            "assert(e.mouseHidden == false)");
  EXPECT_EQ(events->pointerPosition, glm::dvec2(0.0, 0.0));
  EXPECT_TRUE(events->relativeModeChangePending);
  events->pollEvents();
  EXPECT_FALSE(events->relativeModeChangePending);
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
}

TEST_F(EventManagerTest, TextEntryStartsAndStopsAtStepBoundaries) {
  pushText("ignored");
  events->pollEvents();
  EXPECT_EQ(calls(), Calls{});  // text entry is off

  // Start, stop and start again within one step leave only the start requested; SDL text input
  // starts at the next step boundary.
  scripting_test::run(*lua, "local e = vxrequire('mainThread/eventManager').bridge\n"
                            "e:startTextEntry() e:stopTextEntry() e:startTextEntry()");
  EXPECT_TRUE(events->textEntryStartRequested);
  EXPECT_FALSE(events->textEntryStopRequested);
  EXPECT_FALSE(events->textEntryActive);
  frameAfter(0.017);
  EXPECT_TRUE(events->textEntryActive);
  EXPECT_EQ(SDL_IsTextInputActive(), SDL_TRUE);
  pushText("héllo");
  // An empty text event produces no call.
  pushText("");
  events->pollEvents();
  EXPECT_EQ(calls(), (Calls{"textEntry(héllo)"}));

  scripting_test::run(*lua, "vxrequire('mainThread/eventManager').bridge:stopTextEntry()");
  frameAfter(0.017);
  EXPECT_FALSE(events->textEntryActive);
  EXPECT_EQ(SDL_IsTextInputActive(), SDL_FALSE);

  ASSERT_EQ(SDL_SetClipboardText("clip board"), 0);
  EXPECT_EQ(scripting_test::eval(*lua, "vxrequire('mainThread/eventManager').bridge:getClipboardText()"),
            "clip board");
  scripting_test::run(*lua, "vxrequire('mainThread/eventManager').bridge:setClipboardText('from lua')");
  // SDL_GetClipboardText returns memory the caller frees with SDL_free.
  char* text = SDL_GetClipboardText();
  EXPECT_STREQ(text, "from lua");
  SDL_free(text);
}

// The broken handler is logged, and the events after it are still delivered. The text "x" is
// dropped because text entry is off. At the start screen's size, window (0, 0) maps to (−640,
// 512).
TEST_F(EventManagerTest, AScriptErrorEndsNeitherTheStepNorTheProcess) {
  foundation_test::LogCapture log;
  scripting_test::run(*lua, "vxrequire('mainThread/eventManager').keyChanged = function() error('broken handler') end");
  // Recorded after the replacement, so keyChanged itself is no longer recorded while update is.
  app_test::recordCalls(*lua, "mainThread/controller", {"update"});
  pushKey(true, SDLK_a);
  pushText("x");
  pushButton(true, SDL_BUTTON_LEFT, 0, 0);
  frameAfter(0.017);
  // The button after the failing key still arrives, and the step goes on to "update".
  EXPECT_EQ(calls(), (Calls{"mouseDown(vec2(-640, 512), 0, 0)", "update(0.01666666753590107)"}));
  EXPECT_TRUE(log.contains("Exception calling lua function keyChanged"));
  EXPECT_TRUE(log.contains("broken handler"));
}

// The quit stops the pump before the key after it, which is delivered by the next pump. Handling
// the quit removes the running file.
TEST_F(EventManagerTest, QuitEndsThePumpAndRemovesTheRunningFile) {
  ASSERT_TRUE(std::filesystem::exists(getSavePath("running.txt")));
  pushQuit();
  pushKey(true, SDLK_q);
  events->pollEvents();
  EXPECT_TRUE(events->quitRequested);
  EXPECT_EQ(calls(), Calls{});  // the key stays queued
  EXPECT_FALSE(std::filesystem::exists(getSavePath("running.txt")));
  events->pollEvents();
  EXPECT_EQ(calls(), (Calls{"keyChanged(true, 113, 0, false)"}));
  // This process's run goes on for the other tests.
  events->quitRequested = false;
  ASSERT_TRUE(writeToFile(getSavePath("running.txt"), "true"));
}

TEST_F(EventManagerTest, FocusLossPausesAudioAndTheLoopOnlyWhenAsked) {
  Controller& c = controller();
  scripting_test::run(*lua, "hum = vxrequire('mainThread/audio').bridge:loadSound2D('sounds/hum.wav', false)\n"
                            "hum:setLooping(true)\n"
                            "hum:play(1.0, 1.0)");
  // The sound just loaded is taken to be the only 2D sound in the map.
  VXSound2D* hum = c.audio->sounds2D.begin()->second.get();
  ASSERT_TRUE(hum->isPlaying(0));
  // Without pausing the game, losing the focus pauses the sound only.
  c.pauseOnLostFocus = false;
  pushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  events->pollEvents();
  EXPECT_TRUE(events->windowActive);
  EXPECT_TRUE(hum->isPaused(0));
  pushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
  events->pollEvents();
  EXPECT_FALSE(hum->isPaused(0));
  EXPECT_TRUE(hum->isPlaying(0));
  scripting_test::run(*lua, "hum:stop(0)");

  c.pauseOnLostFocus = true;
  pushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  events->pollEvents();
  EXPECT_FALSE(events->windowActive);

  // While inactive the loop renders nothing but still polls: a key arrives and the quit ends it.
  const int framesBefore = c.framesThisSecond;
  const uint32_t frameBefore = c.vulkanContext->currentFrame;
  pushKey(true, SDLK_k);
  pushQuit();
  const auto start = std::chrono::steady_clock::now();
  // The main loop returns 0 once the quit arrives. At least 25 ms pass while it waits between
  // polls, yet no frame is counted or rendered. The key queued before the quit still reaches
  // keyChanged.
  EXPECT_EQ(runMainLoop(c), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_EQ(c.framesThisSecond, framesBefore);
  EXPECT_EQ(c.vulkanContext->currentFrame, frameBefore);
  EXPECT_EQ(calls(), (Calls{"keyChanged(true, 107, 0, false)"}));

  // Focus is given back, quitRequested is cleared and the running file is rewritten for the tests
  // that follow.
  pushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
  events->pollEvents();
  EXPECT_TRUE(events->windowActive);
  events->quitRequested = false;
  ASSERT_TRUE(writeToFile(getSavePath("running.txt"), "true"));
}

}  // namespace
