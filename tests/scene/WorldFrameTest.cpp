// The world's share of the application frame, recorded through the application's frame on the
// validated context (any validation message fails the test): what the map mode keeps out of the
// lighting targets and the particles, and the stars that the environment cube never holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "LitWorldSupport.h"
#include "render/CacheTestSupport.h"
#include "render/LightingTargets.h"
#include "render/RenderTestSupport.h"
#include "scene/LightingManager.h"
#include "scene/LocalPlayer.h"
#include "scene/SkyRenderer.h"
#include "scene/TerrainRenderer.h"
#include "scene/WorldSources.h"
#include "scripting/ModManager.h"
#include "services/ParticleManager.h"

namespace {

using scene_test::kMetre;

// Ground 1 m under a camera 10 m up, sea on the right, water reflections on.
class WorldFrameTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    scene = std::make_unique<scene_test::LitWorld>(12, 256, 144, 10.0);
    scene->world->highQualityWater = true;
    scene->terrain->writeFinestPatch(3000.0 * kMetre, 1.0 * kMetre, glm::u8vec4(40, 170, 40, 255));
    scene->terrain->writeSea(11, 3000.0 * kMetre);
    scene->world->terrainRenderer->frameQueue.push(scene->terrain->upload([&] { scene->runFrame(); }));
  }
  void TearDown() override {
    scene.reset();
    ValidatedTest::TearDown();
  }
  void runFrames(int count) {
    for (int i = 0; i < count; ++i) scene->runFrame();
    vkDeviceWaitIdle(scene->context.device);
  }
  LightingManager& lighting() { return *scene->world->lightingManager; }
  std::vector<float> captureFace(uint32_t face) {
    const CubeCaptureTarget& capture = *lighting().environmentCapture;
    return scene->reader->readLevel(capture.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0, face, capture.width,
                                    capture.height);
  }
  std::vector<float> reflection() {
    RenderTarget& target = *lighting().reflectionTargets[0];
    return scene->reader->readView(target.colorView, target.width, target.height);
  }

  std::unique_ptr<scene_test::LitWorld> scene;
};

// Every texel (four floats) equals the first one.
bool uniform(const std::vector<float>& texels) {
  for (size_t i = 4; i < texels.size(); ++i) {
    if (texels[i] != texels[i % 4]) return false;
  }
  return true;
}

// The brightest colour channel of any texel, and the median of the texels' brightest channels.
struct Brightness {
  float brightest = 0.0f;
  float median = 0.0f;
};
Brightness brightness(const std::vector<float>& texels, size_t firstTexel, size_t texelCount) {
  std::vector<float> values;
  for (size_t t = firstTexel; t < firstTexel + texelCount; ++t) {
    values.push_back(std::max({texels[t * 4], texels[t * 4 + 1], texels[t * 4 + 2]}));
  }
  std::sort(values.begin(), values.end());
  return {values.back(), values[values.size() / 2]};
}

// (The shadow map's cascades, 4096 x 4096 each, are too large for the test's texture reader.)
TEST_F(WorldFrameTest, OutsideTheNormalViewTheCaptureAndReflectionAreCleared) {
  // The normal view first, so that the targets hold a drawn scene before the map view clears them.
  struct Case {
    int32_t mapMode;
    bool drawn;
  };
  for (const Case& c : {Case{0, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.mapMode);
    scene->world->mapMode = c.mapMode;
    runFrames(scene->context.swapchainImageCount() + 1);
    ASSERT_TRUE(scene->world->isDisplayable());
    // The capture sees sky and ground, the reflection sky and sea: not one colour.
    bool captureUniform = true;
    for (uint32_t face = 0; face < 6; ++face) captureUniform = captureUniform && uniform(captureFace(face));
    EXPECT_EQ(captureUniform, !c.drawn);
    EXPECT_EQ(uniform(reflection()), !c.drawn);
  }
}

// The base library's smoke, made as the world's load makes its particle manager, stepped by the
// test in place of the particle thread.
class WorldParticlesTest : public WorldFrameTest {
 protected:
  void SetUp() override {
    WorldFrameTest::SetUp();
    World& world = *scene->world;
    ParticleManagerSetup setup;
    setup.world = world.sources.get();
    setup.lighting = world.lightingManager.get();
    setup.luaEnvironment = scene->parts.environment.get();
    setup.cache = scene->parts.cache;
    setup.libraries = &render_test::sharedCache().modManager->libraries();
    setup.playerPosition = world.localPlayer->pos;
    setup.clockNanoseconds = [this] { return clock; };
    world.particleManager = std::make_unique<ParticleManager>(setup);
  }
  ParticleManager& particles() { return *scene->world->particleManager; }
  // A puff of 2 m at `position`, living long enough for the test; steps until it is drawable.
  void puffAt(const glm::dvec3& position) {
    const double at[3] = {position.x, position.y, position.z};
    const double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double values[4] = {0.001, 1.0, 2.0, 0.0};
    particles().addEmitter(0, at, rotation, values, false);
    for (int i = 0; i < 8; ++i) {
      particles().exchangeWithParticleThread(scene->world->localPlayer->pos, 10.0 * kMetre, 1.0);
      clock += 50'000'000;
      ASSERT_TRUE(particles().threadState->step());
      VulkanContext& context = scene->context;
      for (int k = 0; k < 2; ++k) {
        vkWaitForFences(context.device, 1, &context.transferFence, VK_TRUE, UINT64_MAX);
        context.submitAsyncTransfers();
      }
      vkWaitForFences(context.device, 1, &context.transferFence, VK_TRUE, UINT64_MAX);
    }
    ASSERT_GT(particles().renderGroups[0].drawData.indexCount, 0);
  }
  // Marks every image's block "v0" of the group's main drawable.
  void markBlocks() {
    for (VMABuffer& buffer : particles().renderGroups[0].mainDrawable->dynamicUBOs.at("v0")[0]) {
      std::memset(buffer.allocInfo.pMappedData, 0x5a, 16);
    }
  }
  bool marked(uint32_t image) {
    const VMABuffer& buffer = particles().renderGroups[0].mainDrawable->dynamicUBOs.at("v0")[0].at(image);
    const auto* bytes = static_cast<const uint8_t*>(buffer.allocInfo.pMappedData);
    return std::all_of(bytes, bytes + 16, [](uint8_t byte) { return byte == 0x5a; });
  }
  size_t blockCount() { return particles().renderGroups[0].mainDrawable->dynamicUBOs.at("v0")[0].size(); }
  size_t markedBlocks() {
    size_t count = 0;
    for (uint32_t image = 0; image < blockCount(); ++image) count += marked(image) ? 1 : 0;
    return count;
  }
  int64_t clock = 1'000'000'000;
};

// 8 m ahead and 3 m under the camera, in the lower half of the picture.
glm::dvec3 puffPosition(const glm::dvec3& camera) { return camera + glm::dvec3(8.0, 0.0, -3.0) * kMetre; }

TEST_F(WorldParticlesTest, AMapViewNeitherUpdatesNorDrawsParticles) {
  const int x = int(scene->width / 2), y = 110;
  scene->world->mapMode = -1;
  runFrames(2);
  const glm::vec4 bare = scene->pixel(scene->readMainTarget(), x, y);
  puffAt(puffPosition(scene->world->localPlayer->pos));
  markBlocks();
  runFrames(scene->context.swapchainImageCount() + 1);
  EXPECT_EQ(markedBlocks(), blockCount());
  const glm::vec4 mapView = scene->pixel(scene->readMainTarget(), x, y);
  EXPECT_NEAR(mapView.r, bare.r, 0.02f);
  EXPECT_NEAR(mapView.g, bare.g, 0.02f);
  EXPECT_NEAR(mapView.b, bare.b, 0.02f);
}

TEST_F(WorldParticlesTest, TheNormalViewUpdatesAndDrawsParticles) {
  const int x = int(scene->width / 2), y = 110;
  scene->world->mapMode = 0;
  runFrames(2);
  const glm::vec4 bare = scene->pixel(scene->readMainTarget(), x, y);
  puffAt(puffPosition(scene->world->localPlayer->pos));
  markBlocks();
  runFrames(scene->context.swapchainImageCount() + 1);
  // The block of the image the last frame drew into was written (a frame writes its image's only).
  EXPECT_FALSE(marked(scene->context.frameCommandBuffers->currentImageIndex));
  const glm::vec4 drawn = scene->pixel(scene->readMainTarget(), x, y);
  EXPECT_GT(glm::length(glm::vec3(drawn) - glm::vec3(bare)), 0.1f);
}

// At midnight under a clear sky the capture's upward face is dark throughout: the sky renderer
// draws no stars in the cube pass, and the sun's disc below the ground stays on the downward face.
TEST_F(WorldFrameTest, AtNightTheCubeCaptureHoldsNoStar) {
  scene->world->mapMode = 0;
  scene->world->cloudCover = 0.0;
  scene->world->sunDirection = glm::dvec3(0.0, 0.0, -1.0);
  runFrames(scene->context.swapchainImageCount() + 1);
  ASSERT_TRUE(scene->world->skyRenderer->starsVisible);
  // The capture's upward face (+Z here): the night sky without a single bright point.
  const CubeCaptureTarget& capture = *lighting().environmentCapture;
  const Brightness up = brightness(captureFace(4), 0, size_t(capture.width) * size_t(capture.height));
  EXPECT_LT(up.brightest, up.median + 0.01f) << "median " << up.median;
}

}  // namespace
