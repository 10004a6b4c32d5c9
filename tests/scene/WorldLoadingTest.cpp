// The world's start: construction, the server's world information, the start of loading and the
// first stages of the staged load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <thread>

#include <glm/geometric.hpp>

#include "SceneTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "render/VXAudio.h"
#include "scene/LocalPlayer.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/TerrainRenderer.h"
#include "scene/LogicInterface.h"
#include "scene/WorldSources.h"
#include "services/ParticleManager.h"
#include "services/PhysicsQueries.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ScriptingTestSupport.h"
#include "server/ServerClient.h"

namespace {

using scripting_test::eval;
using scripting_test::evalRef;
using scripting_test::run;

using scene_test::validWorldInfo;
using scene_test::kStep;

TEST(WorldStart, ConstructionSetsTheInitialValues) {
  scene_test::WorldParts parts;
  parts.vrState.worldPointerTargets[1] = glm::dvec3(1.0);
  auto world = parts.makeWorld();
  EXPECT_EQ(world->clientID, clientIDFromPlayerID(parts.playerID));
  EXPECT_EQ(world->speedMultiplier, 1.0);
  EXPECT_EQ(world->speedMultiplierIndex, 1);
  EXPECT_EQ(world->sunRotationSpeed, 0.004);
  EXPECT_EQ(world->yearSpeed, 0.001);
  EXPECT_EQ(world->windStrength, 0.1);
  EXPECT_EQ(world->decalRenderDistanceLevel, 3);
  EXPECT_EQ(world->brightness, 0.5);
  EXPECT_EQ(world->animatedObjectsCount, 5);
  EXPECT_EQ(world->mapMode, -1);
  EXPECT_TRUE(world->pointerActive);
  EXPECT_EQ(world->pointerLengthMeters, 100.0);
  EXPECT_TRUE(world->pointerIntersection);
  EXPECT_NE(world->loadStateModule, nullptr);
  EXPECT_FALSE(world->loaded());
  EXPECT_FALSE(world->isDisplayable());
  world.reset();
  // The destructor empties the VR state's world pointer targets.
  EXPECT_TRUE(parts.vrState.worldPointerTargets.empty());
}

TEST(WorldStart, WorldInformationIsTakenWithTheSeedHash) {
  scene_test::WorldParts parts;
  auto world = parts.makeWorld();
  run(*parts.environment, "vxrequire('mainThread/loadState').listener = function(state) _G.lastState = state end");
  const std::string id = parts.generator.randomHashString();
  ClientWorldInfo info = validWorldInfo(id);
  ASSERT_TRUE(world->applyWorldInfo(info));
  EXPECT_EQ(world->worldSeed, 461137560);
  EXPECT_EQ(world->worldSeedHash(), 461137560u);
  EXPECT_EQ(parts.generator.getSeed(), 461137560u);
  EXPECT_EQ(world->maxSubdivisionLevel, 22);
  EXPECT_EQ(world->worldID(), id);
  EXPECT_EQ(world->worldName, "Home");
  EXPECT_EQ(world->typeMapIndex(), 3);
  EXPECT_EQ(world->worldTime, 250.0);
  EXPECT_EQ(world->speedMultiplierIndex, 2);
  EXPECT_EQ(world->worldModNames(), std::vector<std::string>{"trees"});
  EXPECT_EQ(world->worldGenOptions, "options");
  EXPECT_EQ(eval(*parts.environment, "lastState"), "connectedToServer");
  EXPECT_FALSE(world->connectionLost());
}

TEST(WorldStart, WorldInformationThatCannotBeTrustedIsRefusedWhole) {
  const std::string badIdentifier = "The server sent a world identifier that is not valid.";
  const std::string badLevel = "The server sent a terrain detail level that is not valid.";
  const std::string badTime = "The server sent a world time or speed that is not a valid number.";
  struct Case {
    const char* what;
    std::function<void(ClientWorldInfo&)> spoil;
    const char* field;
    std::string reason;  // what the player is told
  };
  const Case cases[] = {
      {"reduction 0", [](ClientWorldInfo& i) { i.terrainLevelReduction = 0; }, "terrainLevelReduction", badLevel},
      {"reduction 16", [](ClientWorldInfo& i) { i.terrainLevelReduction = 16; }, "terrainLevelReduction", badLevel},
      {"a climbing identifier", [](ClientWorldInfo& i) { i.worldID = "../x"; }, "worldID", badIdentifier},
      {"39 digits", [](ClientWorldInfo& i) { i.worldID.pop_back(); }, "worldID", badIdentifier},
      {"a capital letter", [](ClientWorldInfo& i) { i.worldID[0] = 'A'; }, "worldID", badIdentifier},
      {"speed NaN", [](ClientWorldInfo& i) { i.speedMultiplier = std::nan(""); }, "speedMultiplier", badTime},
      {"time infinite", [](ClientWorldInfo& i) { i.worldTime = INFINITY; }, "worldTime", badTime},
      {"year speed -infinite", [](ClientWorldInfo& i) { i.yearSpeed = -INFINITY; }, "yearSpeed", badTime},
      {"sun speed NaN", [](ClientWorldInfo& i) { i.sunRotationSpeed = std::nan(""); }, "sunRotationSpeed", badTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene_test::WorldParts parts;
    auto world = parts.makeWorld();
    ClientWorldInfo info = validWorldInfo(std::string(40, 'a'));
    c.spoil(info);
    foundation_test::LogCapture log;
    EXPECT_FALSE(world->applyWorldInfo(info));
    EXPECT_TRUE(log.contains(std::string("ERROR:World information refused: ") + c.field)) << log.contents();
    EXPECT_TRUE(world->connectionLost());
    ASSERT_NE(world->joinRefusal(), nullptr);
    EXPECT_EQ(world->joinRefusal()->reason, c.reason);
    EXPECT_EQ(world->worldID(), "");
    EXPECT_EQ(world->worldSeed, 0);
    EXPECT_EQ(world->maxSubdivisionLevel, 0);
    EXPECT_EQ(world->worldTime, 0.0);
    EXPECT_FALSE(std::filesystem::exists(getPlayerWorldPath(parts.playerID, info.worldID, "")));
  }
}

class WorldLoadingTest : public scene_test::LoadingWorldTest {};

TEST_F(WorldLoadingTest, StartLoadingMakesThePlayerFromTheInitialDataAndArms) {
  world->readyToLoadWorld_ = true;
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
  EXPECT_FALSE(world->readyToLoadWorld());
  EXPECT_TRUE(world->loadArmed);
  EXPECT_EQ(world->luaEnvironment, loadingEnvironment.get());
  EXPECT_EQ(loadingGenerator.getSeed(), 461137560u);
  ASSERT_NE(world->localPlayer, nullptr);
  EXPECT_EQ(world->localPlayer->pos, glm::dvec3(0.0, 0.0, 1.5));
  // A global time zone adds the player's longitude atan2(z, x) = pi / 2.
  EXPECT_DOUBLE_EQ(world->sunRotation, M_PI / 2.0 + 0.01 * 250.0);
  EXPECT_EQ(world->smoothedSunRotation, world->sunRotation);
  ASSERT_NE(world->initialWorldDataRef, nullptr);
  EXPECT_EQ(LuaRef(world->initialWorldDataRef->get()["pos"]).isNil(), false);
  EXPECT_EQ(world->loadStateModule, loadingEnvironment->getModule("mainThread/loadState"));
}

// The application may be told the world is ready to load although its information was refused
// (a local world posts both at once) or never came: loading it makes nothing, not even the
// settings database, which would otherwise land in "worlds//".
TEST_F(WorldLoadingTest, AWorldWithoutAcceptedInformationIsNotArmedAndMakesNothing) {
  struct Case {
    const char* what;
    bool refused;  // else no information came at all
  };
  for (const Case& c : {Case{"information refused", true}, Case{"no information", false}}) {
    SCOPED_TRACE(c.what);
    destroyWorld();
    world = parts.makeWorld();
    world->createLogicInterface(WorldLogicSettings{});
    if (c.refused) {
      ClientWorldInfo info = validWorldInfo(std::string(40, 'b'));
      info.terrainLevelReduction = 0;
      EXPECT_FALSE(world->applyWorldInfo(info));
    }
    world->readyToLoadWorld_ = true;
    foundation_test::LogCapture log;
    EXPECT_NO_THROW(startLoadingAndStep(13));
    EXPECT_TRUE(log.contains("ERROR:The world cannot load")) << log.contents();
    EXPECT_FALSE(world->readyToLoadWorld());
    EXPECT_FALSE(world->loadArmed);
    EXPECT_FALSE(world->loaded());
    EXPECT_EQ(world->localPlayer, nullptr);
    EXPECT_EQ(world->settingsEnvironment, nullptr);
    EXPECT_EQ(world->lightingManager, nullptr);
    EXPECT_FALSE(std::filesystem::exists(getPlayerWorldPath(parts.playerID, "", "clientWorldSettingsdb")));
    // The application drops it and says why.
    EXPECT_TRUE(world->connectionLost());
    ASSERT_NE(world->joinRefusal(), nullptr);
    EXPECT_FALSE(world->joinRefusal()->reason.empty());
  }
}

TEST_F(WorldLoadingTest, InitialDataThatDoesNotDeserialiseReachesTheScriptsAsNil) {
  world->initialWorldData = std::string("\x05\0\0\0\0\0\0\0ab", 10);
  run(*loadingEnvironment, "local m = vxrequire('mainThread/localPlayer')\n"
                           "m.setBridge = function(self, player, data) _G.received = tostring(data) end");
  foundation_test::LogCapture log;
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
  EXPECT_TRUE(log.contains("ERROR:The initial world data of the server could not be read")) << log.contents();
  EXPECT_EQ(eval(*loadingEnvironment, "received"), "nil");
}

TEST_F(WorldLoadingTest, StageOneRunsOnTheTwelfthStepAndReadsTheClientSettings) {
  run(*loadingEnvironment, "vxrequire('mainThread/clientGameSettings').values = {renderDistance = 20, grassDistance = 2,\n"
                           "  ssao = true, highQualityWater = 1, brightness = 75, animatedObjectsCount = 0}");
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
  bool allEmpty = false;
  takeInputs(allEmpty);
  for (int step = 1; step <= 11; ++step) {
    world->update(1.0 / 60.0);
    EXPECT_EQ(world->loadStage, step <= 10 ? 0 : 1) << step;
    // The waiting steps are short; the lighting manager's is a long one, which the loading screen
    // runs just after a frame.
    EXPECT_EQ(world->longLoadStepNext(), step == 11) << step;
  }
  EXPECT_EQ(takeInputs(allEmpty), std::vector<uint8_t>(11, LOGIC_INPUT_UPDATE));
  EXPECT_TRUE(allEmpty);
  EXPECT_FALSE(std::filesystem::exists(settingsPath()));
  EXPECT_EQ(world->renderDistance, 0.0);

  world->update(1.0 / 60.0);
  EXPECT_EQ(world->loadStage, 2);
  EXPECT_TRUE(std::filesystem::exists(settingsPath()));
  ASSERT_NE(world->clientWorldSettingsDatabase, nullptr);
  EXPECT_EQ(world->renderDistance, 15.0);
  EXPECT_DOUBLE_EQ(world->renderDistanceFactor, 3.0 * std::pow(0.83, 11.34));
  EXPECT_DOUBLE_EQ(world->decalRenderDistance, 5.0 * std::pow(2.0, 1.2) + 4.0);
  EXPECT_EQ(world->decalRenderDistanceLevel, 3);
  EXPECT_EQ(world->brightness, 0.75);
  EXPECT_EQ(world->animatedObjectsCount, 1);
  EXPECT_TRUE(world->ssaoEnabled);
  EXPECT_TRUE(world->highQualityWater);
  EXPECT_TRUE(world->renderOceans);
  EXPECT_EQ(world->shadowLightDirection, glm::dvec3(0.0, 1.0, 0.0));
  // The listener stands at the player, looking along z with the player's up.
  EXPECT_EQ(audio->origin, glm::dvec3(0.0, 0.0, 1.5));
  EXPECT_EQ(audio->listenerPosition, glm::dvec3(0.0, 0.0, 1.5));
  EXPECT_EQ(audio->listenerForward, glm::dvec3(0.0, 0.0, 1.0));
}

TEST_F(WorldLoadingTest, ClientSettingsAreClampedAndMissingOnesKeepTheirDefaults) {
  struct Case {
    const char* values;
    double renderDistance;
    double decalRenderDistance;
    double brightness;
    int32_t animatedObjectsCount;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"{renderDistance = 0, grassDistance = 1, brightness = 0, animatedObjectsCount = 12}", 0.1, 0.0, 0.0, 10, {}},
      {"{renderDistance = 3, grassDistance = 3.9, brightness = 29, animatedObjectsCount = 4}", 3.0,
       5.0 * std::pow(3.0, 1.2) + 4.0, 0.29, 4, {}},
      {"{renderDistance = 'far', grassDistance = true}", 0.1, 0.0, 0.5, 5,
       {"renderDistance", "grassDistance", "brightness", "animatedObjectsCount"}},
      {"nil", 0.1, 0.0, 0.5, 5, {"renderDistance", "grassDistance", "brightness", "animatedObjectsCount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    makeWorld();
    run(*loadingEnvironment, std::string("vxrequire('mainThread/clientGameSettings').values = ") + c.values);
    world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
    foundation_test::LogCapture log;
    for (int step = 0; step < 12; ++step) world->update(1.0 / 60.0);
    ASSERT_EQ(world->loadStage, 2);
    EXPECT_DOUBLE_EQ(world->renderDistance, c.renderDistance);
    EXPECT_DOUBLE_EQ(world->renderDistanceFactor, 3.0 * std::pow(0.83, (c.renderDistance + 1.2) * 0.7));
    EXPECT_DOUBLE_EQ(world->decalRenderDistance, c.decalRenderDistance);
    EXPECT_DOUBLE_EQ(world->brightness, c.brightness);
    EXPECT_EQ(world->animatedObjectsCount, c.animatedObjectsCount);
    for (const std::string& name : c.missing) {
      EXPECT_TRUE(log.contains("ERROR:clientGameSettings value " + name + " missing or of the wrong type")) << name;
    }
    if (c.missing.empty()) {
      EXPECT_FALSE(log.contains("ERROR:"));
    }
  }
}

TEST_F(WorldLoadingTest, APlayerAtThePoleLeavesTheSunWhereTheTimeHasIt) {
  world->initialWorldData = serializeLuaValue(evalRef(*parts.environment, "{pos = vxm.vec3(0, 1.2, 0)}"));
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
  EXPECT_DOUBLE_EQ(world->sunRotation, 0.01 * 250.0);
}

// The first frame of a world can be drawn before its scene first advances (the terrain's first
// frame arrives in the frame itself): by then the sun must already stand where the world's time
// and the player's longitude put it, not at the zero vector.
TEST_F(WorldLoadingTest, TheSunStandsWhereTheTimePutsItBeforeTheSceneAdvances) {
  struct Case {
    const char* what;
    const char* initialData;
    double rotation;
  };
  const Case cases[] = {
      {"a player at longitude pi / 2", "{pos = vxm.vec3(0, 0, 1.5)}", M_PI / 2.0 + 0.01 * 250.0},
      {"a player at the pole", "{pos = vxm.vec3(0, 1.2, 0)}", 0.01 * 250.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->initialWorldData = serializeLuaValue(evalRef(*parts.environment, c.initialData));
    world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
    const double declination = 0.41 * std::sin(250.0 * 0.002 * M_PI * 2.0);
    EXPECT_DOUBLE_EQ(world->sunDeclination, declination);
    const glm::dvec3 expected = scene_test::sunDirectionFor(declination, c.rotation);
    EXPECT_NEAR(glm::length(world->sunDirection - expected), 0.0, 1e-12);
  }
}

TEST_F(WorldLoadingTest, StageTwoRunsOnTheThirteenthStepAndLeavesTheWorldLoaded) {
  // The bridges the scripts receive, in the order they arrive.
  run(*loadingEnvironment,
      "_G.bridges = {}\n"
      "for _, name in ipairs({'animationManager', 'mainThreadParticleManagerInterface', 'logicInterface',\n"
      "                       'uiObjectManager', 'uiTerrainMeshRenderer', 'worldUIViewManager', 'world'}) do\n"
      "  local m = vxrequire('mainThread/' .. name)\n"
      "  local original = m.setBridge\n"
      "  m.setBridge = function(...) bridges[#bridges + 1] = name; if original then return original(...) end end\n"
      "end");
  startLoadingAndStep(12);
  EXPECT_EQ(world->loadStage, 2);
  EXPECT_FALSE(world->loaded());
  EXPECT_EQ(world->animationManager, nullptr);
  // The renderers' images were decoded while the first stage waited, each one found.
  ASSERT_NE(world->imagesDecodedAhead, nullptr);
  const size_t requested =
      GameObjectRenderer::imagesToDecode(*parts.cache).size() + TerrainRenderer::imagesToDecode(*parts.cache).size();
  EXPECT_TRUE(pelmora_test::waitUntil([&] { return world->imagesDecodedAhead->decodedWaiting() == requested; },
                                      std::chrono::seconds(30)));
  bool allEmpty = false;
  takeInputs(allEmpty);
  // The lighting manager's short-lived page-touch thread (on lavapipe) is not counted.
  world->lightingManager->finishTargetTouch();
  const int threadsBefore = scene_test::processThreadCount();

  world->update(kStep);
  EXPECT_EQ(world->loadStage, 3);
  ASSERT_TRUE(world->loaded());
  EXPECT_FALSE(world->isDisplayable());
  // What the renderers did not take went with the stage; the cache no longer points at it.
  EXPECT_EQ(world->imagesDecodedAhead, nullptr);
  EXPECT_EQ(parts.cache->decodedImages, nullptr);
  EXPECT_NE(world->animationManager, nullptr);
  EXPECT_NE(world->gameObjectRenderer, nullptr);
  EXPECT_NE(world->skyRenderer, nullptr);
  EXPECT_NE(world->particleManager, nullptr);
  EXPECT_NE(world->terrainRenderer, nullptr);
  EXPECT_NE(world->physicsQueries, nullptr);
  EXPECT_NE(world->uiTerrainMeshRenderer, nullptr);
  EXPECT_NE(world->uiViewManager, nullptr);
  ASSERT_NE(world->uiObjectManager(), nullptr);
  EXPECT_EQ(parts.vrState.uiObjectManager, world->uiObjectManager());
  EXPECT_EQ(eval(*loadingEnvironment, "table.concat(bridges, ',')"),
            "animationManager,mainThreadParticleManagerInterface,logicInterface,uiObjectManager,"
            "uiTerrainMeshRenderer,worldUIViewManager,world");
  // The script class had the initial world data; the world lets go of it.
  EXPECT_EQ(world->initialWorldDataRef, nullptr);
  // The logic side has its client world, told to initialise after the step's empty update.
  EXPECT_EQ(takeInputs(allEmpty), (std::vector<uint8_t>{LOGIC_INPUT_UPDATE, LOGIC_INPUT_INITIALIZE}));
  // The particle thread runs.
  EXPECT_EQ(scene_test::processThreadCountSettlingAt(threadsBefore + 1), threadsBefore + 1);
  EXPECT_EQ(world->projectionMatrix, worldProjectionMatrix(float(parts.host.fovY * 0.5), 1920.0 / 1080.0));
  // The particle manager and the physics queries read the world through its answers.
  EXPECT_EQ(world->particleManager->world, world->sources.get());
  world->windAnimationTime = 7.5;
  EXPECT_EQ(world->sources->windPhase(), 7.5);
  EXPECT_EQ(world->sources->seed(), 461137560);

  // From the next step on every step posts one frame record and nothing else.
  world->update(kStep);
  EXPECT_EQ(takeFrameRecords().size(), 1u);

  destroyWorld();
  EXPECT_EQ(scene_test::processThreadCountSettlingAt(threadsBefore), threadsBefore);
}

// A world may be left at any point of its load or after it; each leaves no thread behind, and the
// validation layer stays quiet (checked as the test ends), AddressSanitizer finds no leak.
TEST_F(WorldLoadingTest, AWorldTornDownAtAnyStepLeavesNoThreadBehind) {
  struct Case {
    const char* what;
    int steps;  // after startLoading; -1: never armed
    bool displayableWithParticles;
  };
  const Case cases[] = {
      {"before arming", -1, false},
      {"armed", 0, false},
      {"after stage one", 12, false},
      {"loaded", 13, false},
      {"displayable with particles flying", 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeWorld();
    const int threadsBefore = scene_test::processThreadCount();
    if (c.steps >= 0) startLoadingAndStep(c.steps);
    EXPECT_EQ(world->lightingManager != nullptr, c.steps >= 12);
    EXPECT_EQ(world->loaded(), c.steps >= 13);
    if (c.displayableWithParticles) {
      makeDisplayable();
      const glm::dvec3 player = world->localPlayer->pos;
      const double position[3] = {player.x, player.y, player.z};
      const double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      const double values[4] = {200.0, 5.0, 2.0, 0.0};  // 200 puffs a second, living 5 s
      world->particleManager->addEmitter(0, position, rotation, values, false);
      VulkanContext* context = parts.cache->context;
      for (int step = 0; step < 200 && world->particleManager->renderGroups[0].drawData.indexCount == 0; ++step) {
        world->update(kStep);
        context->submitAsyncTransfers();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GT(world->particleManager->renderGroups[0].drawData.indexCount, 0u);
    }
    destroyWorld();
    EXPECT_EQ(scene_test::processThreadCountSettlingAt(threadsBefore), threadsBefore);
    EXPECT_EQ(parts.vrState.uiObjectManager, nullptr);
    EXPECT_EQ(parts.cache->decodedImages, nullptr);
  }
}

VkDeviceSize liveDeviceBytes(VulkanContext* context) {
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetBudget(context->vmaAllocator, budgets);
  VkDeviceSize live = 0;
  for (const VmaBudget& budget : budgets) live += budget.allocationBytes;
  return live;
}

// A stage the device cannot hold gives the load up: no error leaves the step, the world stays
// unloaded and runs no further stage, and once destroyed it has given back the device memory it
// took, a texture whose first slots were made before the device refused the next one included.
TEST_F(WorldLoadingTest, AStageTheDeviceCannotHoldGivesTheLoadUpAndItsMemoryBack) {
  constexpr VkDeviceSize kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    int stepsBefore;    // after startLoading, before the device runs out
    VkDeviceSize room;  // device memory still to be had beyond what the allocator holds then
    int failedStage;
  };
  const Case cases[] = {
      {"stage one, nothing more to be had", 11, 0, 1},
      {"stage two, nothing more to be had", 12, 0, 2},
      {"stage two, room for part of the terrain's texture", 12, 200 * kMiB, 2},
  };
  VulkanContext* context = parts.cache->context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeWorld();
    scene_test::releaseDeferredGpuObjects(context);
    const VkDeviceSize before = liveDeviceBytes(context);
    startLoadingAndStep(c.stepsBefore);
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetBudget(context->vmaAllocator, budgets);
    for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) {
      vmaSetHeapSizeLimit(context->vmaAllocator, heap, budgets[heap].blockBytes + c.room);
    }
    foundation_test::LogCapture log;
    world->update(kStep);
    world->update(kStep);
    for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) {
      vmaSetHeapSizeLimit(context->vmaAllocator, heap, VK_WHOLE_SIZE);
    }
    EXPECT_FALSE(world->loadFailure().empty());
    EXPECT_FALSE(world->loaded());
    EXPECT_FALSE(world->longLoadStepNext());
    EXPECT_EQ(world->loadStage, c.failedStage + 1);
    EXPECT_TRUE(log.contains(":ERROR:The world's load stage " + std::to_string(c.failedStage) +
                             " ran out of video memory (" + world->loadFailure() + "); the load is given up\n"))
        << log.contents();
    // No stage ran again.
    const std::vector<std::string> lines = log.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("ran out of video memory") != std::string::npos; }),
              1);
    destroyWorld();
    // The memory thread destroys released buffers on its own time; this returns once it has.
    context->releaseDeferredNow();
    EXPECT_LT(liveDeviceBytes(context), before + 16 * kMiB);
  }
}

}  // namespace

namespace {

TEST(WorldStart, ASavedWorldTheLogicSideRefusesIsDroppedWithItsReason) {
  scene_test::WorldParts parts{true};
  auto world = parts.makeWorld();
  world->startSavedWorld("../x", WorldLogicSettings{});
  ASSERT_NE(world->logicInterface, nullptr);
  EXPECT_FALSE(world->logicInterface->isRemote);
  EXPECT_FALSE(world->isNewWorld);
  world->update(1.0 / 60.0);
  EXPECT_TRUE(world->connectionLost());
  ASSERT_NE(world->joinRefusal(), nullptr);
  EXPECT_FALSE(world->joinRefusal()->reason.empty());
  EXPECT_FALSE(world->readyToLoadWorld());
}

TEST(WorldStart, LanConnectionsFollowTheApplicationOnceTheLogicSideExists) {
  scene_test::WorldParts parts{true};
  auto world = parts.makeWorld();
  world->setAllowLanConnections(true);  // no logic side yet: only the flag
  EXPECT_TRUE(world->allowLanConnections());
  world->createLogicInterface(WorldLogicSettings{});
  world->setAllowLanConnections(false);
  world->setAllowLanConnections(true);
  std::vector<uint8_t> posted;
  LogicThreadMessage message;
  while (world->logicInterface->logic->inputQueue.tryPop(message)) posted.push_back(message.type);
  EXPECT_EQ(posted, (std::vector<uint8_t>{LOGIC_INPUT_DISALLOW_LAN_CONNECTIONS, LOGIC_INPUT_ALLOW_LAN_CONNECTIONS}));
}

}  // namespace
