// Texture uploads batched into one frame's command buffer beside the same uploads each in a
// one-time command buffer of its own; and a drawable's getDescriptorSet for 512 instances beside
// direct indexing of the same sets. Run under Xvfb with lavapipe (see tools/test.sh for the
// environment); compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <SDL2/SDL.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/RenderBenchSupport.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"

namespace {

using render_bench::context;
using render_bench::presentClearFrame;

constexpr int kTextures = 64;

// 64 different 256 x 256 PNG files, written once.
const std::vector<std::string>& pngFiles() {
  static std::vector<std::string> files = [] {
    char folder[] = "/tmp/pelmora-texture-bench-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("no temporary folder");
    std::vector<std::string> paths;
    std::vector<uint8_t> pixels(256 * 256 * 4);
    for (int t = 0; t < kTextures; ++t) {
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + t * 31 + (i >> 10));
      paths.push_back(std::string(folder) + "/texture" + std::to_string(t) + ".png");
      stbi_write_png(paths.back().c_str(), 256, 256, 4, pixels.data(), 256 * 4);
    }
    return paths;
  }();
  return files;
}

std::vector<std::unique_ptr<ImageTexture>> loadTextures(VulkanContext& ctx) {
  std::vector<std::unique_ptr<ImageTexture>> textures;
  for (const std::string& path : pngFiles()) {
    textures.push_back(std::make_unique<ImageTexture>(&ctx, path, TextureOptions{}, ""));
  }
  return textures;
}

// Between iterations: the textures go and the released staging buffers with them.
void dropTextures(VulkanContext& ctx, std::vector<std::unique_ptr<ImageTexture>>& textures) {
  vkDeviceWaitIdle(ctx.device);
  textures.clear();
  for (int i = 0; i < ctx.releaseWait() + 1; ++i) presentClearFrame(ctx);
}

void BM_TextureUploadsInOneFrame(benchmark::State& state) {
  VulkanContext& ctx = context();
  for (auto _ : state) {
    state.PauseTiming();
    auto textures = loadTextures(ctx);
    state.ResumeTiming();
    if (!ctx.beginFrame()) continue;
    VkCommandBuffer cmd = ctx.frameCommandBuffers->current();
    for (auto& texture : textures) texture->recordUpload(cmd);
    ctx.frameCommandBuffers->beginOutputRenderPass();
    ctx.frameCommandBuffers->endRenderPass();
    ctx.submitFrame();
    ctx.presentFrame();
    vkDeviceWaitIdle(ctx.device);
    state.PauseTiming();
    dropTextures(ctx, textures);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TextureUploadsInOneFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_TextureUploadsOneTimeEach(benchmark::State& state) {
  VulkanContext& ctx = context();
  for (auto _ : state) {
    state.PauseTiming();
    auto textures = loadTextures(ctx);
    state.ResumeTiming();
    for (auto& texture : textures) {
      VkCommandBuffer cmd = ctx.beginSingleTimeCommands();
      texture->recordUpload(cmd);
      ctx.endSingleTimeCommands(cmd);
    }
    state.PauseTiming();
    dropTextures(ctx, textures);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TextureUploadsOneTimeEach)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// A cache without mods and a finalized drawable of 512 instances with its three bindings.
struct DrawableSetup {
  render_bench::BenchCache bench;
  VXCache* cache = bench.cache.get();
  std::unique_ptr<PixelTexture> texture;
  std::unique_ptr<RenderTarget> target;
  std::unique_ptr<VXDrawable> drawable;

  DrawableSetup() {
    VulkanContext& ctx = context();
    texture = std::make_unique<PixelTexture>(&ctx, glm::ivec2(1, 1), std::vector<uint8_t>{255, 255, 255, 255});
    target = std::make_unique<RenderTarget>(&ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR,
                                            VK_FILTER_LINEAR);
    drawable = std::make_unique<VXDrawable>(
        cache, target->renderPassInfo, "tests/texturedColor", 512,
        std::vector<VkVertexInputBindingDescription>{{0, 16, VK_VERTEX_INPUT_RATE_VERTEX}},
        std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                       {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}},
        0, false);
    drawable->addDynamicUBO_(16, "v0", VK_SHADER_STAGE_VERTEX_BIT);
    drawable->addCameraUBO(*bench.camera);
    drawable->addTexture(texture->view, texture->sampler, "t0");
    drawable->finalize();
    if (!drawable->ready()) throw std::runtime_error("the benchmark drawable has no sets");
    // Every instance's sets allocated and written, as after the drawable's first frames: both
    // loops then read the same sets.
    for (int32_t instance = 0; instance < 512; ++instance) drawable->getDescriptorSet(instance, 0);
  }
};
DrawableSetup& drawableSetup() {
  static DrawableSetup* setup = new DrawableSetup;
  return *setup;
}

void BM_GetDescriptorSet512(benchmark::State& state) {
  VXDrawable& d = *drawableSetup().drawable;
  for (auto _ : state) {
    uintptr_t seen = 0;
    for (int32_t instance = 0; instance < 512; ++instance) {
      seen ^= uintptr_t(d.getDescriptorSet(instance, 0));
      benchmark::DoNotOptimize(seen);
    }
  }
}
BENCHMARK(BM_GetDescriptorSet512);

// The baseline: the same sets by direct indexing, with the current image read per set as each
// object's draw must (the drawable reads it the same way). Both loops fold every set into a value
// the compiler must keep, so each set is really read.
void BM_DirectDescriptorSetIndex512(benchmark::State& state) {
  VXDrawable& d = *drawableSetup().drawable;
  VulkanContext& ctx = context();
  for (auto _ : state) {
    uintptr_t seen = 0;
    for (size_t instance = 0; instance < 512; ++instance) {
      seen ^= uintptr_t(d.descriptorSets[0][instance][ctx.frameCommandBuffers->currentImageIndex]);
      benchmark::DoNotOptimize(seen);
    }
  }
}
BENCHMARK(BM_DirectDescriptorSetIndex512);

}  // namespace
