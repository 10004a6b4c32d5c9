// Controller input of the event manager: SDL virtual game controllers behind the storefront's
// controller layer, the scripts' action sets and the callbacks of the pumps.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "app/BugReporting.h"
#include "app/storefront/SDLInput.h"
#include "app/storefront/VXSteam.h"
#include "foundation/Files.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

// One virtual pad, buttons and axes in SDL's game-controller order.
class VirtualPad {
 public:
  VirtualPad() {
    // The virtual pad gets one axis per SDL game-controller axis and one button per
    // game-controller button and no hats, so each enum value passed to button() or axis() below is
    // also the raw index that SDL's controller mapping reads.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    EXPECT_GE(index, 0) << SDL_GetError();
    // The instance ID is kept because device indices shift as pads come and go; detach() searches
    // for the current index by this ID.
    instance = SDL_JoystickGetDeviceInstanceID(index);
    joystick = SDL_JoystickOpen(index);
    EXPECT_NE(joystick, nullptr) << SDL_GetError();
  }
  ~VirtualPad() { detach(); }
  // Safe to call twice: the first call clears joystick, so a later call (for example from the
  // destructor after an explicit detach) returns at once. The joystick is closed before the
  // virtual device is removed.
  void detach() {
    if (!joystick) return;
    SDL_JoystickClose(joystick);
    joystick = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
        SDL_JoystickDetachVirtual(i);
        break;
      }
    }
  }
  void button(SDL_GameControllerButton which, bool down) {
    ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, which, down ? 1 : 0), 0) << SDL_GetError();
  }
  void axis(SDL_GameControllerAxis which, Sint16 value) {
    ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick, which, value), 0) << SDL_GetError();
  }
  SDL_JoystickID instance = -1;
  SDL_Joystick* joystick = nullptr;
};

class ControllerInputTest : public app_test::AppTest {
 protected:
  // Every test needs the storefront's input layer ready. The Lua recorder builds one callback per
  // action name: a boolean argument is stored as "name(true)" or "name(false)", anything else is
  // read as a vector and stored with three decimals, as in "move(0.500, 0.000)".
  void SetUp() override {
    AppTest::SetUp();
    events = controller().eventManager.get();
    ASSERT_TRUE(events->steamInputReady);
    run("controllerCalls = {}\n"
        "function recordControllerCall(name) return function(v)\n"
        "  if type(v) == 'boolean' then table.insert(controllerCalls, name .. '(' .. tostring(v) .. ')')\n"
        "  else table.insert(controllerCalls, string.format('%s(%.3f, %.3f)', name, v.x, v.y)) end\n"
        "end end\n"
        "bridge = vxrequire('mainThread/eventManager').bridge");
  }
  // Resetting the set index and releasing input happens before the base teardown, while the Lua
  // environment and event manager still exist.
  void TearDown() override {
    run("bridge:setControllerActionSetIndex(0)");
    events->releaseControllerInput();
    AppTest::TearDown();
  }
  VXLuaEnvironment& lua() { return *controller().luaEnvironment; }
  void run(const std::string& code) { scripting_test::run(lua(), code); }
  std::string eval(const std::string& expression) { return scripting_test::eval(lua(), expression); }
  // Runs one poll and then copies the 1-based Lua list entry by entry. Clearing it afterwards
  // means each call returns only the callbacks fired during that poll, in the order they fired.
  std::vector<std::string> pump() {
    events->pollEvents();
    std::vector<std::string> calls;
    const int count = std::stoi(eval("#controllerCalls"));
    for (int i = 1; i <= count; ++i) calls.push_back(eval("controllerCalls[" + std::to_string(i) + "]"));
    run("controllerCalls = {}");
    return calls;
  }
  // Two sets of the bindings file: "game" (0) and "menu" (1).
  void giveMapping() {
    // Keys are set indices, and each set maps action names to the recording callbacks. B is bound
    // to "cancel" in set 0 and to "back" in set 1, as the tests below rely on.
    run("bridge:setControllerMapping({[0] = {setName = 'game',\n"
        "    digital = {jump = recordControllerCall('jump'), cancel = recordControllerCall('cancel')},\n"
        "    analog = {move = recordControllerCall('move')}},\n"
        "  [1] = {setName = 'menu', digital = {back = recordControllerCall('back')}}})");
  }

  EventManager* events = nullptr;
};

using Calls = std::vector<std::string>;

// Analog actions report on every pump even when unchanged, while digital actions report only on a
// change. Within one pump the analog call comes before the digital one.
TEST_F(ControllerInputTest, ButtonsCallBackOnChangesAndSticksInEveryPump) {
  VirtualPad pad;
  giveMapping();
  // The pad is seen, the sets are built, and the stick at rest reports too.
  EXPECT_EQ(pump(), Calls{"move(0.000, 0.000)"});
  EXPECT_EQ(eval("bridge:hasControllerConnected()"), "true");
  EXPECT_EQ(events->actionSets.size(), 2u);

  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  // 16384 out of a full scale of 32768 gives the 0.500 below.
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 16384);
  EXPECT_EQ(pump(), (Calls{"move(0.500, 0.000)", "jump(true)"}));
  // Unchanged: the stick again, the button not.
  EXPECT_EQ(pump(), (Calls{"move(0.500, 0.000)"}));
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
  // SDL's y axis grows downward, so -32767 reads as +1.000 after the sign flip.
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32767);  // pushed forward: y up
  EXPECT_EQ(pump(), (Calls{"move(0.000, 1.000)", "jump(false)"}));
}

// A press made while another set is active is not reported when that set becomes active, but the
// release is.
TEST_F(ControllerInputTest, AButtonHeldAcrossASetSwitchReportsOnlyItsRelease) {
  VirtualPad pad;
  giveMapping();
  pump();
  pad.button(SDL_CONTROLLER_BUTTON_B, true);  // "back" in the menu, "cancel" in the game
  run("bridge:setControllerActionSetIndex(1)");
  EXPECT_EQ(pump(), Calls{});
  pad.button(SDL_CONTROLLER_BUTTON_B, false);
  EXPECT_EQ(pump(), Calls{"back(false)"});

  // Held while switching back to a set whose action cannot be read then: the first reading is the
  // baseline.
  pad.button(SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_EQ(pump(), Calls{"back(true)"});
  run("bridge:setControllerActionSetIndex(0)");
  // Switching back to set 0 with B held reports no "cancel(true)", because the held state is taken
  // as the baseline. Only the stick reports.
  EXPECT_EQ(pump(), Calls{"move(0.000, 0.000)"});
  pad.button(SDL_CONTROLLER_BUTTON_B, false);
  EXPECT_EQ(pump(), (Calls{"move(0.000, 0.000)", "cancel(false)"}));
}

// Three kinds of mapping build no sets. Mappings with no entry at index 0 are silently ignored. A
// setName that is not a string logs an error, and so do action keys that are neither strings nor
// numbers.
TEST_F(ControllerInputTest, MappingsWithoutAnElementZeroOrWithBadNamesBuildNoSets) {
  VirtualPad pad;
  pump();
  struct Case {
    const char* mapping;
    bool logsError;
  };
  const Case cases[] = {
      {"{}", false},
      {"{[1] = {setName = 'game'}, [2] = {setName = 'menu'}}", false},
      {"{[0] = {setName = {}}}", true},
      {"{[0] = {setName = 'game', digital = {[true] = function() end}}}", true},
      {"{[0] = {setName = 'game'}, [1] = {setName = 'menu', analog = {[{}] = function() end}}}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    // Only the log text written after this point belongs to the current case.
    const size_t logBefore = app_test::mainLog().size();
    run(std::string("bridge:setControllerMapping(") + c.mapping + ")");
    // Two pumps, so that an error repeated on each pump would appear twice and fail the rfind
    // check.
    pump();
    pump();
    EXPECT_TRUE(events->actionSets.empty());
    const std::string log = app_test::mainLog().substr(logBefore);
    EXPECT_EQ(log.find("ERROR:Controller mapping") != std::string::npos, c.logsError) << log;
    // Logged once, not on every pump.
    EXPECT_EQ(log.find("ERROR:Controller mapping"), log.rfind("ERROR:Controller mapping"));
  }
  // A number key is a name as Lua writes it.
  run("bridge:setControllerMapping({[0] = {setName = 'game', digital = {[7] = recordControllerCall('7')}}})");
  pump();
  ASSERT_EQ(events->actionSets.size(), 1u);
  // The numeric key 7 is stored under the string "7".
  EXPECT_EQ(events->actionSets[0].digitalActionHandles.count("7"), 1u);
}

// The inner scope destroys the pad, which unplugs it. The set index chosen while it was connected
// must survive the replug.
TEST_F(ControllerInputTest, UnpluggingDropsTheSetsAndReplugRebuildsThemWithTheIndexKept) {
  giveMapping();
  {
    VirtualPad pad;
    pump();
    run("bridge:setControllerActionSetIndex(1)");
    ASSERT_EQ(events->actionSets.size(), 2u);
  }
  // With no pad, nothing reports, not even the stick.
  EXPECT_EQ(pump(), Calls{});
  EXPECT_EQ(eval("bridge:hasControllerConnected()"), "false");
  EXPECT_TRUE(events->actionSets.empty());
  VirtualPad again;
  pump();
  EXPECT_EQ(events->actionSets.size(), 2u);
  EXPECT_EQ(events->actionSetIndex, 1);
  again.button(SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_EQ(pump(), Calls{"back(true)"});
}

// A glyph path is returned only when a controller is connected and the action is a bound digital
// one. Analog actions, unknown names and set indices outside 0..1 all give an empty string.
TEST_F(ControllerInputTest, GlyphPathsOnlyForBoundDigitalActionsOfAConnectedController) {
  giveMapping();
  EXPECT_EQ(eval("bridge:getPathForActionIconImage(0, 'jump')"), "");  // no controller
  VirtualPad pad;
  pump();
  EXPECT_EQ(eval("bridge:getPathForActionIconImage(0, 'jump')"), local_storefront::controllerGlyphPath("a"));
  EXPECT_TRUE(fileExistsAtPath(local_storefront::controllerGlyphPath("a")));  // written at build time
  EXPECT_EQ(eval("bridge:getPathForActionIconImage(1, 'back')"), local_storefront::controllerGlyphPath("b"));
  for (const char* call : {"bridge:getPathForActionIconImage(0, 'move')", "bridge:getPathForActionIconImage(0, 'nothing')",
                           "bridge:getPathForActionIconImage(5, 'jump')", "bridge:getPathForActionIconImage(-1, 'jump')"}) {
    EXPECT_EQ(eval(call), "") << call;
  }
}

// Index 4 names no set: with two sets nothing is active, so the press is not read.
TEST_F(ControllerInputTest, AnIndexNamingNoSetActivatesAndReadsNothing) {
  VirtualPad pad;
  giveMapping();
  pump();
  run("bridge:setControllerActionSetIndex(4)");
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(pump(), Calls{});
  run("bridge:setControllerActionSetIndex(0)");
  // The A press made during the gap becomes the baseline, so no "jump(true)" appears.
  EXPECT_EQ(pump(), Calls{"move(0.000, 0.000)"});  // "jump" was taken as held
}

// Registering a bug-report callback and a gamepad text-input callback lets the test check that the
// rebuild drops both.
TEST_F(ControllerInputTest, ARebuildReleasesEverythingUntilTheNextPumpAndKeepsThePrimaryFlag) {
  VirtualPad pad;
  giveMapping();
  run("bridge.controllerIsPrimary = true");
  pump();
  ASSERT_TRUE(events->hasControllerConnected());
  run("vxrequire('mainThread/bugReporting').bridge:setCallback(function() end)\n"
      "vxrequire('common/utility/steam').bridge:showGamepadTextInput(function() end, 10, '', '', false, false)");
  ASSERT_NE(controller().steam->gamepadTextCallback, nullptr);
  // The rebuild also clears the mapping and the connection state. The pad is seen again only at
  // the next pump.
  controller().rebuildMainThreadLua();
  // Bug reporting and the storefront let their callbacks go too; the new environment sees a clean
  // last run.
  EXPECT_EQ(controller().bugReporting->statusCallback, nullptr);
  EXPECT_TRUE(controller().bugReporting->exitedCleanlyLastRun);
  EXPECT_EQ(controller().steam->gamepadTextCallback, nullptr);
  EXPECT_FALSE(events->hasControllerConnected());
  EXPECT_TRUE(events->actionSets.empty());
  EXPECT_EQ(events->controllerMapping, nullptr);
  // The old bridge global belonged to the discarded environment, so it is fetched again. The
  // recorder is redefined for the same reason.
  run("bridge = vxrequire('mainThread/eventManager').bridge");
  EXPECT_EQ(eval("bridge.controllerIsPrimary"), "true");
  run("controllerCalls = {}\n"
      "function recordControllerCall(name) return function(v) table.insert(controllerCalls, name .. tostring(v)) end end");
  pump();
  EXPECT_TRUE(events->hasControllerConnected());
  EXPECT_TRUE(events->actionSets.empty());  // no mapping in the new environment yet
  // The primary flag is reset so later tests on the same controller do not inherit it.
  run("bridge.controllerIsPrimary = false");
}

// With pauseOnLostFocus forced on and the window unfocused, controller callbacks still fire. The
// flag is restored from the saved value at the end.
TEST_F(ControllerInputTest, PumpsOfAnInactiveWindowCallBackToo) {
  VirtualPad pad;
  giveMapping();
  pump();
  // Zero-initialised so that every field not set below is zero.
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.windowID = SDL_GetWindowID(controller().window);
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  const bool pauseBefore = controller().pauseOnLostFocus;
  controller().pauseOnLostFocus = true;
  ASSERT_EQ(app_test::pushEvent(focus), 1);
  pump();
  EXPECT_FALSE(events->windowActive);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(pump(), (Calls{"move(0.000, 0.000)", "jump(true)"}));
  focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
  ASSERT_EQ(app_test::pushEvent(focus), 1);
  pump();
  controller().pauseOnLostFocus = pauseBefore;
  // windowActive is set directly, so later tests do not depend on whether the focus-gained event
  // was processed.
  events->windowActive = true;
}

}  // namespace
