// The resource cache's construction and destruction: the shared tables it builds and what it
// releases when it goes.
#include <gtest/gtest.h>

#include <set>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"

namespace {

class VXCacheTest : public render_test::ValidatedTest {};

TEST_F(VXCacheTest, BuildsTheSharedTablesAndReleasesEverythingWhenDestroyed) {
  VulkanContext* ctx = render_test::sharedWindowContext().context;
  render_test::SharedCache& shared = render_test::sharedCache();
  auto cache = std::make_unique<VXCache>(ctx, shared.environment.get(), shared.modManager.get(), nullptr, nullptr,
                                         shared.cameraUBO.get(), nullptr, nullptr, true, nullptr);
  EXPECT_EQ(cache->context, ctx);
  EXPECT_EQ(cache->cameraUBO, shared.cameraUBO.get());
  EXPECT_TRUE(cache->vrActive);
  EXPECT_EQ(cache->worldUIObjectManager, nullptr);
  ASSERT_NE(cache->objectCubeMap, nullptr);
  EXPECT_NE(cache->objectCubeMap->view, VK_NULL_HANDLE);
  ASSERT_NE(cache->brdfTable, nullptr);
  EXPECT_EQ(std::make_pair(cache->brdfTable->width, cache->brdfTable->height), std::make_pair(64, 64));
  EXPECT_EQ(cache->brdfTable->path, getResourcePath("img/brdf.RAW"));
  ASSERT_NE(cache->atmosphere, nullptr);
  EXPECT_EQ(cache->atmosphere->context, ctx);
  std::set<std::string> fonts;
  for (const std::string& entry : getDirectoryContents(getResourcePath("fonts/fontFiles"))) {
    fonts.insert(removeExtensionForPath(entry));
  }
  EXPECT_EQ(cache->fontFileNames, fonts);

  const std::vector<VkVertexInputBindingDescription> vertexBindings{{0, 16, VK_VERTEX_INPUT_RATE_VERTEX}};
  const std::vector<VkVertexInputAttributeDescription> vertexAttributes{{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                                        {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
  const std::vector<DescriptorBindingInfo> bindings{
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, 1},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, 1},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT, 1}};
  // A variant of its own for the main render pass: other tests use variant 0 of the shared cache.
  constexpr int32_t variant = 90;
  GraphicsPipeline* pipeline = cache->getPipeline("tests/texturedColor", ctx->mainRenderPassInfo, vertexBindings,
                                                  vertexAttributes, bindings, variant);
  ASSERT_TRUE(pipeline && pipeline->usable());
  // Another cache builds its own: pipelines belong to the cache that made them.
  EXPECT_NE(pipeline, shared.cache->getPipeline("tests/texturedColor", ctx->mainRenderPassInfo, vertexBindings,
                                                vertexAttributes, bindings, variant));

  // The atmosphere's blocks go through the deferred release; the rest at once.
  const std::set<VkBuffer> blocks{cache->atmosphere->uniformA.buffer, cache->atmosphere->uniformB.buffer};
  vkDeviceWaitIdle(ctx->device);
  EXPECT_EQ(render_test::buffersReleasedBy(*ctx, blocks, [&] { cache.reset(); }), blocks);
}

TEST_F(VXCacheTest, ANewCacheTakesTheAtmosphereHandedOnAndItOutlivesTheCacheItCameFrom) {
  VulkanContext* ctx = render_test::sharedWindowContext().context;
  render_test::SharedCache& shared = render_test::sharedCache();
  auto first = render_test::makeCache(shared.modManager.get());
  ASSERT_NE(first->atmosphere, nullptr);
  VXAtmosphere* atmosphere = first->atmosphere.get();
  const std::set<VkBuffer> blocks{atmosphere->uniformA.buffer, atmosphere->uniformB.buffer};
  const VkImageView inscatter = atmosphere->inscatter->view;
  render_test::TextureReader reader(*ctx);
  const std::vector<float> slice = reader.readSlice(inscatter, 1024, 128, 20);
  ASSERT_FALSE(slice.empty());

  // Taken out of the old cache, it is not released with that cache.
  std::unique_ptr<VXAtmosphere> kept = std::move(first->atmosphere);
  vkDeviceWaitIdle(ctx->device);
  EXPECT_TRUE(render_test::buffersReleasedBy(*ctx, blocks, [&] { first.reset(); }).empty());

  auto second = std::make_unique<VXCache>(ctx, shared.environment.get(), shared.modManager.get(), nullptr, nullptr,
                                          shared.cameraUBO.get(), nullptr, nullptr, false, nullptr, std::move(kept));
  ASSERT_EQ(second->atmosphere.get(), atmosphere);
  EXPECT_EQ(second->atmosphere->inscatter->view, inscatter);
  // Its tables hold what they held after the cache they came from went.
  EXPECT_EQ(reader.readSlice(second->atmosphere->inscatter->view, 1024, 128, 20), slice);

  // The cache that owns it now releases it.
  vkDeviceWaitIdle(ctx->device);
  EXPECT_EQ(render_test::buffersReleasedBy(*ctx, blocks, [&] { second.reset(); }), blocks);
}

}  // namespace
