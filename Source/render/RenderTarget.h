#pragma once
// Render passes as pipelines see them, and the off-screen colour target with optional depth and
// multisampling that is sampled after its pass.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

#include "render/memory/MemoryAllocator.h"

class VulkanContext;
class FrameCommandBuffers;

// The pass a pipeline or drawable is built for: a plain value.
struct RenderPassInfo {
  VkRenderPass renderPass = VK_NULL_HANDLE;
  int32_t samples = 1;  // a VkSampleCountFlagBits value
  int32_t width = 0;
  int32_t height = 0;
};

// Sampler of every render target: clamped, linear mipmaps, no anisotropy, LOD 0.
VkSamplerCreateInfo clampedTargetSamplerInfo(VkFilter minFilter, VkFilter magFilter);
// A 2D image of one mip level and layer with optimal tiling, exclusive, starting undefined.
VkImageCreateInfo targetImageInfo(VkFormat format, uint32_t width, uint32_t height,
                                  VkSampleCountFlagBits samples, VkImageUsageFlags usage);
// An attachment without stencil whose contents start undefined.
VkAttachmentDescription attachmentDescription(VkFormat format, VkSampleCountFlagBits samples,
                                              VkAttachmentLoadOp loadOp,
                                              VkAttachmentStoreOp storeOp,
                                              VkImageLayout finalLayout);
// The two subpass dependencies of every colour render pass of the render targets: the incoming
// one by region; the outgoing one makes the colour writes visible to later fragment-shader
// sampling and transfers anywhere in the image.
std::array<VkSubpassDependency, 2> colorDependencyPair();
// A device-local image of `imageInfo` (WITHIN_BUDGET, GPU_ONLY) for a target. A refusal logs
// "ERROR:FAILED TO ALLOCATE VIDEO MEMORY: <call>" and throws that text without "ERROR:" as a
// DeviceMemoryError.
void createTargetImage(VulkanContext* context, const VkImageCreateInfo& imageInfo, VkImage& image,
                       VmaAllocation& allocation, const char* call);
// A sampler of `info`; throws "failed to create texture sampler!".
VkSampler createTargetSampler(VulkanContext* context, const VkSamplerCreateInfo& info);
// Begins `renderPass` into `framebuffer` over (0, 0, width, height) on the frame's current command
// buffer, contents inline, and sets the full-size viewport (depth 0 to 1) and scissor. `layer`:
// the layer of a layered target that the pass draws alone (FrameCommandBuffers::passLayer).
void beginTargetRenderPass(FrameCommandBuffers& frame, VkRenderPass renderPass, VkFramebuffer framebuffer,
                           int32_t width, int32_t height, const VkClearValue* clearValues, uint32_t clearValueCount,
                           int32_t layer = -1);

class RenderTarget {
 public:
  // `requestedSamples` becomes the nearest count the device gives (maxUsableSampleCount); the
  // target is multisampled, with a resolve into its colour image, only when that is above 1.
  // Throws std::runtime_error when a Vulkan object cannot be made; what was made is destroyed.
  RenderTarget(VulkanContext* context, uint32_t width, uint32_t height, VkFormat format,
               bool hasDepth, int requestedSamples, VkFilter minFilter, VkFilter magFilter);
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  // Begins the pass on the frame's current command buffer with the clear colour and sets the
  // full-size viewport and scissor. The caller ends the pass (FrameCommandBuffers::endRenderPass).
  void beginRenderPass(FrameCommandBuffers& frame, const std::array<float, 4>& clearColor);
  // The clear values beginRenderPass uses, in attachment order.
  std::vector<VkClearValue> clearValues(const std::array<float, 4>& clearColor) const;

  std::vector<VkImageView> perImageViews;
  VkImageView colorView = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  RenderPassInfo renderPassInfo;
  VkImage textureImage = VK_NULL_HANDLE;
  int32_t width = 0;
  int32_t height = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  bool hasDepth = false;
  bool multisampled = false;
  VulkanContext* context = nullptr;
  VmaAllocation textureImageAllocation = VK_NULL_HANDLE;
  VmaAllocation depthImageAllocation = VK_NULL_HANDLE;
  VkImageView depthView = VK_NULL_HANDLE;
  VkImage depthImage = VK_NULL_HANDLE;
  VkImage msaaColorImage = VK_NULL_HANDLE;
  VmaAllocation msaaColorImageAllocation = VK_NULL_HANDLE;
  VkImageView msaaView = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkFormat depthFormat = VK_FORMAT_UNDEFINED;

 private:
  void build(VkFilter minFilter, VkFilter magFilter);
  void createDepthResources();
  void createMsaaResources();
  void createRenderPass();
  void destroyAll();
};
