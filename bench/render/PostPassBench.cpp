// The post passes at a 1920 x 1080 render size: one enabled BloomChain::draw beside the chain's
// threshold pass alone, and one SSAOPass::draw beside its "ssao" pass alone. Each iteration records
// one frame with the work, submits, presents and waits for the device, so the pairs differ only
// by the passes; compare each pair as a ratio. Run under Xvfb with lavapipe (see tools/test.sh for
// the environment).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "render/FrameCommandBuffers.h"
#include "render/PostPasses.h"
#include "render/RenderBenchSupport.h"
#include "render/SSAOWorld.h"
#include "render/Textures.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"

namespace {

using render_bench::context;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

render_bench::BenchCache& cache() {
  static render_bench::BenchCache* shared = new render_bench::BenchCache;
  return *shared;
}

using render_bench::recordedFrame;

// A 1920 x 1080 main render target with a few bright bands, for as long as it lives; the bench
// context's own size afterwards.
class FullSizeMainTarget {
 public:
  explicit FullSizeMainTarget(VulkanContext& ctx) : ctx(ctx), width(ctx.mainRenderTarget->width),
                                                   height(ctx.mainRenderTarget->height) {
    ctx.recreateMainRenderTarget(kWidth, kHeight);
    recordedFrame(ctx, [&](FrameCommandBuffers& f) {
      ctx.mainRenderTarget->beginRenderPass(f, {0.3f, 0.3f, 0.3f, 1.0f});
      VkClearAttachment bright{};
      bright.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      bright.clearValue.color = {{6.0f, 5.0f, 4.0f, 1.0f}};
      for (int band = 0; band < 8; ++band) {
        VkClearRect rect{{{band * 240, band * 130}, {120, 60}}, 0, 1};
        vkCmdClearAttachments(f.current(), 1, &bright, 1, &rect);
      }
      f.endRenderPass();
    });
  }
  ~FullSizeMainTarget() { ctx.recreateMainRenderTarget(uint32_t(width), uint32_t(height)); }

 private:
  VulkanContext& ctx;
  int32_t width, height;
};

// A pass into `target` with `drawable` alone, as the post passes record it.
void singlePass(FrameCommandBuffers& f, RenderTarget& target, VXDrawable& drawable) {
  target.beginRenderPass(f, {0.0f, 0.0f, 0.0f, 1.0f});
  drawUnitQuad(f, drawable, 0);
  f.endRenderPass();
}

void BM_BloomChainDraw(benchmark::State& state) {
  VulkanContext& ctx = context();
  FullSizeMainTarget main(ctx);
  BloomChain chain(cache().cache.get(), kWidth, kHeight);
  chain.createTargets();
  for (auto _ : state) recordedFrame(ctx, [&](FrameCommandBuffers& f) { chain.draw(f, true); });
  vkDeviceWaitIdle(ctx.device);
}
BENCHMARK(BM_BloomChainDraw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BloomThresholdPassAlone(benchmark::State& state) {
  VulkanContext& ctx = context();
  FullSizeMainTarget main(ctx);
  BloomChain chain(cache().cache.get(), kWidth, kHeight);
  chain.createTargets();
  for (auto _ : state) {
    recordedFrame(ctx, [&](FrameCommandBuffers& f) {
      singlePass(f, *chain.thresholdTarget, *chain.thresholdDrawable);
    });
  }
  vkDeviceWaitIdle(ctx.device);
}
BENCHMARK(BM_BloomThresholdPassAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A world seen through a 70-degree reverse-depth projection of 16:9, with SSAO on.
class BenchWorld : public SSAOWorld {
 public:
  bool ssaoSetting() const override { return true; }
  glm::dmat4 projectionForSSAO() const override {
    const double f = 1.0 / std::tan(0.5 * 1.2217);
    glm::dmat4 p(0.0);
    p[0][0] = f * kHeight / kWidth;
    p[1][1] = -f;
    p[2][3] = -1.0;
    p[3][2] = 0.01;
    return p;
  }
};

// Noise of the random-direction texture's shape; its values do not change the pass's cost.
PixelTexture& noiseTexture() {
  static PixelTexture* texture = [] {
    std::vector<uint8_t> pixels(size_t(2048) * 2048 * 4);
    std::mt19937 random(7);
    for (uint8_t& p : pixels) p = uint8_t(random());
    return new PixelTexture(&context(), glm::ivec2(2048, 2048), pixels);
  }();
  return *texture;
}

// The SSAO pass with a depth of rows at different distances drawn once into its depth target (the
// depth target keeps it between frames).
struct SSAOSetup {
  SSAOSetup() : pass(cache().cache.get(), true, kWidth, kHeight, &noiseTexture()) {
    VulkanContext& ctx = context();
    DepthRenderTarget& depth = *pass.depthTarget;
    recordedFrame(ctx, [&](FrameCommandBuffers& f) {
      VkClearValue clear{};
      clear.depthStencil = {0.0f, 0};
      beginTargetRenderPass(f, depth.renderPassInfo.renderPass, depth.framebuffer, depth.width, depth.height, &clear,
                            1);
      for (int row = 0; row < 16; ++row) {
        VkClearAttachment rows{};
        rows.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        rows.clearValue.depthStencil = {0.01f / float(1 + row % 4), 0};
        VkClearRect rect{{{0, row * depth.height / 16}, {uint32_t(depth.width), uint32_t(depth.height / 16)}}, 0, 1};
        vkCmdClearAttachments(f.current(), 1, &rows, 1, &rect);
      }
      f.endRenderPass();
      pass.draw(f, world);
    });
  }
  BenchWorld world;
  SSAOPass pass;
};

void BM_SSAOPassDraw(benchmark::State& state) {
  VulkanContext& ctx = context();
  SSAOSetup setup;
  for (auto _ : state) {
    recordedFrame(ctx, [&](FrameCommandBuffers& f) { setup.pass.draw(f, setup.world); });
  }
  vkDeviceWaitIdle(ctx.device);
}
BENCHMARK(BM_SSAOPassDraw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SSAOOcclusionPassAlone(benchmark::State& state) {
  VulkanContext& ctx = context();
  SSAOSetup setup;
  const std::array<float, 36> block = SSAOPass::ssaoBlock(setup.world.projectionForSSAO(), setup.pass.ssaoSize);
  for (auto _ : state) {
    recordedFrame(ctx, [&](FrameCommandBuffers& f) {
      // As the draw does: the block of the current image first.
      std::memcpy(setup.pass.ssaoDrawable->dynamicUBOs.at("f0")[0][f.currentImageIndex].allocInfo.pMappedData,
                  block.data(), sizeof block);
      singlePass(f, *setup.pass.ssaoTarget, *setup.pass.ssaoDrawable);
    });
  }
  vkDeviceWaitIdle(ctx.device);
}
BENCHMARK(BM_SSAOOcclusionPassAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
