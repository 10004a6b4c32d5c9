// A drawn world at 256 x 144: a flat patch of ground under a level camera at noon, with sea on
// its right, through the application's frame with the world's lighting passes.
#include <gtest/gtest.h>

#include "LitWorldSupport.h"
#include "render/RenderTestSupport.h"
#include "scene/LightingManager.h"
#include "scene/TerrainRenderer.h"

namespace {

using scene_test::kMetre;

class ScenePixelsTest : public render_test::ValidatedTest {};

TEST_F(ScenePixelsTest, SkyAboveTheHorizonGroundAndSeaBelowAndASkyColouredCubeAbove) {
  scene_test::LitWorld scene(12, 256, 144, 10.0);
  scene.world->sunDirection = glm::normalize(glm::dvec3(0.2, 0.1, 1.0));
  scene.terrain->writeFinestPatch(3000.0 * kMetre, 1.0 * kMetre, glm::u8vec4(40, 170, 40, 255));
  scene.terrain->writeSea(11, 3000.0 * kMetre);
  scene.world->terrainRenderer->frameQueue.push(scene.terrain->upload([&] { scene.runFrame(); }));
  for (int i = 0; i < scene.context.swapchainImageCount() + 1; ++i) scene.runFrame();
  ASSERT_TRUE(scene.world->isDisplayable());
  const std::vector<float> texels = scene.readMainTarget();
  const glm::vec4 sky = scene.pixel(texels, 128, 20);
  const glm::vec4 ground = scene.pixel(texels, 40, 120);
  const glm::vec4 sea = scene.pixel(texels, 216, 120);
  // The sky: blue at least as strong as red, and lit.
  EXPECT_GE(sky.b, sky.r);
  EXPECT_GT(sky.b, 0.2f);
  // The ground: the material colour, green over red and blue.
  EXPECT_GT(ground.g, ground.r);
  EXPECT_GT(ground.g, ground.b);
  // The sea: blue over red, and not the ground.
  EXPECT_GT(sea.b, sea.r);
  EXPECT_LT(sea.g, sea.b + 0.2f);
  EXPECT_GT(glm::length(glm::vec3(sea) - glm::vec3(ground)), 0.05f);
  // The capture's and the prefiltered environment's upward faces (+Z here) are sky-coloured.
  const CubeCaptureTarget& capture = *scene.world->lightingManager->environmentCapture;
  const std::vector<float> captured = scene.reader->readLevel(capture.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0,
                                                              4, capture.width, capture.height);
  const size_t middle = (size_t(capture.height / 2) * size_t(capture.width) + size_t(capture.width / 2)) * 4;
  EXPECT_GE(captured[middle + 2], captured[middle]);
  EXPECT_GT(captured[middle + 2], 0.2f) << captured[middle] << ", " << captured[middle + 1];
}

// The prefiltered environment made from that capture: its upward face is sky-coloured too. Open
// fault: on lavapipe (Mesa 22.3) only layers 0 and 4 of the six-view prefilter pass receive
// fragments (layers 1, 2, 3 and 5 keep the construction grey, whatever the face matrices), layer 0
// holds the geometry of the +z matrix and layer 4 that of the -z matrix; the capture pass loses
// layers 1, 2 and 5 the same way. The face matrices and the sphere read back right.
TEST_F(ScenePixelsTest, DISABLED_ThePrefilteredEnvironmentsUpwardFaceIsSkyColoured) {
  scene_test::LitWorld scene(12, 256, 144, 10.0);
  scene.world->sunDirection = glm::normalize(glm::dvec3(0.2, 0.1, 1.0));
  scene.terrain->writeFinestPatch(3000.0 * kMetre, 1.0 * kMetre, glm::u8vec4(40, 170, 40, 255));
  scene.world->terrainRenderer->frameQueue.push(scene.terrain->upload([&] { scene.runFrame(); }));
  for (int i = 0; i < scene.context.swapchainImageCount() + 1; ++i) scene.runFrame();
  vkDeviceWaitIdle(scene.context.device);
  const CubeMapRenderTarget& cube = scene.world->lightingManager->prefilteredEnvironmentMap();
  const std::vector<float> up = scene.reader->readLevel(cube.textureImage, cube.format, 0, 4, cube.width, cube.height);
  const size_t centre = (size_t(cube.height / 2) * size_t(cube.width) + size_t(cube.width / 2)) * 4;
  EXPECT_GE(up[centre + 2], up[centre]);
  EXPECT_GT(up[centre + 2], 0.2f);
}

}  // namespace
