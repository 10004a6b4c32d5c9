#pragma once
// The bloom and SSAO post passes. Both have one shape: a first pass produces a full-resolution
// image, a row of successively halved targets is drawn from it (each straight from that image),
// and a ping-pong between the last halving target and an output target of the same size finishes
// the blur. The output target is what the rest of the renderer samples.
// - BloomChain (owned by the application): "bloomThreshold" writes the bright part of the main
//   render target, "bloomBlur" spreads it; the final output draw samples outputTarget.
// - SSAOPass (owned by the world's lighting manager): the owner draws the scene depth into
//   depthTarget, "ssao" turns it, the projection and the random-direction noise into occlusion,
//   "ssaoBlur" smooths it.
//
// Every target is an R8G8B8A8_UNORM RenderTarget without depth, 1 sample, linear filters, at least
// 1 x 1. The blur passes read through samplers of the pass that take level 0 alone (the targets have
// no other): the halving passes a linear one, the passes between the two equal-sized targets a
// nearest one (their taps sit on texel centres, where it gives what the linear one gives). Every
// drawable has one instance, the quad vertex input, pipeline variant 0 (all targets'
// passes are compatible) and is drawn as the six vertices of the context's unit quad. Blur
// drawables carry the fragment block "f0" = (a, b, 0, 1), the scale of the blur: twice the target
// size for a halving pass, the target size for the output and ping-pong passes.
//
// Either effect can be switched off at run time. While off, the output is cleared to a neutral
// value (black for bloom, white for SSAO) in the frames in which the pass still holds its targets
// and in the three frames after, and the other targets are released once the owner's release check
// has run in more than 3 consecutive frames without a draw that used them; the output target lives
// as long as the pass. Targets are destroyed at once, not through the deferred release: the idle
// frames have outlived the frames in flight, and a forced release comes after the device idled.
//
// Main thread only; nothing is caught here (target and drawable failures propagate).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/LightingTargets.h"
#include "render/RenderTarget.h"
#include "render/VXDrawable.h"

class FrameCommandBuffers;
class PixelTexture;
class SSAOWorld;
class VulkanContext;
class VXCache;

// The largest power of two strictly below x, and x / 2 when x is itself one (1920 and 2048 give
// 1024, 512 gives 256); 0 for x <= 1.
int32_t largestPowerOfTwoBelow(int32_t x);

// The sizes of the halving targets drawn from an image whose power-of-two size is `start`: halved
// (heights held at 1) while the width is above 256, one target per halving. Never empty: when the
// width is 256 or less, the one target has the size `start`. The last entry is the output size.
std::vector<glm::ivec2> halvingSizes(glm::ivec2 start);

class BlurredPostPass {
 public:
  // One pass after the first: into `target` with `drawable`, whose "f0" is `f0`.
  struct BlurStep {
    RenderTarget* target;
    VXDrawable* drawable;
    glm::vec4 f0;
  };
  // The halving passes, the output pass and the four ping-pong passes, in recording order (empty
  // while inactive).
  std::vector<BlurStep> blurSteps() const;

  std::vector<std::unique_ptr<RenderTarget>> halvingTargets;
  std::vector<std::unique_ptr<VXDrawable>> blurDrawables;  // one per halving target
  std::unique_ptr<RenderTarget> outputTarget;              // made at construction
  std::unique_ptr<VXDrawable> blurToOutput;  // into outputTarget, samples the last halving target
  std::unique_ptr<VXDrawable> blurToLast;    // into the last halving target, samples outputTarget
  glm::ivec2 outputSize{0, 0};
  VXCache* cache;
  VulkanContext* context;
  bool active = false;  // every target and drawable exists
  int32_t idleFrames = 0;
  int32_t clearFrames = 0;
  // The samplers through which the halving drawables (linear) and blurToOutput and blurToLast
  // (nearest) read, both of level 0 alone (made with the first blur targets, kept for the pass's
  // life).
  VkSampler halvingSampler = VK_NULL_HANDLE;
  VkSampler equalSizeSampler = VK_NULL_HANDLE;

 protected:
  // `halvingStart` is the power-of-two size the halving targets are drawn from (halvingSizes).
  BlurredPostPass(VXCache* cache, glm::ivec2 halvingStart, const char* blurPipeline,
                  const std::array<float, 4>& neutralColour);
  ~BlurredPostPass();

  // A post drawable of `pipeline` for `target`'s pass, with an "f0" block of `f0Size` bytes when
  // that is not 0; the caller adds its textures and finalizes.
  std::unique_ptr<VXDrawable> makeDrawable(const RenderTarget& target, const char* pipeline, size_t f0Size);
  // The halving targets with their drawables (sampling `source`), blurToOutput and blurToLast.
  void createBlurTargets(const RenderTarget& source);
  // Records the passes of blurSteps().
  void drawBlurSteps(FrameCommandBuffers& frame);
  // Begins `target`'s pass (cleared to black, opaque), writes `f0` (f0Size bytes) for the current
  // image, draws the drawable when it is ready, and ends the pass.
  void drawPass(FrameCommandBuffers& frame, RenderTarget& target, VXDrawable& drawable, const void* f0,
                size_t f0Size);
  // The disabled draw: the neutral colour into outputTarget, in at most 3 frames in a row.
  void drawNeutral(FrameCommandBuffers& frame);
  // The idle count of the release check: true when the targets go now (then inactive).
  bool releaseDue(bool force);
  // Destroys the halving targets, the blur drawables, blurToOutput and blurToLast.
  void destroyBlurTargets();

  glm::ivec2 halvingStart;
  const char* blurPipeline;
  std::array<float, 4> neutralColour;
};

class BloomChain : public BlurredPostPass {
 public:
  // `width` x `height` is the main render target's size, fixed for the chain's life (the
  // application builds a new chain when the main render target is rebuilt). Makes outputTarget:
  // for 1920 x 1080, 256 x 256; for 2560 x 1440, 256 x 128.
  BloomChain(VXCache* cache, int32_t width, int32_t height);
  // The owner has waited for the device to be idle: everything goes at once.
  ~BloomChain();
  BloomChain(const BloomChain&) = delete;
  BloomChain& operator=(const BloomChain&) = delete;

  // Builds everything but outputTarget (the threshold target reads the context's current main
  // render target); nothing while active. The application calls it in a frame with bloom on while
  // the chain is not active. When a target cannot be made, what was made is destroyed again and
  // the error goes on; the chain stays inactive.
  void createTargets();
  // Every frame after the main render target's pass and before the output pass: with `enabled`
  // (and active) the threshold, halving, output and ping-pong passes; otherwise the neutral clear.
  void draw(FrameCommandBuffers& frame, bool enabled);
  // With force false in every frame with bloom off while active; with force true (after the device
  // idled) to release at once.
  void releaseIfIdle(bool force);

  std::unique_ptr<RenderTarget> thresholdTarget;
  std::unique_ptr<VXDrawable> thresholdDrawable;  // "bloomThreshold"
  glm::ivec2 sourceSize;

 private:
  void destroyTargets();
};

class SSAOPass : public BlurredPostPass {
 public:
  // `width` x `height` is the render size; the occlusion is computed at ssaoSize (its power of two
  // below, at most 1024 wide: 1024 x 1024 for 1920 x 1080) and blurred into outputTarget (at most
  // 256 wide). `noise` is the random-direction texture (not owned). With `createNow` the targets
  // are made at once.
  SSAOPass(VXCache* cache, bool createNow, int32_t width, int32_t height, PixelTexture* noise);
  // The owner has waited for the device to be idle: everything goes at once.
  ~SSAOPass();
  SSAOPass(const SSAOPass&) = delete;
  SSAOPass& operator=(const SSAOPass&) = delete;

  // Builds depthTarget, ssaoTarget and the blur; nothing while active. A failure leaves the pass
  // inactive without any of them, as for the bloom chain.
  void createTargets();
  // After the owner has drawn the scene depth into depthTarget in this frame: with the world's SSAO
  // setting on (and active) the "ssao" pass with the world's projection, then the halving, output
  // and ping-pong passes; otherwise the neutral (white) clear.
  void draw(FrameCommandBuffers& frame, const SSAOWorld& world);
  void releaseIfIdle(bool force);

  // The "f0" block of "ssao" (144 bytes): the projection as floats, the inverse of that float
  // matrix, (width, height, 0, 0) of `size`.
  static std::array<float, 36> ssaoBlock(const glm::dmat4& projection, glm::ivec2 size);

  std::unique_ptr<DepthRenderTarget> depthTarget;
  std::unique_ptr<RenderTarget> ssaoTarget;
  std::unique_ptr<VXDrawable> ssaoDrawable;  // "ssao"
  glm::ivec2 ssaoSize;
  PixelTexture* noiseTexture;

 private:
  void destroyTargets();
};
