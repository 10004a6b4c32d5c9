// The world's pointer, teleport and head rays: from the local player's pose and the mouse pointer
// without VR, from the VR state's tracked poses with it.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "SceneTestSupport.h"
#include "scene/LocalPlayer.h"
#include "scripting/bind/LuaRef.h"

namespace {

constexpr double kToWorld = 1.0 / 8388608.0;

void expectClose(const glm::dvec3& a, const glm::dvec3& b, double tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

class WorldRaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = parts.makeWorld();
    world->localPlayer = std::make_unique<LocalPlayer>(parts.environment.get(), LuaRef(parts.environment->state()));
    // The player stands on +y looking along -x; the interpolated pose is where the camera is now,
    // the present rotation (the scripts' last write) looks along +z.
    rotation = glm::dmat3(glm::rotate(glm::dmat4(1.0), M_PI / 2.0, glm::dvec3(0.0, 1.0, 0.0)));
    LocalPlayer& player = *world->localPlayer;
    player.interpolatedPose = LocalPlayerPose{glm::dvec3(0.0, 1.25, 0.0), glm::dvec3(0.0, 1.0, 0.0), rotation};
    player.rotationMatrix = glm::dmat3(glm::rotate(glm::dmat4(1.0), M_PI, glm::dvec3(0.0, 1.0, 0.0)));
    player.playerHeightMeters = 1.5;
    parts.host.fovY = 1.221731;
    world->updateProjectionMatrix();
    parts.screen.projectionMatrix = world->projectionMatrix;
  }
  scene_test::WorldParts parts;
  std::unique_ptr<World> world;
  glm::dmat3 rotation;
};

TEST_F(WorldRaysTest, WithAHiddenPointerEveryRayFollowsTheCamera) {
  parts.host.pointerHidden = true;
  const glm::dvec3 forward(-1.0, 0.0, 0.0);
  const glm::dvec3 eye(0.0, 1.25, 0.0);
  expectClose(world->getPointerRayDirection(), forward, 1e-15);
  expectClose(world->getTeleportRayDirection(), forward, 1e-15);
  expectClose(world->getRealPlayerLookDirection(), forward, 1e-15);
  EXPECT_EQ(world->getPointerRayStart(), eye);
  EXPECT_EQ(world->getTeleportRayStart(), eye);
  EXPECT_EQ(world->getRealPlayerHeadPos(), eye);
  EXPECT_EQ(world->getPointerRayStartForPlayerAtPosition(glm::dvec3(4.0, 5.0, 6.0)), glm::dvec3(4.0, 5.0, 6.0));
  EXPECT_EQ(world->getPointerRayStartUISpace(), glm::dvec3(0.0, 0.0, 100.0));
  EXPECT_EQ(world->getPointerRayDirectionUISpace(), glm::dvec3(0.0, 0.0, -1.0));
  EXPECT_EQ(world->getHeadDirectionUISpace(), glm::dvec3(0.0, 0.0, 1.0));
  EXPECT_EQ(world->getHeadPositionUISpace(), glm::dvec3(0.0));
  EXPECT_EQ(world->getHeadOffset(), glm::dvec3(0.0));
  EXPECT_EQ(world->getPointerLocalZRotation(), 0.0);
}

TEST_F(WorldRaysTest, AVisiblePointerCastsThroughTheScreenWithThePresentRotation) {
  // The present rotation (180 degrees about y) looks along +z, its right is -x.
  const glm::dvec3 forward(0.0, 0.0, 1.0);
  const glm::dvec3 right(-1.0, 0.0, 0.0);
  const double f = static_cast<double>(1.0f / std::tan(static_cast<float>(1.221731 * 0.5)));
  const double aspect = 1920.0 / 1080.0;

  struct Case {
    glm::dvec2 pointer;  // render pixels from the centre, y up
    glm::dvec3 expected;
  };
  const Case cases[] = {
      {{0.0, 0.0}, forward},
      // The right edge of the screen: tan(angle) = aspect / f towards the right.
      {{960.0, 0.0}, glm::normalize(forward + right * (aspect / f))},
      // The top edge: 1 / f upwards.
      {{0.0, 540.0}, glm::normalize(forward + glm::dvec3(0.0, 1.0, 0.0) / f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer.x + c.pointer.y);
    parts.host.pointerPosition = c.pointer;
    expectClose(world->getPointerRayDirection(), c.expected, 1e-6);
  }
  EXPECT_EQ(world->getPointerRayStartUISpace(), glm::dvec3(0.0));
  // In UI space the camera looks along -z with y up.
  parts.host.pointerPosition = glm::dvec2(0.0, 540.0);
  expectClose(world->getPointerRayDirectionUISpace(), glm::normalize(glm::dvec3(0.0, 1.0 / f, -1.0)), 1e-6);
  parts.host.pointerPosition = glm::dvec2(960.0, 0.0);
  expectClose(world->getPointerRayDirectionUISpace(), glm::normalize(glm::dvec3(aspect / f, 0.0, -1.0)), 1e-6);
}

TEST_F(WorldRaysTest, InVRTheTrackedPosesAreTurnedIntoThePlayersFrame) {
  VRState& vr = parts.vrState;
  vr.active = true;
  // Hands and head in tracking space (metres): the pointer hand turned a quarter about y, so it
  // points along -x (its third column is +x); the teleport hand and the head at their own places.
  vr.pointerHandPose = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.25f, 1.0f, -0.5f)),
                                   static_cast<float>(M_PI / 2.0), glm::vec3(0.0f, 1.0f, 0.0f));
  vr.teleportHandPose = glm::translate(glm::mat4(1.0f), glm::vec3(-0.25f, 0.9f, 0.0f));
  vr.headPose = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.7f, 0.1f)), 0.3f,
                            glm::vec3(0.0f, 0.0f, 1.0f));

  // Camera to world is the player's rotation itself (a quarter turn about y).
  const glm::dvec3 eye(0.0, 1.25, 0.0);
  const glm::dvec3 floor = eye - glm::dvec3(0.0, 1.0, 0.0) * 1.5 * kToWorld;
  const double tolerance = 1e-7;
  expectClose(world->getPointerRayStart(), floor + rotation * (glm::dvec3(0.25, 1.0, -0.5) * kToWorld), 1e-12);
  expectClose(world->getPointerRayStartForPlayerAtPosition(glm::dvec3(1.0, 0.0, 0.0)),
             glm::dvec3(1.0, 0.0, 0.0) + rotation * (glm::dvec3(0.25, 1.0, -0.5) * kToWorld), 1e-12);
  expectClose(world->getPointerRayDirection(), rotation * glm::dvec3(-1.0, 0.0, 0.0), tolerance);
  expectClose(world->getPointerRayStartUISpace(), glm::dvec3(0.25, 1.0, -0.5), tolerance);
  expectClose(world->getPointerRayDirectionUISpace(), glm::dvec3(-1.0, 0.0, 0.0), tolerance);
  expectClose(world->getTeleportRayStart(), floor + rotation * (glm::dvec3(-0.25, 0.9, 0.0) * kToWorld), 1e-12);
  expectClose(world->getTeleportRayDirection(), rotation * glm::dvec3(0.0, 0.0, -1.0), tolerance);
  expectClose(world->getRealPlayerHeadPos(), floor + rotation * (glm::dvec3(0.0, 1.7, 0.1) * kToWorld), 1e-12);
  expectClose(world->getRealPlayerLookDirection(), rotation * glm::dvec3(0.0, 0.0, -1.0), tolerance);
  expectClose(world->getHeadOffset(), rotation * (glm::dvec3(0.0, 1.7, 0.1) * kToWorld), 1e-12);
  expectClose(world->getHeadDirectionUISpace(), glm::dvec3(0.0, 0.0, -1.0), tolerance);
  expectClose(world->getHeadPositionUISpace(), glm::dvec3(0.0, 1.7, 0.1), tolerance);
  // A quarter turn about y leaves the first and second columns' y at 0 and 1: no roll.
  EXPECT_EQ(world->getPointerLocalZRotation(), 0.0);
  vr.pointerHandPose = glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0.0f, 0.0f, 1.0f));
  EXPECT_NEAR(world->getPointerLocalZRotation(), 0.5, 1e-6);
}

}  // namespace
