// The main-thread scripts' view of the application: the globals and "Controller" properties and
// functions that belong to the application itself, the projection, the field of view, and the
// rebuild of the main-thread Lua side.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "app/TestWorld.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "render/PostPasses.h"
#include "render/ScreenInfo.h"
#include "render/VXAudio.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "ui/VXView.h"

namespace {

namespace fs = std::filesystem;

class ControllerLuaTest : public app_test::WorldTest {
 protected:
  GameClientConfigurationData savedConfig() {
    GameClientConfigurationData record;
    EXPECT_TRUE(loadGameConfig(record, getSavePath("gameConfig.xml")));
    return record;
  }
};

TEST_F(ControllerLuaTest, GlobalsAndFixedAnswers) {
  Controller& c = controller();
  EXPECT_EQ(eval("GameStateMainMenu .. ' ' .. GameStateLoading .. ' ' .. GameStateLoadedRunning"), "0 1 2");
  EXPECT_EQ(eval("controller:getGameState()"), "0");
  EXPECT_EQ(eval("controller:getVersionString()"), "0.4.2.5");
  EXPECT_EQ(eval("controller:getIsDevelopmentBuild()"), "false");
  EXPECT_EQ(eval("controller:getShouldCheckGPUDriver()"), "true");
  EXPECT_EQ(eval("controller.playerID"), c.playerID);
  EXPECT_EQ(eval("controller.vulkanDeviceVendorID"), fmt::format("{:x}", c.vulkanContext->vendorID));
  EXPECT_EQ(eval("controller.vulkanDeviceName"), c.vulkanContext->deviceName);
  EXPECT_EQ(eval("string.format('%d', controller.vulkanDriverVersion)"), std::to_string(c.vulkanContext->driverVersion));
  // The application database as the scripts' Database class.
  lua("controller.appDatabase:setDataForKey('v', 'scriptKey')");
  EXPECT_EQ(eval("controller.appDatabase:dataForKey('scriptKey')"), "v");
  lua("controller.appDatabase:removeDataForKey('scriptKey')");
  EXPECT_EQ(eval("controller:getMostRecentWorldID() ~= nil and #controller:getMostRecentWorldID() == #controller:getWorldList()"),
            "true");
  foundation_test::LogCapture log;
  lua("controller:print('a line from the scripts')");
  EXPECT_TRUE(log.contains(":a line from the scripts\n"));
  // The engine's type constants and the noise class are there in every environment.
  EXPECT_EQ(eval("type(RENDER_TYPE_DYNAMIC)"), "number");
}

TEST_F(ControllerLuaTest, WritablePropertiesKeepTheirValues) {
  Controller& c = controller();
  lua("controller.FPS = 42");
  EXPECT_EQ(c.FPS, 42);
  lua("controller.bloomEnabled = true");
  EXPECT_TRUE(c.bloomEnabled);
  frame();
  EXPECT_TRUE(c.bloomChain->active);
  lua("controller.bloomEnabled = false");
  for (int i = 0; i < 6; ++i) frame();
  EXPECT_FALSE(c.bloomChain->active);  // released once idle

  lua("controller:setPauseOnLostFocus(false)");
  EXPECT_FALSE(c.pauseOnLostFocus);
  lua("controller:setPauseOnLostFocus(true)");

  const std::string locale = c.locale;
  lua("controller.locale = 'fr_FR'");
  EXPECT_EQ(eval("controller.locale"), "fr_FR");
  EXPECT_EQ(savedConfig().locale, "fr_FR");
  c.locale = locale;
  c.saveWindowSettings();
}

TEST_F(ControllerLuaTest, FieldOfViewWaitsForTheRebuildAndRefusesWhatIsNotFinite) {
  Controller& c = controller();
  const double base = c.fovY;
  lua("controller.fovY = 1.0\ncontroller.fovY = 1.3");
  EXPECT_EQ(eval("controller.fovY"), "1.3");
  EXPECT_EQ(c.fovY, base);  // the projection keeps its field of view until the rebuild
  EXPECT_DOUBLE_EQ(savedConfig().fovY, 1.3);
  c.rebuildMainThreadLua();
  EXPECT_EQ(eval("controller.fovY"), "1.3");
  EXPECT_EQ(c.fovY, 1.3);
  EXPECT_EQ(c.fovYOverride, -1.0);

  struct Case {
    const char* value;
    const char* read;
  };
  for (const Case& item : {Case{"0", "0.523599"}, Case{"-4", "0.523599"}, Case{"10", "2.094396"}}) {
    lua(std::string("controller.fovY = ") + item.value);
    EXPECT_EQ(eval("controller.fovY"), item.read) << item.value;
  }
  for (const char* value : {"0/0", "1/0", "-1/0"}) {
    const std::string error = eval(std::string("select(2, pcall(function() controller.fovY = ") + value + " end))");
    EXPECT_NE(error.find("bad argument"), std::string::npos) << value << ": " << error;
    EXPECT_EQ(eval("controller.fovY"), "2.094396") << value;
  }
  c.fovYOverride = base;
  c.rebuildMainThreadLua();
}

TEST_F(ControllerLuaTest, TheProjectionIsAnInfiniteReversedDepthPerspectiveWithYDown) {
  Controller& c = controller();
  const double fovY = c.fovY;
  const ScreenInfo saved = *c.screenInfo;
  c.fovY = 1.221731;
  c.screenInfo->setRenderSize(1920.0f, 1080.0f);
  c.updateProjection();
  const float f = 1.0f / std::tan(0.6108655f);
  const float a = 1920.0f / 1080.0f;
  const glm::mat4 expected(glm::vec4(f / a, 0, 0, 0), glm::vec4(0, -f, 0, 0), glm::vec4(0, 0, 0, -1),
                           glm::vec4(0, 0, 0.00011920928955078125f, 0));
  EXPECT_EQ(c.projection, expected);
  EXPECT_EQ(c.screenInfo->projectionMatrix, glm::dmat4(expected));

  // A rebuilt swapchain keeps it (it follows the render resolution only) and renews the output
  // quad.
  // The old quad is marked: a new one may well be made at the freed quad's address.
  c.finalOutputQuad->mainTarget = nullptr;
  c.swapchainRecreated();
  EXPECT_EQ(c.projection, expected);
  ASSERT_NE(c.finalOutputQuad, nullptr);
  EXPECT_EQ(c.finalOutputQuad->mainTarget, c.vulkanContext->mainRenderTarget.get());

  c.fovY = fovY;
  c.screenInfo->setRenderSize(saved.renderWidth, saved.renderHeight);
  c.updateProjection();
}

TEST_F(ControllerLuaTest, TheRebuildStartsAFreshEnvironmentAndLogForTheMenu) {
  Controller& c = controller();
  const std::string previousLog = pelmora_test::fileContents(getSavePath("prevMainLog.log"));
  lua("__survives = true\nvxrequire('mainThread/controller').leftover = 1");
  c.eventManager->setMouseHidden(true);
  c.eventManager->startTextEntry();
  frame();  // text entry starts at the step
  ASSERT_TRUE(c.eventManager->textEntryActive);
  const VkBuffer atmosphereBlock = c.cache->atmosphere->uniformB.buffer;

  c.rebuildMainThreadLua();
  EXPECT_EQ(eval("tostring(__survives)"), "nil");
  // The new cache has the old one's atmosphere: a new atmosphere's blocks could not have the old
  // blocks' handles, which the deferred release keeps until frames later.
  EXPECT_EQ(c.cache->atmosphere->uniformB.buffer, atmosphereBlock);
  EXPECT_EQ(c.keptAtmosphere, nullptr);
  EXPECT_EQ(c.vrState->luaEnvironment, c.luaEnvironment.get());
  EXPECT_EQ(c.audio->luaEnvironment, c.luaEnvironment.get());
  EXPECT_EQ(c.audio->modManager, c.modManager.get());
  EXPECT_EQ(c.eventManager->luaEnvironment, c.luaEnvironment.get());
  EXPECT_FALSE(c.eventManager->mouseHidden);
  EXPECT_FALSE(c.eventManager->textEntryActive);
  uint32_t playerHash = 0;
  murmurHash3_x86_32(c.playerID.data(), static_cast<int>(c.playerID.size()), 123, &playerHash);
  EXPECT_EQ(c.randomGenerator->getSeed(), playerHash);
  // A new log in the save folder with its banner and the chosen GPU; the previous run's log alone.
  const std::string log = app_test::mainLog();
  EXPECT_EQ(log.rfind(std::string("******************* ") + getSavePath("mainLog.log") + " ", 0), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find(c.vulkanContext->deviceName), std::string::npos);
  EXPECT_EQ(pelmora_test::fileContents(getSavePath("prevMainLog.log")), previousLog);
  // The scripts' controller module got the bridge again.
  EXPECT_EQ(app_test::takeControllerCalls(), std::vector<std::string>{"setBridge(userdata, false, nil)"});
  EXPECT_EQ(eval("vxrequire('mainThread/controller').leftover"), "nil");
  // Frames go on with the new objects.
  frame();
  frame();
}

TEST_F(ControllerLuaTest, TheRootViewSpansTheRenderSizeAtTheCentre) {
  Controller& c = controller();
  ASSERT_NE(c.mainView, nullptr);
  EXPECT_EQ(c.mainView, c.rootView.get());
  EXPECT_EQ(c.mainView->size, glm::dvec2(c.screenInfo->renderWidth, c.screenInfo->renderHeight));
  EXPECT_EQ(c.mainView->relativePosition.h, VXPositionCenter);
  EXPECT_EQ(c.mainView->relativePosition.v, VXPositionCenter);
  EXPECT_EQ(eval("controller.mainView.size == vec2(" + std::to_string(c.screenInfo->renderWidth) + ", " +
                 std::to_string(c.screenInfo->renderHeight) + ")"),
            "true");
  // The root's update runs in every fixed step.
  lua("__updates = 0\ncontroller.mainView.update = function(dt) __updates = __updates + 1; __dt = dt end");
  frame();
  EXPECT_EQ(eval("__updates"), "1");
  EXPECT_EQ(eval("string.format('%.17g', __dt)"), "0.01666666753590107");
}

TEST_F(ControllerLuaTest, MainViewTakesAnotherViewButNotNilAndOnlyTheRootMadeIsDeleted) {
  Controller& c = controller();
  const std::string error = eval("select(2, pcall(function() controller.mainView = nil end))");
  EXPECT_NE(error.find("attempting to perform get on nil userdata value"), std::string::npos) << error;
  EXPECT_EQ(c.mainView, c.rootView.get());
  lua("__panel = View.new(controller.mainView)\n__panel.size = vec2(10, 10)\ncontroller.mainView = __panel");
  EXPECT_NE(c.mainView, c.rootView.get());
  EXPECT_EQ(eval("controller.mainView == __panel"), "true");
  frame();  // the frame and the step drive the view the scripts chose
  c.rebuildMainThreadLua();  // deletes the root made, and the panel with it (once)
  EXPECT_EQ(c.mainView, c.rootView.get());
  frame();
}

TEST_F(ControllerLuaTest, PointerFunctionsSendTheEventManagersRayToTheRoot) {
  Controller& c = controller();
  // The root at the depth where a unit is a pixel of the render size (the projection's y is
  // negated for Vulkan), a 100 x 100 panel at its centre.
  const double depth = -c.screenInfo->projectionMatrix[1][1] * c.screenInfo->halfRenderHeight;
  lua("controller.mainView.windowPosition = vec3(0, 0, " + std::to_string(-depth) + ")\n"
      "__panel = View.new(controller.mainView)\n"
      "__panel.size = vec2(100, 100)\n"
      "__panel.masksEvents = true\n"
      "__calls = {}\n"
      "__panel.mouseDown = function(button, p) __calls[#__calls + 1] = string.format('down %d (%.2f,%.2f)', button, p.x, p.y) end\n"
      "__panel.mouseUp = function(button, p) __calls[#__calls + 1] = string.format('up %d', button) end\n"
      "__panel.mouseWheel = function(p, d) __calls[#__calls + 1] = string.format('wheel (%.2f,%.2f) (%g,%g)', p.x, p.y, d.x, d.y) end");
  // The pointer 30 pixels right of the centre and 10 up; the position handed in is not used.
  c.eventManager->pointerPosition = glm::dvec2(30.0, 10.0);
  EXPECT_EQ(eval("controller:mouseDownInput(vec2(-5000, 5000), 0)"), "true");
  EXPECT_EQ(eval("controller:mouseUpInput(vec2(-5000, 5000), 0)"), "true");
  EXPECT_EQ(eval("select('#', controller:vrMouseUp(1))"), "0");  // nothing returned
  EXPECT_EQ(eval("table.concat(__calls, '; ')"), "down 0 (80.00,60.00); up 0; up 1");
  // Outside the panel nothing takes the press.
  c.eventManager->pointerPosition = glm::dvec2(300.0, 0.0);
  EXPECT_EQ(eval("controller:mouseDownInput(vec2(0, 0), 0)"), "false");
  lua("controller:mouseUpInput(vec2(0, 0), 0)\n__calls = {}");

  // With the pointer hidden the ray runs along -z from (0, 0, 100): the wheel reaches the centre.
  c.eventManager->setMouseHidden(true);
  EXPECT_EQ(eval("controller:mouseWheelInput(vec2(300, 0), vec2(0, 2))"), "true");
  EXPECT_EQ(eval("table.concat(__calls, '; ')"), "wheel (50.00,50.00) (0,2)");
  EXPECT_EQ(eval("controller:mouseMovedInput(vec2(300, 0), false)"), "true");
  c.eventManager->setMouseHidden(false);
}

TEST_F(ControllerLuaTest, AdditionalModSearchPathsReachTheRebuiltModManager) {
  Controller& c = controller();
  const std::vector<std::string> saved = c.additionalModSearchPaths;
  c.additionalModSearchPaths = {"/nonexistent/extra-mods"};
  c.rebuildMainThreadLua();
  EXPECT_EQ(c.modManager->extraModFolders(), c.additionalModSearchPaths);
  c.additionalModSearchPaths = saved;
  c.rebuildMainThreadLua();
}

}  // namespace
