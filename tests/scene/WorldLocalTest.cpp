// A new local world through the engine's own internal server and a running logic thread, in the
// test's fresh save folder, up to the first stage of its load, then destroyed while loading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "SceneTestSupport.h"
#include "foundation/Paths.h"
#include "scene/LocalPlayer.h"
#include "scene/LogicInterface.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

TEST(WorldLocal, ANewWorldLoadsToItsFirstStageAndGoesCleanlyWhileLoading) {
  scene_test::WorldParts parts{true};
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

  // Destroyed while loading: the logic thread is joined (its server saved the world), the player
  // and the settings database go with the world.
  world.reset();
  EXPECT_TRUE(std::filesystem::exists(worldFolder + "/serverdb"));
}

}  // namespace
