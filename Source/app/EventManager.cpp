#include "app/EventManager.h"

#include <algorithm>
#include <cstdlib>

#include "app/BugReporting.h"
#include "app/Controller.h"
#include "app/storefront/VXSteam.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/MessageBox.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "render/VXAudio.h"
#include "render/VulkanContext.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaTimers.h"
#include "scripting/bind/Bind.h"
#include "ui/VXView.h"

namespace {

// The modifier groups in the order their codes run: Shift 1, Ctrl 2, Alt 3, GUI 4.
constexpr SDL_Keymod kModifierGroups[] = {KMOD_SHIFT, KMOD_CTRL, KMOD_ALT, KMOD_GUI};

// SDL's button numbers to the scripts' index: left 0, right 1, middle 2; -1 for the others.
int buttonIndex(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}

}  // namespace

EventManager::EventManager(VXLuaEnvironment* luaEnvironment_, Controller* controller_, SDL_Window* window_,
                           ScreenInfo* screenInfo_, bool vrMode_)
    : controller(controller_),
      luaEnvironment(luaEnvironment_),
      screenInfo(screenInfo_),
      window(window_),
      vrMode(vrMode_) {
  const std::string runningFile = getSavePath("running.txt");
  // The write's own result: a "running.txt" left by an earlier run says nothing about this one.
  if (!writeToFile(runningFile, "true")) {
    platform::showMessageBox(platform::MessageBoxKind::Error, "Failed to write to save files location",
                             "You might be able to work around this by running Pelmora as an administrator, "
                             "or by fixing issues with file permissions.");
    std::exit(0);
  }
  stepTimer = std::make_unique<Timer>();
  startControllerInput();
}

EventManager::~EventManager() = default;

int EventManager::modifierCode(SDL_Keymod state) {
  for (int group = 0; group < 4; ++group) {
    if (state & kModifierGroups[group]) return group + 1;
  }
  return 0;
}

int EventManager::secondModifierCode(SDL_Keymod state) {
  bool foundFirst = false;
  for (int group = 0; group < 4; ++group) {
    if (!(state & kModifierGroups[group])) continue;
    if (foundFirst) return group + 1;
    foundFirst = true;
  }
  return 0;
}

glm::dvec2 EventManager::pointerPositionForWindowPoint(double x, double y) const {
  const double halfWindowWidth = screenInfo->halfWindowWidth;
  const double halfWindowHeight = screenInfo->halfWindowHeight;
  return glm::dvec2((x - halfWindowWidth) / halfWindowWidth * screenInfo->halfRenderWidth,
                    -(y - halfWindowHeight) / halfWindowHeight * screenInfo->halfRenderHeight);
}

template <class... A>
void EventManager::callScript(const char* name, const A&... args) {
  if (!scriptModule) return;
  try {
    scriptModule->callFunction(name, args...);
  } catch (const LuaException&) {
    // Logged by the module call ("Exception calling lua function"); the step goes on.
  }
}

void EventManager::update() {
  double dt = std::clamp(stepTimer->secondsSinceLastCall(), 0.0, kMaxFrameSeconds);
  stepAccumulator += dt;
  for (bool first = true; stepAccumulator >= kStepSeconds; first = false) {
    if (!first && controller->world && controller->world->longLoadStepNext()) break;
    runStep();
    stepAccumulator -= kStepSeconds;
  }
}

void EventManager::runStep() {
  pollEvents();
  if (motionPending) {
    callScript("mouseMoved", pointerPosition, relativeMotion, kStepSeconds);
    motionPending = false;
    relativeMotion = glm::dvec2(0.0, 0.0);
  }
  if (textEntryStartRequested) {
    textEntryStartRequested = false;
    SDL_StartTextInput();
    textEntryActive = true;
  }
  if (textEntryStopRequested) {
    textEntryStopRequested = false;
    SDL_StopTextInput();
    textEntryActive = false;
  }
  if (auto* timers = static_cast<VXLuaTimers*>(luaEnvironment->timerService())) {
    try {
      timers->update(kStepSecondsFloat);
    } catch (const LuaException&) {
      // Logged by the timers; the failing timer fires again at the next step.
    }
  }
  if (controller->controllerModule) {
    try {
      controller->controllerModule->callFunction("update", kStepSecondsFloat);
    } catch (const LuaException&) {
      // Logged by the module call. An update listener's own error does not come here: the
      // scripts' dispatch keeps it to that listener and logs it (common/updateListeners).
    }
  }
  if (controller->world) controller->world->update(static_cast<double>(kStepSecondsFloat));
  controller->audio->update();
  if (controller->mainView) controller->mainView->update(kStepSecondsFloat);
  // 10. A script error in a storefront callback was logged by the call.
  try {
    controller->steam->update();
  } catch (const LuaException&) {
  }
  // 11.
  controller->bugReporting->update();
}

void EventManager::pollEvents() {
  updateControllerInput();
  // One pump, then the queued events in order, taken from SDL's queue a batch at a time (each
  // take locks the queue). Events behind a quit wait in the batch for the next pump.
  SDL_PumpEvents();
  while (true) {
    if (batchNext == batchCount) {
      batchNext = 0;
      batchCount = std::max(0, SDL_PeepEvents(batch.data(), static_cast<int>(batch.size()), SDL_GETEVENT,
                                              SDL_FIRSTEVENT, SDL_LASTEVENT));
      if (batchCount == 0) break;
    }
    const SDL_Event& event = batch[batchNext++];
    if (event.type == SDL_QUIT) {
      quitRequested = true;
      removeFile(getSavePath("running.txt"));
      return;  // what follows stays queued for the next pump
    }
    handleEvent(event);
  }
  if (relativeModeChangePending) {
    relativeModeChangePending = false;
    SDL_SetRelativeMouseMode(mouseHidden ? SDL_TRUE : SDL_FALSE);
    if (!mouseHidden) {
      SDL_WarpMouseInWindow(window, static_cast<int>(screenInfo->halfWindowWidth),
                            static_cast<int>(screenInfo->halfWindowHeight));
    }
  }
}

void EventManager::handleEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT:
      handleWindowEvent(event.window);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const bool isDown = event.type == SDL_KEYDOWN;
      const bool isRepeat = event.key.repeat != 0;
      const SDL_Keymod state = SDL_GetModState();
      callScript("keyChanged", isDown, static_cast<int>(event.key.keysym.sym), modifierCode(state), isRepeat);
      if (isDown && !isRepeat && event.key.keysym.sym == SDLK_v && (state & (KMOD_GUI | KMOD_CTRL))) {
        const std::string text = getClipboardText();
        if (!text.empty()) callScript("textEntry", text);
      }
      break;
    }
    case SDL_TEXTINPUT:
      if (textEntryActive && event.text.text[0] != '\0') callScript("textEntry", std::string(event.text.text));
      break;
    case SDL_MOUSEMOTION:
      if (relativeModeChangePending) break;
      motionPending = true;
      relativeMotion += glm::dvec2(event.motion.xrel, event.motion.yrel);
      pointerPosition = pointerPositionForWindowPoint(event.motion.x, event.motion.y);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int index = buttonIndex(event.button.button);
      if (index < 0) break;
      const glm::dvec2 position = pointerPositionForWindowPoint(event.button.x, event.button.y);
      callScript(event.type == SDL_MOUSEBUTTONDOWN ? "mouseDown" : "mouseUp", position, index,
                 modifierCode(SDL_GetModState()));
      break;
    }
    case SDL_MOUSEWHEEL:
      callScript("mouseWheel", glm::dvec2(event.wheel.y, static_cast<double>(event.wheel.direction)),
                 glm::dvec2(event.wheel.x, event.wheel.y), modifierCode(SDL_GetModState()));
      break;
    default:
      break;
  }
}

void EventManager::handleWindowEvent(const SDL_WindowEvent& event) {
  switch (event.event) {
    case SDL_WINDOWEVENT_MOVED:
      controller->saveWindowSettings();
      break;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      // SDL reports a size the program gave the window itself (a display change, entering or
      // leaving fullscreen) as SIZE_CHANGED alone; a size from outside (the window manager, the
      // player dragging the border) as RESIZED followed by SIZE_CHANGED. Either way the pointer
      // is mapped by the new size from the next event on, and the next frame draws at it.
      controller->windowSizeChanged();
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      if (vrMode) break;
      controller->audio->resumeAfterFocusGained();
      windowActive = true;
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      if (vrMode) break;
      controller->audio->pauseForLostFocus();
      if (controller->pauseOnLostFocus && !controller->vrState->active) windowActive = false;
      break;
    default:
      break;
  }
}

void EventManager::startTextEntry() {
  textEntryStopRequested = false;
  if (!textEntryActive) textEntryStartRequested = true;
}

void EventManager::stopTextEntry() {
  textEntryStartRequested = false;
  if (textEntryActive) textEntryStopRequested = true;
}

int EventManager::getModKey() const { return modifierCode(SDL_GetModState()); }

int EventManager::getSecondModKey() const { return secondModifierCode(SDL_GetModState()); }

void EventManager::setClipboardText(const std::string& text) { SDL_SetClipboardText(text.c_str()); }

std::string EventManager::getClipboardText() const {
  char* text = SDL_GetClipboardText();
  if (!text) return std::string();
  std::string result = text;
  SDL_free(text);
  return result;
}

void EventManager::setMouseHidden(bool hidden) {
  if (hidden == mouseHidden) return;
  mouseHidden = hidden;
  if (!hidden) pointerPosition = glm::dvec2(0.0, 0.0);
  if (!vrMode) relativeModeChangePending = true;
}

void EventManager::useEnvironment(VXLuaEnvironment* environment) {
  luaEnvironment = environment;
  scriptModule = nullptr;
  setMouseHidden(false);
  textEntryStartRequested = false;
  textEntryStopRequested = false;
  if (textEntryActive) {
    SDL_StopTextInput();
    textEntryActive = false;
  }
}

void EventManager::registerLua() {
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<EventManager>("EventManager")
      .addFunction("startTextEntry", &EventManager::startTextEntry)
      .addFunction("stopTextEntry", &EventManager::stopTextEntry)
      .addFunction("getModKey", &EventManager::getModKey)
      .addFunction("getSecondModKey", &EventManager::getSecondModKey)
      .addFunction("setClipboardText", &EventManager::setClipboardText)
      .addFunction("getClipboardText", &EventManager::getClipboardText)
      .addFunction("setControllerMapping", &EventManager::setControllerMapping)
      .addFunction("setControllerActionSetIndex", &EventManager::setControllerActionSetIndex)
      .addFunction("showControllerBindingPanel", &EventManager::showControllerBindingPanel)
      .addFunction("hasControllerConnected", &EventManager::hasControllerConnected)
      .addFunction("getPathForActionIconImage", &EventManager::getPathForActionIconImage)
      .addProperty("controllerIsPrimary", &EventManager::getControllerIsPrimary,
                   &EventManager::setControllerIsPrimary)
      .addProperty("mouseHidden", &EventManager::getMouseHidden, &EventManager::setMouseHidden)
      .endClass();
  scriptModule = luaEnvironment->getModule("mainThread/eventManager");
  callScript("setBridge", this);
}
