// The local player: its script class, the fixed step, the blend of two poses and the snap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "SceneTestSupport.h"
#include "foundation/LogCapture.h"
#include "scene/LocalPlayer.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

using scripting_test::eval;
using scripting_test::run;

glm::dmat3 rotationAboutY(double angle) {
  return glm::dmat3(glm::rotate(glm::dmat4(1.0), angle, glm::dvec3(0.0, 1.0, 0.0)));
}

void expectNear(const glm::dmat3& a, const glm::dmat3& b, double tolerance) {
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "column " << c << " row " << r;
}

void expectNear(const glm::dvec3& a, const glm::dvec3& b, double tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

class LocalPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = scene_test::makeEnvironment();
    // The bridge keeps the player where the tests' scripts reach it.
    run(*environment, "_G.bridgeCalls = {}\n"
                      "local m = vxrequire('mainThread/localPlayer')\n"
                      "local original = m.setBridge\n"
                      "m.setBridge = function(self, player, data)\n"
                      "  bridgeCalls[#bridgeCalls + 1] = data == nil and 'nil' or type(data)\n"
                      "  _G.player = player\n"
                      "  original(self, player, data)\n"
                      "end");
  }
  std::unique_ptr<LocalPlayer> makePlayer(const std::string& initialData = "nil") {
    return std::make_unique<LocalPlayer>(environment.get(), scripting_test::evalRef(*environment, initialData));
  }
  std::unique_ptr<VXLuaEnvironment> environment;
};

TEST_F(LocalPlayerTest, ConstructionHandsTheScriptsThePlayerAndPlacesItFromTheInitialData) {
  auto player = makePlayer("{pos = vxm.vec3(0, 2, 0), rotationMatrix = vxm.mat3(), playerHeightMeters = 1.8}");
  EXPECT_EQ(eval(*environment, "bridgeCalls[1]"), "table");
  EXPECT_EQ(player->pos, glm::dvec3(0.0, 2.0, 0.0));
  EXPECT_EQ(player->normalizedPos, glm::dvec3(0.0, 1.0, 0.0));
  EXPECT_EQ(player->playerHeightMeters, 1.8);
  // The constructor's snap: both poses and the interpolated one are the initial place.
  EXPECT_EQ(player->interpolatedPose.position, glm::dvec3(0.0, 2.0, 0.0));
  EXPECT_EQ(player->previousPose.rotation, glm::dmat3(1.0));
  EXPECT_FALSE(player->hasPreviousPose);
  EXPECT_EQ(player->updateFunction, nullptr);
  EXPECT_EQ(eval(*environment, "player.normalizedPos.y"), "1");
}

TEST_F(LocalPlayerTest, ScriptPropertiesReadWriteAndRefuseWhatTheyMust) {
  auto player = makePlayer();
  run(*environment, "player.pos = vxm.vec3(3, 0, 4)");
  EXPECT_EQ(player->pos, glm::dvec3(3.0, 0.0, 4.0));
  expectNear(player->normalizedPos, glm::dvec3(0.6, 0.0, 0.8), 1e-15);
  run(*environment, "player.approximateHeightAboveTerrain = 0.25; player.rotationMatrix = vxm.mat3(0,0,-1, 0,1,0, 1,0,0)");
  EXPECT_EQ(player->approximateHeightAboveTerrain, 0.25);
  EXPECT_EQ(player->rotationMatrix[0], glm::dvec3(0.0, 0.0, -1.0));
  EXPECT_EQ(eval(*environment, "player.pos.z"), "4");

  struct Case {
    const char* statement;
    const char* expectedError;
  };
  const Case refused[] = {
      {"player.normalizedPos = vxm.vec3(1, 0, 0)", "no writable variable 'normalizedPos'"},
      {"player.pos = {1, 2, 3}", "vec3 expected"},
      {"player.rotationMatrix = vxm.vec3(1, 2, 3)", "mat3 expected"},
  };
  for (const Case& c : refused) {
    EXPECT_NE(scripting_test::eval(*environment, "select(2, pcall(function() " + std::string(c.statement) + " end))")
                  .find(c.expectedError),
              std::string::npos)
        << c.statement;
  }
  // Nothing of a refused write arrived.
  EXPECT_EQ(player->pos, glm::dvec3(3.0, 0.0, 4.0));
  EXPECT_EQ(player->rotationMatrix[0], glm::dvec3(0.0, 0.0, -1.0));
}

TEST_F(LocalPlayerTest, UpdateCallsTheScriptThenShiftsThePoses) {
  auto player = makePlayer("{pos = vxm.vec3(0, 1, 0), rotationMatrix = vxm.mat3()}");
  run(*environment, "_G.steps = {}\n"
                    "player.update = function(dt) steps[#steps + 1] = dt; player.pos = vxm.vec3(0, 1 + #steps, 0) end");
  ASSERT_NE(player->updateFunction, nullptr);
  EXPECT_EQ(eval(*environment, "type(player.update)"), "function");

  player->update(1.0 / 60.0);
  EXPECT_EQ(eval(*environment, "steps[1] == 1/60"), "true");
  // The first step starts without motion, whatever the snap had set.
  EXPECT_TRUE(player->hasPreviousPose);
  EXPECT_EQ(player->previousPose.position, glm::dvec3(0.0, 2.0, 0.0));
  EXPECT_EQ(player->currentPose.position, glm::dvec3(0.0, 2.0, 0.0));

  player->update(1.0 / 60.0);
  EXPECT_EQ(player->previousPose.position, glm::dvec3(0.0, 2.0, 0.0));
  EXPECT_EQ(player->currentPose.position, glm::dvec3(0.0, 3.0, 0.0));

  // Without a function the steps only shift the poses.
  run(*environment, "player.update = nil");
  EXPECT_EQ(player->updateFunction, nullptr);
  EXPECT_EQ(eval(*environment, "player.update"), "nil");
  player->update(1.0 / 60.0);
  EXPECT_EQ(eval(*environment, "#steps"), "2");
  EXPECT_EQ(player->previousPose.position, glm::dvec3(0.0, 3.0, 0.0));
  EXPECT_EQ(player->currentPose.position, glm::dvec3(0.0, 3.0, 0.0));
}

TEST_F(LocalPlayerTest, AScriptErrorInTheUpdateIsLoggedRaisedAndLeavesThePoses) {
  auto player = makePlayer("{pos = vxm.vec3(0, 1, 0), rotationMatrix = vxm.mat3()}");
  player->update(1.0 / 60.0);
  run(*environment, "player.update = function(dt) player.pos = vxm.vec3(0, 5, 0); error('stumbled') end");
  foundation_test::LogCapture log;
  EXPECT_THROW(player->update(1.0 / 60.0), LuaException);
  EXPECT_TRUE(log.contains("Exception calling lua function")) << log.contents();
  EXPECT_TRUE(log.contains("stumbled"));
  EXPECT_EQ(player->currentPose.position, glm::dvec3(0.0, 1.0, 0.0));
}

TEST(LocalPlayerPoses, InterpolationMeetsBothPosesAndSlerpsTheShorterArc) {
  LocalPlayerPose a{glm::dvec3(0.0, 1.0, 0.0), glm::dvec3(0.0, 1.0, 0.0), glm::dmat3(1.0)};
  LocalPlayerPose b{glm::dvec3(0.0, 0.0, 2.0), glm::dvec3(0.0, 0.0, 1.0), rotationAboutY(M_PI / 2.0)};

  const LocalPlayerPose at0 = interpolatePoses(a, b, 0.0);
  expectNear(at0.position, a.position, 0.0);
  expectNear(at0.rotation, a.rotation, 1e-15);
  const LocalPlayerPose at1 = interpolatePoses(a, b, 1.0);
  expectNear(at1.position, b.position, 0.0);
  expectNear(at1.rotation, b.rotation, 1e-15);

  const LocalPlayerPose half = interpolatePoses(a, b, 0.5);
  expectNear(half.position, glm::dvec3(0.0, 0.5, 1.0), 0.0);
  // The up direction is normalised again, not blended.
  expectNear(half.normalizedPosition, glm::normalize(glm::dvec3(0.0, 0.5, 1.0)), 1e-15);
  expectNear(half.rotation, rotationAboutY(M_PI / 4.0), 1e-15);

  // 350 degrees about y is the same turn as -10: halfway is -5, not 175.
  LocalPlayerPose far = b;
  far.rotation = rotationAboutY(350.0 * M_PI / 180.0);
  expectNear(interpolatePoses(a, far, 0.5).rotation, rotationAboutY(-5.0 * M_PI / 180.0), 1e-14);
}

// The angle of the one rotation that takes a to b, from the matrices alone (trace = 1 + 2 cos).
double rotationAngleBetween(const glm::dmat3& a, const glm::dmat3& b) {
  const glm::dmat3 between = glm::transpose(a) * b;
  const double cosine = (between[0][0] + between[1][1] + between[2][2] - 1.0) / 2.0;
  return std::acos(std::clamp(cosine, -1.0, 1.0));
}

TEST(LocalPlayerPoses, TheBlendTakesTheShorterArcWhicheverSignTheMatricesQuaternionsHave) {
  // A matrix has two quaternions, q and -q. Each pair below reads back (through glm::quat_cast,
  // which makes the largest component positive) as two quaternions whose dot product is
  // negative: blending those as they stand would turn the long way round. On the shorter arc the
  // blend at f is f of the way from a and 1 - f of the way to b.
  struct Case {
    const char* name;
    glm::dquat from;
    glm::dquat to;
  } cases[] = {
      {"x largest, then y largest", glm::normalize(glm::dquat(0.0, 0.8, -0.6, 0.0)),
       glm::normalize(glm::dquat(0.0, -0.6, 0.8, 0.0))},
      {"w largest, then z largest", glm::normalize(glm::dquat(0.9, 0.1, 0.0, -0.42)),
       glm::normalize(glm::dquat(-0.4, 0.0, 0.2, 0.89))},
      {"170 degrees apart", glm::angleAxis(10.0 * M_PI / 180.0, glm::dvec3(0.0, 1.0, 0.0)),
       glm::angleAxis(190.0 * M_PI / 180.0, glm::dvec3(1.0, 0.0, 0.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPlayerPose a{glm::dvec3(1.0, 0.0, 0.0), glm::dvec3(1.0, 0.0, 0.0), glm::mat3_cast(c.from)};
    LocalPlayerPose b = a;
    b.rotation = glm::mat3_cast(c.to);
    ASSERT_LT(glm::dot(glm::quat_cast(a.rotation), glm::quat_cast(b.rotation)), 0.0)
        << "the pair must read back on opposite sides";
    const double arc = rotationAngleBetween(a.rotation, b.rotation);
    ASSERT_LT(arc, M_PI - 0.1);
    for (double f : {0.1, 0.25, 0.5, 0.75, 0.9}) {
      SCOPED_TRACE(f);
      const glm::dmat3 blend = interpolatePoses(a, b, f).rotation;
      EXPECT_NEAR(rotationAngleBetween(a.rotation, blend), f * arc, 1e-9);
      EXPECT_NEAR(rotationAngleBetween(blend, b.rotation), (1.0 - f) * arc, 1e-9);
    }
  }
  // Two poses that are the same rotation blend to it (the linear branch near d = 1).
  const LocalPlayerPose same{glm::dvec3(1.0, 0.0, 0.0), glm::dvec3(1.0, 0.0, 0.0),
                             glm::mat3_cast(glm::angleAxis(2.0, glm::normalize(glm::dvec3(1.0, 2.0, -0.5))))};
  for (double f : {0.0, 0.5, 1.0}) expectNear(interpolatePoses(same, same, f).rotation, same.rotation, 1e-14);
}

TEST_F(LocalPlayerTest, SnapAfterAJumpShowsTheNewPlaceAtAnyFraction) {
  auto player = makePlayer("{pos = vxm.vec3(0, 1, 0), rotationMatrix = vxm.mat3()}");
  player->update(1.0 / 60.0);
  run(*environment, "player.pos = vxm.vec3(1, 0, 0); player.rotationMatrix = vxm.mat3(0,0,-1, 0,1,0, 1,0,0); player:snapPos()");
  for (double f : {0.0, 0.3, 0.99}) {
    player->interpolate(f);
    EXPECT_EQ(player->interpolatedPose.position, glm::dvec3(1.0, 0.0, 0.0)) << f;
    expectNear(player->interpolatedPose.rotation[0], glm::dvec3(0.0, 0.0, -1.0), 1e-15);
  }
  // The snap does not touch the first-step flag.
  EXPECT_TRUE(player->hasPreviousPose);
}

}  // namespace
