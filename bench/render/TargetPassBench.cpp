// The big targets' passes of a world frame with nothing drawn in them, each alone in a frame: the
// shadow map's 4096 x 4096 depth layers (their clears), the water reflection's 1024 x 1024
// four-sample pass and the main target's four-sample pass at 1280 x 1024 (their clears and
// resolves). Beside them a frame with the output pass alone. Each iteration records one frame,
// submits, presents and waits for the device, so a pass's own cost is its frame's time less the
// empty frame's: what the device needs for those clears and resolves, to set beside the same
// passes' times inside a real frame (pelmora_frame_report, pelmora_startup_report passes). Run
// under Xvfb with lavapipe (see tools/test.sh for the environment).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "render/FrameCommandBuffers.h"
#include "render/LightingTargets.h"
#include "render/RenderBenchSupport.h"
#include "render/RenderTarget.h"
#include "render/VulkanContext.h"

namespace {

using render_bench::context;
using render_bench::recordedFrame;

// Runs `record` in a frame once before the timed ones, so that the target's memory is in before
// the first timed iteration (a frame of the game meets it so after its first use).
void timeTargetFrames(benchmark::State& state, VulkanContext& ctx,
                      const std::function<void(FrameCommandBuffers&)>& record) {
  recordedFrame(ctx, record);
  for (auto _ : state) recordedFrame(ctx, record);
}

void BM_EmptyFrame(benchmark::State& state) {
  VulkanContext& ctx = context();
  timeTargetFrames(state, ctx, [](FrameCommandBuffers&) {});
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_ShadowMapClearedLayers(benchmark::State& state) {
  VulkanContext& ctx = context();
  auto shadowMap = std::make_unique<ShadowMapArrayTarget>(&ctx, 4096, 4096);
  timeTargetFrames(state, ctx, [&](FrameCommandBuffers& f) { shadowMap->recordPasses(f, [] {}); });
  shadowMap.reset();
}
BENCHMARK(BM_ShadowMapClearedLayers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_ReflectionClearedAndResolved(benchmark::State& state) {
  VulkanContext& ctx = context();
  auto reflection = std::make_unique<RenderTarget>(&ctx, 1024, 1024, VK_FORMAT_R16G16B16A16_SFLOAT, true, 4,
                                                   VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  timeTargetFrames(state, ctx, [&](FrameCommandBuffers& f) {
    reflection->beginRenderPass(f, {0.0f, 0.0f, 0.0f, 1.0f});
    f.endRenderPass();
  });
  reflection.reset();
}
BENCHMARK(BM_ReflectionClearedAndResolved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_MainTargetClearedAndResolved(benchmark::State& state) {
  VulkanContext& ctx = context();
  const int32_t width = ctx.mainRenderTarget->width, height = ctx.mainRenderTarget->height;
  ctx.recreateMainRenderTarget(1280, 1024);
  timeTargetFrames(state, ctx, [&](FrameCommandBuffers& f) {
    ctx.mainRenderTarget->beginRenderPass(f, {0.0f, 0.0f, 0.0f, 1.0f});
    f.endRenderPass();
  });
  ctx.recreateMainRenderTarget(uint32_t(width), uint32_t(height));
}
BENCHMARK(BM_MainTargetClearedAndResolved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
