// The world's lighting, terrain and sky drawn from the frames of a real client terrain (the logic
// tests' rig on the shared test planet), read back at 256 x 144.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "ClientTerrainRig.h"
#include "LitWorldSupport.h"
#include "render/RenderTestSupport.h"
#include "scene/LightingManager.h"
#include "scene/TerrainRenderer.h"

namespace {

using scene_test::kMetre;

class ClientTerrainPixelsTest : public render_test::ValidatedTest {};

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

}  // namespace
