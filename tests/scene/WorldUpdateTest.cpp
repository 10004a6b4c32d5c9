// The world's fixed step once it is loaded: the frame record of every step, the clocks and the sun
// of a displayable world, the physics snapshot exchange and the one load-time line; and the model
// look-up of the world's physics queries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "SceneTestSupport.h"
#include "foundation/LogCapture.h"
#include "render/VXAudio.h"
#include "scene/LocalPlayer.h"
#include "services/PhysicsQueries.h"

namespace {

using scene_test::kStep;

// Each test starts from a world that has finished loading but is not yet shown, with the load's
// own frame records already drained.
class WorldUpdate : public scene_test::LoadingWorldTest {
 protected:
  void SetUp() override {
    LoadingWorldTest::SetUp();
    load();
    // Discarding the records posted during the load means every record count below covers only the
    // steps the test itself takes.
    takeFrameRecords();
  }
};

TEST_F(WorldUpdate, ALoadedWorldNotYetShownPostsItsRecordAndOnlyCountsTheLoadingTime) {
  const double worldTime = world->worldTime;
  const double smoothed = world->smoothedSunRotation;
  // Before makeDisplayable, a step only adds dt to loadingTime: the world time, the smoothed sun
  // and both animation clocks keep their loaded values.
  for (int step = 0; step < 3; ++step) world->update(kStep);
  EXPECT_DOUBLE_EQ(world->loadingTime, 3 * kStep);
  EXPECT_EQ(world->worldTime, worldTime);
  EXPECT_EQ(world->smoothedSunRotation, smoothed);
  EXPECT_EQ(world->animationTime, 0.0);
  EXPECT_EQ(world->windAnimationTime, 0.0);

  // Changed just before the fourth step, so the record proves these two are copied from the world
  // at each step.
  world->mapMode = 4;
  world->animationBufferIndex = 1;
  world->update(kStep);
  const std::vector<LogicFrameInput> records = takeFrameRecords();
  // Three records from the loop plus this step's record: one is posted per step even while the
  // world is not shown.
  ASSERT_EQ(records.size(), 4u);
  const LogicFrameInput& last = records.back();
  const LocalPlayer& player = *world->localPlayer;
  EXPECT_EQ(last.playerPosition, player.interpolatedPose.position);
  // The view direction is the negated third column, rotation[2], of the interpolated pose's
  // rotation.
  EXPECT_EQ(last.viewDirection, -player.interpolatedPose.rotation[2]);
  EXPECT_EQ(last.heightAboveTerrain, player.approximateHeightAboveTerrain);
  EXPECT_EQ(last.detailFactor, world->renderDistanceFactor);
  EXPECT_EQ(last.renderDistance, world->renderDistance);
  EXPECT_EQ(last.decalRenderDistance, world->decalRenderDistance);
  // The world time did not advance in these hidden steps, so the record carries the loaded value
  // unchanged.
  EXPECT_EQ(last.worldTime, 250.0);
  EXPECT_EQ(last.speedMultiplier, 2.0);
  EXPECT_EQ(last.speedIndex, 2);
  EXPECT_EQ(last.mapMode, 4);
  EXPECT_EQ(last.animationBufferIndex, 1);
  EXPECT_EQ(last.animatedObjectsCount, world->animatedObjectsCount);
}

TEST_F(WorldUpdate, TheLoadTimeIsLoggedOnceInTheFirstStepTheWorldIsShown) {
  // These hidden steps set loadingTime to 3 * kStep, the figure the message prints with three
  // decimals.
  for (int step = 0; step < 3; ++step) world->update(kStep);
  makeDisplayable();
  foundation_test::LogCapture log;
  for (int step = 0; step < 3; ++step) world->update(kStep);
  int lines = 0;
  for (const std::string& message : log.messages()) {
    // Only lines with this prefix are counted, so other log output cannot change the result.
    if (message.find("Terrain generation complete in") != std::string::npos) {
      ++lines;
      EXPECT_EQ(message, "Terrain generation complete in 0.050 seconds");
    }
  }
  EXPECT_EQ(lines, 1) << log.contents();
  // In the captured contents a colon comes before the message text, as with "ERROR:" in the last
  // test.
  EXPECT_TRUE(log.contains(":Terrain generation complete in 0.050 seconds")) << log.contents();
  EXPECT_TRUE(world->terrainGenerationLogged);
  // loadingTime stops growing once the world is shown: the three shown steps left it at 3 * kStep.
  EXPECT_DOUBLE_EQ(world->loadingTime, 3 * kStep);
}

// Animation and wind clocks: each case starts them where it says and takes its steps.
TEST_F(WorldUpdate, TheAnimationAndWindClocksFollowSpeedAndWind) {
  struct Case {
    const char* what;
    double speed;
    double windStrength;
    int steps;
    double animationStart;
    double windStart;
    double animationEnd;
    double windEnd;
  };
  // From the table, animation gains min(speed, 5) dt per step, and wind gains min(speed * (0.5 +
  // 0.1 * windStrength), 5) dt. For example, speed 1 with wind 0.6 gives 0.56 dt, and speed 10
  // with wind 0.1 gives 5.1, capped to 5. Wind resets to 0 past 200 at strength 0.4 or below, but
  // only past 1000 at 0.6. Animation resets to 0 past 1000 instead of keeping the remainder.
  const Case cases[] = {
      {"speed 0 stands still", 0.0, 0.1, 5, 3.0, 4.0, 3.0, 4.0},
      {"speed 10: animation 5 dt, wind 5 dt", 10.0, 0.1, 6, 0.0, 0.0, 30 * kStep, 30 * kStep},
      {"speed 10 resets the wind past 200", 10.0, 0.1, 1, 0.0, 199.95, 5 * kStep, 0.0},
      {"speed 10 keeps the wind below 200", 10.0, 0.1, 1, 0.0, 199.9, 5 * kStep, 199.9 + 5 * kStep},
      {"wind 0.6 runs past 200", 1.0, 0.6, 1, 0.0, 500.0, kStep, 500.0 + 0.56 * kStep},
      {"wind 0.6 resets past 1000", 1.0, 0.6, 1, 0.0, 999.995, kStep, 0.0},
      {"wind 0.4 resets past 200", 1.0, 0.4, 1, 0.0, 199.995, kStep, 0.0},
      {"wind 0.4 below 200", 1.0, 0.4, 1, 0.0, 199.0, kStep, 199.0 + 0.54 * kStep},
      {"animation wraps past 1000", 1.0, 0.1, 1, 999.99, 0.0, 0.0, 0.51 * kStep},
      {"strong wind at speed 3 is capped at 5 dt", 3.0, 30.0, 1, 0.0, 0.0, 3 * kStep, 5 * kStep},
  };
  // The cases share one world: each sets the clocks it checks, and the world time is captured per
  // case because it keeps running.
  makeDisplayable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->speedMultiplier = c.speed;
    world->windStrength = c.windStrength;
    world->animationTime = c.animationStart;
    world->windAnimationTime = c.windStart;
    const double worldTime = world->worldTime;
    for (int step = 0; step < c.steps; ++step) world->update(kStep);
    EXPECT_NEAR(world->animationTime, c.animationEnd, 1e-9);
    EXPECT_NEAR(world->windAnimationTime, c.windEnd, 1e-9);
    // The world time is not capped: speed 10 moves it 10 dt per step while animation moves only 5.
    EXPECT_NEAR(world->worldTime, worldTime + c.steps * kStep * c.speed, 1e-9);
    // One record per step, carrying the advanced world time.
    const std::vector<LogicFrameInput> records = takeFrameRecords();
    ASSERT_EQ(records.size(), size_t(c.steps));
    EXPECT_EQ(records.back().worldTime, world->worldTime);
    EXPECT_EQ(records.back().speedMultiplier, c.speed);
  }
}

TEST_F(WorldUpdate, AtSpeedZeroTheSunStandsStill) {
  makeDisplayable();
  world->speedMultiplier = 0.0;
  // One step first, so the frozen values are compared against a sun already computed in a shown
  // step.
  world->update(kStep);
  const double rotation = world->sunRotation;
  const double smoothed = world->smoothedSunRotation;
  const glm::dvec3 direction = world->sunDirection;
  for (int step = 0; step < 4; ++step) world->update(kStep);
  EXPECT_EQ(world->sunRotation, rotation);
  EXPECT_EQ(world->smoothedSunRotation, smoothed);
  EXPECT_EQ(world->sunDirection, direction);
  // One record for the first step and four for the frozen ones: a record is still posted at speed
  // zero.
  EXPECT_EQ(takeFrameRecords().size(), 5u);
  // The listener follows the player's interpolated pose even while time stands still.
  const LocalPlayerPose& pose = world->localPlayer->interpolatedPose;
  EXPECT_EQ(audio->listenerPosition, pose.position);
  EXPECT_EQ(audio->listenerForward, -pose.rotation[2]);
}

// The smoothed sun follows its rotation by 2 dt of the gap, all of it once dt reaches 0.5; the
// direction is (0, 0, 1) turned by the declination about x, then the smoothed rotation about y.
TEST_F(WorldUpdate, TheSunFollowsItsRotationWithALag) {
  struct Case {
    const char* what;
    double dt;
    double worldTime;
    bool globalTimeZone;
    double fraction;  // of the gap the smoothed rotation covers
  };
  // The lag covers min(2 dt, 1) of the gap: a fixed step covers 2 * kStep of it, while 0.5 and
  // 0.75 both close it entirely.
  const Case cases[] = {
      {"a fixed step", kStep, 100.0, false, 2 * kStep},
      {"half a second", 0.5, 100.0, false, 1.0},
      {"longer", 0.75, 100.0, false, 1.0},
      {"a global time zone adds the longitude", 0.5, 100.0, true, 1.0},
  };
  makeDisplayable();
  world->speedMultiplier = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->worldTime = c.worldTime;
    // Resetting the smoothed rotation each case makes the gap (rotation - 0.2) known in advance.
    world->smoothedSunRotation = 0.2;
    world->globalTimeZone = c.globalTimeZone;
    world->update(c.dt);
    // The player stands at (0, 0, 1.5): longitude atan2(1, 0) = pi / 2.
    const double rotation = (c.worldTime + c.dt) * 0.01 + (c.globalTimeZone ? M_PI / 2.0 : 0.0);
    EXPECT_DOUBLE_EQ(world->sunRotation, rotation);
    EXPECT_DOUBLE_EQ(world->smoothedSunRotation, 0.2 + (rotation - 0.2) * c.fraction);
    // Declination swings by 0.41 with a period of 500 world-time units (1 / 0.002).
    const double declination = 0.41 * std::sin((c.worldTime + c.dt) * 0.002 * M_PI * 2.0);
    EXPECT_DOUBLE_EQ(world->sunDeclination, declination);
    const glm::dvec3 expected = scene_test::sunDirectionFor(declination, world->smoothedSunRotation);
    EXPECT_NEAR(glm::length(world->sunDirection - expected), 0.0, 1e-12);
  }
}

TEST_F(WorldUpdate, AtWorldTimeZeroTheSunLooksAlongZ) {
  makeDisplayable();
  world->globalTimeZone = false;
  world->worldTime = 0.0;
  world->smoothedSunRotation = 0.0;
  world->speedMultiplier = 0.0;
  world->update(kStep);
  // Rotation, declination and smoothed rotation are all zero, so an exact comparison holds.
  EXPECT_EQ(world->sunDirection, glm::dvec3(0.0, 0.0, 1.0));
}

TEST_F(WorldUpdate, EachStepTakesAtMostOneFilledPhysicsSnapshot) {
  PhysicsQueries& queries = *world->physicsQueries;
  world->update(kStep);  // not displayable: nothing is taken
  queries.filledSnapshotQueue.push(1);
  world->update(kStep);
  // A hidden world leaves the filled snapshot in its queue.
  EXPECT_EQ(queries.takenSnapshots, 0u);
  makeDisplayable();
  queries.filledSnapshotQueue.push(0);
  int freed = 0;
  // Draining the free queue first leaves only the buffers freed by the steps below.
  while (queries.freeSnapshotQueue.tryPop(freed)) {
  }
  world->update(kStep);
  EXPECT_EQ(queries.takenSnapshots, 1u);
  // Taking buffer 1 makes it the read buffer and frees buffer 0.
  EXPECT_EQ(queries.readIndex, 1);
  world->update(kStep);
  EXPECT_EQ(queries.takenSnapshots, 2u);
  EXPECT_EQ(queries.readIndex, 0);
  world->update(kStep);
  // With the filled queue empty, the step takes nothing and the count stays at two.
  EXPECT_EQ(queries.takenSnapshots, 2u);
  // Each take freed the other buffer for the logic thread.
  std::vector<int> freedBuffers;
  while (queries.freeSnapshotQueue.tryPop(freed)) freedBuffers.push_back(freed);
  // The frees come in take order: 0 after the first take, 1 after the second.
  EXPECT_EQ(freedBuffers, (std::vector<int>{0, 1}));
}

// Model index 654321 is one the cache fails to load: both queries then act as for a model with no
// probes and no vertices, and each failure is logged as an error.
TEST_F(WorldUpdate, PhysicsQueriesTakeAModelTheCacheCannotLoadForAnEmptyOne) {
  foundation_test::LogCapture log;
  PhysicsQueries& queries = *world->physicsQueries;
  const glm::dvec3 position = glm::normalize(glm::dvec3(1.0, 1.0, 0.0));
  EXPECT_TRUE(queries.doSlopeCheckForBuildModel(position, glm::dmat3(1.0), 1.0, 654321, std::nullopt))
      << "no probes to fail";
  const std::optional<std::vector<VertID>> verts =
      queries.getVertsAffectedByBuildModel(position, glm::dmat3(1.0), 1.0, 654321, 0.0);
  ASSERT_TRUE(verts.has_value());
  // A present but empty list, not nullopt, so the caller sees a valid result with nothing to
  // clear.
  EXPECT_TRUE(verts->empty()) << "nothing to clear";
  EXPECT_TRUE(log.contains("ERROR:Failed to load model with index:654321"));
}

}  // namespace
