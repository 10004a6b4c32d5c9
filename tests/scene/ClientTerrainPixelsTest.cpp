// The world's lighting, terrain and sky drawn from the frames of a real client terrain (the logic
// tests' rig on the shared test planet), read back at 256 x 144.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "ClientTerrainRig.h"
#include "LitWorldSupport.h"
#include "render/RenderTestSupport.h"
#include "scene/LightingManager.h"
#include "scene/LocalPlayer.h"
#include "scene/TerrainRenderer.h"
#include "terrain/TerrainGenerator.h"

namespace {

using scene_test::kMetre;

class ClientTerrainPixelsTest : public render_test::ValidatedTest {
 protected:
  // Each test's world is made without the memory an earlier one released (two worlds' targets at
  // once outgrow lavapipe's heap).
  void SetUp() override {
    ValidatedTest::SetUp();
    releaseNow();
  }
  static void releaseNow() {
    VulkanContext& context = *render_test::sharedWindowContext().context;
    vkDeviceWaitIdle(context.device);
    context.releaseDeferredNow();
  }
};

// The surface under the player: the sea level (radius 1) or the highest finest-level vertex within
// about 200 m of the player's direction, whichever is higher.
glm::dvec3 surfaceUnderPlayer(const ClientTerrain& terrain) {
  const glm::dvec3 direction = glm::normalize(terrain.playerPosition);
  const glm::dvec3 origin = terrain.levelMeshOrigins[size_t(terrain.levels - 1)];
  double highest = 1.0;
  for (const FinestTerrainVertex& v : terrain.finestVertices) {
    const glm::dvec3 position = origin + glm::dvec3(v.x, v.y, v.z) / kTerrainRenderScale;
    const double length = glm::length(position);
    if (glm::length(position / length - direction) < 200.0 * kMetre) highest = std::max(highest, length);
  }
  return direction * highest;
}

TEST_F(ClientTerrainPixelsTest, TheClientTerrainsFramesDrawItsSurfaceBelowTheHorizonAndSkyAbove) {
  // The rig comes first so that the world, which draws its buffers, goes before it.
  client_terrain_test::ClientTerrainRig rig(render_test::sharedWindowContext().context);
  rig.update();
  ClientTerrainRenderData first = rig.uploadAndPublish();
  ASSERT_GT(first.terrain[size_t(rig.terrain->levels - 1)].indexCount, 0) << "no finest mesh near the player";
  const glm::dvec3 ground = surfaceUnderPlayer(*rig.terrain);

  scene_test::LitWorld scene(rig.terrain->levels, 256, 144, 20.0);
  const glm::dvec3 up = glm::normalize(ground);
  const glm::dvec3 forward = glm::normalize(glm::cross(up, glm::dvec3(0.0, 0.0, 1.0)));
  scene.placeCamera(ground, forward, 20.0);
  scene.world->sunDirection = glm::normalize(up + forward * 0.3);
  scene.world->terrainRenderer->frameQueue.push(std::move(first));
  for (int i = 0; i < scene.context.swapchainImageCount() + 2; ++i) scene.runFrame();
  ASSERT_TRUE(scene.world->isDisplayable());
  EXPECT_TRUE(scene.world->terrainRenderer->frameQueue.empty());

  const std::vector<float> texels = scene.readMainTarget();
  const glm::vec4 sky = scene.pixel(texels, 128, 6);
  const glm::vec4 below = scene.pixel(texels, 128, 138);
  // Above the horizon: the lit sky, blue at least as strong as red.
  EXPECT_GE(sky.b, sky.r);
  EXPECT_GT(sky.b, 0.2f);
  // Below it: the terrain's surface (the rig's player stands over the sea), lit, not the sky and
  // not the clear colour.
  EXPECT_GT(below.r + below.g + below.b, 0.02f) << below.r << ", " << below.g << ", " << below.b;
  EXPECT_GT(glm::length(glm::vec3(below) - glm::vec3(sky)), 0.05f);
  // No pixel of the bottom row is sky: the terrain covers the view below the horizon.
  int skyLike = 0;
  for (int x = 0; x < 256; ++x) {
    const glm::vec4 p = scene.pixel(texels, x, 143);
    if (glm::length(glm::vec3(p) - glm::vec3(sky)) < 0.02f) ++skyLike;
  }
  EXPECT_EQ(skyLike, 0);
}

// The highest point of the test planet on a coarse grid of directions.
glm::dvec3 highestDirection(const TerrainGenerator& generator) {
  glm::dvec3 best(0.0, 0.0, 1.0);
  double highest = -1.0;
  for (int i = 0; i < 90; ++i) {
    for (int j = 0; j < 180; ++j) {
      const double lat = (i + 0.5) / 90.0 * 3.141592653589793 - 1.5707963267948966;
      const double lon = j / 180.0 * 6.283185307179586;
      const glm::dvec3 d(std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat));
      const double height = generator.getRawDataAtNormalizedPoint(d).height;
      if (height > highest) highest = height, best = d;
    }
  }
  return best;
}

// The coarser levels take each face's colours from its block of the material texture, the texel
// the triangle index image names at the fragment's corner coordinates: at the planet's highest
// point, looked at from 1 km above, the view (surface and sky) has next to no black pixel; the
// texels around a block, which no face was given, are black.
TEST_F(ClientTerrainPixelsTest, TheCoarserLevelsShowTheirFacesMaterials) {
  glm::dvec3 land;
  {
    client_terrain_test::ClientTerrainRig probe(render_test::sharedWindowContext().context);
    land = highestDirection(*probe.terrain->getGenerator());
  }
  releaseNow();
  client_terrain_test::RigOptions options;
  options.playerDirection = land;
  client_terrain_test::ClientTerrainRig rig(render_test::sharedWindowContext().context, options);
  rig.update();
  ClientTerrainRenderData first = rig.uploadAndPublish();
  const glm::dvec3 ground = surfaceUnderPlayer(*rig.terrain);
  const glm::dvec3 up = glm::normalize(ground);
  const glm::dvec3 forward = glm::normalize(glm::cross(up, glm::dvec3(0.0, 0.0, 1.0)));

  scene_test::LitWorld scene(rig.terrain->levels, 256, 144, 20.0);
  // 1 km above the player, looking down a little: beyond the finest faces under the camera the
  // view shows the coarser levels out to the horizon.
  scene.placeCamera(ground, forward, 1000.0);
  const glm::dvec3 view = glm::normalize(forward - up * 0.35);
  const glm::dvec3 right = glm::normalize(glm::cross(view, up));
  scene.world->localPlayer->rotationMatrix = glm::dmat3(right, glm::cross(right, view), -view);
  scene.world->localPlayer->snapPos();
  scene.world->sunDirection = glm::normalize(up + forward * 0.3);
  scene.world->terrainRenderer->frameQueue.push(std::move(first));
  for (int i = 0; i < scene.context.swapchainImageCount() + 2; ++i) scene.runFrame();
  ASSERT_TRUE(scene.world->isDisplayable());

  const std::vector<float> texels = scene.readMainTarget();
  int pixels = 0, dark = 0;
  for (int y = 0; y < 144; ++y) {
    for (int x = 0; x < 256; ++x) {
      const glm::vec4 p = scene.pixel(texels, x, y);
      ++pixels;
      if (p.r + p.g + p.b < 0.01f) ++dark;
    }
  }
  EXPECT_LT(dark, pixels / 50) << dark << " of " << pixels << " pixels are black";
}

}  // namespace
