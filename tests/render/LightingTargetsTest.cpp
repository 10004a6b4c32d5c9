// The lighting passes' render targets on lavapipe: the sampleable depth format and its pass, the
// ping-pong target's layouts, one draw into every cube face and cascade layer (each showing which
// view drew it) in one multiview pass and in a pass per layer, the cube map's levels, and what a
// refused or half-built target leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "render/CacheTestSupport.h"
#include "render/CubeFaceDraws.h"
#include "render/LightingTargets.h"
#include "render/LightingTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VXDrawQuad.h"

namespace {

using render_test::allTexelsAre;
using render_test::blockQuad;
using render_test::recordFrame;
using render_test::TextureReader;
using render_test::writeBlock;

constexpr VkFormatFeatureFlags kSampledDepth =
    VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;

// Red written by view v of the colour test pipeline.
float viewRed(int view) { return float(view + 1) / 8.0f; }

// Every face of a 16 x 16 cube capture holds the colour of its own view, all over.
void expectEveryFaceShowsItsView(TextureReader& reader, const CubeCaptureTarget& target) {
  for (uint32_t face = 0; face < 6; ++face) {
    EXPECT_TRUE(allTexelsAre(reader.readLevel(target.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0, face, 16, 16),
                             {viewRed(int(face)), 0.25f, 0.5f, 1.0f}))
        << "face " << face;
  }
}

// The two ways a layered target is drawn; each needs pipeline variants of its own (`variantStep`
// added to the variant number), as its pass is of another shape.
struct LayeredMode {
  const char* named;
  bool layerByLayer;
  int32_t variantStep;
};
constexpr LayeredMode kLayeredModes[] = {{"one multiview pass", false, 0}, {"a pass per layer", true, 10}};

// The unit quad of a test pipeline that takes the layer drawn in 4 bytes of vertex push constants
// at 0, drawn as the engine's layered passes draw: the frame's pass layer pushed first.
void drawLayeredQuad(FrameCommandBuffers& frame, VXDrawable& drawable) {
  pushCubeFace(frame, drawable.pipeline->pipelineLayout, 0);
  drawUnitQuad(frame, drawable, 0);
}

class LightingTargetsTest : public render_test::LightingFixture {
 protected:
  void TearDown() override {
    ctx->formatPropertiesSource = nullptr;
    LightingFixture::TearDown();
  }
  // The GPU's format properties with the optimal-tiling features `removed` taken from formats.
  void narrowFormats(const std::map<VkFormat, VkFormatFeatureFlags>& removed) {
    VkPhysicalDevice gpu = ctx->physicalDevice;
    ctx->formatPropertiesSource = [gpu, removed](VkFormat format) {
      VkFormatProperties props;
      vkGetPhysicalDeviceFormatProperties(gpu, format, &props);
      auto found = removed.find(format);
      if (found != removed.end()) props.optimalTilingFeatures &= ~found->second;
      return props;
    };
  }
  uint64_t liveAllocationBytes() {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetBudget(ctx->vmaAllocator, budgets);
    uint64_t total = 0;
    for (const VmaBudget& b : budgets) total += b.allocationBytes;
    return total;
  }
  static uint32_t vertexAndFragment() { return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT; }
};

// D32_SFLOAT when it is sampleable, else the next candidate that is both a depth attachment and
// sampleable. The pass drawn into each target (its own pipeline variant) writes the depth that is
// read back through the sampled view, so image, view, pass and framebuffer agree on the format.
TEST_F(LightingTargetsTest, DepthTargetTakesTheFirstSampleableDepthFormatForImageAndPass) {
  struct Case {
    const char* name;
    std::map<VkFormat, VkFormatFeatureFlags> removed;
    VkFormat expected;
  } cases[] = {
      {"the GPU as it is", {}, VK_FORMAT_D32_SFLOAT},
      {"D32_SFLOAT only an attachment", {{VK_FORMAT_D32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}},
       VK_FORMAT_D32_SFLOAT_S8_UINT},
      {"neither 32-bit format sampleable",
       {{VK_FORMAT_D32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}},
       VK_FORMAT_D24_UNORM_S8_UINT},
  };
  TextureReader reader(*ctx);
  int32_t variant = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    narrowFormats(c.removed);
    DepthRenderTarget target(ctx, 8, 4);
    EXPECT_EQ(target.depthFormat, c.expected);
    EXPECT_EQ(target.renderPassInfo.width, 8);
    EXPECT_EQ(target.renderPassInfo.samples, 1);
    ASSERT_EQ(target.perImageViews.size(), size_t(ctx->swapchainImageCount()));
    for (VkImageView v : target.perImageViews) EXPECT_EQ(v, target.depthView);

    auto depth = blockQuad(cache, target.renderPassInfo, "tests/depthStep", variant++, VK_SHADER_STAGE_FRAGMENT_BIT);
    ASSERT_TRUE(depth->ready());
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      const float step[4] = {0.5f, 0.25f, 0.75f, 0.0f};
      writeBlock(*depth, "v0", step, sizeof step);
      VkClearValue clear{};
      clear.depthStencil = {0.0f, 0};
      beginTargetRenderPass(frame, target.renderPassInfo.renderPass, target.framebuffer, target.width, target.height,
                            &clear, 1);
      drawUnitQuad(frame, *depth, 0);
      frame.endRenderPass();
    });
    std::vector<float> texels =
        reader.readLevel(target.depthImage, target.depthFormat, 0, 0, 8, 4, VK_IMAGE_ASPECT_DEPTH_BIT);
    ASSERT_EQ(texels.size(), 8u * 4u * 4u);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        EXPECT_NEAR(texels[size_t(y * 8 + x) * 4], x < 4 ? 0.25f : 0.75f, 1e-5f) << x << "," << y;
      }
    }
  }
}

// The sampled image is in SHADER_READ_ONLY_OPTIMAL before any blit; after a pass and the owner's
// blit it holds what the pass drew, also in a later frame.
TEST_F(LightingTargetsTest, PingPongSamplesBeforeItsFirstBlitAndShowsTheDrawnColourAfterIt) {
  PingPongRenderTarget target(ctx, 1, 1);
  EXPECT_EQ(target.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  ASSERT_EQ(target.perImageViews.size(), size_t(ctx->swapchainImageCount()));
  EXPECT_EQ(target.perImageViews[0], target.renderWithView);
  TextureReader reader(*ctx);
  EXPECT_EQ(reader.readView(target.renderWithView, 1, 1).size(), 4u);  // undefined contents, but valid

  auto colour = blockQuad(cache, target.renderPassInfo, "tests/viewIndexColour", 2, vertexAndFragment());
  ASSERT_TRUE(colour->ready());
  recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
    const float depthStep[4] = {0.5f, 0, 0, 0};
    writeBlock(*colour, "v0", depthStep, sizeof depthStep);
    VkClearValue clear{};
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    beginTargetRenderPass(frame, target.renderPassInfo.renderPass, target.framebuffer, 1, 1, &clear, 1);
    drawLayeredQuad(frame, *colour);
    VkCommandBuffer cmd = frame.current();
    frame.endRenderPass();
    ctx->transitionImageLayout(cmd, target.renderWithTextureImage, target.format,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {1, 1, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {1, 1, 1};
    vkCmdBlitImage(cmd, target.renderToTextureImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   target.renderWithTextureImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    ctx->transitionImageLayout(cmd, target.renderWithTextureImage, target.format,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
  });
  // Outside a multiview pass the view index is 0.
  EXPECT_TRUE(allTexelsAre(reader.readView(target.renderWithView, 1, 1), {viewRed(0), 0.25f, 0.5f, 1.0f}));
  render_test::presentClearFrame(*ctx);
  EXPECT_TRUE(allTexelsAre(reader.readView(target.renderWithView, 1, 1), {viewRed(0), 0.25f, 0.5f, 1.0f}));
}

// One draw recorded into the cube capture's passes colours all six faces, each by its own view,
// whether the faces are the views of one multiview pass or each has a pass of its own.
TEST_F(LightingTargetsTest, OneCubeCaptureDrawFillsEveryFaceWithItsOwnView) {
  for (const LayeredMode& mode : kLayeredModes) {
    SCOPED_TRACE(mode.named);
    CubeCaptureTarget target(ctx, 16, 16, mode.layerByLayer);
    EXPECT_EQ(target.framebuffers.size(), mode.layerByLayer ? 6u : 1u);
    const std::array<VkClearValue, 2> clear = target.clearValues();
    EXPECT_EQ(clear[0].color.float32[0], 0.0f);
    EXPECT_EQ(clear[0].color.float32[1], 0.0f);
    EXPECT_EQ(clear[0].color.float32[2], 0.0f);
    EXPECT_EQ(clear[0].color.float32[3], 1.0f);
    EXPECT_EQ(clear[1].depthStencil.depth, 0.0f);
    ASSERT_EQ(target.perImageViews.size(), size_t(ctx->swapchainImageCount()));
    EXPECT_EQ(target.perImageViews[0], target.cubeView);

    TextureReader reader(*ctx);
    // The passes alone clear every face.
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) { target.recordPasses(frame, [] {}); });
    for (uint32_t face = 0; face < 6; ++face) {
      EXPECT_TRUE(allTexelsAre(reader.readLevel(target.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0, face, 16, 16),
                               {0, 0, 0, 1}))
          << "face " << face;
    }

    auto colour =
        blockQuad(cache, target.renderPassInfo, "tests/viewIndexColour", mode.variantStep, vertexAndFragment());
    ASSERT_TRUE(colour->ready());
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      const float depthStep[4] = {0.1f, 0, 0, 0};
      writeBlock(*colour, "v0", depthStep, sizeof depthStep);
      target.recordPasses(frame, [&] { drawLayeredQuad(frame, *colour); });
    });
    expectEveryFaceShowsItsView(reader, target);
  }
}

// Geometry around the eye crosses each face's near plane, so the clipper cuts it in every view:
// drawn through the target's passes as this device needs them, each face still shows its own view
// and only its own.
TEST_F(LightingTargetsTest, ACubeCaptureDrawThatTheClipperCutsFillsEveryFaceWithItsOwnView) {
  CubeCaptureTarget target(ctx, 16, 16);
  TextureReader reader(*ctx);
  auto colour = blockQuad(cache, target.renderPassInfo, "tests/viewIndexClipped", 0, vertexAndFragment());
  ASSERT_TRUE(colour->ready());
  recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
    const float depth[4] = {0.5f, 0, 0, 0};
    writeBlock(*colour, "v0", depth, sizeof depth);
    target.recordPasses(frame, [&] { drawLayeredQuad(frame, *colour); });
  });
  expectEveryFaceShowsItsView(reader, target);
}

// One draw recorded into the shadow map's passes writes all five layers, each the depth of its own
// view, in one multiview pass as in a pass per layer; the passes have one clear value and every
// layer its per-image list.
TEST_F(LightingTargetsTest, OneShadowDrawFillsEveryCascadeLayerWithItsOwnView) {
  for (const LayeredMode& mode : kLayeredModes) {
    SCOPED_TRACE(mode.named);
    ShadowMapArrayTarget target(ctx, 8, 8, mode.layerByLayer);
    EXPECT_EQ(target.framebuffers.size(), mode.layerByLayer ? size_t(SHADOW_CASCADE_LAYERS) : 1u);
    const std::array<VkClearValue, 1> clear = target.clearValues();
    EXPECT_EQ(clear[0].depthStencil.depth, 0.0f);
    ASSERT_EQ(target.layerViews.size(), size_t(SHADOW_CASCADE_LAYERS));
    ASSERT_EQ(target.perImageLayerViews.size(), size_t(SHADOW_CASCADE_LAYERS));
    for (int layer = 0; layer < SHADOW_CASCADE_LAYERS; ++layer) {
      ASSERT_EQ(target.perImageLayerViews[size_t(layer)].size(), size_t(ctx->swapchainImageCount()));
      for (VkImageView v : target.perImageLayerViews[size_t(layer)]) EXPECT_EQ(v, target.layerViews[size_t(layer)]);
    }
    EXPECT_NE(target.compareSampler, target.sampler);

    auto depth = blockQuad(cache, target.renderPassInfo, "tests/viewIndexDepth", mode.variantStep, vertexAndFragment());
    ASSERT_TRUE(depth->ready());
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      const float depthStep[4] = {0.125f, 0, 0, 0};
      writeBlock(*depth, "v0", depthStep, sizeof depthStep);
      target.recordPasses(frame, [&] { drawLayeredQuad(frame, *depth); });
    });
    TextureReader reader(*ctx);
    for (uint32_t layer = 0; layer < uint32_t(SHADOW_CASCADE_LAYERS); ++layer) {
      std::vector<float> texels =
          reader.readLevel(target.depthImage, target.depthFormat, 0, layer, 8, 8, VK_IMAGE_ASPECT_DEPTH_BIT);
      for (size_t i = 0; i < texels.size(); i += 4) {
        ASSERT_NEAR(texels[i], 0.125f * float(layer + 1), 1e-5f) << "layer " << layer << " texel " << i / 4;
      }
    }
  }
}

// A range of the shadow map's passes records those passes alone: the layers of a pass per layer
// in the range are cleared, the others keep what was drawn; the one multiview pass is the whole
// range; a range beyond the end is cut there.
TEST_F(LightingTargetsTest, AShadowPassRangeRecordsThosePassesAlone) {
  struct Case {
    const char* name;
    bool layerByLayer;
    size_t first;
    size_t count;
    std::vector<uint32_t> cleared;
  };
  const Case cases[] = {
      {"one layer", true, 2, 1, {2}},
      {"two layers", true, 0, 2, {0, 1}},
      {"a range past the end", true, 3, 10, {3, 4}},
      {"a range starting past the end", true, 5, 1, {}},
      {"the multiview pass", false, 0, 1, {0, 1, 2, 3, 4}},
      {"past the multiview pass", false, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowMapArrayTarget target(ctx, 8, 8, c.layerByLayer);
    auto depth = blockQuad(cache, target.renderPassInfo, "tests/viewIndexDepth", c.layerByLayer ? 10 : 0,
                           vertexAndFragment());
    ASSERT_TRUE(depth->ready());
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      const float depthStep[4] = {0.125f, 0, 0, 0};
      writeBlock(*depth, "v0", depthStep, sizeof depthStep);
      target.recordPasses(frame, [&] { drawLayeredQuad(frame, *depth); });
    });
    EXPECT_EQ(target.passCount(), c.layerByLayer ? size_t(SHADOW_CASCADE_LAYERS) : 1u);
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) { target.recordPasses(frame, [] {}, c.first, c.count); });
    TextureReader reader(*ctx);
    for (uint32_t layer = 0; layer < uint32_t(SHADOW_CASCADE_LAYERS); ++layer) {
      const bool cleared = std::find(c.cleared.begin(), c.cleared.end(), layer) != c.cleared.end();
      const std::vector<float> texels =
          reader.readLevel(target.depthImage, target.depthFormat, 0, layer, 8, 8, VK_IMAGE_ASPECT_DEPTH_BIT);
      EXPECT_NEAR(texels[0], cleared ? 0.0f : 0.125f * float(layer + 1), 1e-5f) << "layer " << layer;
    }
  }
}

// Geometry that the far and near planes of some cascades cut: each layer still holds its own
// view's depth, and only that. A cut view keeps the middle half of a quad leaning from depth -0.5
// at the left edge to 1.5 at the right; the others draw it flat at (layer + 1) / 8.
TEST_F(LightingTargetsTest, AShadowDrawThatTheClipperCutsInSomeCascadesFillsEachLayerWithItsOwnView) {
  ShadowMapArrayTarget target(ctx, 8, 8);
  TextureReader reader(*ctx);
  auto depth = blockQuad(cache, target.renderPassInfo, "tests/viewIndexDepthCut", 0, vertexAndFragment());
  ASSERT_TRUE(depth->ready());
  struct Case {
    const char* named;
    int cutViews;  // bit v: view v is cut
  } cases[] = {{"one middle cascade", 1 << 2},
               {"the second and fourth cascades", (1 << 1) | (1 << 3)},
               {"the wide layer", 1 << 4},
               {"the first cascade and the wide layer", (1 << 0) | (1 << 4)},
               {"every layer", 31}};
  for (const Case& c : cases) {
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      const float block[4] = {0.125f, float(c.cutViews), 0, 0};
      writeBlock(*depth, "v0", block, sizeof block);
      target.recordPasses(frame, [&] { drawLayeredQuad(frame, *depth); });
    });
    for (uint32_t layer = 0; layer < uint32_t(SHADOW_CASCADE_LAYERS); ++layer) {
      const bool cut = ((c.cutViews >> layer) & 1) != 0;
      const std::vector<float> texels =
          reader.readLevel(target.depthImage, target.depthFormat, 0, layer, 8, 8, VK_IMAGE_ASPECT_DEPTH_BIT);
      std::string wrong;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          const float lean = 2.0f * (float(x) + 0.5f) / 8.0f - 0.5f;
          const float want = !cut ? 0.125f * float(layer + 1) : (lean >= 0.0f && lean <= 1.0f ? lean : 0.0f);
          const float got = texels[size_t(y * 8 + x) * 4];
          if (std::abs(got - want) > 1e-5f) wrong += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(got);
        }
      }
      EXPECT_TRUE(wrong.empty()) << c.named << ", layer " << layer << ":" << wrong;
    }
  }
}

// 64 x 64: levels 64 down to 1, every level of every face grey after construction; a draw recorded
// into one level's passes reaches all six faces of that level, each with its own view, and no other
// level, in one multiview pass as in a pass per face.
TEST_F(LightingTargetsTest, CubeMapLevelsStartGreyAndAreDrawnOneAtATime) {
  for (const LayeredMode& mode : kLayeredModes) {
    SCOPED_TRACE(mode.named);
    CubeMapRenderTarget target(ctx, 64, 64, mode.layerByLayer);
    ASSERT_EQ(target.mipLevels, 7u);
    ASSERT_EQ(target.mipSizes.size(), 7u);
    ASSERT_EQ(target.mipViews.size(), 7u);
    ASSERT_EQ(target.mipFramebuffers.size(), 7u);
    for (const std::vector<VkFramebuffer>& level : target.mipFramebuffers) {
      EXPECT_EQ(level.size(), mode.layerByLayer ? 6u : 1u);
    }
    int expected = 64;
    for (const auto& size : target.mipSizes) {
      EXPECT_EQ(size[0], expected);
      EXPECT_EQ(size[1], expected);
      expected /= 2;
    }
    const std::array<float, 4> grey{0.1f, 0.1f, 0.1f, 1.0f};
    TextureReader reader(*ctx);
    auto level = [&](uint32_t i, uint32_t face) {
      return reader.readLevel(target.textureImage, target.format, i, face, target.mipSizes[i][0],
                              target.mipSizes[i][1]);
    };
    for (uint32_t i = 0; i < 7; ++i) {
      for (uint32_t face = 0; face < 6; ++face) EXPECT_TRUE(allTexelsAre(level(i, face), grey)) << i << "/" << face;
    }

    auto colour =
        blockQuad(cache, target.renderPassInfo, "tests/viewIndexColour", 1 + mode.variantStep, vertexAndFragment());
    ASSERT_TRUE(colour->ready());
    const uint32_t drawn = 2;
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      const float depthStep[4] = {0.1f, 0, 0, 0};
      writeBlock(*colour, "v0", depthStep, sizeof depthStep);
      target.recordLevelPasses(frame, drawn, [&] { drawLayeredQuad(frame, *colour); });
    });
    for (uint32_t i = 0; i < 7; ++i) {
      for (uint32_t face = 0; face < 6; ++face) {
        const std::array<float, 4> want =
            i == drawn ? std::array<float, 4>{viewRed(int(face)), 0.25f, 0.5f, 1.0f} : grey;
        EXPECT_TRUE(allTexelsAre(level(i, face), want)) << i << "/" << face;
      }
    }
  }
}

// Sizes whose seven levels would not end at 1 x 1, or whose faces are not square, are refused
// before any Vulkan object is made.
TEST_F(LightingTargetsTest, CubeTargetsRefuseSizesTheirShapeCannotHave) {
  struct Case {
    uint32_t width, height;
    const char* named;
  } cases[] = {{32, 32, "32 x 32"}, {63, 64, "63 x 64"}, {64, 32, "64 x 32"}, {128, 64, "128 x 64"}, {0, 0, "0 x 0"}};
  const uint64_t before = liveAllocationBytes();
  for (const Case& c : cases) {
    try {
      CubeMapRenderTarget target(ctx, c.width, c.height);
      ADD_FAILURE() << c.named << " was built";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(CubeCaptureTarget(ctx, 16, 8), std::runtime_error);
  EXPECT_EQ(liveAllocationBytes(), before);
  // The smallest allowed size ends at 1 x 1.
  CubeMapRenderTarget smallest(ctx, 64, 64);
  EXPECT_EQ(smallest.mipSizes.back()[0], 1);
}

// A constructor that fails half-way (no depth format at all) returns the memory of the images it
// had already allocated.
TEST_F(LightingTargetsTest, TargetsFailingHalfWayReleaseWhatTheyMade) {
  narrowFormats({{VK_FORMAT_D32_SFLOAT, kSampledDepth},
                 {VK_FORMAT_D32_SFLOAT_S8_UINT, kSampledDepth},
                 {VK_FORMAT_D24_UNORM_S8_UINT, kSampledDepth}});
  const uint64_t before = liveAllocationBytes();
  const int failures = render_test::mainLogCount(":ERROR:failed to find supported format!");
  // The cube capture's colour image exists when its depth format is looked for.
  EXPECT_THROW(CubeCaptureTarget(ctx, 64, 64), std::runtime_error);
  EXPECT_THROW(ShadowMapArrayTarget(ctx, 64, 64), std::runtime_error);
  EXPECT_THROW(DepthRenderTarget(ctx, 64, 64), std::runtime_error);
  EXPECT_EQ(liveAllocationBytes(), before);
  EXPECT_EQ(render_test::mainLogCount(":ERROR:failed to find supported format!"), failures + 3);
  // The same targets build once the formats are back.
  ctx->formatPropertiesSource = nullptr;
  CubeCaptureTarget capture(ctx, 64, 64);
  EXPECT_GT(liveAllocationBytes(), before);
}

// Images beyond the memory budget are refused by the allocator: the call is logged after
// "ERROR:" and thrown, and nothing of the target stays.
TEST_F(LightingTargetsTest, ImagesBeyondTheBudgetFailWithTheAllocationCall) {
  const std::string prefix = "FAILED TO ALLOCATE VIDEO MEMORY: vmaCreateImage(vulkan->vmaAllocator, ";
  struct Case {
    const char* target;
    std::function<void()> make;
    std::string call;
  } cases[] = {
      {"shadow map", [&] { ShadowMapArrayTarget t(ctx, 16384, 16384); },
       "&imageInfo, &finalImageBufferAllocInfo, &depthImage, &depthImageAllocation, nullptr)"},
      {"cube map", [&] { CubeMapRenderTarget t(ctx, 16384, 16384); },
       "&imageInfo, &finalImageBufferAllocInfo, &textureImage, &textureImageAllocation, nullptr)"},
      {"ping-pong", [&] { PingPongRenderTarget t(ctx, 16384, 16384); },
       "&renderToImageInfo, &finalImageBufferAllocInfo, &renderToTextureImage, &renderToTextureImageAllocation, "
       "nullptr)"},
  };
  const uint64_t before = liveAllocationBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string message = prefix + c.call;
    const int logged = render_test::mainLogCount(":ERROR:" + message);
    try {
      c.make();
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(render_test::mainLogCount(":ERROR:" + message), logged + 1);
  }
  EXPECT_EQ(liveAllocationBytes(), before);
}

}  // namespace
