// The lighting manager in a drawn world: the light block, the map modes, the environment blend
// and exposure, the reflection targets and the script class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "LitWorldSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "scene/LightingManager.h"
#include "scene/LocalPlayer.h"
#include "scene/TerrainRenderer.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

using scene_test::kMetre;

class LightingTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    scene = std::make_unique<scene_test::LitWorld>(12, 64, 36, 10.0);
    scene->world->sunDirection = glm::normalize(glm::dvec3(0.3, 0.0, 1.0));
  }
  void TearDown() override {
    scene.reset();
    ValidatedTest::TearDown();
  }
  LightingManager& lighting() { return *scene->world->lightingManager; }
  int imageCount() { return scene->context.swapchainImageCount(); }
  const LightBlock& bufferOf(int image) {
    return *static_cast<const LightBlock*>(lighting().lightBuffers[size_t(image)].allocInfo.pMappedData);
  }
  void runFrames(int count) {
    for (int i = 0; i < count; ++i) scene->runFrame();
  }
  glm::dvec3 camera() { return scene->world->localPlayer->pos; }
  void moveCamera(const glm::dvec3& to) {
    scene->world->localPlayer->setPos(to);
    scene->world->localPlayer->snapPos();
  }
  int currentImage() { return int(scene->context.frameCommandBuffers->currentImageIndex); }
  // After a change: the next frame rewrites the buffer of its image, and every other image's
  // buffer waits for that image to come up (the swapchain may hand out the same image again).
  void expectBufferCount(int32_t count) {
    scene->runFrame();
    EXPECT_EQ(lighting().lightBlock.count, count);
    EXPECT_EQ(bufferOf(currentImage()).count, count);
    for (int i = 0; i < imageCount(); ++i) {
      if (i != currentImage()) {
        EXPECT_EQ(lighting().imagesPendingLightUpload.count(uint32_t(i)), 1u) << "image " << i;
      }
    }
  }
  std::unique_ptr<scene_test::LitWorld> scene;
};

TEST_F(LightingTest, MoreThanSixtyFourLightsGiveTheNearestInAscendingDistance) {
  // 65 lights at distinct distances along the ground, added in a shuffled order.
  std::vector<int> order(65);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int k : order) {
    lighting().addLightForObject(uint64_t(1000 + k), camera() + glm::dvec3((k + 1) * 3.0 * kMetre, 0.0, 0.0),
                                 glm::vec3(float(k), 0.5f, 0.25f));
  }
  expectBufferCount(64);
  const LightBlock& block = bufferOf(currentImage());
  for (int slot = 0; slot < 64; ++slot) {
    // Slot s holds light k = s: its colour's red carries k.
    EXPECT_EQ(block.colours[slot].r, float(slot)) << "slot " << slot;
    EXPECT_EQ(block.positions[slot].w, 1.0f);
  }
  const auto farthest = std::find_if(lighting().lights.begin(), lighting().lights.end(),
                                     [](const ObjectLight& l) { return l.objectID == 1064; });
  ASSERT_NE(farthest, lighting().lights.end());
  EXPECT_FALSE(farthest->inLightBlock);
}

// The sort alone, as the camera walks along a row of 100 lights: each step marks exactly the 64
// nearest, clears every light that left, and says whether the block changed.
TEST(NearestLightsSort, MarksExactlyTheNearestAndClearsEveryLightThatLeft) {
  std::vector<ObjectLight> lights(100);
  for (size_t i = 0; i < lights.size(); ++i) {
    lights[i].objectID = i;
    lights[i].position = glm::dvec3(double(i), 0.0, 0.0);
    lights[i].colour = glm::vec4(float(i), 0.0f, 0.0f, 1.0f);
  }
  std::vector<uint32_t> order;
  std::vector<double> distances;
  LightBlock block{};
  struct Step {
    double cameraX;
    size_t first;  // the block holds lights first .. first + 63
    bool changed;
  };
  const Step steps[] = {{-1.0, 0, true}, {-0.5, 0, false}, {120.0, 36, true}, {70.0, 36, false}, {49.6, 18, true},
                        {-1.0, 0, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cameraX);
    EXPECT_EQ(LightingManager::writeNearestLights(lights, glm::dvec3(step.cameraX, 0.0, 0.0), order, distances, block),
              step.changed);
    for (size_t i = 0; i < lights.size(); ++i) {
      EXPECT_EQ(lights[i].inLightBlock, i >= step.first && i < step.first + 64) << "light " << i;
    }
    std::vector<float> held;
    for (int slot = 0; slot < 64; ++slot) held.push_back(block.colours[slot].r);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held.front(), float(step.first));
    EXPECT_EQ(held.back(), float(step.first + 63));
    EXPECT_EQ(block.count, 64);
  }
}

TEST_F(LightingTest, FewLightsStayInInsertionOrderAndRemovalSwapsTheLastIn) {
  for (int k = 0; k < 3; ++k) {
    lighting().addLightForObject(uint64_t(10 + k), camera() + glm::dvec3(0.0, (3 - k) * kMetre, 0.0),
                                 glm::vec3(float(k + 1), 0.0f, 0.0f));
  }
  // A second light for an object that has one changes nothing.
  lighting().addLightForObject(10, camera(), glm::vec3(9.0f));
  expectBufferCount(3);
  for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(bufferOf(currentImage()).colours[slot].r, float(slot + 1));
  const glm::vec3 expected(glm::dvec3(0.0, 3.0 * kMetre, 0.0) * 100000.0);
  EXPECT_NEAR(bufferOf(currentImage()).positions[0].y, expected.y, 1e-6);

  lighting().removeLightForObject(10);
  lighting().removeLightForObject(99);  // no light: ignored
  expectBufferCount(2);
  EXPECT_EQ(bufferOf(currentImage()).colours[0].r, 3.0f);  // the third light took slot 0
  EXPECT_EQ(bufferOf(currentImage()).colours[1].r, 2.0f);
  EXPECT_EQ(lighting().lightIndexByObject.at(12), 0);

  lighting().removeLightForObject(11);
  lighting().removeLightForObject(12);
  expectBufferCount(0);
}

TEST_F(LightingTest, TheLightOriginFollowsTheCameraOnlyPastAThousandUnits) {
  const glm::dvec3 start = lighting().lightOrigin_;
  lighting().addLightForObject(5, start + glm::dvec3(2.0 * kMetre, 0.0, 0.0), glm::vec3(1.0f));
  expectBufferCount(1);
  const float before = bufferOf(currentImage()).positions[0].x;

  moveCamera(start + glm::dvec3(0.0, 999.0 * kMetre, 0.0));
  runFrames(1);
  EXPECT_EQ(lighting().lightOrigin_, start);

  const glm::dvec3 moved = start + glm::dvec3(0.0, 1001.0 * kMetre, 0.0);
  moveCamera(moved);
  runFrames(1);
  EXPECT_EQ(lighting().lightOrigin_, moved);
  EXPECT_NEAR(bufferOf(currentImage()).positions[0].y, float(-1001.0 * kMetre * 100000.0), 1e-5);
  EXPECT_EQ(bufferOf(currentImage()).positions[0].x, before);
}

TEST_F(LightingTest, MapViewsClearTheCaptureAndTheReflections) {
  scene->terrain->writeFinestPatch(200.0 * kMetre, 1.0 * kMetre, glm::u8vec4(60, 180, 60, 255));
  scene->world->terrainRenderer->frameQueue.push(scene->terrain->upload([&] { scene->runFrame(); }));
  scene->world->highQualityWater = true;
  const glm::vec4 mapClear(0.016f, 0.018f, 0.02f, 1.0f);
  struct Case {
    int32_t mapMode;
  };
  for (const Case& c : {Case{-1}, Case{1}, Case{3}, Case{4}}) {
    SCOPED_TRACE(c.mapMode);
    scene->world->mapMode = c.mapMode;
    runFrames(2);
    vkDeviceWaitIdle(scene->context.device);
    const CubeCaptureTarget& capture = *lighting().environmentCapture;
    for (uint32_t face : {0u, 4u}) {
      const std::vector<float> texels = scene->reader->readLevel(capture.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0,
                                                                 face, capture.width, capture.height);
      for (int channel = 0; channel < 4; ++channel) EXPECT_NEAR(texels[size_t(channel)], mapClear[channel], 1e-3);
    }
    RenderTarget& reflection = *lighting().reflectionTargets[0];
    const std::vector<float> reflected = scene->reader->readView(reflection.colorView, reflection.width, reflection.height);
    for (int channel = 0; channel < 4; ++channel) EXPECT_NEAR(reflected[size_t(channel)], mapClear[channel], 1e-3);
  }
}

// The shadow map: a 10 m patch of ground under the camera leaves its depth in the cascades around
// the middle of each layer, the cleared depth elsewhere, a smaller footprint in each wider cascade;
// a map view clears every layer. (The reads cover the top-left quarter and the middle texel: a
// whole 4096 x 4096 layer is more than one storage buffer may hold.)
TEST_F(LightingTest, TheShadowMapHoldsTheCastersDepthAndTheClearedValueElsewhere) {
  scene->terrain->writeFinestPatch(5.0 * kMetre, 1.0 * kMetre, glm::u8vec4(60, 180, 60, 255));
  scene->world->terrainRenderer->frameQueue.push(scene->terrain->upload([&] { scene->runFrame(); }));
  runFrames(2);
  ASSERT_TRUE(scene->world->isDisplayable());
  const ShadowMapArrayTarget& shadow = *lighting().shadowMap;
  const int read = shadow.width / 2 + 1;
  const auto layer = [&](uint32_t index) {
    vkDeviceWaitIdle(scene->context.device);
    return scene->reader->readLevel(shadow.depthImage, shadow.depthFormat, 0, index, read, read,
                                    VK_IMAGE_ASPECT_DEPTH_BIT);
  };
  const auto depthAt = [&](const std::vector<float>& texels, int x, int y) {
    return texels[(size_t(y) * size_t(read) + size_t(x)) * 4];
  };
  const auto drawnTexels = [&](const std::vector<float>& texels) {
    size_t count = 0;
    for (size_t i = 0; i < texels.size(); i += 4) count += texels[i] != 0.0f ? 1 : 0;
    return count;
  };
  size_t previous = 0;
  for (uint32_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    const std::vector<float> texels = layer(index);
    EXPECT_GT(depthAt(texels, read - 1, read - 1), 0.0f);
    EXPECT_EQ(depthAt(texels, 0, 0), 0.0f);
    const size_t drawn = drawnTexels(texels);
    EXPECT_GT(drawn, 0u);
    EXPECT_LT(drawn, texels.size() / 4 / 2);  // a patch, not the whole layer
    if (index > 0) {
      EXPECT_LT(drawn, previous) << "a wider cascade shows the patch smaller";
    }
    previous = drawn;
  }
  scene->world->mapMode = -1;
  runFrames(2);
  EXPECT_EQ(drawnTexels(layer(0)), 0u);
}

// The frames of the loading screen (the world loaded, not yet displayable) record the shadow map,
// ambient occlusion and reflection passes once each (which brings their targets in), one pass in a
// frame and none in the first three: the shadow map's passes one by one, then the occlusion, then the
// reflection. Nothing shown reads them before the first displayable frame, which draws each anew,
// the shadow map with its casters.
TEST_F(LightingTest, TheLoadingScreenRunsEachScenePassOnceInAFrameOfItsOwn) {
  scene->world->ssaoEnabled = true;
  scene->world->highQualityWater = true;
  // The shadow map's passes wait for its page touch to have ended.
  lighting().finishTargetTouch();
  const size_t shadowPasses = lighting().shadowMap->passCount();
  std::vector<std::string> recorded;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const size_t shadowBefore = lighting().loadingShadowPassesRun;
    const bool occlusionBefore = lighting().loadingAmbientOcclusionRun;
    const bool reflectionBefore = lighting().loadingReflectionRun;
    lighting().ssaoOutputDrawn = false;
    scene->runFrame();
    ASSERT_FALSE(scene->world->isDisplayable());
    std::vector<std::string> frame;
    for (size_t n = shadowBefore; n < lighting().loadingShadowPassesRun; ++n) frame.push_back("shadow map");
    if (lighting().loadingAmbientOcclusionRun != occlusionBefore) frame.push_back("occlusion");
    if (lighting().loadingReflectionRun != reflectionBefore) frame.push_back("reflection");
    EXPECT_LE(frame.size(), i < 3 ? 0u : 1u) << "none in the first frame and the two that draw the environment";
    EXPECT_EQ(lighting().ssaoOutputDrawn, !occlusionBefore && lighting().loadingAmbientOcclusionRun)
        << "the occlusion is drawn in its frame alone";
    recorded.insert(recorded.end(), frame.begin(), frame.end());
  }
  std::vector<std::string> expected(shadowPasses, "shadow map");
  expected.push_back("occlusion");
  expected.push_back("reflection");
  EXPECT_EQ(recorded, expected);
  // A map view records the scene passes in every frame.
  struct Case {
    int32_t mapMode;
    bool drawnWhileLoading;
  };
  for (const Case& c : {Case{0, false}, Case{-1, true}}) {
    SCOPED_TRACE(c.mapMode);
    lighting().ssaoOutputDrawn = false;
    scene->world->mapMode = c.mapMode;
    runFrames(2);
    ASSERT_FALSE(scene->world->isDisplayable());
    EXPECT_EQ(lighting().ssaoOutputDrawn, c.drawnWhileLoading);
  }
  scene->world->mapMode = 0;
  lighting().ssaoOutputDrawn = false;
  scene->terrain->writeFinestPatch(5.0 * kMetre, 1.0 * kMetre, glm::u8vec4(60, 180, 60, 255));
  scene->world->terrainRenderer->frameQueue.push(scene->terrain->upload([&] { scene->runFrame(); }));
  EXPECT_FALSE(lighting().ssaoOutputDrawn) << "the upload's frames are loading frames too";
  scene->runFrame();
  ASSERT_TRUE(scene->world->isDisplayable());
  EXPECT_TRUE(lighting().ssaoOutputDrawn);
  vkDeviceWaitIdle(scene->context.device);
  const ShadowMapArrayTarget& shadow = *lighting().shadowMap;
  const int read = shadow.width / 2 + 1;
  const std::vector<float> texels =
      scene->reader->readLevel(shadow.depthImage, shadow.depthFormat, 0, 0, read, read, VK_IMAGE_ASPECT_DEPTH_BIT);
  EXPECT_GT(texels[(size_t(read - 1) * size_t(read) + size_t(read - 1)) * 4], 0.0f) << "the patch's depth";
  EXPECT_EQ(texels[0], 0.0f) << "the cleared depth";
}

// Every texel of every face of every level of the prefiltered cube, four floats each.
std::vector<float> readPrefilteredCube(scene_test::LitWorld& scene) {
  vkDeviceWaitIdle(scene.context.device);
  const CubeMapRenderTarget& cube = scene.world->lightingManager->prefilteredEnvironmentMap();
  std::vector<float> texels;
  for (uint32_t level = 0; level < cube.mipLevels; ++level) {
    for (uint32_t face = 0; face < 6; ++face) {
      const std::array<int32_t, 2> size = cube.mipSizes[level];
      const std::vector<float> read =
          scene.reader->readLevel(cube.textureImage, cube.format, level, face, size[0], size[1]);
      texels.insert(texels.end(), read.begin(), read.end());
    }
  }
  return texels;
}

// Fills every level of the prefiltered cube with `colour` (between frames, where it is sampled).
void fillPrefilteredCube(scene_test::LitWorld& scene, const VkClearColorValue& colour) {
  vkDeviceWaitIdle(scene.context.device);
  const CubeMapRenderTarget& cube = scene.world->lightingManager->prefilteredEnvironmentMap();
  VkCommandBuffer cmd = scene.context.beginSingleTimeCommands();
  scene.context.transitionImageLayout(cmd, cube.textureImage, cube.format, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, cube.mipLevels, 6);
  const VkImageSubresourceRange everything{VK_IMAGE_ASPECT_COLOR_BIT, 0, cube.mipLevels, 0, 6};
  vkCmdClearColorImage(cmd, cube.textureImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &everything);
  scene.context.transitionImageLayout(cmd, cube.textureImage, cube.format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, cube.mipLevels, 6);
  scene.context.endSingleTimeCommands(cmd);
}

std::vector<float> repeated(const std::vector<float>& texel, size_t count) {
  std::vector<float> all;
  for (size_t i = 0; i < count; ++i) all.insert(all.end(), texel.begin(), texel.end());
  return all;
}

// The loading screen's first frame leaves the prefiltered cube as it was made; the second and the
// third leave opaque black in all of it (the capture draws nothing yet), the largest level in the
// third; the loading frames after them leave the cube as it is (a colour put there stays), until a
// map view: that frame and the loading frames after it record it again, blending each over the last.
TEST_F(LightingTest, LoadingFramesAfterTheThirdLeaveTheEnvironmentUntilAMapView) {
  ASSERT_FALSE(scene->world->isDisplayable());
  const std::vector<float> made = readPrefilteredCube(*scene);
  scene->runFrame();
  EXPECT_EQ(readPrefilteredCube(*scene), made) << "the first frame drew the cube";
  // As when the swapchain hands out the first frame's image again: the second frame's blend is not 1.
  lighting().exposureReady.assign(lighting().exposureReady.size(), true);
  scene->runFrame();
  ASSERT_NE(lighting().lastBlendFactor(), 1.0f);
  // The largest level (the first in the read) comes a frame later.
  const CubeMapRenderTarget& cube = lighting().prefilteredEnvironmentMap();
  const size_t largest = size_t(cube.mipSizes[0][0]) * size_t(cube.mipSizes[0][1]) * 6 * 4;
  const std::vector<float> second = readPrefilteredCube(*scene);
  ASSERT_EQ(second.size(), made.size());
  EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + std::ptrdiff_t(largest)),
            std::vector<float>(made.begin(), made.begin() + std::ptrdiff_t(largest)));
  EXPECT_EQ(std::vector<float>(second.begin() + std::ptrdiff_t(largest), second.end()),
            repeated({0.0f, 0.0f, 0.0f, 1.0f}, (second.size() - largest) / 4));
  scene->runFrame();
  const std::vector<float> third = readPrefilteredCube(*scene);
  ASSERT_EQ(third, repeated({0.0f, 0.0f, 0.0f, 1.0f}, third.size() / 4));

  const std::vector<float> marked = repeated({0.25f, 0.5f, 0.75f, 1.0f}, third.size() / 4);
  fillPrefilteredCube(*scene, VkClearColorValue{{0.25f, 0.5f, 0.75f, 1.0f}});
  runFrames(2 * imageCount());
  ASSERT_FALSE(scene->world->isDisplayable());
  EXPECT_EQ(readPrefilteredCube(*scene), marked) << "a later loading frame drew the cube again";

  scene->world->mapMode = -1;
  scene->runFrame();
  const std::vector<float> mapView = readPrefilteredCube(*scene);
  EXPECT_NE(mapView, marked);
  scene->world->mapMode = 0;
  scene->runFrame();
  const std::vector<float> back = readPrefilteredCube(*scene);
  EXPECT_NE(back, mapView);
  scene->runFrame();
  EXPECT_NE(readPrefilteredCube(*scene), back) << "each loading frame after the map view blends anew";
}

// What the first displayable frame shows, and the prefiltered cube and exposure it leaves, are the
// same as when every loading frame, the first among them, records the capture and the prefilter:
// the loading frames that leave them would have drawn exactly what was there. Also when the second
// or the third frame is a map view, which draws what the first frame left before its own.
TEST_F(LightingTest, TheFirstShownFrameIsTheSameAsWithTheEnvironmentDrawnInEveryLoadingFrame) {
  struct Shown {
    std::vector<float> mainTarget;
    std::vector<float> cube;
    std::vector<float> exposure;
    float blend = 0.0f;
  };
  const auto showAfterLoading = [&](bool everyLoadingFrame, int mapViewFrame) {
    SCOPED_TRACE(everyLoadingFrame ? "drawn in every loading frame" : "left after the third");
    scene.reset();
    scene = std::make_unique<scene_test::LitWorld>(12, 64, 36, 10.0);
    scene->world->sunDirection = glm::normalize(glm::dvec3(0.3, 0.0, 1.0));
    // Every frame drawing the environment, as if each were one after the first that found nothing
    // settled. (The scene passes' loading run then begins earlier: the shown frame draws them anew.)
    if (everyLoadingFrame) lighting().firstFrameRecorded = true;
    const auto frame = [&] {
      if (everyLoadingFrame) lighting().loadingEnvironmentSettled = false;
      scene->runFrame();
    };
    for (int i = 0; i < 2 * imageCount() + 1; ++i) {
      scene->world->mapMode = i == mapViewFrame ? -1 : 0;
      frame();
      // As when the swapchain hands out the first frame's image again: no later blend is 1.
      lighting().exposureReady.assign(lighting().exposureReady.size(), true);
    }
    EXPECT_FALSE(scene->world->isDisplayable());
    scene->terrain->writeFinestPatch(200.0 * kMetre, 1.0 * kMetre, glm::u8vec4(60, 180, 60, 255));
    scene->world->terrainRenderer->frameQueue.push(scene->terrain->upload(frame));
    frame();
    EXPECT_TRUE(scene->world->isDisplayable());
    Shown shown;
    shown.mainTarget = scene->readMainTarget();
    shown.cube = readPrefilteredCube(*scene);
    shown.exposure = scene->reader->readView(lighting().exposureTarget().renderWithView, 1, 1);
    shown.blend = lighting().lastBlendFactor();
    return shown;
  };
  // The frame (from 0) that is a map view; -1 for none.
  for (int mapViewFrame : {-1, 1, 2}) {
    SCOPED_TRACE(mapViewFrame);
    const Shown every = showAfterLoading(true, mapViewFrame);
    const Shown left = showAfterLoading(false, mapViewFrame);
    EXPECT_EQ(left.blend, every.blend);
    EXPECT_EQ(left.exposure, every.exposure);
    EXPECT_EQ(left.cube, every.cube);
    EXPECT_EQ(left.mainTarget, every.mainTarget);
    EXPECT_NE(every.cube, repeated({0.0f, 0.0f, 0.0f, 1.0f}, every.cube.size() / 4)) << "the shown frame drew the cube";
  }
}

TEST_F(LightingTest, EachImagesFirstFrameResetsAndAMapViewRaisesTheBlend) {
  // A frame of an image that has had none pushes 1.0; later frames of it the adapted factor.
  const auto frameWith = [&](float adapted) {
    const std::vector<bool> ready = lighting().exposureReady;
    scene->runFrame();
    const bool first = !ready[size_t(currentImage())];
    EXPECT_FLOAT_EQ(lighting().lastBlendFactor(), first ? 1.0f : adapted);
    EXPECT_TRUE(lighting().exposureReady[size_t(currentImage())]);
    return first;
  };
  ASSERT_TRUE(frameWith(0.1f));
  vkDeviceWaitIdle(scene->context.device);
  const std::vector<float> exposure = scene->reader->readView(lighting().exposureTarget().renderWithView, 1, 1);
  EXPECT_EQ(exposure, (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}));
  for (int i = 0; i < 2 * imageCount(); ++i) frameWith(0.1f);

  scene->world->mapMode = 1;
  frameWith(0.1f);
  scene->world->mapMode = 0;
  for (int n = 1; n <= 4; ++n) frameWith(float(0.2 * (1.0 - 0.01 * n)));
}

TEST_F(LightingTest, ReflectionTargetsComeWithHighQualityWaterAndGoInTheFourthFrameWithout) {
  EXPECT_FALSE(lighting().reflectionTargets[0]);
  scene->world->highQualityWater = true;
  scene->runFrame();
  ASSERT_TRUE(lighting().reflectionTargets[0]);
  EXPECT_FALSE(lighting().reflectionTargets[1]);  // one eye without VR
  EXPECT_EQ(lighting().reflectionRenderPass(), &lighting().reflectionTargets[0]->renderPassInfo);
  scene->world->highQualityWater = false;
  for (int frame = 1; frame <= 3; ++frame) {
    scene->runFrame();
    EXPECT_TRUE(lighting().reflectionTargets[0]) << "frame " << frame;
  }
  scene->runFrame();
  EXPECT_FALSE(lighting().reflectionTargets[0]);
  EXPECT_EQ(lighting().reflectionRenderPass(), nullptr);
}

// On a GPU that renders in system memory, the thread that brings the targets' pages in (the water
// reflection's images, then the shadow map's) has ended before the reflection targets go, as it
// has before their first pass: nothing it writes back is freed or drawn meanwhile.
TEST_F(LightingTest, TheTargetsPageTouchEndsBeforeTheReflectionTargetsGo) {
  scene->world->highQualityWater = true;
  LightingManager manager(&scene->context, scene->world.get(), camera(), scene->parts.cache->atmosphere.get(),
                          scene->noise.get());
  ASSERT_TRUE(manager.reflectionTargets[0]);
  scene->world->highQualityWater = false;
  for (int frame = 1; frame <= 4; ++frame) manager.ensureReflectionTargets();
  EXPECT_FALSE(manager.reflectionTargets[0]);
  EXPECT_TRUE(manager.targetTouchEnded());
}

TEST_F(LightingTest, ScriptsAddAndRemoveLightsAndNonFiniteValuesAreRefused) {
  VXLuaEnvironment& env = *scene->parts.environment;
  scripting_test::run(env,
                      "lm = vxrequire('mainThread/lightManager')\n"
                      "lm:addLight('2a', vxm.vec3(0, 0, 1), vxm.vec3(1, 0.5, 0.25))");
  ASSERT_EQ(lighting().lights.size(), 1u);
  EXPECT_EQ(lighting().lights[0].objectID, 0x2au);
  EXPECT_EQ(lighting().lights[0].colour, glm::vec4(1.0f, 0.5f, 0.25f, 1.0f));
  struct Case {
    const char* call;
    const char* message;
  };
  for (const Case& c : {Case{"lm.bridge:addLightForObject('2b', vxm.vec3(0/0, 0, 1), vxm.vec3(1, 1, 1))", "position"},
                        Case{"lm.bridge:addLightForObject('2b', vxm.vec3(0, 0, 1), vxm.vec3(1, 1/0, 1))", "colour"}}) {
    const std::string error =
        scripting_test::eval(env, std::string("select(2, pcall(function() ") + c.call + " end))");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  EXPECT_EQ(lighting().lights.size(), 1u);
  scripting_test::run(env, "lm:removeLight('2a')");
  EXPECT_TRUE(lighting().lights.empty());
}

}  // namespace
