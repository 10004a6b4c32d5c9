// The terrain renderer with the test producer's frames: taking frames, the material texture's
// hand-over, the levels each pass draws, the uniform blocks and the sea drawables.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "LitWorldSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "scene/LightingManager.h"
#include "scene/TerrainRenderer.h"

namespace {

using scene_test::kMetre;

// The tests read the finest patch's buffers at index kLevels - 1, so with twelve levels that is
// level 11.
constexpr int32_t kLevels = 12;

// Each test builds its own LitWorld and drops it in TearDown before the validated base tears down,
// so the world's Vulkan objects are gone before the base's checks run.
class TerrainRendererTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    scene = std::make_unique<scene_test::LitWorld>(kLevels, 64, 36, 10.0);
    scene->world->sunDirection = glm::normalize(glm::dvec3(0.3, 0.0, 1.0));
  }
  void TearDown() override {
    scene.reset();
    ValidatedTest::TearDown();
  }
  TerrainRenderer& terrain() { return *scene->world->terrainRenderer; }
  // The callback lets the producer run scene frames during its upload. The frame comes back by
  // value and nothing is pushed to the renderer's queue here.
  ClientTerrainRenderData upload() { return scene->terrain->upload([&] { scene->runFrame(); }); }
  std::unique_ptr<scene_test::LitWorld> scene;
};

TEST_F(TerrainRendererTest, FramesPushedTogetherAreTakenOneAFrameOldestFirst) {
  scene->terrain->writeFinestPatch(100.0 * kMetre, 0.0, glm::u8vec4(200, 40, 40, 255));
  const ClientTerrainRenderData first = upload();
  scene->terrain->writeFinestPatch(300.0 * kMetre, 0.0, glm::u8vec4(40, 200, 40, 255));
  const ClientTerrainRenderData second = upload();
  // The two frames must hold different finest-level buffers, or the checks below could not tell
  // which frame the renderer took.
  ASSERT_NE(first.terrain[kLevels - 1].vertexBuffer.buffer, second.terrain[kLevels - 1].vertexBuffer.buffer);
  EXPECT_FALSE(terrain().hasData);
  EXPECT_FALSE(scene->world->isDisplayable());
  // Both frames are queued before any frame runs, so the checks expect one taken per runFrame in
  // push order: first, then second.
  terrain().frameQueue.push(first);
  terrain().frameQueue.push(second);
  scene->runFrame();
  EXPECT_TRUE(terrain().hasData);
  EXPECT_TRUE(scene->world->isDisplayable());
  EXPECT_EQ(terrain().levels[kLevels - 1].vertexBuffer.buffer, first.terrain[kLevels - 1].vertexBuffer.buffer);
  scene->runFrame();
  EXPECT_EQ(terrain().levels[kLevels - 1].vertexBuffer.buffer, second.terrain[kLevels - 1].vertexBuffer.buffer);
  // An empty queue leaves the renderer with what it has.
  scene->runFrame();
  EXPECT_EQ(terrain().levels[kLevels - 1].vertexBuffer.buffer, second.terrain[kLevels - 1].vertexBuffer.buffer);
}

TEST_F(TerrainRendererTest, TheMaterialTextureIsHandedOverOnlyWhenItsImageChanges) {
  // Before any material texture is bound, the renderer's view is expected to be the null handle.
  const VkImageView standIn = VK_NULL_HANDLE;
  // A frame published before the texture's first upload names no image: nothing is handed over.
  scene->terrain->writeLowPatch(kLevels - 2, 100.0 * kMetre, 0.0);
  ClientTerrainRenderData early = upload();
  // Clearing the binding makes this frame name no image, as if it were published before the
  // texture's first upload.
  early.texture = TerrainTextureBinding{};
  terrain().frameQueue.push(early);
  scene->runFrame();
  EXPECT_TRUE(terrain().hasData);
  EXPECT_EQ(terrain().materialTexture.view, standIn);
  EXPECT_EQ(terrain().materialBindCount, 0);

  scene->terrain->fillMaterial(glm::u8vec4(10, 200, 10, 255));
  const ClientTerrainRenderData textured = upload();
  ASSERT_NE(textured.texture.image.image, VK_NULL_HANDLE);
  terrain().frameQueue.push(textured);
  scene->runFrame();
  EXPECT_EQ(terrain().materialBindCount, 1);
  EXPECT_EQ(terrain().materialTexture.image, textured.texture.image.image);
  // The same image again: no barrier, no new binding.
  terrain().frameQueue.push(scene->terrain->frame());
  scene->runFrame();
  EXPECT_EQ(terrain().materialBindCount, 1);
  // A new upload lands in another slot: the old image goes back, the new one is taken.
  scene->terrain->fillMaterial(glm::u8vec4(200, 10, 10, 255));
  const ClientTerrainRenderData next = upload();
  ASSERT_NE(next.texture.image.image, textured.texture.image.image);
  terrain().frameQueue.push(next);
  scene->runFrame();
  EXPECT_EQ(terrain().materialBindCount, 2);
  EXPECT_EQ(terrain().materialTexture.image, next.texture.image.image);
}

TEST_F(TerrainRendererTest, EachPassDrawsItsLevels) {
  // Levels 6 to 10 get low patches and level 11 the finest, so six levels hold data; the sea is
  // written on level 8.
  for (int32_t level = 6; level < kLevels - 1; ++level) scene->terrain->writeLowPatch(level, 50.0 * kMetre, 5.0 * kMetre);
  scene->terrain->writeFinestPatch(50.0 * kMetre, 0.0, glm::u8vec4(90, 90, 90, 255));
  scene->terrain->writeSea(8, 50.0 * kMetre);
  terrain().frameQueue.push(upload());
  scene->runFrame();
  // High quality water is switched on only after the first frame has taken data, and the next
  // runFrame applies it.
  scene->world->highQualityWater = true;
  scene->runFrame();
  struct Case {
    int32_t passType;
    std::vector<int32_t> levels;
  };
  // Passes 0 and 3 draw all six levels, finest first. Pass 1 draws levels 11 to 9 and pass 2 draws
  // levels 8 to 6, split at 8, the deepest sea level checked below.
  for (const Case& c : {Case{0, {11, 10, 9, 8, 7, 6}}, Case{3, {11, 10, 9, 8, 7, 6}}, Case{1, {11, 10, 9}},
                        Case{2, {8, 7, 6}}}) {
    EXPECT_EQ(terrain().levelsDrawn(c.passType), c.levels) << "pass type " << c.passType;
  }
  EXPECT_EQ(scene->world->deepestSeaLevel(), 8);
  scene->world->highQualityWater = false;
  scene->runFrame();
  // With high quality water off, pass 2 draws no level.
  EXPECT_TRUE(terrain().levelsDrawn(2).empty());
}

TEST_F(TerrainRendererTest, TheFragmentBlockMarksAmbientOcclusionOnlyInTheNormalView) {
  scene->terrain->writeFinestPatch(50.0 * kMetre, 0.0, glm::u8vec4(90, 90, 90, 255));
  terrain().frameQueue.push(upload());
  struct Case {
    bool ssao;
    int32_t mapMode;
    int32_t expected;
  };
  // Only ssao on with map mode 0 should set the flag. Ssao off, map mode 2 or map mode -1 each
  // leave it 0.
  for (const Case& c : {Case{true, 0, 1}, Case{false, 0, 0}, Case{true, 2, 0}, Case{true, -1, 0}}) {
    scene->world->ssaoEnabled = c.ssao;
    scene->world->mapMode = c.mapMode;
    scene->runFrame();
    // The block is read from the first terrain drawable's mapped "f0" buffer for the swapchain
    // image of the frame just run.
    VXDrawable& drawable = *terrain().terrainDrawables[0];
    const uint32_t image = scene->context.frameCommandBuffers->currentImageIndex;
    int32_t flags[2];
    // The 8 bytes at offset 64 hold two int32 values: the pass type first, then the ambient
    // occlusion flag.
    std::memcpy(flags, static_cast<const uint8_t*>(drawable.dynamicUBOs.at("f0")[0][image].allocInfo.pMappedData) + 64, 8);
    EXPECT_EQ(flags[0], 0) << "pass type of the main pass";
    EXPECT_EQ(flags[1], c.expected) << "ssao " << c.ssao << ", map mode " << c.mapMode;
  }
}

TEST_F(TerrainRendererTest, HighQualityWaterSwitchesTheSeaAndTheReflectionDrawables) {
  scene->terrain->writeLowPatch(kLevels - 2, 50.0 * kMetre, 0.0);
  scene->terrain->fillMaterial(glm::u8vec4(10, 200, 10, 255));
  terrain().frameQueue.push(upload());
  scene->runFrame();
  EXPECT_EQ(terrain().seaDrawable->pipelineName, "seaBasic");
  EXPECT_FALSE(terrain().reflectDrawables[0]);

  scene->world->highQualityWater = true;
  scene->runFrame();
  EXPECT_EQ(terrain().seaDrawable->pipelineName, "sea");
  ASSERT_TRUE(terrain().reflectDrawables[0] && terrain().reflectDrawables[1]);

  scene->world->highQualityWater = false;
  scene->runFrame();
  EXPECT_EQ(terrain().seaDrawable->pipelineName, "seaBasic");
  EXPECT_FALSE(terrain().reflectDrawables[0] || terrain().reflectDrawables[1]);

  // On again: the low reflection drawable gets the material texture that is bound now.
  scene->world->highQualityWater = true;
  // The reflection targets are made first, so updateSeaDrawables can build the reflection
  // drawables outside a frame, and their pending writes can be read before any frame consumes
  // them.
  scene->world->lightingManager->ensureReflectionTargets();
  terrain().updateSeaDrawables();
  ASSERT_TRUE(terrain().reflectDrawables[1]);
  const auto& pending = terrain().reflectDrawables[1]->pendingTextureWrites[0];
  ASSERT_FALSE(pending.empty());
  // The pending writes are nested maps. The "mat" binding of the first inner entry must name the
  // view that is bound now.
  const DescriptorWriteRecord& record = pending.begin()->second.begin()->second.at("mat");
  EXPECT_EQ(record.imageViews.at(0), terrain().materialTexture.view);
  // A frame then runs with these writes still pending, under the validation layer.
  scene->runFrame();
}

TEST(TerrainRendererLevels, LevelCountsOutsideTheTerrainsAreRefused) {
  scene_test::LitWorld scene(12, 32, 18, 10.0);
  // Counts of 7, 23 and 0 must each throw runtime_error when the constructor is given a world
  // built with 12 levels.
  for (int32_t count : {7, 23, 0}) {
    EXPECT_THROW(TerrainRenderer(count, scene.parts.cache, scene.world.get(), scene.world->lightingManager.get(),
                                 scene.parts.cache->atmosphere.get()),
                 std::runtime_error)
        << count;
  }
}

TEST_F(TerrainRendererTest, FramesStillQueuedReleaseTheirBuffersWhenTheRendererGoes) {
  scene->terrain->writeFinestPatch(50.0 * kMetre, 0.0, glm::u8vec4(90, 90, 90, 255));
  ClientTerrainRenderData queued = upload();
  // An extra GPU-only buffer is added to the queued frame's release list. That frame is never
  // taken, so the buffer can only be released when the renderer is destroyed.
  VMABuffer retired;
  VmaAllocationCreateInfo info{};
  info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  scene->context.createVMABuffer(64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, info, retired.buffer, retired.allocation,
                                 nullptr);
  queued.buffersToRelease.push_back(retired);
  terrain().frameQueue.push(queued);
  // buffersReleasedBy watches the retired buffer while the renderer is reset, and the check
  // expects it released exactly once.
  const std::set<VkBuffer> released = render_test::buffersReleasedBy(
      scene->context, {retired.buffer}, [&] { scene->world->terrainRenderer.reset(); });
  EXPECT_EQ(released.count(retired.buffer), 1u);
}

}  // namespace
