#pragma once
// The rules of display modes and window settings, as pure functions over what SDL reports of the
// displays. The application (Controller) reads the displays and applies the results; keeping the
// rules apart lets them be checked against any arrangement of displays.
//
// Resolution types: 1 standard (an entry of the offered list), 2 native (the desktop size of
// display 0), 3 multi (the rectangle spanning all displays). Window modes: 1 windowed at the saved
// position, 2 borderless fullscreen at the desktop size, 3 exclusive fullscreen; any other value
// is windowed and centred.

#include <optional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "foundation/ConfigFiles.h"

inline constexpr int kResolutionTypeStandard = 1;
inline constexpr int kResolutionTypeNative = 2;
inline constexpr int kResolutionTypeMulti = 3;
inline constexpr int kWindowModeWindowed = 1;
inline constexpr int kWindowModeBorderless = 2;
inline constexpr int kWindowModeExclusive = 3;

// SDL's window flags of the three modes (all resizable, shown, high-DPI allowed, Vulkan).
inline constexpr unsigned kWindowFlagsBorderless = 0x10003035;  // plus desktop fullscreen
inline constexpr unsigned kWindowFlagsExclusive = 0x10002034;   // exclusive fullscreen set after
inline constexpr unsigned kWindowFlagsWindowed = 0x10002024;
unsigned windowFlagsForMode(int windowMode);

// A display's desktop rectangle.
struct DisplayBounds {
  int x = 0, y = 0, w = 0, h = 0;
};

// What start-up found out about the displays.
struct DisplaySetup {
  glm::ivec2 desktopSize{0, 0};   // display 0's current mode
  glm::ivec2 spanSize{0, 0};      // (0, 0) when there is no span
  glm::ivec2 spanOrigin{0, 0};
  bool hasSpan() const { return spanSize.x > 0; }
};

// Inserts the size at its place in the list sorted by width, then height; no duplicates.
void addScreenResolution(std::vector<glm::ivec2>& list, glm::ivec2 size);
// The offered resolutions: 2560 x 1440, 1920 x 1080, 1280 x 720, 720 x 480 and display 0's modes.
std::vector<glm::ivec2> standardScreenResolutions(const std::vector<glm::ivec2>& displayModes);

// The rectangle spanning all displays, given each display's bounds (nullopt: SDL could not report
// them; that display is skipped). Only two or more displays of the desktop size placed in one row
// (y = 0) make a span; anything else gives (0, 0) for both.
void computeSpan(DisplaySetup& setup, const std::vector<std::optional<DisplayBounds>>& displays);

// The window settings chosen at start-up.
struct WindowSettings {
  int resolutionType = kResolutionTypeNative;
  int windowMode = kWindowModeBorderless;
  glm::ivec2 renderResolution{0, 0};
  glm::ivec2 windowSize{0, 0};
  glm::ivec2 windowPos{kCentredWindowPosition, kCentredWindowPosition};
  bool vsync = true;
  double fovY = 1.2217310000000001;
  std::string locale;
  std::vector<std::string> additionalModSearchPaths;
  // No usable "gameConfig.xml": these defaults are to be written at once (defaultsRecord).
  bool writeDefaults = false;
};

// The render resolution of a first start: the desktop's own size up to 1920 wide; a wider desktop
// renders 1920 wide in the desktop's shape (the height from its aspect, rounded to an even number),
// so that the borderless window of the desktop's size shows the picture unstretched.
glm::ivec2 defaultRenderResolution(glm::ivec2 desktopSize);

// The settings from a read "gameConfig.xml" record, or the defaults when `stored` is null (the
// file is absent or unreadable). A stored standard resolution, and a default one of a desktop wider
// than 1920, is added to `screenResolutions`, so that Settings offers it.
// `displayModes` are display 0's modes.
WindowSettings chooseWindowSettings(const GameClientConfigurationData* stored, const DisplaySetup& setup,
                                    const std::vector<glm::ivec2>& displayModes,
                                    std::vector<glm::ivec2>& screenResolutions);
// The record written when the defaults were chosen: sizes as chosen, position centred, window
// mode 2, no locale and no additional mod paths.
GameClientConfigurationData defaultsRecord(const WindowSettings& settings);

// One entry of the scripts' list: "native", "multi" or "standard" with its size.
struct ScreenResolutionEntry {
  std::string type;
  glm::ivec2 size{0, 0};
};
// The native entry, the multi entry when there is a span, then the standard entries from the
// largest to the smallest. Script indices count from 1 in this list.
std::vector<ScreenResolutionEntry> supportedScreenResolutionList(const DisplaySetup& setup,
                                                                 const std::vector<glm::ivec2>& screenResolutions);
// The script index of the current setting: 1 for the native type, 2 for the multi type, else the
// index of `renderResolution` among the standard entries (1 when it is not there).
int currentScreenResolutionIndex(int resolutionType, glm::ivec2 renderResolution, const DisplaySetup& setup,
                                 const std::vector<glm::ivec2>& screenResolutions);

// A selection by script index and window mode index.
struct ScreenModeSelection {
  glm::ivec2 resolution{0, 0};  // width 0: the index named no entry, nothing is applied
  int windowMode = 0;
  int resolutionType = kResolutionTypeStandard;
};
ScreenModeSelection selectScreenMode(int index, int modeIndex, int currentWindowMode, const DisplaySetup& setup,
                                     const std::vector<glm::ivec2>& screenResolutions);

// How a selected resolution is put on the screen.
struct ScreenModeLayout {
  int windowMode = kWindowModeWindowed;
  glm::ivec2 windowSize{0, 0};
  bool leaveFullscreenFirst = false;  // the current mode is 2 or 3
  int waitMilliseconds = 0;           // after leaving fullscreen, before reshaping
  bool bordered = true;
  bool centred = true;                // else at `position`
  glm::ivec2 position{0, 0};
  unsigned fullscreenFlags = 0;       // SDL_SetWindowFullscreen's argument after the reshape
};
// `displayModes` are display 0's modes as listed again when the change is applied.
ScreenModeLayout screenModeLayout(glm::ivec2 resolution, int resolutionType, int pendingWindowMode,
                                  int currentWindowMode, const DisplaySetup& setup,
                                  const std::vector<glm::ivec2>& displayModes);

// fovY limited to [0.523599, 2.094396] radians; a value that is not finite gives 1.221731 (logged
// with a WARNING line).
double clampFovY(double fovY);
