// Display modes and window settings: applying a selection, saving the settings and the scripts'
// functions. The rules themselves are in DisplayModes.cpp.
#include <SDL2/SDL.h>

#include "app/Controller.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/ScreenInfo.h"
#include "render/VulkanContext.h"
#include "scripting/VXLuaEnvironment.h"

DisplaySetup Controller::displaySetup() const {
  DisplaySetup setup;
  setup.desktopSize = desktopSize;
  setup.spanSize = spanSize;
  setup.spanOrigin = spanOrigin;
  return setup;
}

std::vector<glm::ivec2> Controller::displayModesOfDisplay0() {
  std::vector<glm::ivec2> modes;
  const int count = SDL_GetNumDisplayModes(0);
  for (int i = 0; i < count; ++i) {
    SDL_DisplayMode mode;
    if (SDL_GetDisplayMode(0, i, &mode) != 0) {
      VXLog("SDL_GetDisplayMode failed: %s", SDL_GetError());
      continue;
    }
    modes.emplace_back(mode.w, mode.h);
  }
  return modes;
}

void Controller::addScreenResolution(int width, int height) {
  ::addScreenResolution(screenResolutions, glm::ivec2(width, height));
}

void Controller::applyScreenMode(glm::ivec2 resolution) {
  if (resolution.x <= 0 || resolution.y <= 0) {
    VXLog("ERROR: refusing to apply the screen size %d x %d", resolution.x, resolution.y);
    return;
  }
  if (resolution != renderResolution) {
    screenInfo->setRenderSize(static_cast<float>(resolution.x), static_cast<float>(resolution.y));
    vulkanContext->recreateMainRenderTarget(resolution.x, resolution.y);
    adoptRenderTargetSize();
  }
  const bool listsModes = resolutionType != kResolutionTypeNative && resolutionType != kResolutionTypeMulti &&
                          pendingWindowMode == kWindowModeExclusive;
  const ScreenModeLayout layout =
      screenModeLayout(resolution, resolutionType, pendingWindowMode, windowMode, displaySetup(),
                       listsModes ? displayModesOfDisplay0() : std::vector<glm::ivec2>());
  if (layout.leaveFullscreenFirst) {
    SDL_SetWindowFullscreen(window, 0);
    if (layout.waitMilliseconds > 0) SDL_Delay(static_cast<Uint32>(layout.waitMilliseconds));
  }
  windowMode = layout.windowMode;
  screenInfo->setWindowSize(static_cast<float>(layout.windowSize.x), static_cast<float>(layout.windowSize.y));
  SDL_SetWindowSize(window, layout.windowSize.x, layout.windowSize.y);
  SDL_SetWindowBordered(window, layout.bordered ? SDL_TRUE : SDL_FALSE);
  if (layout.centred) {
    SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  } else {
    SDL_SetWindowPosition(window, layout.position.x, layout.position.y);
  }
  if (layout.fullscreenFlags != 0) SDL_SetWindowFullscreen(window, layout.fullscreenFlags);
  // The window has the size the window manager (or the X server) gave it, which need not be the
  // one asked for; the swapchain is made for it before the next frame draws, also when only the
  // mode changed and the size stayed.
  readWindowSize();
  vulkanContext->requestSwapchainRecreate();
  saveWindowSettings();
  rebuildMainThreadLua();
}

void Controller::saveWindowSettings() {
  GameClientConfigurationData record;
  record.resolution = renderResolution;
  record.windowSize = glm::ivec2(static_cast<int>(screenInfo->windowWidth), static_cast<int>(screenInfo->windowHeight));
  SDL_GetWindowPosition(window, &record.windowPos.x, &record.windowPos.y);
  // SDL reports where the window's picture is; a window manager puts the frame around it (title
  // bar, border) where a window is asked to be. The frame's corner is kept, so that the next start
  // puts the window where it was and not a title bar lower each time. No frame: nothing to take.
  int top = 0, left = 0;
  if (SDL_GetWindowBordersSize(window, &top, &left, nullptr, nullptr) == 0) {
    record.windowPos -= glm::ivec2(left, top);
  }
  record.resolutionType = resolutionType;
  record.windowMode = windowMode;
  record.vsync = vsync;
  record.fovY = fovYOverride > 0.0 ? fovYOverride : fovY;
  record.locale = locale;
  record.additionalModSearchPaths = additionalModSearchPaths;
  saveGameConfig(record, getSavePath("gameConfig.xml"));
}

LuaRef Controller::getSupportedScreenResolutionList() {
  lua_State* L = luaEnvironment->state();
  LuaRef list = LuaRef::newTable(L);
  int index = 1;
  for (const ScreenResolutionEntry& entry : supportedScreenResolutionList(displaySetup(), screenResolutions)) {
    LuaRef item = LuaRef::newTable(L);
    item["type"] = entry.type;
    item["x"] = entry.size.x;
    item["y"] = entry.size.y;
    list[index++] = item;
  }
  return list;
}

void Controller::selectScreenResolutionAndWindowMode(int screenResolutionIndex, int windowModeIndex) {
  VXLog("selectScreenResolutionAndWindowMode: screenResolutionIndex:%d windowModeIndex:%d", screenResolutionIndex,
        windowModeIndex);
  const ScreenModeSelection selection =
      selectScreenMode(screenResolutionIndex, windowModeIndex, windowMode, displaySetup(), screenResolutions);
  // An index that names no entry changes nothing, also not a selection still waiting for the frame.
  if (selection.resolution.x <= 0 || selection.resolution.y <= 0) return;
  pendingResolution = selection.resolution;
  pendingWindowMode = selection.windowMode;
  resolutionType = selection.resolutionType;
  VXLog("selectScreenResolutionAndWindowMode: setting:%d,%d resolutionType:%d", pendingResolution.x,
        pendingResolution.y, resolutionType);
  screenModeChangePending = true;
}

LuaRef Controller::getCurrentScreenResolutionIndexAndMode() {
  LuaRef result = LuaRef::newTable(luaEnvironment->state());
  result["screenResolutionIndex"] =
      currentScreenResolutionIndex(resolutionType, renderResolution, displaySetup(), screenResolutions);
  result["resolutionType"] = resolutionType;
  result["windowMode"] = windowMode;
  result["vsync"] = vsync;
  return result;
}

void Controller::setVsync(bool value) {
  if (value == vsync) return;
  vsync = value;
  vulkanContext->setVsync(value);
  saveWindowSettings();
}

glm::dvec2 Controller::getWindowSize() { return glm::dvec2(screenInfo->windowWidth, screenInfo->windowHeight); }

LuaRef Controller::getVRAMUsageInfo() {
  const HeapBudget& budget = vulkanContext->heapBudget;
  LuaRef result = LuaRef::newTable(luaEnvironment->state());
  result["usage"] = static_cast<double>(budget.usage);
  result["budget"] = static_cast<double>(budget.budget);
  result["blockBytes"] = static_cast<double>(budget.blockBytes);
  result["allocationBytes"] = static_cast<double>(budget.allocationBytes);
  return result;
}

void Controller::generateVRAMProfile() {
  char* text = nullptr;
  vmaBuildStatsString(vulkanContext->vmaAllocator, &text, VK_TRUE);
  if (!text) return;
  writeToFile(getSavePath("vramProfile.json"), text);
  vmaFreeStatsString(vulkanContext->vmaAllocator, text);
}
