// The display and window rules over made-up arrangements of displays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "app/DisplayModes.h"
#include "foundation/LogCapture.h"

namespace {

using glm::ivec2;

// Sets only the desktop size and computes no span, so lists built on this setup have no multi
// entry (see the "index 2 without a span is standard" case below).
DisplaySetup desktop(int width, int height) {
  DisplaySetup setup;
  setup.desktopSize = ivec2(width, height);
  return setup;
}

// Two equal 1920 x 1080 displays in one row, which the span test expects to give a 3840 x 1080
// span at (0, 0); the tests use it wherever a multi entry must exist.
DisplaySetup twoSideBySide() {
  DisplaySetup setup = desktop(1920, 1080);
  computeSpan(setup, {DisplayBounds{0, 0, 1920, 1080}, DisplayBounds{1920, 0, 1920, 1080}});
  return setup;
}

// Flattens a list into "type WxH; " pieces, so a whole list, order included, is compared as one
// string; a native 2560 x 1440 entry gives "native 2560x1440; ".
std::string describe(const std::vector<ScreenResolutionEntry>& list) {
  std::string text;
  for (const ScreenResolutionEntry& entry : list) {
    text += entry.type + " " + std::to_string(entry.size.x) + "x" + std::to_string(entry.size.y) + "; ";
  }
  return text;
}

// The span's size is the sum of the displays' widths at their common height, and its origin is the
// leftmost display's corner: a display at x = -1920 moves the origin to (-1920, 0). A third
// display in another row or a display of another size gives (0, 0); nullopt bounds are dropped
// before the check.
TEST(DisplayModes, SpanExistsOnlyForEqualDisplaysInOneRow) {
  using Bounds = std::optional<DisplayBounds>;
  struct Case {
    const char* name;
    std::vector<Bounds> displays;
    ivec2 size;
    ivec2 origin;
  };
  const Case cases[] = {
      {"two side by side", {DisplayBounds{0, 0, 1920, 1080}, DisplayBounds{1920, 0, 1920, 1080}}, {3840, 1080}, {0, 0}},
      {"one on the left", {DisplayBounds{0, 0, 1920, 1080}, DisplayBounds{-1920, 0, 1920, 1080}}, {3840, 1080}, {-1920, 0}},
      {"a third below",
       {DisplayBounds{0, 0, 1920, 1080}, DisplayBounds{1920, 0, 1920, 1080}, DisplayBounds{0, 1080, 1920, 1080}},
       {0, 0},
       {0, 0}},
      {"another size", {DisplayBounds{0, 0, 1920, 1080}, DisplayBounds{1920, 0, 1280, 1024}}, {0, 0}, {0, 0}},
      {"a single display", {DisplayBounds{0, 0, 1920, 1080}}, {0, 0}, {0, 0}},
      {"unreadable bounds are skipped", {DisplayBounds{0, 0, 1920, 1080}, std::nullopt, DisplayBounds{1920, 0, 1920, 1080}},
       {3840, 1080}, {0, 0}},
      {"only one readable", {DisplayBounds{0, 0, 1920, 1080}, std::nullopt}, {1920, 1080}, {0, 0}},
      {"none readable", {std::nullopt, std::nullopt}, {0, 0}, {0, 0}},
  };
  // Each case starts from a fresh 1920 x 1080 desktop, so a span computed in an earlier case
  // cannot carry over.
  for (const Case& c : cases) {
    DisplaySetup setup = desktop(1920, 1080);
    computeSpan(setup, c.displays);
    EXPECT_EQ(setup.spanSize, c.size) << c.name;
    EXPECT_EQ(setup.spanOrigin, c.origin) << c.name;
  }
}

TEST(DisplayModes, ListStartsNativeThenMultiThenStandardFromTheLargest) {
  // One display of 2560 x 1440 whose modes repeat a standard size.
  DisplaySetup single = desktop(2560, 1440);
  // standardScreenResolutions adds the given display modes to the base sizes 720 x 480, 1280 x
  // 720, 1920 x 1080 and 2560 x 1440 without repeats: 1024 x 768 appears, and 1280 x 720 appears
  // only once. The list is native first, then multi when a span exists, then the standard sizes
  // from the largest down. A mode equal to the desktop shows up both as native and as standard.
  std::vector<ivec2> resolutions = standardScreenResolutions({{2560, 1440}, {1024, 768}, {1280, 720}});
  EXPECT_EQ(describe(supportedScreenResolutionList(single, resolutions)),
            "native 2560x1440; standard 2560x1440; standard 1920x1080; standard 1280x720; standard 1024x768; "
            "standard 720x480; ");
  EXPECT_EQ(describe(supportedScreenResolutionList(twoSideBySide(), standardScreenResolutions({}))),
            "native 1920x1080; multi 3840x1080; standard 2560x1440; standard 1920x1080; standard 1280x720; "
            "standard 720x480; ");

  std::vector<ivec2> list;
  // Keeps the list ascending by width, then by height, and drops the second 800 x 600.
  for (ivec2 size : {ivec2(800, 600), ivec2(640, 480), ivec2(800, 500), ivec2(800, 600)}) addScreenResolution(list, size);
  EXPECT_EQ(list, (std::vector<ivec2>{{640, 480}, {800, 500}, {800, 600}}));
}

TEST(DisplayModes, IndicesNameListEntriesBothWays) {
  const std::vector<ivec2> resolutions = standardScreenResolutions({});  // 720x480 .. 2560x1440
  struct Case {
    const char* name;
    DisplaySetup setup;
    int index;
    int modeIndex;
    ivec2 resolution;  // (0, 0): nothing selected
    int windowMode;
    int resolutionType;
  };
  // Indices start at 1. Index 1 is native. Index 2 is multi only when a span exists, otherwise it
  // is the largest standard entry. Worked example on 1920 x 1080: 2 = 2560 x 1440, 3 = 1920 x
  // 1080, 4 = 1280 x 720, 5 = 720 x 480, so 6 is past the end. Resolution types here are 2 native,
  // 1 standard, 3 multi.
  const Case cases[] = {
      {"native", desktop(1920, 1080), 1, 1, {1920, 1080}, 1, 2},
      {"largest standard", desktop(1920, 1080), 2, 2, {2560, 1440}, 2, 1},
      {"smallest standard", desktop(1920, 1080), 5, 1, {720, 480}, 1, 1},
      {"past the end", desktop(1920, 1080), 6, 1, {0, 0}, 3, 1},
      {"zero", desktop(1920, 1080), 0, 1, {0, 0}, 3, 1},
      {"index 2 without a span is standard", desktop(1920, 1080), 2, 1, {2560, 1440}, 1, 1},
      // The multi entry forces exclusive fullscreen whatever mode was asked for.
      {"multi", twoSideBySide(), 2, 1, {3840, 1080}, 3, 3},
      {"standard after multi", twoSideBySide(), 3, 1, {2560, 1440}, 1, 1},
  };
  for (const Case& c : cases) {
    // The third argument is 3 in every case; the "zero" and "past the end" cases expect that 3
    // back as the window mode when no entry is chosen.
    const ScreenModeSelection selection = selectScreenMode(c.index, c.modeIndex, 3, c.setup, resolutions);
    EXPECT_EQ(selection.resolution, c.resolution) << c.name;
    EXPECT_EQ(selection.windowMode, c.windowMode) << c.name;
    EXPECT_EQ(selection.resolutionType, c.resolutionType) << c.name;
    // With nothing selected there is no entry to round-trip, so the list checks are skipped.
    if (c.resolution.x == 0) continue;
    // The selected entry is the one the list shows at that index, and the current index of a
    // setting made from it is that index again.
    const auto list = supportedScreenResolutionList(c.setup, resolutions);
    // Subtracts one because selection indices start at 1 and the vector at 0.
    EXPECT_EQ(list[c.index - 1].size, c.resolution) << c.name;
    EXPECT_EQ(currentScreenResolutionIndex(c.resolutionType, c.resolution, c.setup, resolutions), c.index) << c.name;
  }
  // A render resolution that is no entry reads as the native index.
  EXPECT_EQ(currentScreenResolutionIndex(1, ivec2(1000, 1000), desktop(1920, 1080), resolutions), 1);
}

// Native ignores the stored sizes and uses the desktop. Multi without a span falls back to native
// with mode 2. The window is clamped to at least 100 and at most the desktop. The render
// resolution is clamped separately, with {20, 200000} becoming {100, 100000}. Only window mode 1
// keeps the stored position.
TEST(DisplayModes, StartUpSettingsFollowTheStoredRecord) {
  const DisplaySetup fullHD = desktop(1920, 1080);
  const std::vector<ivec2> modes = {{1920, 1080}, {1280, 720}};
  auto record = [](int type, int mode, ivec2 resolution, ivec2 window) {
    GameClientConfigurationData r;
    r.resolutionType = type;
    r.windowMode = mode;
    r.resolution = resolution;
    r.windowSize = window;
    r.windowPos = ivec2(40, 50);
    return r;
  };
  struct Case {
    const char* name;
    DisplaySetup setup;
    GameClientConfigurationData stored;
    int resolutionType;
    int windowMode;
    ivec2 render;
    ivec2 window;
    ivec2 position;
  };
  // Expected position for every window mode except 1, which keeps the stored (40, 50).
  const ivec2 centred(kCentredWindowPosition, kCentredWindowPosition);
  const Case cases[] = {
      {"native ignores the stored sizes", fullHD, record(2, 1, {800, 600}, {800, 600}), 2, 1, {1920, 1080}, {1920, 1080},
       centred},
      {"multi with a span", twoSideBySide(), record(3, 1, {1, 1}, {1, 1}), 3, 3, {3840, 1080}, {3840, 1080}, centred},
      {"multi without a span falls back to native", fullHD, record(3, 1, {1, 1}, {1, 1}), 2, 2, {1920, 1080},
       {1920, 1080}, centred},
      {"windowed keeps its position", fullHD, record(1, 1, {1280, 720}, {1000, 700}), 1, 1, {1280, 720},
       {1000, 700}, {40, 50}},
      {"a small window grows to 100", fullHD, record(1, 1, {1280, 720}, {50, 50}), 1, 1, {1280, 720}, {100, 100},
       {40, 50}},
      {"a window beyond the desktop is limited", fullHD, record(1, 1, {5000, 3000}, {5000, 3000}), 1, 1,
       {5000, 3000}, {1920, 1080}, {40, 50}},
      {"render resolution clamped", fullHD, record(1, 1, {20, 200000}, {800, 600}), 1, 1, {100, 100000},
       {800, 600}, {40, 50}},
      {"borderless takes the desktop", fullHD, record(1, 2, {1280, 720}, {800, 600}), 1, 2, {1280, 720},
       {1920, 1080}, centred},
      {"exclusive at a display mode", fullHD, record(1, 3, {1280, 720}, {800, 600}), 1, 3, {1280, 720},
       {1280, 720}, centred},
      {"exclusive at no display mode", fullHD, record(1, 3, {1600, 900}, {800, 600}), 1, 3, {1600, 900},
       {1920, 1080}, centred},
      {"another mode is centred", fullHD, record(1, 7, {1280, 720}, {800, 600}), 1, 7, {1280, 720}, {800, 600},
       centred},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case because, as the check below expects, a stored standard resolution such
    // as 5000 x 3000 ends up in this list.
    std::vector<ivec2> resolutions = standardScreenResolutions(modes);
    const WindowSettings settings = chooseWindowSettings(&c.stored, c.setup, modes, resolutions);
    // A stored record exists, so no defaults are to be written.
    EXPECT_FALSE(settings.writeDefaults) << c.name;
    EXPECT_EQ(settings.resolutionType, c.resolutionType) << c.name;
    EXPECT_EQ(settings.windowMode, c.windowMode) << c.name;
    EXPECT_EQ(settings.renderResolution, c.render) << c.name;
    EXPECT_EQ(settings.windowSize, c.window) << c.name;
    EXPECT_EQ(settings.windowPos, c.position) << c.name;
    // A stored standard resolution becomes an entry of the list.
    if (c.resolutionType == 1) {
      EXPECT_NE(std::find(resolutions.begin(), resolutions.end(), c.render), resolutions.end()) << c.name;
    }
  }
}

// 3.0 is lowered to 2.094396 and 0.1 raised to 0.523599, while 1.0 passes unchanged. The
// comparisons are exact, so the clamp bounds must equal these literals as doubles. vsync, locale
// and mod paths come through from the record for each value.
TEST(DisplayModes, StoredValuesAreTakenAndFovYIsClamped) {
  GameClientConfigurationData stored;
  stored.resolutionType = 2;
  stored.windowMode = 2;
  stored.vsync = false;
  stored.locale = "fr";
  stored.additionalModSearchPaths = {"/mods/extra"};
  std::vector<ivec2> resolutions;
  for (auto [fovY, expected] : {std::pair{3.0, 2.094396}, {0.1, 0.523599}, {1.0, 1.0}}) {
    stored.fovY = fovY;
    const WindowSettings settings = chooseWindowSettings(&stored, desktop(1280, 1024), {}, resolutions);
    EXPECT_EQ(settings.fovY, expected);
    EXPECT_FALSE(settings.vsync);
    EXPECT_EQ(settings.locale, "fr");
    EXPECT_EQ(settings.additionalModSearchPaths, std::vector<std::string>{"/mods/extra"});
  }
}

// NaN and both infinities give 1.221731 rather than a clamped bound, and each must log a line
// containing "WARNING: fovY".
TEST(DisplayModes, AFovYThatIsNotFiniteGivesTheDefaultWithAWarning) {
  GameClientConfigurationData stored;
  stored.resolutionType = 2;
  std::vector<ivec2> resolutions;
  for (double fovY : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(fovY);
    // A new capture for each value, so each value's warning is checked on its own.
    foundation_test::LogCapture log;
    stored.fovY = fovY;
    EXPECT_EQ(chooseWindowSettings(&stored, desktop(1280, 1024), {}, resolutions).fovY, 1.221731);
    EXPECT_TRUE(log.contains("WARNING: fovY")) << log.contents();
  }
}

// Without a record: up to 1920 wide the desktop's own size; a wider desktop renders 1920 wide in
// its own shape (the height rounded to an even number), a standard entry that the list offers and
// names as the current one. The written record reads back as the same choice.
TEST(DisplayModes, DefaultsWithoutARecordKeepTheDesktopsShape) {
  // Worked heights at 1920 wide: 2560 x 1600 gives 1920 * 1600 / 2560 = 1200, 2560 x 1080 gives
  // 810, and 3440 x 1440 gives 803.72, stored as 804. Desktops at most 1920 wide keep their size
  // as the native entry (type 2); wider ones get a standard entry (type 1).
  const std::vector<ivec2> modes = {{1280, 720}};
  struct Case {
    const char* name;
    ivec2 desktopSize;
    int resolutionType;
    ivec2 size;
  };
  const Case cases[] = {
      {"narrower than 1920, 5:4", {1280, 1024}, 2, {1280, 1024}},
      {"narrower than 1920, 16:9", {1366, 768}, 2, {1366, 768}},
      {"1920 wide, 16:10", {1920, 1200}, 2, {1920, 1200}},
      {"16:9", {2560, 1440}, 1, {1920, 1080}},
      {"16:9, 4K", {3840, 2160}, 1, {1920, 1080}},
      {"16:10", {2560, 1600}, 1, {1920, 1200}},
      {"21:9, 803.7 rounded to even", {3440, 1440}, 1, {1920, 804}},
      {"21:9, 2560 wide", {2560, 1080}, 1, {1920, 810}},
      {"32:9", {5120, 1440}, 1, {1920, 540}},
      {"3:2, 1280 exactly", {2880, 1920}, 1, {1920, 1280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplaySetup setup = desktop(c.desktopSize.x, c.desktopSize.y);
    // The bare default computation and the full no-record path below must give the same size.
    EXPECT_EQ(defaultRenderResolution(c.desktopSize), c.size);
    std::vector<ivec2> resolutions = standardScreenResolutions(modes);
    // nullptr means there is no stored record, which is why writeDefaults is expected set and
    // locale is empty.
    const WindowSettings settings = chooseWindowSettings(nullptr, setup, modes, resolutions);
    EXPECT_TRUE(settings.writeDefaults);
    EXPECT_EQ(settings.resolutionType, c.resolutionType);
    EXPECT_EQ(settings.windowMode, 2);
    EXPECT_EQ(settings.renderResolution, c.size);
    EXPECT_EQ(settings.windowSize, c.size);
    EXPECT_EQ(settings.locale, "");
    EXPECT_EQ(settings.fovY, 1.2217310000000001);
    // Settings offers what is rendered, and names it as the current entry.
    const std::vector<ScreenResolutionEntry> list = supportedScreenResolutionList(setup, resolutions);
    const int current = currentScreenResolutionIndex(settings.resolutionType, settings.renderResolution, setup, resolutions);
    ASSERT_GE(current, 1);
    ASSERT_LE(current, static_cast<int>(list.size()));
    // The current entry is native for desktops up to 1920 wide and a standard one beyond.
    EXPECT_EQ(list[current - 1].type, c.resolutionType == 1 ? "standard" : "native");
    EXPECT_EQ(list[current - 1].size, c.size);
    // The record written on a first start: centred position, window mode 2, vsync on, no extra mod
    // paths.
    const GameClientConfigurationData record = defaultsRecord(settings);
    EXPECT_EQ(record.resolution, c.size);
    EXPECT_EQ(record.windowSize, c.size);
    EXPECT_EQ(record.windowPos, ivec2(kCentredWindowPosition, kCentredWindowPosition));
    EXPECT_EQ(record.resolutionType, c.resolutionType);
    EXPECT_EQ(record.windowMode, 2);
    EXPECT_TRUE(record.vsync);
    EXPECT_TRUE(record.additionalModSearchPaths.empty());
    // The next start reads the same choice back, offered again.
    std::vector<ivec2> nextResolutions = standardScreenResolutions(modes);
    // A fresh resolution list, so the record's size must be added to it again by this call for the
    // index to match the first start's.
    const WindowSettings next = chooseWindowSettings(&record, setup, modes, nextResolutions);
    EXPECT_EQ(next.resolutionType, c.resolutionType);
    EXPECT_EQ(next.renderResolution, c.size);
    EXPECT_EQ(next.windowMode, 2);
    EXPECT_EQ(currentScreenResolutionIndex(next.resolutionType, next.renderResolution, setup, nextResolutions), current);
  }
}

// A resolution the player picked on a wide desktop stays the player's, whatever the default there
// would be.
TEST(DisplayModes, APickedResolutionIsNotReplacedByTheDefault) {
  // The default on this desktop would be a standard 1920 x 1200; each stored pick, including the
  // larger 2560 x 1440, must survive instead.
  const DisplaySetup wide = desktop(2560, 1600);
  for (const ivec2 picked : {ivec2(1920, 1080), ivec2(2560, 1440), ivec2(1280, 720)}) {
    SCOPED_TRACE(std::to_string(picked.x) + " x " + std::to_string(picked.y));
    GameClientConfigurationData stored;
    stored.resolutionType = 1;
    stored.windowMode = 2;
    stored.resolution = picked;
    stored.windowSize = ivec2(2560, 1600);
    std::vector<ivec2> resolutions = standardScreenResolutions({});
    const WindowSettings settings = chooseWindowSettings(&stored, wide, {}, resolutions);
    EXPECT_FALSE(settings.writeDefaults);
    EXPECT_EQ(settings.resolutionType, 1);
    EXPECT_EQ(settings.renderResolution, picked);
    // Round trip: the index named as current, minus one, must point at the picked size in the list
    // Settings shows.
    EXPECT_EQ(supportedScreenResolutionList(wide, resolutions)[currentScreenResolutionIndex(1, picked, wide, resolutions) - 1].size,
              picked);
  }
}

// Windowed clamps the window to between 100 and the desktop and centres it. Borderless takes the
// desktop size. Exclusive uses the resolution when it is a display mode and the desktop size
// otherwise. Multi forces mode 3 at the span's size whatever mode is pending. In these cases
// leaveFullscreenFirst is set exactly when the current mode is not 1.
TEST(DisplayModes, ApplyingASelectionShapesTheWindow) {
  const DisplaySetup fullHD = desktop(1920, 1080);
  const std::vector<ivec2> modes = {{1920, 1080}, {1280, 720}};
  struct Case {
    const char* name;
    DisplaySetup setup;
    ivec2 resolution;
    int resolutionType;
    int pendingMode;
    int currentMode;
    int windowMode;
    ivec2 window;
    bool bordered;
    bool centred;
    ivec2 position;
    unsigned fullscreen;
    bool leaves;
    int wait;
  };
  const Case cases[] = {
      {"standard windowed beyond the desktop", fullHD, {5000, 3000}, 1, 1, 1, 1, {1920, 1080}, true, true, {0, 0}, 0,
       false, 0},
      {"standard tiny windowed", fullHD, {60, 40}, 1, 1, 1, 1, {100, 100}, true, true, {0, 0}, 0, false, 0},
      {"standard borderless", fullHD, {1280, 720}, 1, 2, 1, 2, {1920, 1080}, false, false, {0, 0}, 0x1001, false, 0},
      {"standard exclusive at a mode", fullHD, {1280, 720}, 1, 3, 2, 3, {1280, 720}, false, false, {0, 0}, 1, true,
       0},
      {"standard exclusive at no mode", fullHD, {1600, 900}, 1, 3, 1, 3, {1920, 1080}, false, false, {0, 0}, 1,
       false, 0},
      {"native windowed from borderless", fullHD, {1920, 1080}, 2, 1, 2, 1, {1920, 1080}, true, true, {0, 0}, 0,
       true, 0},
      // Leaving fullscreen for the multi entry waits 4 s; the window goes to the span's origin.
      {"multi from exclusive", twoSideBySide(), {3840, 1080}, 3, 1, 3, 3, {3840, 1080}, false, false, {0, 0}, 1,
       true, 4000},
      {"multi from windowed", twoSideBySide(), {3840, 1080}, 3, 2, 1, 3, {3840, 1080}, false, false, {0, 0}, 1,
       false, 0},
  };
  for (const Case& c : cases) {
    const ScreenModeLayout layout =
        screenModeLayout(c.resolution, c.resolutionType, c.pendingMode, c.currentMode, c.setup, modes);
    EXPECT_EQ(layout.windowMode, c.windowMode) << c.name;
    EXPECT_EQ(layout.windowSize, c.window) << c.name;
    EXPECT_EQ(layout.bordered, c.bordered) << c.name;
    EXPECT_EQ(layout.centred, c.centred) << c.name;
    // A centred layout's position is not compared, so its value is left open.
    if (!c.centred) {
      EXPECT_EQ(layout.position, c.position) << c.name;
    }
    EXPECT_EQ(layout.fullscreenFlags, c.fullscreen) << c.name;
    EXPECT_EQ(layout.leaveFullscreenFirst, c.leaves) << c.name;
    EXPECT_EQ(layout.waitMilliseconds, c.wait) << c.name;
  }
  // A span away from the desktop origin places the multi window there.
  DisplaySetup leftSpan = desktop(1920, 1080);
  // The second display lies left of the first, so the span's origin, and the multi window, is at
  // (-1920, 0) rather than at the desktop origin.
  computeSpan(leftSpan, {DisplayBounds{0, 0, 1920, 1080}, DisplayBounds{-1920, 0, 1920, 1080}});
  EXPECT_EQ(screenModeLayout({3840, 1080}, 3, 1, 1, leftSpan, modes).position, ivec2(-1920, 0));
  // Each mode maps to a fixed flag word; mode 0 gets the same flags as mode 1.
  EXPECT_EQ(windowFlagsForMode(2), 0x10003035u);
  EXPECT_EQ(windowFlagsForMode(3), 0x10002034u);
  EXPECT_EQ(windowFlagsForMode(1), 0x10002024u);
  EXPECT_EQ(windowFlagsForMode(0), 0x10002024u);
}

}  // namespace
