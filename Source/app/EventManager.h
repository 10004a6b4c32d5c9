#pragma once
// The main thread's input and cadence: the fixed simulation step of 1/60 s and the SDL events.
//
// The application (Controller) builds the one EventManager during start-up, once the window, the
// renderer and audio exist, and keeps it until the process ends; it survives every rebuild of the
// main-thread Lua environment (the application hands it the new environment and calls registerLua
// again).
//
// - Construction writes "running.txt" into the save folder; the quit event removes it, so a file
//   found at the next start means that run did not end in order. A save folder that cannot take
//   it ends the process (message box, exit code 0).
// - update(), once at the end of every application frame, works the elapsed time off in whole
//   steps of 1/60 s (at most 0.1 s per call). Each step pumps the SDL events, then runs the
//   scripts' timers, "update" of "mainThread/controller", the world's fixed step (when a world
//   exists), audio and the root view's update.
// - The pump turns keys, text, pointer motion (coalesced to one "mouseMoved" per step), buttons
//   and the wheel into calls of "mainThread/eventManager", and handles moving, resizing, focus
//   and quitting itself. Losing the focus pauses the playing sounds (resumed with the focus) and,
//   when the application's pauseOnLostFocus is set, the main loop (windowActive).
// - Scripts reach it as the Lua class "EventManager": text entry, the clipboard, the held
//   modifiers and pointer hiding.
//
// Controller input: the scripts give their action sets ("setControllerMapping": an array from 0
// of {setName=, digital={name=function(state)}, analog={name=function(vec2)}}); while a
// controller is connected the sets are built from it and, at the start of every pump (inactive
// window pumps too), the first controller's actions of the current set are read: analog actions
// call back in every pump while active, digital ones on a change of state. Switching sets takes
// the held buttons as they are, so a held button reports its release but no press. The
// storefront's controller layer (SteamInput) is used only when the storefront started.
//
// A script error in a module function it calls is logged by the module call and ends neither the
// step nor the process.
//
// Pointer positions handed to the scripts are in render pixels from the centre of the render
// target, x to the right, y up; relative motion stays in window pixels, y down. Modifier code:
// 1 Shift, 2 Ctrl, 3 Alt, 4 GUI, 0 none, the first held in that order winning.
//
// Main thread only.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "foundation/Timer.h"
#include "scripting/bind/LuaRef.h"

class Controller;
class VXLuaEnvironment;
class VXLuaRef;
class VXLuaModule;
struct ScreenInfo;

struct ControllerDigitalAction {
  uint64_t handle = 0;
  std::unique_ptr<VXLuaRef> callback;
  bool lastState = false;
  bool needsBaseline = false;
};

struct ControllerAnalogAction {
  uint64_t handle = 0;
  std::unique_ptr<VXLuaRef> callback;
};

struct ControllerActionSet {
  uint64_t handle = 0;
  std::vector<ControllerDigitalAction> digitalActions;
  std::vector<ControllerAnalogAction> analogActions;
  std::map<std::string, uint64_t> digitalActionHandles;
};

class EventManager {
 public:
  // The fixed step: the double 1/60, and the float nearest to it (as scripts' timers, "update"
  // of "mainThread/controller" and the world receive it).
  static constexpr double kStepSeconds = 1.0 / 60.0;
  static constexpr float kStepSecondsFloat = 1.0f / 60.0f;
  static constexpr double kMaxFrameSeconds = 0.1;

  EventManager(VXLuaEnvironment* luaEnvironment, Controller* controller, SDL_Window* window,
               ScreenInfo* screenInfo, bool vrMode);
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Runs the fixed steps the time since the last call is worth. A loading world's long step
  // (ApplicationWorld::longLoadStepNext) runs only as the first step of a call: the steps still
  // owed after one it would follow wait in the accumulator for the next call, so that the long
  // step comes right after a frame or early in a wait, never behind other load steps caught up
  // after a slow frame.
  void update();
  void pollEvents();
  // Registers the class "EventManager" in the environment, loads "mainThread/eventManager" and
  // calls its "setBridge" with this object.
  void registerLua();
  // The application rebuilt its Lua environment: the new one is used from now on (registerLua
  // follows), the pointer is shown again and text entry ends at once.
  void useEnvironment(VXLuaEnvironment* environment);

  // ---- The scripts' class (Lua names alike) ----
  void startTextEntry();
  void stopTextEntry();
  int getModKey() const;
  int getSecondModKey() const;
  void setClipboardText(const std::string& text);
  std::string getClipboardText() const;
  bool getMouseHidden() const { return mouseHidden; }
  void setMouseHidden(bool hidden);

  // ---- Controller input (Lua names alike) ----
  void setControllerMapping(const LuaRef& mapping);
  void setControllerActionSetIndex(int index);
  void showControllerBindingPanel();
  bool hasControllerConnected() const { return connectedControllerCount > 0; }
  std::string getPathForActionIconImage(int setIndex, const std::string& name);
  bool getControllerIsPrimary() const { return controllerIsPrimary; }
  void setControllerIsPrimary(bool primary) { controllerIsPrimary = primary; }
  // The start of every pump: refreshes the connected controllers and calls the actions back.
  void updateControllerInput();
  // The application is about to destroy the Lua environment: every callback and the mapping are
  // released and no controller counts as connected until the next pump.
  void releaseControllerInput();

  // The modifier code and the second held group's code of an SDL modifier state.
  static int modifierCode(SDL_Keymod state);
  static int secondModifierCode(SDL_Keymod state);
  // A window position in render pixels from the render centre, y up.
  glm::dvec2 pointerPositionForWindowPoint(double x, double y) const;

  glm::dvec2 pointerPosition{0.0, 0.0};
  Controller* controller;
  VXLuaEnvironment* luaEnvironment;
  VXLuaModule* scriptModule = nullptr;
  ScreenInfo* screenInfo;
  SDL_Window* window;
  // Controller input.
  std::unique_ptr<VXLuaRef> controllerMapping;
  bool steamInputReady = false;
  bool controllerIsPrimary = false;
  std::array<uint64_t, 16> controllerHandles{};
  int connectedControllerCount = 0;
  int actionSetIndex = 0;
  std::vector<ControllerActionSet> actionSets;
  std::unique_ptr<Timer> stepTimer;
  bool vrMode;
  bool mouseHidden = false;
  bool textEntryActive = false;
  bool textEntryStartRequested = false;
  bool textEntryStopRequested = false;
  bool windowActive = true;
  double stepAccumulator = 0.0;
  bool quitRequested = false;
  glm::dvec2 relativeMotion{0.0, 0.0};
  bool motionPending = false;
  bool relativeModeChangePending = false;

 private:
  // Events taken from SDL's queue and not handled yet: batch[batchNext] to batch[batchCount - 1].
  std::array<SDL_Event, 64> batch{};
  int batchNext = 0;
  int batchCount = 0;

  // A mapping that could not be read was logged once; it is not read again until a new one.
  bool controllerMappingRejected = false;

  void runStep();
  void startControllerInput();
  void buildControllerActionSets();
  void dropControllerActionSets();
  ControllerActionSet* currentActionSet();
  void handleEvent(const SDL_Event& event);
  void handleWindowEvent(const SDL_WindowEvent& event);
  // Calls a function of "mainThread/eventManager"; a script error (logged by the call) is
  // dropped here so that it ends neither the step nor the process.
  template <class... A>
  void callScript(const char* name, const A&... args);
};
