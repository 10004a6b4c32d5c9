// The VR pointer renderer, made with a VR state whose flag the test sets (nothing in the engine
// switches VR on), and the eye target's pass.
#include <gtest/gtest.h>

#include <cmath>

#include "LitWorldSupport.h"
#include "render/CacheTestSupport.h"
#include "render/FrameHarness.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VRState.h"
#include "render/VXCache.h"
#include "scene/TerrainRenderer.h"
#include "scene/VXVRRenderer.h"

namespace {

constexpr double kS = VXVRRenderer::kTrackingScale;

class VRPointerTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    vrState.active = true;
    vrState.pointerHandPose = glm::mat4(glm::vec4(1, 0, 0, 0), glm::vec4(0, 0, -1, 0), glm::vec4(0, 1, 0, 0),
                                        glm::vec4(2.0f, 1.5f, -3.0f, 1.0f));
    renderer = std::make_unique<VXVRRenderer>(&vrState, render_test::sharedCache().cache.get());
  }
  void TearDown() override {
    vkDeviceWaitIdle(render_test::sharedWindowContext().context->device);
    renderer.reset();
    ValidatedTest::TearDown();
  }
  VRState vrState;
  std::unique_ptr<VXVRRenderer> renderer;
};

TEST(VRState, WithoutVRThePosesStayTheIdentityAndNoEyeTargetExists) {
  VRState state;
  EXPECT_FALSE(state.active);
  EXPECT_EQ(state.pointerHandPose, glm::mat4(1.0f));
  EXPECT_EQ(state.eyeTargets[0], nullptr);
  EXPECT_TRUE(state.requiredInstanceExtensions().empty());
}

TEST_F(VRPointerTest, WithoutAWorldThePointerShowsAndTheTeleportRayDoesNot) {
  renderer->updatePointer(nullptr, 12.0, false);
  EXPECT_TRUE(renderer->showPointer);
  EXPECT_FALSE(renderer->showPoint);
  EXPECT_FALSE(renderer->showTeleport);
  // The Z column carries the length: hand Z x L x 100000 x 2^-23; the fourth the hand's place.
  const glm::mat4& model = renderer->pointerBlock.model;
  EXPECT_NEAR(model[2].y, 1.0 * 12.0 * kS, 1e-6);
  EXPECT_EQ(model[0], vrState.pointerHandPose[0]);
  EXPECT_NEAR(model[3].x, 2.0 * kS, 1e-7);
  EXPECT_NEAR(model[3].z, -3.0 * kS, 1e-7);
  EXPECT_EQ(model[3].w, 1.0f);
  EXPECT_EQ(renderer->pointerBlock.colour, glm::vec4(0.6f, 0.6f, 1.0f, 0.5f));
}

TEST_F(VRPointerTest, AHitPutsThePointAtTheFarEndOfTheRay) {
  renderer->updatePointer(nullptr, 12.0, true);
  ASSERT_TRUE(renderer->showPoint);
  // The ray's far end: the model's (0, 0, -1); the point's origin: its (0, 0, 0).
  const glm::vec4 end = renderer->pointerBlock.model * glm::vec4(0.0f, 0.0f, -1.0f, 1.0f);
  const glm::vec4 point = renderer->pointBlock.model * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(point[axis], end[axis], 1e-6);
  renderer->updatePointer(nullptr, 12.0, false);
  EXPECT_FALSE(renderer->showPoint);
}

TEST_F(VRPointerTest, AWorldNotYetDisplayableShowsNeitherRay) {
  scene_test::LitWorld scene(12, 32, 18, 10.0);
  scene.world->teleportActive = true;
  EXPECT_FALSE(scene.world->isDisplayable());  // no terrain frame yet
  renderer->updatePointer(scene.world.get(), 12.0, true);
  EXPECT_FALSE(renderer->showPointer);
  EXPECT_FALSE(renderer->showPoint);
  EXPECT_FALSE(renderer->showTeleport);
  // Displayable (its first terrain frame taken): both, the teleport ray red without a hit.
  scene.terrain->writeFinestPatch(10.0 * scene_test::kMetre, 0.0, glm::u8vec4(90, 90, 90, 255));
  scene.world->terrainRenderer->frameQueue.push(scene.terrain->upload([&] { scene.runFrame(); }));
  scene.runFrame();
  ASSERT_TRUE(scene.world->isDisplayable());
  renderer->updatePointer(scene.world.get(), 12.0, true);
  EXPECT_TRUE(renderer->showPointer);
  EXPECT_TRUE(renderer->showTeleport);
  EXPECT_EQ(renderer->teleportBlock.colour, glm::vec4(1.0f, 0.6f, 0.6f, 0.5f));
  vkDeviceWaitIdle(scene.context.device);
}

TEST_F(VRPointerTest, TheDrawnRayReadsBackItsColour) {
  VulkanContext& context = *render_test::sharedWindowContext().context;
  render_test::FrameHarness harness(context, *render_test::sharedCache().cache);
  // Identity projection: the ray lies in clip space from (-0.5, 0, 0.5) to (0.5, 0, 0.5).
  harness.cameraProjection = glm::mat4(1.0f);
  const float length = float(1.0 / kS);
  vrState.pointerHandPose = glm::mat4(glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(-1, 0, 0, 0),
                                      glm::vec4(float(-0.5 / kS), 0.0f, float(0.5 / kS), 1.0f));
  for (int i = 0; i < context.swapchainImageCount(); ++i) {
    harness.runFrame({0.0f, 0.0f, 0.0f, 1.0f}, [&](VkCommandBuffer) {
      renderer->updatePointer(nullptr, length, false);
      renderer->draw(*context.frameCommandBuffers, 0);
    });
  }
  vkDeviceWaitIdle(context.device);
  render_test::TextureReader reader(context);
  const int width = context.mainRenderTarget->width, height = context.mainRenderTarget->height;
  const std::vector<float> texels = reader.readView(context.mainRenderTarget->colorView, width, height);
  const auto at = [&](int x, int y) {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
    return glm::vec3(texels[i], texels[i + 1], texels[i + 2]);
  };
  // Somewhere on the middle rows the pointer's colour over black.
  bool found = false;
  for (int y = height / 2 - 2; y <= height / 2 + 1 && !found; ++y) {
    const glm::vec3 c = at(width / 2, y);
    // Red and green equal, blue 5/3 of them: the pointer's colour at whatever coverage the
    // line has in that pixel (at most half, its alpha).
    found = c.r > 0.01f && c.r <= 0.31f && std::abs(c.r - c.g) < 0.01f && std::abs(c.b / c.r - 5.0f / 3.0f) < 0.1f;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(at(width / 2, height / 4), glm::vec3(0.0f));  // off the ray: the clear colour
}

TEST_F(VRPointerTest, AnEyeTargetBeginsItsPassWithItsClearColour) {
  VulkanContext& context = *render_test::sharedWindowContext().context;
  RenderTarget target(&context, 16, 16, VK_FORMAT_R16G16B16A16_SFLOAT, true, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  VREyeTarget eye;
  eye.renderPass = target.renderPassInfo.renderPass;
  eye.framebuffers.assign(size_t(context.swapchainImageCount()), target.framebuffer);
  eye.width = eye.height = 16;
  eye.hasDepth = true;
  render_test::recordFrame(context, [&](FrameCommandBuffers& frame) {
    eye.beginRenderPass(frame, {0.25f, 0.5f, 0.75f, 1.0f});
    frame.endRenderPass();
  });
  render_test::TextureReader reader(context);
  const std::vector<float> texels = reader.readView(target.colorView, 16, 16);
  EXPECT_NEAR(texels[0], 0.25f, 1e-3);
  EXPECT_NEAR(texels[2], 0.75f, 1e-3);
}

}  // namespace
