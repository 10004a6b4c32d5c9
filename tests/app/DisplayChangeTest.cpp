// The window after a display change and after a resize from outside, on an X server of the test's
// own, without and with a window manager: the swapchain has the window's size, the screen record's
// window size is that size, the settings keep it, and the pointer put at the window's centre and
// top-left corner reaches the scripts at the render target's centre and corner; the next start
// puts the window where it was left.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/AppTestSupport.h"
#include "common/ProcessSupport.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Paths.h"
#include "render/ScreenInfo.h"
#include "render/VulkanContext.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

// The desktop of the test's X server, and the changes played on it, in order. A selection is the
// standard 1280 x 720 entry in a window mode; an outside size is what the window manager or the
// player's drag would give the window.
constexpr int kDesktopWidth = 1600, kDesktopHeight = 1200;
struct DisplayStep {
  const char* name;
  int windowMode;         // selected with 1280 x 720; 0: resized from outside instead
  glm::ivec2 windowSize;  // the window's size afterwards
};
const DisplayStep kDisplaySteps[] = {
    {"windowed 720x480 to windowed 1280x720", 1, {1280, 720}},
    {"windowed to borderless fullscreen", 2, {kDesktopWidth, kDesktopHeight}},
    {"borderless fullscreen to windowed", 1, {1280, 720}},
    {"resized from outside", 0, {1000, 700}},
};

std::string sizeText(int width, int height) { return fmt::format("{}x{}", width, height); }

// The first vector of a recorded call: "mouseMoved(vec2(0, 0), ...)" gives "vec2(0, 0)".
std::string firstVector(const std::string& call) {
  const size_t start = call.find("vec2(");
  if (start == std::string::npos) return call;
  return call.substr(start, call.find(')', start) - start + 1);
}

// The numbers of "vec2(x, y)"; NaN when it is not such a text.
glm::dvec2 pointerValue(const std::string& text) {
  glm::dvec2 value;
  if (std::sscanf(text.c_str(), "vec2(%lf, %lf)", &value.x, &value.y) != 2) return glm::dvec2(std::nan(""));
  return value;
}

// Frames, with the window's events, until the X window, SDL's window, its drawable, the swapchain
// and the screen record have had one size for ten frames in a row; false after 10 s.
bool settle(Controller& c, Display* display, Window window) {
  int steady = 0;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + pelmora_test::scaledWait(std::chrono::seconds(10));
  while (steady < 10 && std::chrono::steady_clock::now() < deadline) {
    c.frame(0.0);
    SDL_Delay(10);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    int width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    SDL_GetWindowSize(c.window, &width, &height);
    SDL_GetWindowSizeInPixels(c.window, &pixelWidth, &pixelHeight);
    const VkExtent2D extent = c.vulkanContext->swapChainExtent;
    const std::string now = sizeText(attributes.width, attributes.height);
    const bool agree = now == sizeText(width, height) && now == sizeText(pixelWidth, pixelHeight) &&
                       now == sizeText(int(extent.width), int(extent.height)) &&
                       now == sizeText(int(c.screenInfo->windowWidth), int(c.screenInfo->windowHeight)) &&
                       c.vulkanContext->swapchainValid && !c.vulkanContext->recreateRequested;
    steady = agree && now == last ? steady + 1 : 0;
    last = now;
  }
  return steady >= 10;
}

// Where the window's picture is on the screen, as the X server has it.
std::string screenPosition(Display* display, Window window) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return fmt::format("{},{}", x, y);
}

// Puts the X pointer at (x, y) of the window and returns the position the scripts' "mouseMoved"
// got for it ("" when none came within 5 s).
std::string pointerAt(Controller& c, Display* display, Window window, int x, int y) {
  VXLuaEnvironment& lua = *c.luaEnvironment;
  app_test::recordCalls(lua, "mainThread/eventManager", {"mouseMoved"});
  XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
  XFlush(display);
  std::string position;
  for (int i = 0; i < 500 && position.empty(); ++i) {
    c.frame(0.0);
    SDL_Delay(10);
    for (const std::string& call : app_test::takeCalls(lua)) position = firstVector(call);
  }
  app_test::restoreRecordedCalls(lua);
  return position;
}

// Starts openbox on the display and waits until it manages it (it owns the selection "WM_S0");
// the process id, or -1.
int startWindowManager(const std::string& display, std::string& problem) {
  const std::string output = pelmora_test::makeTempDir("pelmora-openbox") + "/output.txt";
  const int pid = pelmora_test::spawnProcess("/usr/bin/openbox", {}, {"DISPLAY=" + display}, output);
  Display* connection = XOpenDisplay(display.c_str());
  bool managing = false;
  if (pid > 0 && connection) {
    const Atom selection = XInternAtom(connection, "WM_S0", False);
    managing = pelmora_test::waitUntil([&] { return XGetSelectionOwner(connection, selection) != None; },
                                       std::chrono::seconds(20));
  }
  if (connection) XCloseDisplay(connection);
  if (!managing) {
    problem = "openbox does not manage the display: " + pelmora_test::fileContents(output);
    pelmora_test::stopProcess(pid);
    return -1;
  }
  return pid;
}

TEST(DisplayChanges, TheWindowsNewSizeIsDrawnAndPointedAtWithAndWithoutAWindowManager) {
  const bool haveOpenbox = access("/usr/bin/openbox", X_OK) == 0;
  for (const bool windowManager : {false, true}) {
    SCOPED_TRACE(windowManager ? "with openbox" : "without a window manager");
    if (windowManager && !haveOpenbox) {
      GTEST_SKIP() << "openbox is not installed (tools/setup.sh installs it): the case with a window manager "
                      "was not run";
    }
    pelmora_test::OwnXServer server(sizeText(kDesktopWidth, kDesktopHeight) + "x24");
    ASSERT_FALSE(server.display().empty()) << server.problem();
    // Ends before the server does.
    struct Stopped {
      int pid = -1;
      ~Stopped() { pelmora_test::stopProcess(pid); }
    } openbox;
    std::string problem;
    if (windowManager) {
      openbox.pid = startWindowManager(server.display(), problem);
      ASSERT_GT(openbox.pid, 0) << problem;
    }
    // The player's last settings: 720 x 480 in a window.
    app_test::ChildHome home;
    GameClientConfigurationData settings;
    settings.resolution = settings.windowSize = glm::ivec2(720, 480);
    settings.resolutionType = 1;
    settings.windowMode = 1;
    std::filesystem::create_directories(home.saveFolder);
    ASSERT_TRUE(saveGameConfig(settings, home.saveFolder + "gameConfig.xml"));

    const app_test::ChildResult result =
        app_test::runChild("displayChanges", home.home, {"DISPLAY=" + server.display()});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
    std::map<std::string, std::string> report = result.report;
    EXPECT_EQ(report["start"], "720x480") << result.output;
    for (size_t i = 0; i < std::size(kDisplaySteps); ++i) {
      const DisplayStep& step = kDisplaySteps[i];
      SCOPED_TRACE(step.name);
      auto value = [&](const std::string& key) { return report[fmt::format("{}.{}", i, key)]; };
      const std::string size = sizeText(step.windowSize.x, step.windowSize.y);
      EXPECT_EQ(value("settled"), "yes") << result.output;
      // The window itself as the X server has it; SDL, the swapchain and the screen record agree.
      EXPECT_EQ(value("x11"), size);
      EXPECT_EQ(value("window"), size);
      EXPECT_EQ(value("pixels"), size);
      EXPECT_EQ(value("swapchain"), size);
      EXPECT_EQ(value("screen"), size);
      EXPECT_EQ(value("scripts"), fmt::format("vec2({}, {})", step.windowSize.x, step.windowSize.y));
      // What the next start takes.
      const bool fullscreen = step.windowMode == 2;
      EXPECT_EQ(value("savedSize"), size);
      EXPECT_EQ(value("savedMode"), fullscreen ? "2" : "1");
      EXPECT_EQ(value("fullscreen"), fullscreen ? "desktop" : "no");
      EXPECT_EQ(value("bordered"), fullscreen ? "no" : "yes");
      // The render target stays 1280 x 720 at every window size.
      EXPECT_EQ(pointerValue(value("centre")), glm::dvec2(0.0, 0.0)) << value("centre");
      EXPECT_EQ(pointerValue(value("corner")), glm::dvec2(-640.0, 360.0)) << value("corner");
    }
    // The next start puts the window where it was left (with a window manager: not a title bar
    // lower).
    const app_test::ChildResult next = app_test::runChild(
        "displayChanges", home.home, {"DISPLAY=" + server.display(), "PELMORA_APP_CHILD_START_ONLY=1"});
    const std::string left = report[fmt::format("{}.position", std::size(kDisplaySteps) - 1)];
    EXPECT_EQ(next.report.count("startPosition") ? next.report.at("startPosition") : "", left) << next.output;
  }
}

// A first start (no "gameConfig.xml" yet) on a 16:10 desktop wider than 1920: the picture is drawn
// at 1920 x 1200, the desktop's shape, in the borderless window of the desktop's size, and Settings
// shows that resolution as the current one; the next start keeps it.
TEST(DisplayChanges, AFirstStartOnAWideDesktopRendersInTheDesktopsShape) {
  pelmora_test::OwnXServer server("2560x1600x24");
  ASSERT_FALSE(server.display().empty()) << server.problem();
  app_test::ChildHome home;
  for (const char* start : {"first start", "next start"}) {
    SCOPED_TRACE(start);
    app_test::ChildResult result = app_test::runChild(
        "displayChanges", home.home, {"DISPLAY=" + server.display(), "PELMORA_APP_CHILD_START_ONLY=1"});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
    EXPECT_EQ(result.report["start"], "2560x1600") << result.output;
    EXPECT_EQ(result.report["render"], "1920x1200");
    EXPECT_EQ(result.report["settingsResolution"], "< 1920 x 1200 >");
    GameClientConfigurationData saved;
    ASSERT_TRUE(loadGameConfig(saved, home.saveFolder + "gameConfig.xml"));
    EXPECT_EQ(saved.resolution, glm::ivec2(1920, 1200));
    EXPECT_EQ(saved.resolutionType, 1);
    EXPECT_EQ(saved.windowMode, 2);
  }
}

}  // namespace

// The child's side: the start-up from the settings the test wrote, then the steps of the table,
// each followed by what the window, the renderer, the screen record, the settings and the pointer
// say, as "<step>.<key>=<value>" lines.
void app_test::playDisplayChanges(Controller& c) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(c.window, &info) || info.subsystem != SDL_SYSWM_X11) {
    report("problem", std::string("no X11 window: ") + SDL_GetError());
    return;
  }
  Display* display = info.info.x11.display;
  const Window window = info.info.x11.window;
  settle(c, display, window);
  report("start", sizeText(int(c.screenInfo->windowWidth), int(c.screenInfo->windowHeight)));
  report("startPosition", screenPosition(display, window));
  if (std::getenv("PELMORA_APP_CHILD_START_ONLY")) {
    report("render", sizeText(c.renderResolution.x, c.renderResolution.y));
    // The resolution that Settings shows as the current one.
    VXLuaEnvironment& lua = *c.luaEnvironment;
    scripting_test::run(lua,
                        "function settingsResolution()\n"
                        "  local menu = vxrequire('mainThread/ui/mainMenu')\n"
                        "  menu:openScreen('mainThread/ui/settingsScreen')\n"
                        "  local shown\n"
                        "  for _, item in ipairs(menu.other.items) do\n"
                        "    if item.caption and item.caption.text == 'Resolution' then shown = item.text end\n"
                        "  end\n"
                        "  menu.other:close()\n"
                        "  return shown\n"
                        "end");
    report("settingsResolution", scripting_test::eval(lua, "settingsResolution()"));
    return;
  }
  for (size_t i = 0; i < std::size(kDisplaySteps); ++i) {
    const DisplayStep& step = kDisplaySteps[i];
    auto put = [&](const std::string& key, const std::string& value) { report(fmt::format("{}.{}", i, key), value); };
    if (step.windowMode != 0) {
      VXLuaEnvironment& lua = *c.luaEnvironment;
      vxbind::setGlobal(lua.state(), "controller", &c);
      scripting_test::run(lua, fmt::format("for i, e in ipairs(controller:getSupportedScreenResolutionList()) do\n"
                                           "  if e.type == 'standard' and e.x == 1280 and e.y == 720 then\n"
                                           "    controller:selectScreenResolutionAndWindowMode(i, {})\n"
                                           "  end\n"
                                           "end",
                                           step.windowMode));
    } else {
      XResizeWindow(display, window, unsigned(step.windowSize.x), unsigned(step.windowSize.y));
      XFlush(display);
    }
    put("settled", settle(c, display, window) ? "yes" : "no");
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    put("x11", sizeText(attributes.width, attributes.height));
    int width = 0, height = 0;
    SDL_GetWindowSize(c.window, &width, &height);
    put("window", sizeText(width, height));
    SDL_GetWindowSizeInPixels(c.window, &width, &height);
    put("pixels", sizeText(width, height));
    const VkExtent2D extent = c.vulkanContext->swapChainExtent;
    put("swapchain", sizeText(int(extent.width), int(extent.height)));
    put("screen", sizeText(int(c.screenInfo->windowWidth), int(c.screenInfo->windowHeight)));
    vxbind::setGlobal(c.luaEnvironment->state(), "controller", &c);
    put("scripts", scripting_test::eval(*c.luaEnvironment, "tostring(controller:getWindowSize())"));
    const Uint32 flags = SDL_GetWindowFlags(c.window);
    put("fullscreen", (flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP ? "desktop"
                      : (flags & SDL_WINDOW_FULLSCREEN)                                        ? "exclusive"
                                                                                               : "no");
    put("bordered", (flags & SDL_WINDOW_BORDERLESS) ? "no" : "yes");
    put("position", screenPosition(display, window));
    GameClientConfigurationData saved;
    loadGameConfig(saved, getSavePath("gameConfig.xml"));
    put("savedSize", sizeText(saved.windowSize.x, saved.windowSize.y));
    put("savedMode", std::to_string(saved.windowMode));
    put("centre", pointerAt(c, display, window, attributes.width / 2, attributes.height / 2));
    put("corner", pointerAt(c, display, window, 0, 0));
  }
}
