#pragma once
// The render targets of the lighting passes, each of a shape the general RenderTarget does not
// have:
// - DepthRenderTarget: depth only, sampled afterwards (the scene depth the SSAO pass reads).
// - PingPongRenderTarget: a colour pass into one image whose result the owner blits into a second,
//   sampled image, so a result stays readable in later frames (the exposure pass).
// - CubeCaptureTarget: a cube with depth that captures the surroundings in one pass.
// - ShadowMapArrayTarget: SHADOW_CASCADE_LAYERS depth layers for the shadow cascades.
// - CubeMapRenderTarget: a cube of 7 levels whose levels are rendered one by one (the prefiltered
//   environment map).
// The cube and cascade targets are layered: they draw all their layers in a single pass with
// multiview, each layer one view of the pass, or, on a device that needs it, one pass of a single
// view per layer (render/CubeFaceDraws.h). Vertex shaders pick their face or cascade by the view
// (shaders/cubeFace.glsl). A layered target's pipelines are made against its renderPassInfo, whose
// pass is of the target's kind; its owner records its passes through the target
// (recordPasses, recordLevelPasses), never by beginning its render pass itself.
//
// All five are single-sampled, made, used and destroyed on the main thread, complete after
// construction (constructors record one-time command buffers and wait for them) and never resized.
// Each owns the Vulkan objects it lists and destroys them at once in its destructor: its owner
// destroys it only when no submitted frame can still use it. A constructor that throws has
// destroyed what it made. Failures throw std::runtime_error: an image allocation a
// DeviceMemoryError after the line "ERROR:FAILED TO ALLOCATE VIDEO MEMORY: <call>", otherwise
// without a log line ("failed to create render pass!", "failed to create framebuffer!", "failed
// to create texture image view!", "failed to create texture depth image view!", "failed to create
// texture sampler!").
//
// Between passes every image stays in SHADER_READ_ONLY_OPTIMAL, except the ping-pong target's
// render-to image, which each pass leaves in TRANSFER_SRC_OPTIMAL for the owner's blit.

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "render/RenderTarget.h"

class FrameCommandBuffers;
class VulkanContext;

inline constexpr int SHADOW_CASCADE_LAYERS = 5;

// The BY_REGION pair of the depth-only passes: attachment writes wait for earlier work, fragment
// shaders after the pass see the depth written.
std::array<VkSubpassDependency, 2> depthDependencyPair();
// The BY_REGION pair of the ping-pong pass: the pass waits for the previous blit to have read its
// image, and the blit after it sees what the pass wrote.
std::array<VkSubpassDependency, 2> transferDependencyPair();

class DepthRenderTarget {
 public:
  // The depth format is the first of D32_SFLOAT, D32_SFLOAT_S8_UINT and D24_UNORM_S8_UINT that is
  // both a depth attachment and sampleable with optimal tiling (VulkanContext::findSupportedFormat).
  // `sampler` filters linearly when the GPU can filter that format so, else with nearest filters.
  // The owner begins the pass itself: render area (0, 0, width, height), one clear value (depth
  // 0.0), then full-size viewport and scissor.
  DepthRenderTarget(VulkanContext* context, uint32_t width, uint32_t height);
  ~DepthRenderTarget();
  DepthRenderTarget(const DepthRenderTarget&) = delete;
  DepthRenderTarget& operator=(const DepthRenderTarget&) = delete;

  std::vector<VkImageView> perImageViews;  // of depthView
  VkImageView depthView = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  RenderPassInfo renderPassInfo;
  int32_t width = 0;
  int32_t height = 0;
  VulkanContext* context;
  VkImage depthImage = VK_NULL_HANDLE;
  VmaAllocation depthImageAllocation = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  // The format of the image, its view and the pass's attachment.
  VkFormat depthFormat = VK_FORMAT_UNDEFINED;

 private:
  void build();
  void destroyAll();
};

class PingPongRenderTarget {
 public:
  // The owner begins the pass itself with one clear value (0, 0, 0, 1), draws into
  // renderToTextureImage, ends the pass (which leaves that image in TRANSFER_SRC_OPTIMAL), moves
  // renderWithTextureImage from SHADER_READ_ONLY_OPTIMAL to TRANSFER_DST_OPTIMAL, blits the whole
  // render-to image into it with NEAREST filtering and moves it back. Shaders sample
  // renderWithView, which is in SHADER_READ_ONLY_OPTIMAL from construction on (its contents
  // undefined until the first blit).
  PingPongRenderTarget(VulkanContext* context, uint32_t width, uint32_t height);
  ~PingPongRenderTarget();
  PingPongRenderTarget(const PingPongRenderTarget&) = delete;
  PingPongRenderTarget& operator=(const PingPongRenderTarget&) = delete;

  VkImageView renderWithView = VK_NULL_HANDLE;
  std::vector<VkImageView> perImageViews;  // of renderWithView
  VkSampler sampler = VK_NULL_HANDLE;
  RenderPassInfo renderPassInfo;
  int32_t width = 0;
  int32_t height = 0;
  VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
  VulkanContext* context;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkImage renderWithTextureImage = VK_NULL_HANDLE;
  VmaAllocation renderWithTextureImageAllocation = VK_NULL_HANDLE;
  VkImageView renderToView = VK_NULL_HANDLE;
  VkImage renderToTextureImage = VK_NULL_HANDLE;
  VmaAllocation renderToTextureImageAllocation = VK_NULL_HANDLE;

 private:
  void build();
  void destroyAll();
};

class CubeCaptureTarget {
 public:
  // A cube of R16G16B16A16_SFLOAT faces with a cube depth image, drawn in one pass of six views or,
  // when `layerByLayer`, in six passes of one face each (by default as the device needs,
  // cubeFacesDrawnOneByOne). Cube faces are square: a width other than the height is refused with
  // a runtime error.
  CubeCaptureTarget(VulkanContext* context, uint32_t width, uint32_t height);
  CubeCaptureTarget(VulkanContext* context, uint32_t width, uint32_t height, bool layerByLayer);
  ~CubeCaptureTarget();
  CubeCaptureTarget(const CubeCaptureTarget&) = delete;
  CubeCaptureTarget& operator=(const CubeCaptureTarget&) = delete;

  // Records the target's passes on the frame's current command buffer (recordLayeredPasses): each
  // begins with clearValues(), contents inline, a full-size viewport and scissor, then `draw`
  // records the scene into it, and the pass ends.
  void recordPasses(FrameCommandBuffers& frame, const std::function<void()>& draw);
  // Colour (0, 0, 0, 1), then depth 0.0.
  std::array<VkClearValue, 2> clearValues() const;

  std::vector<VkImageView> perImageViews;  // of cubeView
  VkImageView cubeView = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkImage textureImage = VK_NULL_HANDLE;
  RenderPassInfo renderPassInfo;
  int32_t width = 0;
  int32_t height = 0;
  VulkanContext* context;
  VmaAllocation textureImageAllocation = VK_NULL_HANDLE;
  VmaAllocation depthImageAllocation = VK_NULL_HANDLE;
  VkImage depthImage = VK_NULL_HANDLE;
  // One framebuffer over every face for the multiview pass, else one per face.
  std::vector<VkFramebuffer> framebuffers;
  VkImageView depthView = VK_NULL_HANDLE;
  VkFormat depthFormat = VK_FORMAT_UNDEFINED;
  bool layerByLayer = false;
  // Drawn layer by layer: each face's colour and depth views, the attachments of its framebuffer.
  std::vector<VkImageView> faceAttachmentViews;

 private:
  void build();
  void createDepthResources();
  void destroyAll();
};

class ShadowMapArrayTarget {
 public:
  // SHADOW_CASCADE_LAYERS depth layers (VulkanContext::findDepthFormat), drawn in one pass of five
  // views or, when `layerByLayer`, in five passes of one layer each (by default as the device
  // needs, cubeFacesDrawnOneByOne), sampled through the comparing sampler (LESS, linear) or the
  // plain one (linear filters where the GPU can filter the format so, else nearest ones).
  ShadowMapArrayTarget(VulkanContext* context, uint32_t width, uint32_t height);
  ShadowMapArrayTarget(VulkanContext* context, uint32_t width, uint32_t height, bool layerByLayer);
  ~ShadowMapArrayTarget();
  ShadowMapArrayTarget(const ShadowMapArrayTarget&) = delete;
  ShadowMapArrayTarget& operator=(const ShadowMapArrayTarget&) = delete;

  // Records the passes that draw all five layers with clearValues() as
  // CubeCaptureTarget::recordPasses does; with `first` and `count`, only those of its passCount()
  // passes (recordLayeredPasses).
  void recordPasses(FrameCommandBuffers& frame, const std::function<void()>& draw, size_t first = 0,
                    size_t count = SIZE_MAX);
  // The passes that draw the map: one multiview pass, or one per layer.
  size_t passCount() const { return framebuffers.size(); }
  // Depth 0.0 only.
  std::array<VkClearValue, 1> clearValues() const;

  std::vector<VkImageView> layerViews;  // one 2-D view per layer
  // Per layer, one entry per swapchain image of that layer's view.
  std::vector<std::vector<VkImageView>> perImageLayerViews;
  VkSampler compareSampler = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  RenderPassInfo renderPassInfo;
  int32_t width = 0;
  int32_t height = 0;
  VulkanContext* context;
  VkImage depthImage = VK_NULL_HANDLE;
  VmaAllocation depthImageAllocation = VK_NULL_HANDLE;
  // One framebuffer over arrayView for the multiview pass, else one per layer over its layer view.
  std::vector<VkFramebuffer> framebuffers;
  VkImageView arrayView = VK_NULL_HANDLE;  // all layers, the multiview pass's attachment
  VkFormat depthFormat = VK_FORMAT_UNDEFINED;
  bool layerByLayer = false;

 private:
  void build();
  void destroyAll();
};

class CubeMapRenderTarget {
 public:
  // A cube of `mipLevels` R16G16B16A16_SFLOAT levels, every level of every face cleared to
  // (0.1, 0.1, 0.1, 1.0). The owner renders level i through recordLevelPasses at mipSizes[i]: one
  // pass of six views or, when `layerByLayer`, six passes of one face each (by default as the device
  // needs, cubeFacesDrawnOneByOne), loading what earlier passes wrote. The level sizes halve down
  // to 1 x 1 at the last level, so the faces must be square and at least 64 on a side: a smaller
  // or non-square size is refused with a runtime error naming it, before anything is made.
  CubeMapRenderTarget(VulkanContext* context, uint32_t width, uint32_t height);
  CubeMapRenderTarget(VulkanContext* context, uint32_t width, uint32_t height, bool layerByLayer);
  ~CubeMapRenderTarget();
  CubeMapRenderTarget(const CubeMapRenderTarget&) = delete;
  CubeMapRenderTarget& operator=(const CubeMapRenderTarget&) = delete;

  static constexpr int32_t kMinimumSize = 64;

  // Records the passes that draw all six faces of `level` (recordLayeredPasses), `draw` inside each.
  void recordLevelPasses(FrameCommandBuffers& frame, uint32_t level, const std::function<void()>& draw);

  VkImageView cubeView = VK_NULL_HANDLE;  // all levels
  std::vector<VkImageView> perImageViews;  // of cubeView
  VkSampler sampler = VK_NULL_HANDLE;      // any level (maximum LOD 7)
  VkImage textureImage = VK_NULL_HANDLE;
  RenderPassInfo renderPassInfo;
  uint32_t mipLevels = 7;
  VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
  int32_t width = 0;
  int32_t height = 0;
  VulkanContext* context;
  VmaAllocation textureImageAllocation = VK_NULL_HANDLE;
  // Per level: one framebuffer over the level's cube view for the multiview pass, else one per face.
  std::vector<std::vector<VkFramebuffer>> mipFramebuffers;
  // Per level: the cube view of its six faces, else, drawn layer by layer, one view per face.
  std::vector<std::vector<VkImageView>> mipViews;
  std::vector<std::array<int32_t, 2>> mipSizes;  // width, height of each level
  bool layerByLayer = false;

 private:
  void build();
  void destroyAll();
};
