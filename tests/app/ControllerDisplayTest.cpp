// Display modes and window settings on the process's Controller, through the scripts' functions:
// the list Xvfb's one screen gives, a selection applied at the next frame, vsync, moving and
// resizing the window, the video-memory functions, and frames that cannot begin.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
// After rapidjson: Xlib's macros (Bool) would break it.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <filesystem>
#include <functional>

#include "app/AppTestSupport.h"
#include "app/EmptyFrame.h"
#include "app/EventManager.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "render/ScreenInfo.h"
#include "render/VulkanContext.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"
#include "ui/VXColorView.h"
#include "ui/VXView.h"

namespace {

namespace fs = std::filesystem;

class ControllerDisplayTest : public app_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    useStartScreen();
    useCurrentEnvironment();
    controller().eventManager->stepTimer = clock.makeTimer();
  }
  // Applying a screen mode rebuilds the main-thread Lua environment.
  void useCurrentEnvironment() {
    lua = controller().luaEnvironment.get();
    vxbind::setGlobal(lua->state(), "controller", &controller());
  }
  std::string eval(const std::string& expression) { return scripting_test::eval(*lua, expression); }
  // The script index of the standard entry of that size.
  std::string standardIndex(int width, int height) {
    return eval("(function() for i, e in ipairs(controller:getSupportedScreenResolutionList()) do\n"
                "  if e.type == 'standard' and e.x == " + std::to_string(width) + " and e.y == " +
                std::to_string(height) + " then return i end end end)()");
  }
  GameClientConfigurationData savedConfig() {
    GameClientConfigurationData record;
    EXPECT_TRUE(loadGameConfig(record, getSavePath("gameConfig.xml")));
    return record;
  }
  // Frames (with the window's own events) until the condition holds; false after 3 s.
  bool framesUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
      controller().frame(0.0);
      if (condition()) return true;
      SDL_Delay(10);
    }
    return false;
  }

  app_test::FakeClock clock;
  VXLuaEnvironment* lua = nullptr;
};

const char* kDescribe =
    "local parts = {}\n"
    "for i, e in ipairs(controller:getSupportedScreenResolutionList()) do\n"
    "  parts[i] = e.type .. ' ' .. e.x .. 'x' .. e.y\n"
    "end\n"
    "return table.concat(parts, '; ')";

TEST_F(ControllerDisplayTest, TheListStartsWithTheNativeScreen) {
  const std::string list = eval("(function() " + std::string(kDescribe) + " end)()");
  EXPECT_EQ(list.rfind("native 1280x1024; standard 2560x1440; standard 1920x1080; ", 0), 0u) << list;
  EXPECT_NE(list.find("standard 1280x1024"), std::string::npos) << list;  // Xvfb's one display mode
  EXPECT_EQ(list.find("multi"), std::string::npos);
  EXPECT_EQ(eval("(function() local t = controller:getCurrentScreenResolutionIndexAndMode()\n"
                 "return table.concat({t.screenResolutionIndex, t.resolutionType, t.windowMode, tostring(t.vsync)}, ' ') end)()"),
            "1 2 2 true");
  EXPECT_EQ(eval("tostring(controller:getWindowSize())"), "vec2(1280, 1024)");
}

TEST_F(ControllerDisplayTest, ASelectionIsLoggedAndAppliedAtTheNextFrame) {
  Controller& c = controller();
  // 1280 x 720 among the standard entries, windowed.
  const std::string index = standardIndex(1280, 720);
  scripting_test::run(*lua, "controller:selectScreenResolutionAndWindowMode(" + index + ", 1)");
  EXPECT_TRUE(app_test::mainLogContains("selectScreenResolutionAndWindowMode: screenResolutionIndex:" + index +
                                        " windowModeIndex:1"));
  EXPECT_TRUE(app_test::mainLogContains("selectScreenResolutionAndWindowMode: setting:1280,720 resolutionType:1"));
  EXPECT_TRUE(c.screenModeChangePending);
  EXPECT_EQ(c.renderResolution, glm::ivec2(1280, 1024));  // nothing applied yet

  c.frame(0.0);
  useCurrentEnvironment();
  EXPECT_FALSE(c.screenModeChangePending);
  EXPECT_EQ(c.renderResolution, glm::ivec2(1280, 720));
  EXPECT_EQ(c.vulkanContext->mainRenderTarget->width, 1280);
  EXPECT_EQ(c.vulkanContext->mainRenderTarget->height, 720);
  EXPECT_EQ(c.screenInfo->halfRenderHeight, 360.0f);
  EXPECT_EQ(c.windowMode, 1);
  int width = 0, height = 0;
  SDL_GetWindowSize(c.window, &width, &height);
  EXPECT_EQ(glm::ivec2(width, height), glm::ivec2(1280, 720));
  EXPECT_EQ(SDL_GetWindowFlags(c.window) & SDL_WINDOW_FULLSCREEN, 0u);
  GameClientConfigurationData record = savedConfig();
  EXPECT_EQ(record.resolution, glm::ivec2(1280, 720));
  EXPECT_EQ(record.windowSize, glm::ivec2(1280, 720));
  EXPECT_EQ(record.resolutionType, 1);
  EXPECT_EQ(record.windowMode, 1);
  EXPECT_EQ(eval("controller:getCurrentScreenResolutionIndexAndMode().screenResolutionIndex"), index);
  // Frames go on at the new size.
  EXPECT_TRUE(framesUntil([&] { return c.vulkanContext->swapChainExtent.width == 1280; }));

  // An index that names no entry logs only the request and applies nothing.
  scripting_test::run(*lua, "controller:selectScreenResolutionAndWindowMode(99, 2)");
  EXPECT_TRUE(app_test::mainLogContains("screenResolutionIndex:99 windowModeIndex:2"));
  EXPECT_FALSE(c.screenModeChangePending);
  EXPECT_EQ(c.resolutionType, 1);
  EXPECT_EQ(app_test::mainLog().find("setting:0,0"), std::string::npos);
}

TEST_F(ControllerDisplayTest, AnIndexNamingNoEntryLeavesTheWaitingSelectionAsItWas) {
  Controller& c = controller();
  const std::string index = standardIndex(1280, 720);
  scripting_test::run(*lua, "controller:selectScreenResolutionAndWindowMode(" + index + ", 1)");
  for (const char* invalid : {"99, 2", "0, 1", "-1, 3"}) {
    scripting_test::run(*lua, std::string("controller:selectScreenResolutionAndWindowMode(") + invalid + ")");
  }
  EXPECT_TRUE(c.screenModeChangePending);
  EXPECT_EQ(c.pendingResolution, glm::ivec2(1280, 720));
  EXPECT_EQ(c.resolutionType, 1);

  c.frame(0.0);
  EXPECT_EQ(c.renderResolution, glm::ivec2(1280, 720));
  EXPECT_EQ(c.vulkanContext->mainRenderTarget->width, 1280);
  EXPECT_EQ(c.vulkanContext->mainRenderTarget->height, 720);
  EXPECT_EQ(c.windowMode, 1);
  EXPECT_EQ(savedConfig().resolution, glm::ivec2(1280, 720));
}

TEST_F(ControllerDisplayTest, RenderResolutionStaysWithinTheDevicesImageSize) {
  Controller& c = controller();
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(c.vulkanContext->physicalDevice, &properties);
  const int limit = static_cast<int>(properties.limits.maxImageDimension2D);
  c.pendingWindowMode = 1;
  c.resolutionType = 1;
  // The rebuild at the end of applying reopens the main log; the warning comes before it.
  foundation_test::LogCapture log;
  c.applyScreenMode(glm::ivec2(100000, 120));
  EXPECT_EQ(c.renderResolution, glm::ivec2(limit, 120));
  EXPECT_EQ(c.screenInfo->renderWidth, static_cast<float>(limit));
  EXPECT_TRUE(log.contains("WARNING:The render resolution 100000x120 exceeds the device's largest image side"));
  EXPECT_EQ(savedConfig().resolution, glm::ivec2(limit, 120));
  c.applyScreenMode(glm::ivec2(640, 480));
  EXPECT_EQ(c.renderResolution, glm::ivec2(640, 480));
}

TEST_F(ControllerDisplayTest, VsyncRebuildsTheSwapchainOnlyWhenItChanges) {
  Controller& c = controller();
  c.frame(0.0);
  const VkSwapchainKHR before = c.vulkanContext->swapChain;
  scripting_test::run(*lua, "controller:setVsync(true)");
  EXPECT_FALSE(c.vulkanContext->recreateRequested);
  c.frame(0.0);
  EXPECT_EQ(c.vulkanContext->swapChain, before);

  scripting_test::run(*lua, "controller:setVsync(false)");
  EXPECT_TRUE(c.vulkanContext->recreateRequested);
  EXPECT_FALSE(savedConfig().vsync);
  c.frame(0.0);
  // Without vsync the surface may give another image count, and then the Lua side is rebuilt.
  useCurrentEnvironment();
  EXPECT_NE(c.vulkanContext->swapChain, before);
  EXPECT_FALSE(c.vulkanContext->recreateRequested);
  c.frame(0.0);
  EXPECT_EQ(eval("tostring(controller:getCurrentScreenResolutionIndexAndMode().vsync)"), "false");
}

TEST_F(ControllerDisplayTest, MovingRewritesTheSettingsAndResizingReachesTheScreenRecord) {
  Controller& c = controller();
  fs::remove(getSavePath("gameConfig.xml"));
  SDL_Event moved{};
  moved.type = SDL_WINDOWEVENT;
  moved.window.windowID = SDL_GetWindowID(c.window);
  moved.window.event = SDL_WINDOWEVENT_MOVED;
  ASSERT_EQ(app_test::pushEvent(moved), 1);
  c.eventManager->pollEvents();
  EXPECT_TRUE(fs::exists(getSavePath("gameConfig.xml")));  // at once, not at the next frame

  // A windowed window resized behind the application's back: the swapchain is rebuilt and the new
  // size reaches the screen record and the settings.
  c.pendingWindowMode = 1;
  c.resolutionType = 1;
  c.applyScreenMode(c.renderResolution);
  useCurrentEnvironment();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(c.window, &info)) << SDL_GetError();
  ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
  XResizeWindow(info.info.x11.display, info.info.x11.window, 800, 600);
  XSync(info.info.x11.display, False);
  EXPECT_TRUE(framesUntil([&] {
    c.eventManager->pollEvents();
    // The screen record takes the size at the event, the swapchain at the next frame.
    return c.screenInfo->windowWidth == 800.0f && c.screenInfo->windowHeight == 600.0f &&
           !c.vulkanContext->recreateRequested;
  }));
  EXPECT_EQ(c.screenInfo->halfWindowWidth, 400.0f);
  EXPECT_EQ(c.vulkanContext->swapChainExtent.width, 800u);
  EXPECT_EQ(savedConfig().windowSize, glm::ivec2(800, 600));
  EXPECT_EQ(eval("tostring(controller:getWindowSize())"), "vec2(800, 600)");
}

// A size the program gives the window itself reaches SDL's queue as SIZE_CHANGED alone (no
// RESIZED): the screen record takes it at that event, so that the pointer events behind it are
// mapped by it, and the next frame draws into a swapchain of that size.
TEST_F(ControllerDisplayTest, ASizeTheProgramSetsItselfIsDrawnAndPointedAt) {
  Controller& c = controller();
  c.pendingWindowMode = 1;
  c.resolutionType = 1;
  c.applyScreenMode(c.renderResolution);
  useCurrentEnvironment();
  EXPECT_TRUE(framesUntil([&] { return !c.vulkanContext->recreateRequested; }));
  SDL_SetWindowSize(c.window, 800, 600);
  SDL_Event click{};
  click.type = SDL_MOUSEBUTTONDOWN;
  click.button.windowID = SDL_GetWindowID(c.window);
  click.button.button = SDL_BUTTON_LEFT;
  click.button.x = 800;  // the bottom-right corner
  click.button.y = 600;
  ASSERT_EQ(app_test::pushEvent(click), 1);
  app_test::recordCalls(*lua, "mainThread/eventManager", {"mouseDown"});
  c.eventManager->pollEvents();
  EXPECT_EQ(c.screenInfo->windowWidth, 800.0f);
  EXPECT_EQ(c.screenInfo->halfWindowHeight, 300.0f);
  EXPECT_TRUE(c.vulkanContext->recreateRequested);
  const std::string corner = "vec2(" + std::to_string(int(c.screenInfo->halfRenderWidth)) + ", -" +
                             std::to_string(int(c.screenInfo->halfRenderHeight)) + ")";
  EXPECT_EQ(app_test::takeCalls(*lua), std::vector<std::string>{"mouseDown(" + corner + ", 0, 0)"});
  EXPECT_TRUE(framesUntil([&] { return !c.vulkanContext->recreateRequested; }));
  EXPECT_EQ(c.vulkanContext->swapChainExtent.width, 800u);
  EXPECT_EQ(c.vulkanContext->swapChainExtent.height, 600u);
  EXPECT_EQ(savedConfig().windowSize, glm::ivec2(800, 600));
}

TEST_F(ControllerDisplayTest, AFrameThatCannotBeginStillRunsTheSteps) {
  Controller& c = controller();
  c.pendingWindowMode = 1;
  c.resolutionType = 1;
  c.applyScreenMode(c.renderResolution);
  useCurrentEnvironment();
  app_test::recordCalls(*lua, "mainThread/controller", {"update"});
  // Too small for a swapchain.
  SDL_SetWindowSize(c.window, 20, 20);
  c.vulkanContext->requestSwapchainRecreate();
  const uint32_t frameBefore = c.vulkanContext->currentFrame;
  // A frame counts at most 0.1 s: the second does not end within this one (a slow build's earlier
  // frames could otherwise bring its end here, and the count starts again).
  c.fpsTimeLeft = 1.0;
  const int framesBefore = c.framesThisSecond;
  clock.advanceSeconds(0.017);
  c.frame(0.0);
  EXPECT_TRUE(app_test::mainLogContains(":returning early"));
  EXPECT_EQ(app_test::takeCalls(*lua), std::vector<std::string>{"update(0.01666666753590107)"});
  EXPECT_EQ(c.vulkanContext->currentFrame, frameBefore);  // nothing presented
  EXPECT_EQ(c.framesThisSecond, framesBefore + 1);       // but the frame counts
  SDL_SetWindowSize(c.window, 640, 480);
  EXPECT_TRUE(framesUntil([&] { return c.vulkanContext->currentFrame != frameBefore; }));
}

TEST_F(ControllerDisplayTest, VideoMemoryFunctions) {
  Controller& c = controller();
  c.frame(0.0);  // the budget is refreshed after every present
  const HeapBudget& budget = c.vulkanContext->heapBudget;
  EXPECT_GT(budget.usage, 0u);
  EXPECT_EQ(eval("(function() local t = controller:getVRAMUsageInfo()\n"
                 "return string.format('%.0f %.0f %.0f %.0f', t.usage, t.budget, t.blockBytes, t.allocationBytes) end)()"),
            std::to_string(budget.usage) + " " + std::to_string(budget.budget) + " " +
                std::to_string(budget.blockBytes) + " " + std::to_string(budget.allocationBytes));

  scripting_test::run(*lua, "controller:generateVRAMProfile()");
  const std::string text = pelmora_test::fileContents(getSavePath("vramProfile.json"));
  rapidjson::Document profile;
  profile.Parse(text.c_str());
  ASSERT_FALSE(profile.HasParseError()) << text.substr(0, 200);
  ASSERT_TRUE(profile.HasMember("Total"));
  EXPECT_GT(profile["Total"]["AllocationCount"].GetUint64(), 0u);
  EXPECT_FALSE(fs::exists(getSavePath("vramProfile.json.tmp")));
}

TEST_F(ControllerDisplayTest, AppModsAreNoneUntilEnabled) {
  EXPECT_EQ(eval("controller:appModIsEnabled('someMod')"), "false");
  controller().enabledAppMods.insert("someMod");
  EXPECT_EQ(eval("controller:appModIsEnabled('someMod')"), "true");
  controller().enabledAppMods.clear();
}

// The main pass is left out only when nothing could be drawn into it: no world, and a plain root
// without a visible subview (a hidden root draws nothing at all).
TEST_F(ControllerDisplayTest, OnlyAFrameWithoutWorldOrVisibleViewLeavesTheMainPassOut) {
  Controller& c = controller();
  lua_State* L = c.luaEnvironment->state();
  VXView root(L, c.screenInfo.get());
  EXPECT_TRUE(mainPassIsEmpty(false, root)) << "an empty plain root";
  EXPECT_FALSE(mainPassIsEmpty(true, root)) << "a world draws into the main pass";
  auto* child = new VXView(L, c.screenInfo.get());
  root.addSubview(child);
  EXPECT_FALSE(mainPassIsEmpty(false, root)) << "a visible subview";
  child->setHidden(true);
  EXPECT_TRUE(mainPassIsEmpty(false, root)) << "its subviews hidden";
  child->setHidden(false);
  root.setHidden(true);
  EXPECT_TRUE(mainPassIsEmpty(false, root)) << "a hidden root";
  VXColorView colourRoot(L, c.screenInfo.get());
  EXPECT_FALSE(mainPassIsEmpty(false, colourRoot)) << "a root that draws itself";
  // Frames of a root that shows nothing run through the short path and the next visible view
  // through the full one, without a fault (the menu's own root is put back afterwards).
  VXView* menuRoot = c.mainView;
  VXView idleRoot(L, c.screenInfo.get());
  idleRoot.setSize(menuRoot->size);
  c.mainView = &idleRoot;
  ASSERT_TRUE(mainPassIsEmpty(c.world != nullptr, *c.mainView));
  c.frame(0.0);
  auto* shown = new VXColorView(L, c.screenInfo.get());
  c.mainView->addSubview(shown);
  shown->setSize(glm::dvec2(20.0, 20.0));
  EXPECT_FALSE(mainPassIsEmpty(c.world != nullptr, *c.mainView));
  c.frame(0.0);
  c.mainView->removeSubview(shown);
  c.frame(0.0);
  EXPECT_TRUE(mainPassIsEmpty(c.world != nullptr, *c.mainView));
  c.mainView = menuRoot;
}


}  // namespace
