/*
 * Records the bloom and SSAO post passes on a shared blur base. Each pass's createTargets builds
 * its first-pass target and drawable, then calls createBlurTargets for the halving targets and the
 * two ping-pong drawables. draw records the first pass followed by blurSteps in order, or a
 * neutral clear when the effect is off or the pass is inactive. The counters active, idleFrames
 * and clearFrames are shared by draw and releaseIfIdle: drawing the blur steps zeroes idleFrames,
 * and each release check while active counts one idle frame and re-arms the clears. Only
 * outputTarget and the two samplers survive a release.
 */
#include "render/PostPasses.h"

#include <algorithm>
#include <cstring>

#include <glm/gtc/matrix_inverse.hpp>

#include "render/FrameCommandBuffers.h"
#include "render/SSAOWorld.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"

namespace {

// One vec4 from sizeBlock: four floats of four bytes.
constexpr size_t kBlurBlockSize = 16;
// The 36 floats that ssaoBlock writes.
constexpr size_t kSSAOBlockSize = 144;
// halvingSizes and ssaoSizeFor keep halving while the width is above these.
constexpr int32_t kBlurWidth = 256;
constexpr int32_t kSSAOWidth = 1024;
// An even count makes the last ping-pong pass write outputTarget, which is the target the renderer
// samples.
constexpr int kPingPongPasses = 4;
constexpr std::array<float, 4> kOpaqueBlack{0.0f, 0.0f, 0.0f, 1.0f};

// The power-of-two size below `size`, each side at least 1.
glm::ivec2 powerOfTwoBelow(int32_t width, int32_t height) {
  // Example: 1920 x 1080 gives 1024 x 1024. A side of 1 yields 0 from largestPowerOfTwoBelow,
  // which the max raises to 1.
  return {std::max(1, largestPowerOfTwoBelow(width)), std::max(1, largestPowerOfTwoBelow(height))};
}

// Floored at 1: 2048 x 1 halves to 1024 x 1, not to a zero height.
glm::ivec2 halved(glm::ivec2 size) { return {std::max(1, size.x / 2), std::max(1, size.y / 2)}; }

std::unique_ptr<RenderTarget> postTarget(VulkanContext* context, glm::ivec2 size) {
  return std::make_unique<RenderTarget>(context, uint32_t(size.x), uint32_t(size.y), VK_FORMAT_R8G8B8A8_UNORM, false,
                                        1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
}

// The target sampler's settings with `filter` both ways, reading level 0 alone. The blur's sources
// have one level and the target sampler clamps the LOD to 0, so its linear blend between levels
// mixes level 0 with itself: the same texels, but lavapipe filters them once per level, twice the
// work of every tap.
VkSamplerCreateInfo levelZeroSamplerInfo(VkFilter filter) {
  VkSamplerCreateInfo info = clampedTargetSamplerInfo(filter, filter);
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  return info;
}

// Example: scale 2 on a 512 x 512 halving target gives (1024, 1024, 0, 1).
glm::vec4 sizeBlock(const RenderTarget& target, float scale) {
  return {scale * float(target.width), scale * float(target.height), 0.0f, 1.0f};
}

}  // namespace

int32_t largestPowerOfTwoBelow(int32_t x) {
  if (x <= 1) return 0;
  // Copying the top bit of x - 1 into every lower bit gives the next power of two at or above x,
  // minus one. Adding 1 and halving then steps below x. For 1920: 1919 becomes 2047, +1 is 2048,
  // /2 is 1024. For 2: 1 stays 1, giving 1.
  uint32_t v = uint32_t(x) - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return int32_t((uint64_t(v) + 1) / 2);
}

std::vector<glm::ivec2> halvingSizes(glm::ivec2 start) {
  std::vector<glm::ivec2> sizes;
  glm::ivec2 size{std::max(1, start.x), std::max(1, start.y)};
  // Example: 2048 x 1024 gives 1024 x 512, 512 x 256 and 256 x 128. A start of 1024 x 1024 gives
  // 512 x 512 and 256 x 256.
  while (size.x > kBlurWidth) {
    size = halved(size);
    sizes.push_back(size);
  }
  // A source too small to halve still needs a last target for the ping-pong.
  if (sizes.empty()) sizes.push_back(size);
  return sizes;
}

// ---------------------------------------------------------------------------------------------
// The shared blur

BlurredPostPass::BlurredPostPass(VXCache* cache_, glm::ivec2 halvingStart_, const char* blurPipeline_,
                                 const std::array<float, 4>& neutralColour_)
    : cache(cache_), context(cache_->context), halvingStart(halvingStart_), blurPipeline(blurPipeline_),
      neutralColour(neutralColour_) {
  // Only the output target is built here, so it exists while the pass is inactive, both for the
  // neutral clear and for its readers.
  outputSize = halvingSizes(halvingStart).back();
  outputTarget = postTarget(context, outputSize);
}

BlurredPostPass::~BlurredPostPass() {
  // The samplers are destroyed only here, not by destroyBlurTargets, so a later createBlurTargets
  // finds them set and reuses them.
  if (halvingSampler) vkDestroySampler(context->device, halvingSampler, nullptr);
  if (equalSizeSampler) vkDestroySampler(context->device, equalSizeSampler, nullptr);
}

std::unique_ptr<VXDrawable> BlurredPostPass::makeDrawable(const RenderTarget& target, const char* pipeline,
                                                          size_t f0Size) {
  auto drawable = std::make_unique<VXDrawable>(cache, target.renderPassInfo, pipeline, 1,
                                               quadVertexBindingDescription(), quadVertexAttributeDescriptions(), 0,
                                               false);
  // With a size of 0 (the bloom threshold), no block is added, and drawPass is then called with
  // size 0 as well.
  if (f0Size > 0) drawable->addDynamicUBO_(f0Size, kFragmentBlockName, VK_SHADER_STAGE_FRAGMENT_BIT);
  return drawable;
}

void BlurredPostPass::createBlurTargets(const RenderTarget& source) {
  if (!halvingSampler) halvingSampler = createTargetSampler(context, levelZeroSamplerInfo(VK_FILTER_LINEAR));
  // The last halving target and the output have one size: every tap of these passes lands on a
  // texel centre, where a bilinear sample is that texel alone. The nearest sampler fetches just
  // it, at a quarter of the texel reads (on a software rasterizer, most of the blur's cost).
  if (!equalSizeSampler) equalSizeSampler = createTargetSampler(context, levelZeroSamplerInfo(VK_FILTER_NEAREST));
  for (glm::ivec2 size : halvingSizes(halvingStart)) {
    halvingTargets.push_back(postTarget(context, size));
    std::unique_ptr<VXDrawable> drawable = makeDrawable(*halvingTargets.back(), blurPipeline, kBlurBlockSize);
    // Every halving target is drawn straight from the full-size image, filtered linearly as the
    // image's own sampler would.
    drawable->addPerImageTexture(source.perImageViews, halvingSampler, VK_SHADER_STAGE_FRAGMENT_BIT);
    drawable->finalize();
    blurDrawables.push_back(std::move(drawable));
  }
  // blurToOutput and blurToLast each sample the other's target, and both targets have outputSize.
  RenderTarget& last = *halvingTargets.back();
  blurToOutput = makeDrawable(*outputTarget, blurPipeline, kBlurBlockSize);
  blurToOutput->addPerImageTexture(last.perImageViews, equalSizeSampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  blurToOutput->finalize();
  blurToLast = makeDrawable(last, blurPipeline, kBlurBlockSize);
  blurToLast->addPerImageTexture(outputTarget->perImageViews, equalSizeSampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  blurToLast->finalize();
}

std::vector<BlurredPostPass::BlurStep> BlurredPostPass::blurSteps() const {
  std::vector<BlurStep> steps;
  // An inactive pass may have no halving targets, and the back() below needs at least one.
  if (!active) return steps;
  for (size_t i = 0; i < halvingTargets.size(); ++i) {
    // Example for a 1024 x 1024 start: two halving steps, one output step and four ping-pong
    // steps, seven in all.
    steps.push_back({halvingTargets[i].get(), blurDrawables[i].get(), sizeBlock(*halvingTargets[i], 2.0f)});
  }
  RenderTarget* last = halvingTargets.back().get();
  steps.push_back({outputTarget.get(), blurToOutput.get(), sizeBlock(*outputTarget, 1.0f)});
  for (int k = 0; k < kPingPongPasses; ++k) {
    if (k % 2 == 0) {
      // k = 0 and k = 2 write the last halving target from the output. k = 1 and k = 3 write it
      // back into the output.
      steps.push_back({last, blurToLast.get(), sizeBlock(*last, 1.0f)});
    } else {
      steps.push_back({outputTarget.get(), blurToOutput.get(), sizeBlock(*outputTarget, 1.0f)});
    }
  }
  return steps;
}

void BlurredPostPass::drawPass(FrameCommandBuffers& frame, RenderTarget& target, VXDrawable& drawable, const void* f0,
                               size_t f0Size) {
  if (f0Size > 0) {
    auto block = drawable.dynamicUBOs.find(kFragmentBlockName);
    // A drawable without the block is skipped. Only the copy for the current image index is
    // written.
    if (block != drawable.dynamicUBOs.end() && !block->second.empty()) {
      std::memcpy(block->second[0][frame.currentImageIndex].allocInfo.pMappedData, f0, f0Size);
    }
  }
  // The pass is begun even when the drawable is not ready, so the target is still cleared to
  // opaque black in that frame.
  target.beginRenderPass(frame, kOpaqueBlack);
  if (drawable.ready()) drawUnitQuad(frame, drawable, 0);
  frame.endRenderPass();
}

void BlurredPostPass::drawBlurSteps(FrameCommandBuffers& frame) {
  // A frame that uses the targets ends any run of idle frames.
  idleFrames = 0;
  for (const BlurStep& step : blurSteps()) drawPass(frame, *step.target, *step.drawable, &step.f0, kBlurBlockSize);
}

void BlurredPostPass::drawNeutral(FrameCommandBuffers& frame) {
  // releaseDue resets clearFrames while the pass is active. Once the pass is inactive, nothing
  // resets it, so after a release the output gets three more clears, counted 0, 1 and 2.
  if (clearFrames >= 3) return;
  outputTarget->beginRenderPass(frame, neutralColour);
  VkClearAttachment clear{};
  clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  clear.colorAttachment = 0;
  clear.clearValue.color = {{neutralColour[0], neutralColour[1], neutralColour[2], neutralColour[3]}};
  VkClearRect rect{};
  rect.rect = {{0, 0}, {uint32_t(outputTarget->width), uint32_t(outputTarget->height)}};
  rect.baseArrayLayer = 0;
  rect.layerCount = 1;
  // Clears the whole output rectangle to the neutral colour inside the pass.
  vkCmdClearAttachments(frame.current(), 1, &clear, 1, &rect);
  frame.endRenderPass();
  ++clearFrames;
}

bool BlurredPostPass::releaseDue(bool force) {
  if (!active) return false;
  ++idleFrames;
  clearFrames = 0;
  // Example without force: idleFrames 1, 2 and 3 return false, and the fourth consecutive check
  // makes it 4 and releases. Any drawBlurSteps in between puts it back to 0.
  if (!force && idleFrames <= 3) return false;
  active = false;
  idleFrames = 0;
  return true;
}

void BlurredPostPass::destroyBlurTargets() {
  // outputTarget and the samplers are kept.
  blurToOutput.reset();
  blurToLast.reset();
  blurDrawables.clear();
  halvingTargets.clear();
}

// ---------------------------------------------------------------------------------------------
// BloomChain

BloomChain::BloomChain(VXCache* cache_, int32_t width, int32_t height)
    : BlurredPostPass(cache_, powerOfTwoBelow(width, height), "bloomBlur", kOpaqueBlack),
      sourceSize(std::max(1, width), std::max(1, height)) {}

BloomChain::~BloomChain() {
  // The forced release that follows destroys the other targets only when the chain is active,
  // because releaseDue returns false otherwise.
  outputTarget.reset();
  releaseIfIdle(true);
}

void BloomChain::createTargets() {
  if (active) return;
  try {
    RenderTarget* mainTarget = context->mainRenderTarget.get();
    // The threshold target has sourceSize, the full render size, not the power-of-two size that
    // the halving starts from.
    thresholdTarget = postTarget(context, sourceSize);
    thresholdDrawable = makeDrawable(*thresholdTarget, "bloomThreshold", 0);
    thresholdDrawable->addPerImageTexture(mainTarget->perImageViews, mainTarget->sampler,
                                          VK_SHADER_STAGE_FRAGMENT_BIT);
    thresholdDrawable->finalize();
    createBlurTargets(*thresholdTarget);
  } catch (...) {
    // No frame has used any of them: what was made goes at once, and a later call starts afresh.
    destroyTargets();
    throw;
  }
  // active turns true only once every target exists, so draw never meets a partial set.
  idleFrames = 0;
  active = true;
}

void BloomChain::destroyTargets() {
  thresholdDrawable.reset();
  thresholdTarget.reset();
  destroyBlurTargets();
}

void BloomChain::draw(FrameCommandBuffers& frame, bool enabled) {
  if (!enabled || !active) {
    drawNeutral(frame);
    return;
  }
  // nullptr with a size of 0 skips the block copy, since the threshold drawable has no "f0".
  drawPass(frame, *thresholdTarget, *thresholdDrawable, nullptr, 0);
  drawBlurSteps(frame);
}

void BloomChain::releaseIfIdle(bool force) {
  if (releaseDue(force)) destroyTargets();
}

// ---------------------------------------------------------------------------------------------
// SSAOPass

namespace {

glm::ivec2 ssaoSizeFor(int32_t width, int32_t height) {
  // Example: 3840 x 2160 gives 2048 x 2048, halved once to 1024 x 1024.
  glm::ivec2 size = powerOfTwoBelow(width, height);
  while (size.x > kSSAOWidth) size = halved(size);
  return size;
}

}  // namespace

SSAOPass::SSAOPass(VXCache* cache_, bool createNow, int32_t width, int32_t height, PixelTexture* noise)
    : BlurredPostPass(cache_, ssaoSizeFor(width, height), "ssaoBlur", {1.0f, 1.0f, 1.0f, 1.0f}),
      ssaoSize(ssaoSizeFor(width, height)), noiseTexture(noise) {
  // Without createNow, the pass stays inactive until createTargets is called.
  if (createNow && !active) createTargets();
}

SSAOPass::~SSAOPass() {
  outputTarget.reset();
  releaseIfIdle(true);
}

std::array<float, 36> SSAOPass::ssaoBlock(const glm::dmat4& projection, glm::ivec2 size) {
  const glm::mat4 p(projection);
  // Inverts the float matrix, so the inverse matches the matrix the shader receives rather than
  // the double one.
  const glm::mat4 inverse = glm::inverse(p);
  std::array<float, 36> block{};
  // glm stores columns contiguously, so floats 0..15 hold the projection column by column and
  // floats 16..31 hold its inverse.
  std::memcpy(block.data(), &p[0][0], 64);
  std::memcpy(block.data() + 16, &inverse[0][0], 64);
  // Floats 34 and 35 stay 0 from the value-initialized array.
  block[32] = float(size.x);
  block[33] = float(size.y);
  return block;
}

void SSAOPass::createTargets() {
  if (active) return;
  try {
    // The depth target has ssaoSize, not the render size.
    depthTarget = std::make_unique<DepthRenderTarget>(context, uint32_t(ssaoSize.x), uint32_t(ssaoSize.y));
    ssaoTarget = postTarget(context, ssaoSize);
    ssaoDrawable = makeDrawable(*ssaoTarget, "ssao", kSSAOBlockSize);
    ssaoDrawable->addPerImageTexture(depthTarget->perImageViews, depthTarget->sampler,
                                     VK_SHADER_STAGE_FRAGMENT_BIT);
    // noiseTexture is dereferenced here, so it must point at a live texture whenever the targets
    // are built.
    ssaoDrawable->addTexture(noiseTexture->view, noiseTexture->sampler, "t1");
    ssaoDrawable->finalize();
    createBlurTargets(*ssaoTarget);
  } catch (...) {
    // No frame has used any of them: what was made goes at once, and a later call starts afresh.
    destroyTargets();
    throw;
  }
  idleFrames = 0;
  active = true;
}

void SSAOPass::destroyTargets() {
  ssaoDrawable.reset();
  ssaoTarget.reset();
  depthTarget.reset();
  destroyBlurTargets();
}

void SSAOPass::draw(FrameCommandBuffers& frame, const SSAOWorld& world) {
  if (!world.ssaoSetting() || !active) {
    drawNeutral(frame);
    return;
  }
  // Rebuilt each frame from the world's current projection, so a projection change needs no new
  // targets.
  const std::array<float, 36> block = ssaoBlock(world.projectionForSSAO(), ssaoSize);
  drawPass(frame, *ssaoTarget, *ssaoDrawable, block.data(), kSSAOBlockSize);
  drawBlurSteps(frame);
}

void SSAOPass::releaseIfIdle(bool force) {
  // destroyTargets also destroys the blur targets; outputTarget stays.
  if (releaseDue(force)) destroyTargets();
}
