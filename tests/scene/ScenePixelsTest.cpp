// A drawn world at 256 x 144: a flat patch of ground under a level camera at noon, with sea on
// its right, through the application's frame with the world's lighting passes.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

// The capture and the prefiltered environment made from it hold the whole surroundings, each face
// its own (+x, -x, +y, -y, +z, -z; +z is up here, and the level horizon crosses the faces +-x
// from top to bottom and the faces +-y from side to side): sky on one side of the horizon and
// ground on the other, sky on the upward face, ground on the downward one. A face that kept its
// clear colour or construction grey, or that received another face's geometry, fails.
TEST_F(ScenePixelsTest, EveryFaceOfTheCaptureAndThePrefilteredEnvironmentHoldsItsOwnSurroundings) {
  scene_test::LitWorld scene(12, 256, 144, 10.0);
  scene.world->sunDirection = glm::normalize(glm::dvec3(0.2, 0.1, 1.0));
  scene.terrain->writeFinestPatch(3000.0 * kMetre, 1.0 * kMetre, glm::u8vec4(40, 170, 40, 255));
  scene.world->terrainRenderer->frameQueue.push(scene.terrain->upload([&] { scene.runFrame(); }));
  for (int i = 0; i < scene.context.swapchainImageCount() + 1; ++i) scene.runFrame();
  vkDeviceWaitIdle(scene.context.device);
  const auto isSky = [](const glm::vec4& t) { return t.b >= t.r && t.b > 0.2f; };
  const auto isGround = [](const glm::vec4& t) { return t.g > t.r && t.g > t.b; };
  const auto show = [](const glm::vec4& t) { return fmt::format("({:.3f}, {:.3f}, {:.3f})", t.r, t.g, t.b); };
  enum Kind { SPLIT_LEFT_RIGHT, SPLIT_TOP_BOTTOM, SKY, GROUND };
  const Kind kinds[6] = {SPLIT_LEFT_RIGHT, SPLIT_LEFT_RIGHT, SPLIT_TOP_BOTTOM, SPLIT_TOP_BOTTOM, SKY, GROUND};
  const auto expectFaces = [&](const char* name, VkImage image, int32_t size) {
    for (uint32_t face = 0; face < 6; ++face) {
      const std::vector<float> texels =
          scene.reader->readLevel(image, VK_FORMAT_R16G16B16A16_SFLOAT, 0, face, size, size);
      const auto at = [&](int32_t x, int32_t y) {
        const size_t i = (size_t(y) * size_t(size) + size_t(x)) * 4;
        return glm::vec4(texels[i], texels[i + 1], texels[i + 2], texels[i + 3]);
      };
      const int32_t near = size / 4, middle = size / 2, far = size - 1 - size / 4;
      const glm::vec4 a = kinds[face] == SPLIT_LEFT_RIGHT ? at(near, middle) : at(middle, near);
      const glm::vec4 b = kinds[face] == SPLIT_LEFT_RIGHT ? at(far, middle) : at(middle, far);
      SCOPED_TRACE(fmt::format("{} face {}: {} and {}", name, face, show(a), show(b)));
      switch (kinds[face]) {
        case SKY: EXPECT_TRUE(isSky(a) && isSky(b)); break;
        case GROUND: EXPECT_TRUE(isGround(a) && isGround(b)); break;
        default: EXPECT_TRUE((isSky(a) && isGround(b)) || (isGround(a) && isSky(b)));
      }
    }
  };
  const CubeCaptureTarget& capture = *scene.world->lightingManager->environmentCapture;
  expectFaces("capture", capture.textureImage, capture.width);
  const CubeMapRenderTarget& cube = scene.world->lightingManager->prefilteredEnvironmentMap();
  expectFaces("prefiltered environment", cube.textureImage, cube.width);
}
}  // namespace
