// The application frame's game states and the life of a world, on the process's Controller with
// the recording test world: requests and the creation countdown, the rebuild for a world ready to
// load, the staged load's end, exit to the menu, reloads, lost connections, and the end of the
// process with a world.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <functional>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "app/TestWorld.h"
#include "app/storefront/VXSteam.h"
#include "common/TestSupport.h"
#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "logic/LogicMessages.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "ui/VXGlobeView.h"

namespace {

namespace fs = std::filesystem;
using app_test::kWorldID;
using app_test::TestWorld;
using app_test::takeControllerCalls;
using Calls = std::vector<std::string>;

class WorldLifeTest : public app_test::WorldTest {};

// How a log opened at `path` begins.
std::string bannerStart(const std::string& path) {
  return std::string("******************* ") + path + " " + kEngineVersionText + " ";
}

TEST_F(WorldLifeTest, ARequestInAStepMakesTheWorldAtTheEndOfTheNextFrame) {
  Controller& c = controller();
  app_test::runInNextStep("(...):newWorld('Terra', 'a seed', {size = 3}, nil)");
  frame();  // frame N: the request comes in its step
  EXPECT_EQ(takeControllerCalls(), Calls{"gameStateChanged(1)"});
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(c.worldCreationCountdown, 1);

  frame();  // frame N+1 makes it at its end
  ASSERT_NE(c.world, nullptr);
  EXPECT_EQ(c.worldCreationCountdown, -1);
  const Calls life = journal->lifeCalls();
  ASSERT_EQ(life.size(), 2u);
  EXPECT_EQ(life[0], "made");
  EXPECT_EQ(life[1].rfind("startNewWorld(Terra, a seed, ", 0), 0u) << life[1];
  EXPECT_EQ(life[1].find(" 0 bytes"), std::string::npos) << "the options are serialised: " << life[1];
  EXPECT_EQ(journal->count("update(0.01666666753590107)"), 0);
  EXPECT_TRUE(takeControllerCalls().empty());

  const ApplicationWorldArguments& arguments = journal->arguments;
  EXPECT_EQ(arguments.luaEnvironment, c.luaEnvironment.get());
  EXPECT_EQ(arguments.cache, c.cache.get());
  EXPECT_EQ(arguments.randomGenerator, c.randomGenerator.get());
  EXPECT_EQ(arguments.playerID, c.playerID);
  EXPECT_FALSE(arguments.allowLanConnections);
  const WorldLogicSettings& settings = world().logicSettings;
  EXPECT_EQ(settings.locale, c.locale);
  EXPECT_EQ(settings.steam, c.steam.get());
  EXPECT_EQ(settings.serializedAppMods, c.modManager->serializedFirstValue());
  EXPECT_EQ(settings.modSearchPaths, c.modManager->extraModFolders());

  // From now on each fixed step updates the world with the float step widened.
  frame();
  EXPECT_EQ(journal->count("update(0.01666666753590107)"), 1);
  // Loading but not loaded: no passes that need a loaded world run for it here.
  EXPECT_EQ(journal->count("renderOffscreenPasses"), 1);
  EXPECT_EQ(journal->count("renderMainPass(0)"), 1);
  EXPECT_EQ(journal->count("updateUniformBuffers"), 0);
}

TEST_F(WorldLifeTest, ASecondRequestRestartsTheCountdownAndALoadWinsOverANewWorld) {
  Controller& c = controller();
  lua("controller:newWorld('Terra', 'a seed', {size = 3}, nil)");
  EXPECT_EQ(takeControllerCalls(), Calls{"gameStateChanged(1)"});
  EXPECT_EQ(c.worldCreationCountdown, 2);
  EXPECT_FALSE(c.newWorldOptions.empty());
  // A later request without options carries none.
  lua("controller:newWorld('Terra', 'a seed', nil, nil)");
  EXPECT_TRUE(c.newWorldOptions.empty());
  lua("controller:newWorld('Terra', 'a seed', {size = 3}, nil)");
  EXPECT_TRUE(takeControllerCalls().empty());
  frame();
  EXPECT_EQ(c.worldCreationCountdown, 1);
  lua("controller:loadWorld('" + kWorldID + "')");
  EXPECT_EQ(c.worldCreationCountdown, 2);
  EXPECT_TRUE(takeControllerCalls().empty());  // the state already was 1
  EXPECT_EQ(c.newWorldSeed, "a seed");          // kept, but a world identifier is present
  EXPECT_FALSE(c.newWorldOptions.empty());
  frame();
  EXPECT_EQ(c.world, nullptr);
  frame();
  ASSERT_NE(c.world, nullptr);
  EXPECT_EQ(journal->lifeCalls(), (Calls{"made", "startSavedWorld(" + kWorldID + ")"}));

  // With a world, requests change nothing.
  lua("controller:newWorld('Other', 'b', nil, nil)\n"
      "controller:joinWorld('192.0.2.1', '16161')\n"
      "controller:loadWorld('" + std::string(40, 'f') + "')");
  EXPECT_EQ(c.worldCreationCountdown, -1);
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(c.worldIDToLoad, kWorldID);
  EXPECT_TRUE(c.joinAddress.empty());
  EXPECT_TRUE(takeControllerCalls().empty());
  frame();
  frame();
  EXPECT_EQ(journal->count("made"), 1);
}

TEST_F(WorldLifeTest, AJoinStartsARemoteWorld) {
  lua("controller:joinWorld('192.0.2.1', '16161')");
  frame();
  frame();
  EXPECT_EQ(journal->lifeCalls(), (Calls{"made", "startRemoteWorld(192.0.2.1, 16161)"}));
}

TEST_F(WorldLifeTest, AFrameThatCannotBeginDoesNotCountDown) {
  Controller& c = controller();
  c.pendingWindowMode = 1;
  c.resolutionType = 1;
  c.applyScreenMode(c.renderResolution);
  lua("controller:loadWorld('" + kWorldID + "')");
  SDL_SetWindowSize(c.window, 20, 20);  // too small for a swapchain
  c.vulkanContext->requestSwapchainRecreate();
  frame();
  frame();
  EXPECT_TRUE(app_test::mainLogContains(":returning early"));
  EXPECT_EQ(c.worldCreationCountdown, 2);
  EXPECT_EQ(c.world, nullptr);

  SDL_SetWindowSize(c.window, 640, 480);
  int begun = 0;
  for (int i = 0; i < 300 && !c.world; ++i) {
    const uint32_t before = c.vulkanContext->currentFrame;
    frame();
    if (c.vulkanContext->currentFrame != before) ++begun;
    SDL_Delay(5);
  }
  ASSERT_NE(c.world, nullptr);
  EXPECT_EQ(begun, 2);
}

TEST_F(WorldLifeTest, ExitToMenuDuringTheCountdownLeavesTheCountdownRunning) {
  Controller& c = controller();
  lua("controller:newWorld('Terra', 'a seed', nil, nil)\ncontroller:exitToMenu()");
  takeControllerCalls();
  frame();
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
  EXPECT_EQ(c.world, nullptr);
  frame();
  ASSERT_NE(c.world, nullptr);  // still made at 0
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_TRUE(takeControllerCalls().empty());
}

TEST_F(WorldLifeTest, AReloadInTheFrameAWorldIsReadyToLoadWins) {
  Controller& c = controller();
  makeWorld();
  c.readyToLoadWorld = true;
  lua("controller:reloadAll(nil)");
  takeControllerCalls();
  frame();
  EXPECT_EQ(c.world, nullptr);
  EXPECT_FALSE(c.readyToLoadWorld);
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(journal->count("startLoading"), 0);
  EXPECT_EQ(journal->lifeCalls().back(), "destroyed");
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
}

TEST_F(WorldLifeTest, ALostConnectionUnloadsTheWorldAndTellsTheScriptsAfterTheBridge) {
  Controller& c = controller();
  makeWorld();
  lua("controller:reloadAll({kept = true})");
  c.reloadRequested = false;  // only the kept state matters here
  takeControllerCalls();
  world().lost = true;
  world().lostReason = 7;
  frame();
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_FALSE(c.connectionLost);
  // No "gameStateChanged"; the kept state is gone with the connection.
  EXPECT_EQ(takeControllerCalls(), (Calls{"setBridge(userdata, false, nil)", "presentConnectionLostAlert(7, nil)"}));
  EXPECT_TRUE(c.keptScriptState.empty());
}

TEST_F(WorldLifeTest, ReloadAllHandsItsValueToEveryLaterBridge) {
  lua("controller:reloadAll({a = 1, b = 'text'})");
  frame();
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, {a=1, b=\"text\"})"});
  EXPECT_EQ(eval("vxrequire('mainThread/controller').keptState.b"), "text");
  lua("controller:exitToMenu()");
  frame();
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, {a=1, b=\"text\"})"});
  lua("controller:reloadAll(nil)");
  frame();
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
  EXPECT_EQ(controller().gameState, GameStateMainMenu);
}

TEST_F(WorldLifeTest, NewWorldModsAreTheLeadingStringsOfTheModUtilitysAnswer) {
  Controller& c = controller();
  // Mods that can be had, so that the creation is requested.
  fs::create_directories(getSavePath("mods/a"));
  fs::create_directories(getSavePath("mods/b"));
  lua("vxrequire('common/modUtility').getEnabledValidWorldModsForWorldCreation = function(self, mods, folders)\n"
      "  __askedWith = mods\n"
      "  return {'a', 'b', 3, 'c'}\n"
      "end\n"
      "controller:newWorld('Terra', 'a seed', {size = 3}, {x = true})");
  EXPECT_EQ(c.newWorldMods, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(eval("__askedWith.x"), "true");
  // Without mods and options the request carries neither.
  lua("__askedWith = nil\ncontroller:newWorld('Terra', 'a seed', nil, nil)");
  EXPECT_TRUE(c.newWorldMods.empty());
  EXPECT_TRUE(c.newWorldOptions.empty());
  EXPECT_EQ(eval("__askedWith"), "nil");
  fs::remove_all(getSavePath("mods"));
}

TEST_F(WorldLifeTest, TheModUtilityKeepsOnlyModsThatCanBeFound) {
  const std::string mods = getSavePath("mods");
  fs::create_directories(mods + "/goodMod");
  {
    std::FILE* file = std::fopen((mods + "/goodMod/modInfo.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("name = Good\nversion = 1\n", file);
    std::fclose(file);
  }
  fs::create_directories(mods + "/noInfo");
  controller().rebuildMainThreadLua();  // the mod manager's search folders are read at its creation
  lua("controller:newWorld('Terra', 'a seed', nil, {'goodMod', 'noInfo', 'missing', '../goodMod'})");
  EXPECT_EQ(controller().newWorldMods, std::vector<std::string>{"goodMod"});
  lua("controller:newWorld('Terra', 'a seed', nil, {goodMod = true, other = true})");
  EXPECT_EQ(controller().newWorldMods, std::vector<std::string>{"goodMod"});
  fs::remove_all(mods);
}

TEST_F(WorldLifeTest, AWorldReadyToLoadIsLoadedInARebuiltEnvironmentAndShownWhenDisplayable) {
  Controller& c = controller();
  const std::string previousLog = pelmora_test::fileContents(getSavePath("prevMainLog.log"));
  makeWorld();
  TestWorld& w = world();
  w.mods = {"worldModA"};
  w.typeMap = 3;
  w.seedHash = 0x12345678u;
  EXPECT_EQ(eval("controller:getLoadedWorldID()"), "");
  // The world's type map as the server writes it.
  fs::create_directories(getPlayerWorldPath(c.playerID, kWorldID, ""));
  lua("assert(fileUtils.serializeToFile({index = 3, types = {tree = 1, rock = 2}}, '" +
      getPlayerWorldPath(c.playerID, kWorldID, "typeMap_3") + "'))");
  lua("__fromTheMenu = true");
  takeControllerCalls();

  c.readyToLoadWorld = true;
  frame();
  // State 1 again without a call; a fresh environment with the world's random seed, type map and
  // mods; the staged load armed with the new environment.
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
  EXPECT_EQ(eval("tostring(__fromTheMenu)"), "nil");
  EXPECT_EQ(w.loadingEnvironment, c.luaEnvironment.get());
  EXPECT_EQ(w.loadingCache, c.cache.get());
  EXPECT_EQ(w.loadingGenerator, c.randomGenerator.get());
  EXPECT_EQ(c.randomGenerator->getSeed(), 0x12345678u);
  EXPECT_EQ(eval("vxrequire('mainThread/mainthreadTypeMapLoader').path"),
            getPlayerWorldPath(c.playerID, kWorldID, "typeMap_3"));
  EXPECT_EQ(eval("vxrequire('mainThread/mainthreadTypeMapLoader'):indexForTypeName('rock')"), "2");
  EXPECT_EQ(eval("vxrequire('mainThread/mainthreadTypeMapLoader'):typeNameForIndex(1)"), "tree");
  // The main log now lives in the world's folder, with its banner; the save folder's previous
  // log is left alone.
  const std::string worldLogPath = getPlayerWorldPath(c.playerID, kWorldID, "logs/mainLog.log");
  const std::string worldLog = pelmora_test::fileContents(worldLogPath);
  EXPECT_EQ(worldLog.rfind(bannerStart(worldLogPath), 0), 0u) << worldLog.substr(0, 200);
  EXPECT_NE(worldLog.find("world mod worldModA not found"), std::string::npos);
  EXPECT_EQ(pelmora_test::fileContents(getSavePath("prevMainLog.log")), previousLog);
  const Calls life = journal->lifeCalls();
  EXPECT_EQ(life.back(), "startLoading");

  // Loaded, then displayable: the identifier is given, the state becomes 2 and the passes run.
  w.isLoaded = true;
  EXPECT_EQ(eval("controller:getLoadedWorldID()"), kWorldID);
  frame();
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(journal->count("updateUniformBuffers"), 0);
  w.displayable = true;
  frame();
  EXPECT_EQ(c.gameState, GameStateLoadedRunning);
  EXPECT_EQ(takeControllerCalls(), Calls{"gameStateChanged(2)"});
  EXPECT_EQ(journal->count("updateUniformBuffers"), 1);

  // Exit to the menu: the world goes, state 0 without a call, the log back in the save folder.
  lua("controller:exitToMenu()");
  frame();
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
  EXPECT_EQ(journal->lifeCalls().back(), "destroyed");
  uint32_t playerHash = 0;
  murmurHash3_x86_32(c.playerID.data(), static_cast<int>(c.playerID.size()), 123, &playerHash);
  EXPECT_EQ(c.randomGenerator->getSeed(), playerHash);
  EXPECT_EQ(eval("vxrequire('mainThread/mainthreadTypeMapLoader').path"), "nil");
  EXPECT_EQ(eval("vxrequire('mainThread/mainthreadTypeMapLoader'):indexForTypeName('rock')"), "nil");
  EXPECT_EQ(app_test::mainLog().rfind(bannerStart(getSavePath("mainLog.log")), 0), 0u);
}

// Between two frames of a loading world's loading screen the main loop runs only what the load
// waits for: the fixed steps (and the logic thread's uploads), no frame. A frame is drawn once the
// loading screen's frame is due, as soon as the world has a terrain frame waiting, and always
// without a world or for a displayable one.
TEST_F(WorldLifeTest, BetweenLoadingScreenFramesOnlyTheLoadsStepsRun) {
  Controller& c = controller();
  const std::string step = "update(0.01666666753590107)";
  EXPECT_FALSE(c.pumpWhileWorldLoads());
  makeWorld();
  frame();
  const int passes = journal->count("renderOffscreenPasses");
  const int steps = journal->count(step);

  // The frame's GPU work ends before the next step (the frame is then due at its usual time).
  vkDeviceWaitIdle(c.vulkanContext->device);
  clock.advanceSeconds(EventManager::kStepSeconds + 1e-7);
  EXPECT_TRUE(c.pumpWhileWorldLoads());
  EXPECT_EQ(journal->count(step), steps + 1);
  EXPECT_EQ(journal->count("renderOffscreenPasses"), passes);

  world().dataWaiting = true;
  EXPECT_FALSE(c.pumpWhileWorldLoads());
  world().dataWaiting = false;
  // A world ready to load: the frame that starts its staged load is due at once.
  c.readyToLoadWorld = true;
  EXPECT_FALSE(c.pumpWhileWorldLoads());
  c.readyToLoadWorld = false;
  clock.advanceSeconds(Controller::kLoadingScreenFrameSeconds);
  EXPECT_FALSE(c.pumpWhileWorldLoads());
  EXPECT_EQ(journal->count(step), steps + 1);

  frame();
  EXPECT_EQ(journal->count("renderOffscreenPasses"), passes + 1);
  EXPECT_TRUE(c.pumpWhileWorldLoads());
  world().isLoaded = true;
  world().displayable = true;
  EXPECT_FALSE(c.pumpWhileWorldLoads());
}

// The loading screen's pace: a frame is due kLoadingScreenFrameSeconds after the last began once
// the last one's GPU work is seen finished and at least as long again has passed since; never
// later than kLoadingScreenMaxFrameSeconds after it, however long the GPU takes.
TEST(LoadingScreenPace, AFrameIsDueWhenTheLastOnesGpuWorkIsDoneAndAsLongAgainHasPassed) {
  const double minimum = Controller::kLoadingScreenFrameSeconds;
  const double maximum = Controller::kLoadingScreenMaxFrameSeconds;
  struct Case {
    const char* name;
    double sinceFrame;
    double finishedAfter;
    bool due;
  };
  const Case cases[] = {
      {"GPU done at once, before the usual time", 0.5 * minimum, 0.001, false},
      {"GPU done at once, at the usual time", minimum, 0.001, true},
      {"GPU still busy at the usual time", minimum, -1.0, false},
      {"GPU still busy just before the longest wait", maximum - 0.001, -1.0, false},
      {"GPU still busy at the longest wait", maximum, -1.0, true},
      {"GPU took 0.08 s: rests 0.08 s more", 0.15, 0.08, false},
      {"GPU took 0.08 s: rested as long", 0.16, 0.08, true},
      {"GPU took 0.2 s: the longest wait holds", maximum, 0.2, true},
      {"a clock that went back", -0.01, -1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Controller::loadingScreenFrameDue(c.sinceFrame, c.finishedAfter), c.due);
  }
}

// A loading-screen frame whose GPU work is first seen finished at the usual time of the next one
// (a slow renderer's) holds the next back until as long again has passed, not longer than the
// longest wait.
TEST_F(WorldLifeTest, ASlowLoadingScreenFrameHoldsTheNextBackAsLongAsItTook) {
  Controller& c = controller();
  const std::string step = "update(0.01666666753590107)";
  makeWorld();
  frame();
  const int passes = journal->count("renderOffscreenPasses");
  vkDeviceWaitIdle(c.vulkanContext->device);
  clock.advanceSeconds(Controller::kLoadingScreenFrameSeconds);
  const int steps = journal->count(step);
  EXPECT_TRUE(c.pumpWhileWorldLoads());
  EXPECT_DOUBLE_EQ(c.lastFrameFinishedAfter, Controller::kLoadingScreenFrameSeconds);
  EXPECT_GT(journal->count(step), steps) << "the load's steps run meanwhile";
  clock.advanceSeconds(Controller::kLoadingScreenFrameSeconds - 1e-6);
  EXPECT_TRUE(c.pumpWhileWorldLoads());
  clock.advanceSeconds(2e-6);
  EXPECT_FALSE(c.pumpWhileWorldLoads());
  EXPECT_EQ(journal->count("renderOffscreenPasses"), passes);
}

// The load's long step runs early in a wait; once the usual time has passed it waits for the frame,
// which comes at once instead of at the pace's later time.
TEST_F(WorldLifeTest, TheLoadsLongStepRunsEarlyInAWaitOrAfterTheNextFrame) {
  Controller& c = controller();
  const std::string step = "update(0.01666666753590107)";
  makeWorld();
  frame();
  const int passes = journal->count("renderOffscreenPasses");
  world().longStepNext = true;
  // The GPU work first seen finished 0.06 s after the frame began: the pace holds the next frame
  // back until 0.12 s. Early in the wait the long step may run.
  vkDeviceWaitIdle(c.vulkanContext->device);
  clock.advanceSeconds(0.06);
  EXPECT_TRUE(c.pumpWhileWorldLoads()) << "early in a wait the long step may run";
  EXPECT_DOUBLE_EQ(c.lastFrameFinishedAfter, 0.06);
  clock.advanceSeconds(0.05);
  world().longStepNext = false;
  EXPECT_TRUE(c.pumpWhileWorldLoads()) << "without a long step next the pace holds";
  world().longStepNext = true;
  const int steps = journal->count(step);
  EXPECT_FALSE(c.pumpWhileWorldLoads()) << "the long step waits for the frame";
  EXPECT_EQ(journal->count(step), steps);
  EXPECT_EQ(journal->count("renderOffscreenPasses"), passes);
}

// Steps caught up in one go (after a slow frame) never run the load's long step behind another:
// it is the first step of the next call, which comes after the frame or early in a wait.
TEST_F(WorldLifeTest, TheLoadsLongStepIsNeverCaughtUpBehindAnotherStep) {
  Controller& c = controller();
  const std::string step = "update(0.01666666753590107)";
  makeWorld();
  frame();
  EventManager& events = *c.eventManager;
  // Six steps owed; the second one's successor is the long step.
  world().updatesBeforeLongStep = 2;
  int steps = journal->count(step);
  clock.advanceSeconds(6.0 * EventManager::kStepSeconds + 1e-7);
  events.update();
  EXPECT_EQ(journal->count(step), steps + 2) << "the catch-up stops before the long step";
  EXPECT_GE(events.stepAccumulator, 4.0 * EventManager::kStepSeconds - 1e-9) << "no step is dropped";
  // The next call begins with it (the test world keeps it next, as a long step that is repeated).
  steps = journal->count(step);
  events.update();
  EXPECT_EQ(journal->count(step), steps + 1);
  // Once it is done the owed steps are caught up together.
  world().longStepNext = false;
  steps = journal->count(step);
  events.update();
  EXPECT_EQ(journal->count(step), steps + 3);
  EXPECT_LT(events.stepAccumulator, EventManager::kStepSeconds);
}

// The game's own interface instead of the quiet one, for as long as it lives.
struct GameInterfaceShown {
  Controller& c;
  explicit GameInterfaceShown(Controller& controller) : c(controller) {
    app_test::showGameInterface(true);
    c.rebuildMainThreadLua();
  }
  ~GameInterfaceShown() {
    app_test::showGameInterface(false);
    c.rebuildMainThreadLua();
    takeControllerCalls();
  }
};

// The first planet preview shown at or below `view`, or null.
VXGlobeView* shownPlanetPreview(VXView* view) {
  if (view->hidden || view->removed) return nullptr;
  if (auto* globe = dynamic_cast<VXGlobeView*>(view)) return globe;
  for (VXView* child : view->subviews) {
    if (VXGlobeView* found = shownPlanetPreview(child)) return found;
  }
  return nullptr;
}

// The loading screen turns the planet while the world is made, but the environment rebuilt for
// the world's staged load starts without one: the world's targets and textures are made then, and
// a preview's device memory (its texture's images and staging buffers) is not held beside them.
TEST_F(WorldLifeTest, TheWorldsStagedLoadStartsWithoutAPlanetPreviewOnTheDevice) {
  Controller& c = controller();
  GameInterfaceShown gameInterface(c);
  lua("controller.appDatabase:setDataForKey('pelmora', 'loadingSeed')\n"
      "controller:loadWorld('" + kWorldID + "')");
  VXGlobeView* globe = shownPlanetPreview(c.mainView);
  ASSERT_NE(globe, nullptr) << c.mainView->description();
  for (int i = 0; i < 3 && !globe->globeThread; ++i) frame();
  ASSERT_NE(globe->globeThread, nullptr) << "the preview's thread, its texture and its streams";
  const uint64_t withPreview = app_test::deviceMemoryInUse(c);
  for (int i = 0; i < 3 && !c.world; ++i) frame();
  ASSERT_NE(c.world, nullptr);
  world().id = kWorldID;
  c.readyToLoadWorld = true;
  frame();
  lua("controller.appDatabase:removeDataForKey('loadingSeed')");
  ASSERT_EQ(journal->lifeCalls().back(), "startLoading");
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(shownPlanetPreview(c.mainView), nullptr) << c.mainView->description();
  EXPECT_NE(c.mainView->description().find("(Preparing the world)"), std::string::npos) << "the loading screen";
  EXPECT_LT(app_test::deviceMemoryInUse(c) + (256u << 20), withPreview);
}

// A world whose staged load the device could not hold is dropped as a lost connection is: the next
// frame (due at once) destroys it and rebuilds the menu, and the player is told the cause and the
// way out after the bridge, once; the program goes on.
TEST_F(WorldLifeTest, AWorldWhoseLoadRanOutOfVideoMemoryIsDroppedAndThePlayerToldWhy) {
  Controller& c = controller();
  // The game's own menu, which shows the message.
  GameInterfaceShown gameInterface(c);
  makeWorld();
  c.readyToLoadWorld = true;
  frame();
  ASSERT_EQ(journal->lifeCalls().back(), "startLoading");
  c.keptScriptState = "not for the menu";
  takeControllerCalls();
  world().failure = "FAILED TO ALLOCATE VIDEO MEMORY: vmaCreateImage(...)";
  EXPECT_FALSE(c.pumpWhileWorldLoads());
  foundation_test::LogCapture log;
  frame();
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(journal->lifeCalls().back(), "destroyed");
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_TRUE(c.keptScriptState.empty());
  const std::string size = std::to_string(c.renderResolution.x) + " x " + std::to_string(c.renderResolution.y);
  EXPECT_EQ(worldLoadFailureText(c.renderResolution),
            "There is not enough video memory to load this world at " + size +
                ". Choose a smaller resolution in Settings, then load the world again.");
  EXPECT_EQ(takeControllerCalls(), (Calls{"setBridge(userdata, false, nil)",
                                          "presentWorldLoadFailure(\"" + worldLoadFailureText(c.renderResolution) +
                                              "\", \"This world cannot be loaded\")"}));
  EXPECT_TRUE(log.contains(":ERROR:The world could not be loaded at " + size +
                           ": FAILED TO ALLOCATE VIDEO MEMORY: vmaCreateImage(...)\n"))
      << log.contents();
  const std::string screen = c.mainView->description();
  EXPECT_NE(screen.find("(This world cannot be loaded)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("not enough video memory"), std::string::npos) << screen;
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(takeControllerCalls().empty());
  EXPECT_EQ(c.gameState, GameStateMainMenu);
}

// A local world that this program's own server would not open (a mod that went after the menu's
// check) comes back to the menu with the server's reason under the title of what was asked; a
// joined server's refusal is still a lost connection.
TEST_F(WorldLifeTest, ALocalWorldItsServerRefusedComesBackToTheMenuWithTheReason) {
  Controller& c = controller();
  GameInterfaceShown gameInterface(c);
  const std::string reason = "This world uses the mod hills, which was not found.";
  struct Case {
    const char* name;
    std::function<void()> request;
    std::string call;  // what the scripts are told after the bridge
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a saved world", [&] { makeWorld(); },
       "presentWorldLoadFailure(\"" + reason + "\", \"This world cannot be loaded\")", "(This world cannot be loaded)"},
      {"a new world",
       [&] {
         lua("controller:newWorld('Terra', 'a seed', nil, nil)");
         for (int i = 0; i < 10 && !journal->current; ++i) frame();
       },
       "presentWorldLoadFailure(\"" + reason + "\", \"This world cannot be created\")",
       "(This world cannot be created)"},
      {"a joined server",
       [&] {
         lua("controller:joinWorld('127.0.0.1', '16168')");
         for (int i = 0; i < 10 && !journal->current; ++i) frame();
       },
       "presentConnectionLostAlert(1, {address=\"127.0.0.1\", mods={}, port=\"16168\", reason=\"" + reason + "\"})",
       "(Disconnected)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    c.readyToLoadWorld = false;
    test.request();
    ASSERT_NE(journal->current, nullptr);
    takeControllerCalls();
    world().lost = true;
    world().lostReason = 1;
    world().refusal = std::make_unique<JoinRefusal>();
    world().refusal->reason = reason;
    frame();
    EXPECT_EQ(c.world, nullptr);
    EXPECT_EQ(c.gameState, GameStateMainMenu);
    EXPECT_EQ(takeControllerCalls(), (Calls{"setBridge(userdata, false, nil)", test.call}));
    const std::string screen = c.mainView->description();
    EXPECT_NE(screen.find(test.shown), std::string::npos) << screen;
    EXPECT_NE(screen.find("which was not found"), std::string::npos) << screen;
  }
}

TEST_F(WorldLifeTest, AWorldWhoseIdentifierNamesNoFolderIsUnloaded) {
  Controller& c = controller();
  makeWorld();
  world().id = "../elsewhere";
  c.readyToLoadWorld = true;
  takeControllerCalls();
  foundation_test::LogCapture log;  // the unload's rebuild reopens the main log
  frame();
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(journal->count("startLoading"), 0);
  EXPECT_TRUE(log.contains(":ERROR:Loading the world refused the world identifier \"../elsewhere\""));
  EXPECT_FALSE(fs::exists(getSavePath("players/" + c.playerID + "/elsewhere")));
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
}

TEST_F(WorldLifeTest, AScreenModeChangeUnloadsTheWorldAndForgetsTheKeptState) {
  Controller& c = controller();
  makeWorld();
  c.keptScriptState = "not for the menu";
  c.pendingResolution = c.renderResolution;
  c.pendingWindowMode = c.windowMode;
  c.screenModeChangePending = true;
  takeControllerCalls();
  frame();
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_TRUE(c.keptScriptState.empty());
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
}

TEST_F(WorldLifeTest, ASwapchainWithAnotherImageCountRebuildsEverythingMadePerImage) {
  Controller& c = controller();
  makeWorld();
  const size_t images = c.vulkanContext->swapChainImages.size();
  takeControllerCalls();
  foundation_test::LogCapture log;
  c.setVsync(!c.vsync);  // another present mode; lavapipe gives it another image count
  frame();
  if (c.vulkanContext->swapChainImages.size() == images) {
    c.setVsync(!c.vsync);
    frame();
    GTEST_SKIP() << "the surface kept its image count";
  }
  EXPECT_TRUE(log.contains(":WARNING:The swapchain's image count changed; the interface is rebuilt\n"));
  EXPECT_EQ(c.world, nullptr);
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(c.cameraUBOs->buffers[0].size(), c.vulkanContext->swapChainImages.size());
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
  // Frames go on with every image.
  for (size_t i = 0; i < 2 * c.vulkanContext->swapChainImages.size(); ++i) frame();
  c.setVsync(!c.vsync);
  frame();
}

TEST_F(WorldLifeTest, TheLanSettingReachesTheWorldOnceAndEveryLaterWorld) {
  Controller& c = controller();
  lua("controller:setAllowLanConnections(true)");  // no world: nothing to post
  EXPECT_TRUE(c.allowLanConnections);
  makeWorld();
  EXPECT_TRUE(journal->arguments.allowLanConnections);
  EXPECT_EQ(journal->count("setAllowLanConnections(true)"), 0);  // the world has it already
  lua("controller:setAllowLanConnections(false)\ncontroller:setAllowLanConnections(false)");
  EXPECT_EQ(journal->count("post disallow LAN"), 1);
  lua("controller:setAllowLanConnections(true)\ncontroller:setAllowLanConnections(true)");
  EXPECT_EQ(journal->count("post allow LAN"), 1);

  lua("controller.multiSamplingEnabled = true\ncontroller.multiSamplingEnabled = true");
  EXPECT_EQ(journal->count("setMultiSamplingEnabled(true)"), 1);
  EXPECT_EQ(eval("controller.multiSamplingEnabled"), "true");
}

TEST_F(WorldLifeTest, TheProjectionReachesTheWorld) {
  makeWorld();
  const int before = journal->count("updateProjectionMatrix");
  controller().updateProjection();
  EXPECT_EQ(journal->count("updateProjectionMatrix"), before + 1);
}

TEST_F(WorldLifeTest, WithoutAWayToMakeWorldsARequestReturnsToTheMenu) {
  Controller& c = controller();
  c.worldFactory = nullptr;
  lua("controller:loadWorld('" + kWorldID + "')");
  takeControllerCalls();
  foundation_test::LogCapture log;
  frame();
  frame();
  EXPECT_TRUE(log.contains(":ERROR:No world can be made in this build; the request is dropped\n"));
  EXPECT_EQ(c.world, nullptr);
  frame();
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(takeControllerCalls(), Calls{"setBridge(userdata, false, nil)"});
}

// ---- The end of the process with a world (child processes) ----

TEST(WorldLifeChild, ExitToDesktopDestroysTheWorldAndLeavesNoRunningFile) {
  app_test::ChildHome home;
  const app_test::ChildResult result = app_test::runChild("exitToDesktop", home.home);
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.report.count("returned"), 0u);  // the function did not return
  EXPECT_EQ(result.report.at("worldDestroyed"), "1");
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt"));
}

// What the scripts still hold when the process ends is destroyed with their Lua state (a value
// the engine pushed, such as a world of the menu's list, owns memory that only its destructor
// frees), whichever way the process ends: from the menu or a world, by the window or the scripts.
TEST(WorldLifeChild, TheScriptsLuaStateIsClosedAtTheEndOfTheProcess) {
  for (const char* mode : {"quit", "exitToDesktop", "quitWithWorld"}) {
    SCOPED_TRACE(mode);
    app_test::ChildHome home;
    const app_test::ChildResult result = app_test::runChild(mode, home.home);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.report.count("scriptValueFinalized"), 1u) << result.output;
  }
}

TEST(WorldLifeChild, TheEndOfTheMainLoopDestroysTheWorld) {
  app_test::ChildHome home;
  const app_test::ChildResult result = app_test::runChild("quitWithWorld", home.home);
  EXPECT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.report.at("loop"), "0");
  EXPECT_EQ(result.report.at("worldDestroyed"), "1");
}

}  // namespace
