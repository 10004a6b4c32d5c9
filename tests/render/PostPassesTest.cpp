// The bloom chain and the SSAO pass on lavapipe: their sizes and "f0" blocks, the passes of an
// enabled draw, the neutral clears and idle releases of a switched-off pass (in the application's
// order, through the frame harness), and what the passes compute, read back.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "render/CacheTestSupport.h"
#include "render/FrameHarness.h"
#include "render/LightingTestSupport.h"
#include "render/PostPasses.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VXDrawQuad.h"

namespace {

using render_test::allTexelsAre;
using render_test::FixedSSAOWorld;
using render_test::FrameHarness;
using render_test::readBlock;
using render_test::recordFrame;
using render_test::TextureReader;

std::string sizeText(glm::ivec2 s) { return std::to_string(s.x) + " x " + std::to_string(s.y); }
std::string sizesText(const std::vector<glm::ivec2>& sizes) {
  std::string text;
  for (glm::ivec2 s : sizes) text += (text.empty() ? "" : ", ") + sizeText(s);
  return text;
}
std::vector<glm::ivec2> targetSizes(const std::vector<std::unique_ptr<RenderTarget>>& targets) {
  std::vector<glm::ivec2> sizes;
  for (const auto& t : targets) sizes.push_back({t->width, t->height});
  return sizes;
}
glm::ivec2 sizeOf(const RenderTarget& t) { return {t.width, t.height}; }

TEST(PostPassSizes, LargestPowerOfTwoBelow) {
  const int32_t cases[][2] = {{1920, 1024}, {2048, 1024}, {1080, 1024}, {512, 256}, {513, 512}, {1440, 1024},
                              {2560, 2048}, {3, 2},       {2, 1},       {1, 0},     {0, 0},     {-5, 0}};
  for (const auto& c : cases) EXPECT_EQ(largestPowerOfTwoBelow(c[0]), c[1]) << c[0];
}

// Halved while wider than 256, heights held at 1; always at least one target.
TEST(PostPassSizes, HalvingSizesEndAt256WideOrStartThere) {
  struct Case {
    glm::ivec2 start;
    std::vector<glm::ivec2> sizes;
  } cases[] = {
      {{1024, 1024}, {{512, 512}, {256, 256}}},
      {{2048, 1024}, {{1024, 512}, {512, 256}, {256, 128}}},
      {{512, 256}, {{256, 128}}},
      {{256, 128}, {{256, 128}}},
      {{32, 32}, {{32, 32}}},
      {{1, 1}, {{1, 1}}},
      {{4096, 4}, {{2048, 2}, {1024, 1}, {512, 1}, {256, 1}}},
      {{0, 0}, {{1, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(sizesText(halvingSizes(c.start)), sizesText(c.sizes)) << sizeText(c.start);
}

class PostPassesTest : public render_test::LightingFixture {
 protected:
  // The main render target's pass (so the threshold pass reads a finished image), then `record`.
  void frameAfterMainPass(const std::array<float, 4>& mainColour, const std::function<void(FrameCommandBuffers&)>& record) {
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      ctx->mainRenderTarget->beginRenderPass(frame, mainColour);
      frame.endRenderPass();
      record(frame);
    });
  }
  // The owner's depth pass of the SSAO pass: left of the middle `left`, from it on `right`.
  void drawDepth(FrameCommandBuffers& frame, SSAOPass& pass, float left, float right) {
    if (!depthStep) {
      depthStep = render_test::blockQuad(cache, pass.depthTarget->renderPassInfo, "tests/depthStep", 0,
                                         VK_SHADER_STAGE_FRAGMENT_BIT);
    }
    const float step[4] = {0.5f, left, right, 0.0f};
    render_test::writeBlock(*depthStep, "v0", step, sizeof step);
    VkClearValue clear{};
    clear.depthStencil = {0.0f, 0};
    DepthRenderTarget& depth = *pass.depthTarget;
    beginTargetRenderPass(frame, depth.renderPassInfo.renderPass, depth.framebuffer, depth.width, depth.height, &clear,
                          1);
    drawUnitQuad(frame, *depthStep, 0);
    frame.endRenderPass();
  }
  // One frame of the lighting manager's order: targets made while on, the release check while off
  // and active, the depth pass while on and active, then the draw.
  void ssaoFrame(SSAOPass& pass, const FixedSSAOWorld& world, float left = 0.1f, float right = 0.1f) {
    if (world.ssao && !pass.active) {
      pass.createTargets();
    } else if (!world.ssao && pass.active) {
      pass.releaseIfIdle(false);
    }
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      if (world.ssao && pass.active) drawDepth(frame, pass, left, right);
      pass.draw(frame, world);
    });
  }
  std::vector<float> readOutput(BlurredPostPass& pass) {
    TextureReader reader(*ctx);
    return reader.readView(pass.outputTarget->colorView, pass.outputTarget->width, pass.outputTarget->height);
  }
  // The main render target's pass: dim grey with a few bright spots of different levels and sizes,
  // one in the corner (for the clamped edges), their sharp borders between texels of the blur's
  // sources.
  void drawSpots(FrameCommandBuffers& frame) {
    RenderTarget& main = *ctx->mainRenderTarget;
    main.beginRenderPass(frame, {0.1f, 0.1f, 0.1f, 1});
    const struct {
      float x, y, w, h, level;
    } spots[] = {{0.5f, 0.5f, 0.02f, 0.03f, 6}, {0.1f, 0.2f, 0.05f, 0.01f, 3}, {0.8f, 0.9f, 0.01f, 0.06f, 1.6f},
                 {0.0f, 0.0f, 0.03f, 0.03f, 9}};
    for (const auto& spot : spots) {
      VkClearAttachment bright{};
      bright.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      bright.clearValue.color = {{spot.level, spot.level * 0.7f, spot.level * 0.4f, 1}};
      VkClearRect rect{{{int32_t(spot.x * main.width), int32_t(spot.y * main.height)},
                        {uint32_t(std::max(1.0f, spot.w * main.width)), uint32_t(std::max(1.0f, spot.h * main.height))}},
                       0, 1};
      vkCmdClearAttachments(frame.current(), 1, &bright, 1, &rect);
    }
    frame.endRenderPass();
  }
  // One pass of the chain on its own, as the draw records it.
  static void drawStep(FrameCommandBuffers& frame, RenderTarget& target, VXDrawable& drawable, const void* f0) {
    if (f0) render_test::writeBlock(drawable, "f0", f0, 16);
    target.beginRenderPass(frame, {0, 0, 0, 1});
    drawUnitQuad(frame, drawable, 0);
    frame.endRenderPass();
  }

  // The spots, then the chain's threshold and halving passes each drawn on its own, in one frame;
  // the chain's steps.
  std::vector<BlurredPostPass::BlurStep> drawSpotsThroughHalving(BloomChain& chain) {
    chain.createTargets();
    std::vector<BlurredPostPass::BlurStep> steps = chain.blurSteps();
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      drawSpots(frame);
      drawStep(frame, *chain.thresholdTarget, *chain.thresholdDrawable, nullptr);
      for (size_t i = 0; i < chain.halvingTargets.size(); ++i) drawStep(frame, *steps[i].target, *steps[i].drawable, &steps[i].f0);
    });
    return steps;
  }

  std::unique_ptr<VXDrawable> depthStep;
};

TEST_F(PostPassesTest, BloomTargetsFollowTheSourceSize) {
  struct Case {
    glm::ivec2 source;
    std::vector<glm::ivec2> halving;
    glm::ivec2 output;
  } cases[] = {
      {{1920, 1080}, {{512, 512}, {256, 256}}, {256, 256}},
      {{2560, 1440}, {{1024, 512}, {512, 256}, {256, 128}}, {256, 128}},
      {{2048, 1152}, {{512, 512}, {256, 256}}, {256, 256}},
      {{512, 300}, {{256, 256}}, {256, 256}},
      {{64, 48}, {{32, 32}}, {32, 32}},
      {{1, 1}, {{1, 1}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sizeText(c.source));
    BloomChain chain(cache, c.source.x, c.source.y);
    EXPECT_EQ(sizeText(sizeOf(*chain.outputTarget)), sizeText(c.output));
    EXPECT_FALSE(chain.active);
    EXPECT_TRUE(chain.blurSteps().empty());
    chain.createTargets();
    ASSERT_TRUE(chain.active);
    EXPECT_EQ(sizeText(sizeOf(*chain.thresholdTarget)), sizeText(c.source));
    EXPECT_EQ(sizesText(targetSizes(chain.halvingTargets)), sizesText(c.halving));
    EXPECT_EQ(chain.blurDrawables.size(), chain.halvingTargets.size());
    EXPECT_EQ(chain.outputTarget->format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_FALSE(chain.outputTarget->hasDepth);
  }
}

// For 1920 x 1080: the threshold pass and seven more (two halving, the output, four ping-pong),
// with the blur scales the draw writes into each drawable's "f0".
TEST_F(PostPassesTest, AnEnabledBloomDrawRecordsEightPassesWithTheirBlurScales) {
  BloomChain chain(cache, 1920, 1080);
  chain.createTargets();
  const std::vector<BlurredPostPass::BlurStep> steps = chain.blurSteps();
  ASSERT_EQ(1 + steps.size(), 8u);
  RenderTarget* last = chain.halvingTargets.back().get();
  RenderTarget* output = chain.outputTarget.get();
  const struct {
    RenderTarget* target;
    VXDrawable* drawable;
    glm::vec4 f0;
  } expected[] = {
      {chain.halvingTargets[0].get(), chain.blurDrawables[0].get(), {1024, 1024, 0, 1}},
      {last, chain.blurDrawables[1].get(), {512, 512, 0, 1}},
      {output, chain.blurToOutput.get(), {256, 256, 0, 1}},
      {last, chain.blurToLast.get(), {256, 256, 0, 1}},
      {output, chain.blurToOutput.get(), {256, 256, 0, 1}},
      {last, chain.blurToLast.get(), {256, 256, 0, 1}},
      {output, chain.blurToOutput.get(), {256, 256, 0, 1}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].target, expected[i].target);
    EXPECT_EQ(steps[i].drawable, expected[i].drawable);
    EXPECT_EQ(steps[i].f0, expected[i].f0);
  }
  frameAfterMainPass({2, 2, 2, 1}, [&](FrameCommandBuffers& frame) { chain.draw(frame, true); });
  const auto f0 = [](VXDrawable& d) {
    std::vector<float> v = readBlock(d, "f0", 4);
    return glm::vec4(v[0], v[1], v[2], v[3]);
  };
  EXPECT_EQ(f0(*chain.blurDrawables[0]), glm::vec4(1024, 1024, 0, 1));
  EXPECT_EQ(f0(*chain.blurDrawables[1]), glm::vec4(512, 512, 0, 1));
  EXPECT_EQ(f0(*chain.blurToOutput), glm::vec4(256, 256, 0, 1));
  EXPECT_EQ(f0(*chain.blurToLast), glm::vec4(256, 256, 0, 1));
  // A main target of 2.0 everywhere is bright everywhere: white all over the output.
  EXPECT_TRUE(allTexelsAre(readOutput(chain), {1, 1, 1, 1}));
}

// The output pass and the ping-pong passes, each drawn on its own after the threshold and halving
// passes over a few bright spots: every texel becomes the mean of its four diagonal neighbours one
// texel away in the equal-sized source (clamped at the edges), the blur's tent at this size.
TEST_F(PostPassesTest, EqualSizedBlurPassesAverageTheFourDiagonalNeighbours) {
  BloomChain chain(cache, 1920, 1080);
  const std::vector<BlurredPostPass::BlurStep> steps = drawSpotsThroughHalving(chain);
  TextureReader reader(*ctx);
  const auto read = [&](const RenderTarget& t) { return reader.readView(t.colorView, t.width, t.height); };
  for (size_t i = chain.halvingTargets.size(); i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const BlurredPostPass::BlurStep& step = steps[i];
    const RenderTarget& source = step.target == chain.outputTarget.get() ? *chain.halvingTargets.back() : *chain.outputTarget;
    const std::vector<float> before = read(source);
    ASSERT_GT(*std::max_element(before.begin(), before.end()), 0.02f) << "the source holds some light";
    recordFrame(*ctx, [&](FrameCommandBuffers& frame) { drawStep(frame, *step.target, *step.drawable, &step.f0); });
    const std::vector<float> after = read(*step.target);
    const int w = source.width, h = source.height;
    ASSERT_EQ(glm::ivec2(step.target->width, step.target->height), glm::ivec2(w, h));
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          float sum = 0.0f;
          for (int dy : {-1, 1}) {
            for (int dx : {-1, 1}) {
              const int sx = std::clamp(x + dx, 0, w - 1), sy = std::clamp(y + dy, 0, h - 1);
              sum += before[size_t(sy * w + sx) * 4 + c];
            }
          }
          const float got = after[size_t(y * w + x) * 4 + c];
          if (std::abs(got - sum * 0.25f) > 1.01f / 255.0f && wrong++ < 5) {
            ADD_FAILURE() << "texel " << x << "," << y << " channel " << c << ": " << got << " instead of " << sum * 0.25f;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The halving passes over the same spots: every texel becomes the mean of four bilinear samples of
// the full-size threshold image (clamped at its edges), at the diagonal corners 1 / f0 away in
// texture coordinates. Sharp spot borders make a nearest sample, or a sample of the wrong image or
// scale, miss by far more than the tolerance of 8-bit filter weights.
TEST_F(PostPassesTest, HalvingPassesAverageFourBilinearSamplesOfTheThresholdImage) {
  BloomChain chain(cache, 1920, 1080);
  const std::vector<BlurredPostPass::BlurStep> steps = drawSpotsThroughHalving(chain);
  TextureReader reader(*ctx);
  const auto read = [&](const RenderTarget& t) { return reader.readView(t.colorView, t.width, t.height); };
  const RenderTarget& source = *chain.thresholdTarget;
  const std::vector<float> image = read(source);
  const int sw = source.width, sh = source.height;
  // Channel c of the linear filter at texture coordinate (u, v): texel centres at half-integers.
  const auto bilinear = [&](double u, double v, int c) {
    const double x = u * sw - 0.5, y = v * sh - 0.5;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    const auto texel = [&](int tx, int ty) {
      return double(image[size_t(std::clamp(ty, 0, sh - 1) * sw + std::clamp(tx, 0, sw - 1)) * 4 + c]);
    };
    return (1 - fy) * ((1 - fx) * texel(x0, y0) + fx * texel(x0 + 1, y0)) +
           fy * ((1 - fx) * texel(x0, y0 + 1) + fx * texel(x0 + 1, y0 + 1));
  };
  for (size_t i = 0; i < chain.halvingTargets.size(); ++i) {
    SCOPED_TRACE(i);
    const BlurredPostPass::BlurStep& step = steps[i];
    const std::vector<float> after = read(*step.target);
    const int w = step.target->width, h = step.target->height;
    float brightest = 0.0f;
    for (size_t t = 0; t < after.size(); t += 4) brightest = std::max(brightest, after[t]);
    ASSERT_GT(brightest, 0.1f) << "the target holds some light";
    const double ox = 1.0 / step.f0.x, oy = 1.0 / step.f0.y;
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double u = (x + 0.5) / w, v = (y + 0.5) / h;
        for (int c = 0; c < 3; ++c) {
          const double expected =
              0.25 * (bilinear(u - ox, v - oy, c) + bilinear(u + ox, v - oy, c) + bilinear(u - ox, v + oy, c) +
                      bilinear(u + ox, v + oy, c));
          const float got = after[size_t(y * w + x) * 4 + c];
          if (std::abs(got - expected) > 2.01 / 255.0 && wrong++ < 5) {
            ADD_FAILURE() << "texel " << x << "," << y << " channel " << c << ": " << got << " instead of " << expected;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Ten frames with bloom off after one with it on, in the application's order: the targets go at
// the fourth release check, before that frame's draw; the output is cleared in frames 1 to 6 and
// left alone from frame 7 on (a colour painted into it between frames survives then).
TEST_F(PostPassesTest, BloomSwitchedOffReleasesInFrameFourAndClearsSixFrames) {
  FrameHarness harness(*ctx, *cache);
  harness.bloomEnabled = true;
  ASSERT_TRUE(harness.runFrame({4, 4, 4, 1}));
  BloomChain& chain = *harness.bloomChain;
  ASSERT_TRUE(chain.active);
  EXPECT_TRUE(allTexelsAre(readOutput(chain), {1, 1, 1, 1}));

  harness.bloomEnabled = false;
  TextureReader reader(*ctx);
  for (int frame = 1; frame <= 10; ++frame) {
    SCOPED_TRACE(frame);
    reader.clearAndRead(*chain.outputTarget, {1, 0, 0, 1});
    ASSERT_TRUE(harness.runFrame({4, 4, 4, 1}));
    EXPECT_EQ(chain.active, frame < 4);
    EXPECT_EQ(chain.thresholdTarget != nullptr, frame < 4);
    EXPECT_EQ(chain.halvingTargets.empty(), frame >= 4);
    EXPECT_TRUE(allTexelsAre(readOutput(chain), frame <= 6 ? std::array<float, 4>{0, 0, 0, 1}
                                                            : std::array<float, 4>{1, 0, 0, 1}));
  }
  // Switched on again: new targets, bright output.
  harness.bloomEnabled = true;
  ASSERT_TRUE(harness.runFrame({4, 4, 4, 1}));
  EXPECT_TRUE(chain.active);
  EXPECT_TRUE(allTexelsAre(readOutput(chain), {1, 1, 1, 1}));
}

// Only consecutive frames without a draw that used the targets count: switched back on in
// between, the chain keeps its targets for four more frames off.
TEST_F(PostPassesTest, BloomIdleFramesCountOnlyConsecutiveFramesOff) {
  FrameHarness harness(*ctx, *cache);
  const bool pattern[] = {true, false, false, false, true, false, false, false};
  for (bool on : pattern) {
    harness.bloomEnabled = on;
    ASSERT_TRUE(harness.runFrame({0.5f, 0.5f, 0.5f, 1}));
    EXPECT_TRUE(harness.bloomChain->active);
  }
  harness.bloomEnabled = false;
  ASSERT_TRUE(harness.runFrame({0.5f, 0.5f, 0.5f, 1}));
  EXPECT_FALSE(harness.bloomChain->active);
}

// A main target without anything brighter than 1 blooms nowhere; one bright spot lights the output
// around itself and nowhere far from it.
TEST_F(PostPassesTest, BloomSpreadsOnlyAroundBrightSpots) {
  FrameHarness harness(*ctx, *cache);
  harness.bloomEnabled = true;
  BloomChain& chain = *harness.bloomChain;
  ASSERT_TRUE(harness.runFrame({0.9f, 0.5f, 0.2f, 1}));
  EXPECT_TRUE(allTexelsAre(readOutput(chain), {0, 0, 0, 1}));

  const RenderTarget& main = *ctx->mainRenderTarget;
  const glm::ivec2 centre{main.width / 2, main.height / 2};
  ASSERT_TRUE(harness.runFrame({0.2f, 0.2f, 0.2f, 1}, [&](VkCommandBuffer cmd) {
    VkClearAttachment spot{};
    spot.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    spot.clearValue.color = {{16.0f, 16.0f, 16.0f, 1.0f}};
    VkClearRect rect{{{centre.x - 2, centre.y - 2}, {4, 4}}, 0, 1};
    vkCmdClearAttachments(cmd, 1, &spot, 1, &rect);
  }));
  const std::vector<float> texels = readOutput(chain);
  const int w = chain.outputTarget->width, h = chain.outputTarget->height;
  // Output texel (x, y) and its distance from the spot, in main-target pixels.
  auto red = [&](int x, int y) { return texels[size_t(y * w + x) * 4]; };
  auto distance = [&](int x, int y) {
    return std::hypot((x + 0.5) * main.width / w - centre.x, (y + 0.5) * main.height / h - centre.y);
  };
  float nearSpot = 0.0f;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (distance(x, y) > 30.0) {
        EXPECT_EQ(red(x, y), 0.0f) << x << "," << y;
      }
      if (distance(x, y) > 5.0 && distance(x, y) < 8.0) nearSpot = std::max(nearSpot, red(x, y));
    }
  }
  EXPECT_GT(red(w / 2, h / 2), 0.1f);
  EXPECT_GT(nearSpot, 0.02f);
}

TEST_F(PostPassesTest, SSAOTargetsFollowTheRenderSize) {
  struct Case {
    glm::ivec2 render;
    glm::ivec2 ssao;
    std::vector<glm::ivec2> halving;
    glm::ivec2 output;
  } cases[] = {
      {{1920, 1080}, {1024, 1024}, {{512, 512}, {256, 256}}, {256, 256}},
      {{2560, 1440}, {1024, 512}, {{512, 256}, {256, 128}}, {256, 128}},
      {{300, 200}, {256, 128}, {{256, 128}}, {256, 128}},
      {{1, 1}, {1, 1}, {{1, 1}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sizeText(c.render));
    SSAOPass pass(cache, true, c.render.x, c.render.y, &render_test::randomDirectionTexture());
    ASSERT_TRUE(pass.active);
    EXPECT_EQ(sizeText(pass.ssaoSize), sizeText(c.ssao));
    EXPECT_EQ(sizeText(sizeOf(*pass.ssaoTarget)), sizeText(c.ssao));
    EXPECT_EQ(sizeText({pass.depthTarget->width, pass.depthTarget->height}), sizeText(c.ssao));
    EXPECT_EQ(sizesText(targetSizes(pass.halvingTargets)), sizesText(c.halving));
    EXPECT_EQ(sizeText(sizeOf(*pass.outputTarget)), sizeText(c.output));
  }
  SSAOPass later(cache, false, 1920, 1080, &render_test::randomDirectionTexture());
  EXPECT_FALSE(later.active);
  EXPECT_EQ(later.depthTarget, nullptr);
  EXPECT_EQ(sizeText(sizeOf(*later.outputTarget)), "256 x 256");
}

// The "ssao" block: the projection as floats at 0, the inverse of that float matrix at 64, the
// size at 128, as the draw writes it.
TEST_F(PostPassesTest, TheSSAOBlockHoldsProjectionInverseAndSize) {
  SSAOPass pass(cache, true, 2560, 1440, &render_test::randomDirectionTexture());
  FixedSSAOWorld world;
  world.projection = render_test::reverseDepthProjection(0.25);
  world.projection[0][0] = 0.5625;  // a 16:9 aspect
  recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
    drawDepth(frame, pass, 0.2f, 0.2f);
    pass.draw(frame, world);
  });
  const std::vector<float> block = readBlock(*pass.ssaoDrawable, "f0", 36);
  const glm::mat4 p(world.projection);
  const glm::mat4 inverse = glm::inverse(p);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(block[size_t(i)], (&p[0][0])[i]) << i;
    EXPECT_EQ(block[size_t(16 + i)], (&inverse[0][0])[i]) << i;
  }
  const glm::mat4 product = p * glm::make_mat4(block.data() + 16);
  EXPECT_NEAR(product[2][2], 1.0f, 1e-5f);
  EXPECT_EQ(block[32], 1024.0f);
  EXPECT_EQ(block[33], 512.0f);
  EXPECT_EQ(block[34], 0.0f);
  EXPECT_EQ(block[35], 0.0f);
}

// Switched off, the output is white (no occlusion), however the pass was made.
TEST_F(PostPassesTest, SSAOSwitchedOffLeavesTheOutputWhite) {
  for (bool createNow : {false, true}) {
    SCOPED_TRACE(createNow);
    SSAOPass pass(cache, createNow, 256, 256, &render_test::randomDirectionTexture());
    FixedSSAOWorld off;
    off.ssao = false;
    ssaoFrame(pass, off);
    EXPECT_TRUE(allTexelsAre(readOutput(pass), {1, 1, 1, 1}));
  }
}

// Any pattern of on and off frames holds one depth target at most: it is kept across short breaks
// (the idle count restarts whenever a frame uses it) and replaced only after it was released.
TEST_F(PostPassesTest, SSAOSwitchedOnAndOffHoldsOneDepthTarget) {
  SSAOPass pass(cache, false, 128, 128, &render_test::randomDirectionTexture());
  FixedSSAOWorld world;
  DepthRenderTarget* held = nullptr;
  const bool pattern[] = {true, false, true, false, false, false, true, false, false, false, false, false, true, true};
  int releases = 0;
  for (bool on : pattern) {
    world.ssao = on;
    const bool wasActive = pass.active;
    ssaoFrame(pass, world);
    if (wasActive && !pass.active) ++releases;
    if (pass.active) {
      if (held && wasActive) {
        EXPECT_EQ(pass.depthTarget.get(), held);
      }
      held = pass.depthTarget.get();
      ASSERT_NE(held, nullptr);
    } else {
      EXPECT_EQ(pass.depthTarget, nullptr);
    }
  }
  // Only the run of five frames off released the targets.
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(pass.active);
}

// Targets that cannot be made (here: no sampleable depth format) leave the pass inactive and
// without targets; once they can be made, the next call builds them all.
TEST_F(PostPassesTest, SSAOTargetsThatCannotBeMadeLeaveThePassInactive) {
  SSAOPass pass(cache, false, 256, 256, &render_test::randomDirectionTexture());
  VkPhysicalDevice gpu = ctx->physicalDevice;
  ctx->formatPropertiesSource = [gpu](VkFormat format) {
    VkFormatProperties props;
    vkGetPhysicalDeviceFormatProperties(gpu, format, &props);
    props.optimalTilingFeatures &= ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    return props;
  };
  EXPECT_THROW(pass.createTargets(), std::runtime_error);
  ctx->formatPropertiesSource = nullptr;
  EXPECT_FALSE(pass.active);
  EXPECT_EQ(pass.depthTarget, nullptr);
  EXPECT_TRUE(pass.halvingTargets.empty());
  FixedSSAOWorld world;
  ssaoFrame(pass, world);
  EXPECT_TRUE(pass.active);
  EXPECT_EQ(pass.halvingTargets.size(), 1u);
  EXPECT_TRUE(allTexelsAre(readOutput(pass), {1, 1, 1, 1}));
}

// Over a flat depth nothing is occluded; beside a step the farther side is, and far from the step
// nothing is.
TEST_F(PostPassesTest, SSAOIsOpenOverFlatDepthAndDarkBesideAStep) {
  SSAOPass pass(cache, true, 256, 256, &render_test::randomDirectionTexture());
  ASSERT_EQ(sizeText(pass.ssaoSize), "128 x 128");
  FixedSSAOWorld world;
  // Depth 0.1 is 1.0 from the camera (near plane 0.1): the left half 0.8 from it, the right 1.1.
  ssaoFrame(pass, world, 0.1f, 0.1f);
  std::vector<float> flat = readOutput(pass);
  for (size_t i = 0; i < flat.size(); i += 4) ASSERT_GE(flat[i], 0.97f) << "texel " << i / 4;

  ssaoFrame(pass, world, 0.1f / 0.8f, 0.1f / 1.1f);
  std::vector<float> step = readOutput(pass);
  const int w = pass.outputTarget->width;
  float besideStep = 1.0f;
  for (int y = 8; y < w - 8; ++y) {
    for (int x = 0; x < w; ++x) {
      const float ao = step[size_t(y * w + x) * 4];
      if (x >= w / 2 && x < w / 2 + 6) besideStep = std::min(besideStep, ao);
      if (x < w / 2 - 12 || x >= w / 2 + 20) {
        ASSERT_GE(ao, 0.97f) << x << "," << y;
      }
    }
  }
  EXPECT_LT(besideStep, 0.85f);
}

// Sizes without a single halving step, down to 1 x 1, draw both passes without a validation error.
TEST_F(PostPassesTest, SmallSizesDrawBothPassesCleanly) {
  const glm::ivec2 sizes[] = {{512, 512}, {300, 200}, {17, 3}, {1, 1}, {2, 1}};
  FixedSSAOWorld world;
  for (glm::ivec2 size : sizes) {
    SCOPED_TRACE(sizeText(size));
    BloomChain chain(cache, size.x, size.y);
    chain.createTargets();
    SSAOPass pass(cache, true, size.x, size.y, &render_test::randomDirectionTexture());
    ASSERT_EQ(chain.halvingTargets.size(), 1u);
    ASSERT_EQ(pass.halvingTargets.size(), 1u);
    EXPECT_EQ(sizeOf(*chain.halvingTargets[0]), sizeOf(*chain.outputTarget));
    EXPECT_EQ(sizeOf(*pass.halvingTargets[0]), sizeOf(*pass.outputTarget));
    frameAfterMainPass({3, 3, 3, 1}, [&](FrameCommandBuffers& frame) {
      chain.draw(frame, true);
      drawDepth(frame, pass, 0.1f, 0.05f);
      pass.draw(frame, world);
    });
    EXPECT_TRUE(allTexelsAre(readOutput(chain), {1, 1, 1, 1}));
    depthStep.reset();
  }
}

}  // namespace
