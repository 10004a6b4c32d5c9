/*
 * Turns what was found out about the displays into the window settings of start-up, the resolution
 * list shown to the scripts and the window shape of a change made in Settings. The stored
 * resolution list stays sorted ascending by width, then height: standardScreenResolutions builds
 * it, and chooseWindowSettings may add to it. supportedScreenResolutionList shows the list
 * reversed, behind the native and multi entries, and currentScreenResolutionIndex and
 * selectScreenMode both count script indices by that same order. screenModeLayout then turns a
 * selection into the window's mode, size, position and fullscreen call.
 */
#include "app/DisplayModes.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>

#include "foundation/Log.h"

namespace {

bool contains(const std::vector<glm::ivec2>& list, glm::ivec2 size) {
  return std::find(list.begin(), list.end(), size) != list.end();
}

// Each side limited to the span's (when there is one) or else to the desktop's, then raised to at
// least 100.
glm::ivec2 fitWindowToScreen(glm::ivec2 size, const DisplaySetup& setup, bool limitToScreen) {
  // The callers pass false for exclusive fullscreen, so an exclusive size taken from display 0's
  // modes is kept even when it is larger than the desktop.
  if (limitToScreen) {
    const glm::ivec2 screen = setup.hasSpan() ? setup.spanSize : setup.desktopSize;
    size = glm::min(size, screen);
  }
  // The floor of 100 holds in both cases: on a 1920 x 1080 desktop, (50, 2000) is limited to (50,
  // 1080) and then raised to (100, 1080).
  return glm::max(size, glm::ivec2(100, 100));
}

}  // namespace

// Any value other than 2 or 3, including out-of-range ones, gets the windowed flags.
unsigned windowFlagsForMode(int windowMode) {
  if (windowMode == kWindowModeBorderless) return kWindowFlagsBorderless;
  if (windowMode == kWindowModeExclusive) return kWindowFlagsExclusive;
  return kWindowFlagsWindowed;
}

void addScreenResolution(std::vector<glm::ivec2>& list, glm::ivec2 size) {
  // lower_bound is only correct because every insertion goes through this function, which keeps
  // the list sorted by this same order.
  auto before = [](glm::ivec2 a, glm::ivec2 b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
  auto at = std::lower_bound(list.begin(), list.end(), size, before);
  // A size that is already present is left alone, so the list never holds a duplicate.
  if (at != list.end() && *at == size) return;
  list.insert(at, size);
}

std::vector<glm::ivec2> standardScreenResolutions(const std::vector<glm::ivec2>& displayModes) {
  std::vector<glm::ivec2> list;
  // Display modes that repeat one of these four sizes are dropped by addScreenResolution, and the
  // result comes out in ascending order.
  for (glm::ivec2 size : {glm::ivec2(2560, 1440), glm::ivec2(1920, 1080), glm::ivec2(1280, 720), glm::ivec2(720, 480)}) {
    addScreenResolution(list, size);
  }
  for (glm::ivec2 mode : displayModes) addScreenResolution(list, mode);
  return list;
}

void computeSpan(DisplaySetup& setup, const std::vector<std::optional<DisplayBounds>>& displays) {
  // The span is reset first, so every early return below leaves "no span".
  setup.spanSize = glm::ivec2(0, 0);
  setup.spanOrigin = glm::ivec2(0, 0);
  if (displays.size() < 2) return;
  // minY can only stay 0, because any display with y != 0 returns early; maxH is always the
  // desktop height. For example, two 1920 x 1080 displays at x = 0 and x = 1920 give a span of
  // 3840 x 1080 with its origin at (0, 0).
  int minX = 999999, minY = 999999, maxX = -999999, maxH = -999999;
  for (const std::optional<DisplayBounds>& bounds : displays) {
    if (!bounds) continue;
    // Displays of another size, or outside the row at y = 0, make no span at all.
    if (bounds->w != setup.desktopSize.x || bounds->h != setup.desktopSize.y || bounds->y != 0) return;
    minX = std::min(minX, bounds->x);
    minY = std::min(minY, 0);
    maxX = std::max(maxX, bounds->x + bounds->w);
    maxH = std::max(maxH, bounds->h);
  }
  // When every entry is nullopt, the sentinels are left untouched (minX 999999, maxX -999999), so
  // no span is set.
  if (maxX > minX) {
    setup.spanSize = glm::ivec2(maxX - minX, maxH - minY);
    setup.spanOrigin = glm::ivec2(minX, minY);
  }
}

double clampFovY(double fovY) {
  if (!std::isfinite(fovY)) {
    VXLog("WARNING: fovY %f is not finite; 1.221731 is used", fovY);
    return 1.221731;
  }
  return std::clamp(fovY, 0.523599, 2.094396);
}

glm::ivec2 defaultRenderResolution(glm::ivec2 desktopSize) {
  constexpr int kWidest = 1920;
  // A height of zero or less is returned unchanged rather than scaled.
  if (desktopSize.x <= kWidest || desktopSize.y <= 0) return desktopSize;
  const double height = static_cast<double>(kWidest) * desktopSize.y / desktopSize.x;
  // For example, a 3440 x 1440 desktop gives a height of 803.7, half of that is 401.86, which
  // rounds to 402, so the result is 1920 x 804. A 3840 x 2160 desktop gives 1920 x 1080.
  return glm::ivec2(kWidest, std::max(100, 2 * static_cast<int>(std::lround(height / 2.0))));
}

WindowSettings chooseWindowSettings(const GameClientConfigurationData* stored, const DisplaySetup& setup,
                                    const std::vector<glm::ivec2>& displayModes,
                                    std::vector<glm::ivec2>& screenResolutions) {
  WindowSettings settings;
  const glm::ivec2 centred(kCentredWindowPosition, kCentredWindowPosition);
  if (!stored) {
    settings.writeDefaults = true;
    settings.resolutionType = kResolutionTypeNative;
    settings.windowMode = kWindowModeBorderless;
    settings.renderResolution = defaultRenderResolution(setup.desktopSize);
    settings.windowSize = settings.renderResolution;
    // Only a narrowed default becomes a standard resolution. It is then added to the list, so that
    // currentScreenResolutionIndex can find it.
    if (settings.renderResolution != setup.desktopSize) {
      settings.resolutionType = kResolutionTypeStandard;
      addScreenResolution(screenResolutions, settings.renderResolution);
    }
    settings.windowPos = centred;
    return settings;
  }

  settings.locale = stored->locale;
  settings.additionalModSearchPaths = stored->additionalModSearchPaths;
  settings.resolutionType = stored->resolutionType;
  settings.vsync = stored->vsync;
  settings.fovY = clampFovY(stored->fovY);
  settings.windowPos = centred;
  if (settings.resolutionType == kResolutionTypeNative) {
    settings.windowMode = stored->windowMode;
    // The native type ignores the stored resolution and window size and uses the desktop's size
    // for both.
    settings.renderResolution = setup.desktopSize;
    settings.windowSize = setup.desktopSize;
  } else if (settings.resolutionType == kResolutionTypeMulti) {
    if (setup.hasSpan()) {
      settings.renderResolution = setup.spanSize;
      settings.windowSize = setup.spanSize;
      settings.windowMode = kWindowModeExclusive;
    } else {
      // A stored multi setting with no span now falls back to native borderless rather than to the
      // stored window mode.
      settings.resolutionType = kResolutionTypeNative;
      settings.windowMode = kWindowModeBorderless;
      settings.renderResolution = setup.desktopSize;
      settings.windowSize = setup.desktopSize;
    }
  } else {
    // A stored size is clamped into [100, 100000] on each side before it is offered.
    settings.renderResolution = glm::clamp(stored->resolution, glm::ivec2(100, 100), glm::ivec2(100000, 100000));
    addScreenResolution(screenResolutions, settings.renderResolution);
    settings.windowMode = stored->windowMode;
    settings.windowSize = stored->windowSize;
    if (settings.windowMode == kWindowModeBorderless) {
      settings.windowSize = setup.desktopSize;
    } else if (settings.windowMode == kWindowModeExclusive) {
      // Exclusive fullscreen keeps the render resolution as the window size only when display 0
      // lists exactly that mode; otherwise it uses the desktop size.
      settings.windowSize = contains(displayModes, settings.renderResolution) ? settings.renderResolution
                                                                              : setup.desktopSize;
    } else if (settings.windowMode == kWindowModeWindowed) {
      // Only windowed mode restores the saved position. Any other mode value keeps the stored
      // window size but stays centred.
      settings.windowPos = stored->windowPos;
    }
    settings.windowSize =
        fitWindowToScreen(settings.windowSize, setup, settings.windowMode != kWindowModeExclusive);
  }
  return settings;
}

GameClientConfigurationData defaultsRecord(const WindowSettings& settings) {
  GameClientConfigurationData record;
  record.resolution = settings.renderResolution;
  record.windowSize = settings.windowSize;
  record.windowPos = glm::ivec2(kCentredWindowPosition, kCentredWindowPosition);
  record.resolutionType = settings.resolutionType;
  record.windowMode = kWindowModeBorderless;
  record.vsync = settings.vsync;
  record.fovY = settings.fovY;
  record.locale.clear();
  record.additionalModSearchPaths.clear();
  return record;
}

std::vector<ScreenResolutionEntry> supportedScreenResolutionList(const DisplaySetup& setup,
                                                                 const std::vector<glm::ivec2>& screenResolutions) {
  std::vector<ScreenResolutionEntry> list;
  // The order here sets the script indices that currentScreenResolutionIndex and selectScreenMode
  // assume.
  list.push_back({"native", setup.desktopSize});
  if (setup.hasSpan()) list.push_back({"multi", setup.spanSize});
  for (auto it = screenResolutions.rbegin(); it != screenResolutions.rend(); ++it) {
    list.push_back({"standard", *it});
  }
  return list;
}

int currentScreenResolutionIndex(int resolutionType, glm::ivec2 renderResolution, const DisplaySetup& setup,
                                 const std::vector<glm::ivec2>& screenResolutions) {
  if (resolutionType == kResolutionTypeNative) return 1;
  if (resolutionType == kResolutionTypeMulti) return 2;
  const int firstStandard = setup.hasSpan() ? 3 : 2;
  const int count = static_cast<int>(screenResolutions.size());
  for (int k = count - 1; k >= 0; --k) {
    // With a span and five sizes stored, the largest (k = 4) gives index 3 and the smallest (k =
    // 0) gives index 7.
    if (screenResolutions[k] == renderResolution) return firstStandard + (count - 1 - k);
  }
  return 1;
}

ScreenModeSelection selectScreenMode(int index, int modeIndex, int currentWindowMode, const DisplaySetup& setup,
                                     const std::vector<glm::ivec2>& screenResolutions) {
  ScreenModeSelection selection;
  selection.windowMode = currentWindowMode;
  selection.resolutionType = kResolutionTypeStandard;
  if (index == 1) {
    selection.resolution = setup.desktopSize;
    selection.resolutionType = kResolutionTypeNative;
    selection.windowMode = modeIndex;
  } else if (setup.hasSpan() && index == 2) {
    selection.resolution = setup.spanSize;
    selection.resolutionType = kResolutionTypeMulti;
    selection.windowMode = kWindowModeExclusive;
  } else {
    const int count = static_cast<int>(screenResolutions.size());
    // This inverts currentScreenResolutionIndex. With no span and five sizes, index 2 gives k = 4,
    // the largest size. Index 2 with no span also lands here. An index outside the range leaves
    // the resolution at (0, 0).
    const int k = count + (setup.hasSpan() ? 2 : 1) - index;
    if (k >= 0 && k < count) {
      selection.resolution = screenResolutions[k];
      selection.windowMode = modeIndex;
    }
  }
  return selection;
}

ScreenModeLayout screenModeLayout(glm::ivec2 resolution, int resolutionType, int pendingWindowMode,
                                  int currentWindowMode, const DisplaySetup& setup,
                                  const std::vector<glm::ivec2>& displayModes) {
  ScreenModeLayout layout;
  layout.leaveFullscreenFirst =
      currentWindowMode == kWindowModeBorderless || currentWindowMode == kWindowModeExclusive;
  // The wait is only needed when going to the multi type from one of the fullscreen modes.
  if (layout.leaveFullscreenFirst && resolutionType == kResolutionTypeMulti) layout.waitMilliseconds = 4000;

  layout.windowSize = resolution;
  // A native selection's size is the desktop size and is not passed through fitWindowToScreen.
  if (resolutionType == kResolutionTypeNative) {
    layout.windowMode = pendingWindowMode;
  } else if (resolutionType == kResolutionTypeMulti) {
    layout.windowMode = kWindowModeExclusive;
  } else {
    layout.windowMode = pendingWindowMode;
    if (layout.windowMode == kWindowModeBorderless) {
      layout.windowSize = setup.desktopSize;
    } else if (layout.windowMode == kWindowModeExclusive) {
      layout.windowSize = contains(displayModes, resolution) ? resolution : setup.desktopSize;
    }
    layout.windowSize = fitWindowToScreen(layout.windowSize, setup, layout.windowMode != kWindowModeExclusive);
  }

  if (layout.windowMode == kWindowModeBorderless) {
    layout.bordered = false;
    layout.centred = false;
    layout.position = glm::ivec2(0, 0);
    layout.fullscreenFlags = 0x1001;  // desktop fullscreen
  } else if (layout.windowMode == kWindowModeExclusive) {
    layout.bordered = false;
    layout.centred = false;
    // For the multi type, the window is placed at the span's origin so that it covers every
    // display of the span.
    layout.position = resolutionType == kResolutionTypeMulti ? setup.spanOrigin : glm::ivec2(0, 0);
    layout.fullscreenFlags = 1;  // exclusive fullscreen
  } else {
    // A windowed layout is centred, so `position` keeps its default value and is not used.
    layout.bordered = true;
    layout.centred = true;
  }
  return layout;
}
