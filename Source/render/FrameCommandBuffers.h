#pragma once
// The primary command buffers a frame records into: one per swapchain image.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

class VulkanContext;

class FrameCommandBuffers {
 public:
  // Allocates one primary buffer per swapchain image from the context's command pool.
  explicit FrameCommandBuffers(VulkanContext* context);
  ~FrameCommandBuffers();
  FrameCommandBuffers(const FrameCommandBuffers&) = delete;
  FrameCommandBuffers& operator=(const FrameCommandBuffers&) = delete;

  // Makes image i's buffer current and begins recording it (SIMULTANEOUS_USE).
  void begin(uint32_t imageIndex);
  void end();
  VkCommandBuffer& current() { return commandBuffers[currentImageIndex]; }
  // Begins the output render pass into the current image's framebuffer, cleared to opaque black,
  // with a full-size viewport and scissor.
  void beginOutputRenderPass();

  uint32_t currentImageIndex = 0;
  VulkanContext* context;
  std::vector<VkCommandBuffer> commandBuffers;
};
