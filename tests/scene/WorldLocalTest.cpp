// A new local world through the engine's own internal server and a running logic thread, in the
// test's fresh save folder, through its staged load until the logic thread runs the client world
// the load handed it, then destroyed with every thread it started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "SceneTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "scene/LocalPlayer.h"
#include "logic/Logic.h"
#include "render/VXCache.h"
#include "scene/LogicInterface.h"
#include "scene/TerrainRenderer.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

TEST(WorldLocal, ANewWorldLoadsAndGoesWithEveryThread) {
  scene_test::WorldParts parts{true};
  const int threadsBefore = scene_test::processThreadCount();
  auto world = parts.makeWorld();
  scripting_test::run(*parts.environment,
                      "_G.states = {}\n"
                      "vxrequire('mainThread/loadState').listener = function(state) states[#states + 1] = state end");
  world->startNewWorld(NewWorldRequest{"Fresh", "pebble", "", {}}, WorldLogicSettings{});
  EXPECT_TRUE(world->isNewWorld);
  EXPECT_EQ(parts.host.localeReads, 1);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!world->readyToLoadWorld() && !world->connectionLost() && std::chrono::steady_clock::now() < deadline) {
    world->update(1.0 / 60.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(world->readyToLoadWorld()) << "connection lost: " << world->connectionLost();
  EXPECT_TRUE(isWorldIdentifier(world->worldID()));
  EXPECT_EQ(world->worldSeedHash(), RandomNumberGenerator::seedFromText("pebble"));
  EXPECT_EQ(world->maxSubdivisionLevel, 23 - world->terrainLevelReduction);
  EXPECT_EQ(scripting_test::eval(*parts.environment, "states[1]"), "connectedToServer");

  auto loadingEnvironment = scene_test::makeEnvironment();
  RandomNumberGenerator loadingGenerator;
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
  for (int step = 0; step < 12; ++step) world->update(1.0 / 60.0);
  EXPECT_EQ(world->loadStage, 2);
  const std::string worldFolder = getPlayerWorldPath(parts.playerID, world->worldID(), "");
  EXPECT_TRUE(std::filesystem::exists(getPlayerWorldPath(parts.playerID, world->worldID(), "clientWorldSettingsdb")));
  ASSERT_NE(world->localPlayer, nullptr);
  scripting_test::run(*loadingEnvironment, "vxrequire('mainThread/localPlayer').bridge.update = function() end");

  // Stage 2 hands the logic thread its client world; from then on every step posts a frame
  // record, which the running logic thread takes (a slow build's logic frame may take longer than
  // a step: the wait for it grows with the build's time limits).
  world->update(1.0 / 60.0);
  ASSERT_TRUE(world->loaded());
  bool drained = false;
  for (int step = 0; step < 200 && !drained && !world->connectionLost(); ++step) {
    world->update(1.0 / 60.0);
    drained = pelmora_test::waitUntil([&] { return world->logicInterface->logic->inputQueue.empty(); },
                                      std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(drained);
  EXPECT_FALSE(world->connectionLost());

  // The game's logic-thread scripts report the player every logic frame, and the server runs its
  // world after each report: its terrain finishes loading for this client, the logic thread says
  // the world is ready to display, and a terrain frame waits for the renderer (the uploads go out
  // with each frame's transfers, which a test without frames submits itself). The new player
  // stands at the world's spawn point.
  EXPECT_GT(glm::length(world->localPlayer->pos), 0.5);
  // The game shows the normal view (without it the terrain would stay at its coarsest level).
  EXPECT_EQ(world->mapMode, 0);
  const auto displayDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  auto ready = [&] { return world->logicInterface->readyToDisplay && !world->terrainRenderer->frameQueue.empty(); };
  while (!ready() && !world->connectionLost() && std::chrono::steady_clock::now() < displayDeadline) {
    world->update(1.0 / 60.0);
    parts.cache->context->submitAsyncTransfers();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(world->logicInterface->readyToDisplay);
  EXPECT_FALSE(world->terrainRenderer->frameQueue.empty()) << "connection lost: " << world->connectionLost();
  // The logic thread took the client world over before it said so.
  if (world->logicInterface->readyToDisplay) {
    EXPECT_NE(world->logicInterface->logic->clientTerrain, nullptr);
  }

  // The logic thread is joined (its server saved the world), the particle thread with its
  // manager; the player and the settings database go with the world.
  world.reset();
  scene_test::releaseDeferredGpuObjects(parts.cache->context);
  EXPECT_TRUE(std::filesystem::exists(worldFolder + "/serverdb"));
  EXPECT_EQ(scene_test::processThreadCountSettlingAt(threadsBefore), threadsBefore);
}

}  // namespace
