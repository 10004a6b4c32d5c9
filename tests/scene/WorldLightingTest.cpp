// The world's lighting manager: made in stage 1 of the staged load and registered with the
// scripts, freed by a world destroyed before stage 2.
#include <gtest/gtest.h>

#include <set>

#include "SceneTestSupport.h"
#include "logic/Logic.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "scene/LightingManager.h"
#include "scene/LogicInterface.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ScriptingTestSupport.h"
#include "server/ServerClient.h"

namespace {

// Fixture for a world left part-way through its staged load, with loadStage at 2, so the lighting
// manager from stage 1 exists but stage 2 has not run.
class WorldLightingTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    world = parts.makeWorld();
    world->createLogicInterface(WorldLogicSettings{});
    ClientWorldInfo info;
    info.worldName = "Lit";
    info.worldID = parts.generator.randomHashString();
    info.seed = "lit";
    info.terrainLevelReduction = 3;
    // The player's initial position (0, 0.6, 0.8) travels in the client data; the first test
    // expects it back as the lighting origin.
    info.luaClientData =
        serializeLuaValue(scripting_test::evalRef(*parts.environment, "{pos = vxm.vec3(0, 0.6, 0.8)}"));
    ASSERT_TRUE(world->applyWorldInfo(info));
    loadingEnvironment = scene_test::makeEnvironment();
    // These settings are read in stage 1; highQualityWater = true is why reflectionTargets[0]
    // exists in the first test.
    scripting_test::run(*loadingEnvironment,
                        "vxrequire('mainThread/clientGameSettings').values = {renderDistance = 3, grassDistance = 2,\n"
                        "  ssao = false, highQualityWater = true, brightness = 50, animatedObjectsCount = 3}");
    world->startLoading(loadingEnvironment.get(), &generator, parts.cache);
    // Twelve steps: the loading tests show stage 1 running on the twelfth, which leaves the world
    // at stage 2 and not yet loaded.
    for (int step = 1; step <= 12; ++step) world->update(1.0 / 60.0);
  }
  void TearDown() override {
    // The world goes first so that its device objects are released before the validated base class
    // tears down.
    world.reset();
    ValidatedTest::TearDown();
  }
  scene_test::WorldParts parts{true};
  std::unique_ptr<VXLuaEnvironment> loadingEnvironment;
  std::unique_ptr<World> world;
  RandomNumberGenerator generator{11};
};

TEST_F(WorldLightingTest, StageOneMakesTheLightingManagerAtThePlayerAndHandsItToTheScripts) {
  ASSERT_EQ(world->loadStage, 2);
  ASSERT_NE(world->lightingManager, nullptr);
  LightingManager& lighting = *world->lightingManager;
  EXPECT_EQ(lighting.lightOrigin(), glm::dvec3(0.0, 0.6, 0.8));
  // There is one light buffer per swapchain image, and each image starts out waiting for a light
  // upload.
  EXPECT_EQ(lighting.lightBuffers.size(), size_t(parts.cache->context->swapchainImageCount()));
  EXPECT_EQ(lighting.imagesPendingLightUpload.size(), lighting.lightBuffers.size());
  EXPECT_TRUE(lighting.reflectionTargets[0]);  // high-quality water is on
  EXPECT_EQ(lighting.sphereVertices.size(), 60u);
  EXPECT_EQ(scripting_test::eval(*loadingEnvironment, "vxrequire('mainThread/lightManager').bridge ~= nil"), "true");
  EXPECT_FALSE(world->isDisplayable());
}

TEST_F(WorldLightingTest, AWorldDestroyedBeforeStageTwoFreesItsLightingManager) {
  ASSERT_NE(world->lightingManager, nullptr);
  std::set<VkBuffer> watched;
  for (const VMABuffer& buffer : world->lightingManager->lightBuffers) watched.insert(buffer.buffer);
  watched.insert(world->lightingManager->sphereBuffer.buffer);
  const std::set<VkBuffer> released =
      render_test::buffersReleasedBy(*parts.cache->context, watched, [&] { world.reset(); });
  EXPECT_EQ(released, watched);
}

TEST(LightingGeometry, ThePrefilterFacesLookAlongTheCubeFaces) {
  const std::array<glm::mat4, 7> faces = LightingManager::prefilterFaceMatrices();
  // Of the seven matrices, the last is the identity.
  EXPECT_EQ(faces[6], glm::mat4(1.0f));
  // Face 0 looks along +x: a point ahead lands in the middle of the face, in front (w > 0).
  const glm::vec4 ahead = faces[0] * glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_NEAR(ahead.x / ahead.w, 0.0f, 1e-6f);
  EXPECT_NEAR(ahead.y / ahead.w, 0.0f, 1e-6f);
  EXPECT_GT(ahead.w, 0.0f);
  const std::vector<glm::vec3> sphere = LightingManager::sphereVertexList();
  ASSERT_EQ(sphere.size(), 60u);
  // Every sphere vertex lies on the unit sphere, within 1e-6.
  for (const glm::vec3& v : sphere) EXPECT_NEAR(glm::length(v), 1.0f, 1e-6f);
}

}  // namespace
