// Render targets on lavapipe: structure, clear values, and the resolved colour read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"

namespace {

// Checks how RenderTarget builds its attachments and clear values for different sample counts,
// with and without depth, and that a cleared target reads back its clear colour. The fixture sets
// up validation through its base class, then borrows the shared window context, so every test uses
// the same device and its main render target. Each case builds a target, checks its multisample
// views and the number of clear values, then clears it through TextureReader and compares every
// texel.
class RenderTargetTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
  }
  VulkanContext* ctx = nullptr;
};

using render_test::allTexelsAre;
using render_test::TextureReader;

// Lavapipe offers 1 and 4 samples: a request of 2 builds with 1 sample (no multisampled image,
// no resolve), one of 8 with 4; every pass is validation-clean and clears to the colour.
TEST_F(RenderTargetTest, ClearedTargetsReadBackTheClearColour) {
  struct Case {
    VkFormat format;
    bool depth;
    int requested;
    int samples;
  } cases[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, true, 4, 4},  {VK_FORMAT_R8G8B8A8_UNORM, false, 4, 4},
      {VK_FORMAT_R8G8B8A8_UNORM, true, 1, 1},  {VK_FORMAT_R8G8B8A8_UNORM, false, 1, 1},
      {VK_FORMAT_R8G8B8A8_UNORM, true, 2, 1},  {VK_FORMAT_R8G8B8A8_UNORM, false, 2, 1},
      {VK_FORMAT_R8G8B8A8_UNORM, true, 8, 4},  {VK_FORMAT_R8G8B8A8_UNORM, false, 8, 4},
  };
  TextureReader reader(*ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " requested " << c.requested);
    RenderTarget target(ctx, 16, 12, c.format, c.depth, c.requested, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
    EXPECT_EQ(target.renderPassInfo.samples, c.samples);
    EXPECT_EQ(target.multisampled, c.samples > 1);
    EXPECT_EQ(target.msaaView != VK_NULL_HANDLE, c.samples > 1);
    // One clear value for colour, one more with depth, one more when multisampled: depth with 4
    // samples gives 3, no depth with 1 sample gives 1.
    EXPECT_EQ(target.clearValues({1, 0, 0, 1}).size(), size_t(1 + c.depth + (c.samples > 1)));
    std::vector<float> texels = reader.clearAndRead(target, {1, 0, 0, 1});
    // 16 x 12 texels of four floats each, 768 values.
    ASSERT_EQ(texels.size(), 16u * 12u * 4u);
    EXPECT_TRUE(allTexelsAre(texels, {1, 0, 0, 1}));
  }
  // The floating-point main render target resolves its 4 samples as well, beyond 1.0.
  std::vector<float> texels = reader.clearAndRead(*ctx->mainRenderTarget, {0.25f, 0.5f, 2.0f, 1});
  EXPECT_TRUE(allTexelsAre(texels, {0.25f, 0.5f, 2.0f, 1}));
}

TEST_F(RenderTargetTest, AttachmentsAndClearValues) {
  RenderTarget msaa(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 4, VK_FILTER_NEAREST, VK_FILTER_LINEAR);
  EXPECT_TRUE(msaa.multisampled);
  EXPECT_NE(msaa.msaaView, VK_NULL_HANDLE);
  EXPECT_EQ(msaa.depthView, VK_NULL_HANDLE);
  // A multisampled target has one view per swapchain image, and each of them is the resolved
  // colour view.
  ASSERT_EQ(msaa.perImageViews.size(), size_t(ctx->swapchainImageCount()));
  for (VkImageView v : msaa.perImageViews) EXPECT_EQ(v, msaa.colorView);

  RenderTarget withDepth(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, true, 4, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  std::vector<VkClearValue> v = withDepth.clearValues({1, 0, 0, 1});
  ASSERT_EQ(v.size(), 3u);
  // With multisampling the requested colour lands third; the first value is black with alpha 1 and
  // depth clears to 0.
  EXPECT_EQ(v[0].color.float32[0], 0.0f);
  EXPECT_EQ(v[0].color.float32[3], 1.0f);
  EXPECT_EQ(v[1].depthStencil.depth, 0.0f);
  EXPECT_EQ(v[2].color.float32[0], 1.0f);

  RenderTarget single(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, true, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  EXPECT_FALSE(single.multisampled);
  v = single.clearValues({1, 0, 0, 1});
  // Without multisampling only colour and depth remain, and the requested colour comes first.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].color.float32[0], 1.0f);
  EXPECT_EQ(v[1].depthStencil.depth, 0.0f);
}

}  // namespace
