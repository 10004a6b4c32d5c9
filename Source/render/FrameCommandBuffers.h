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
  // Every render pass of the frame begins and ends through these (the output pass, the targets'
  // passes through beginTargetRenderPass), so that the frame knows when one is open. `layer` is the
  // layer of a layered target that the pass draws alone (render/CubeFaceDraws.h), -1 for any other
  // pass.
  void beginRenderPass(const VkRenderPassBeginInfo& info, int32_t layer = -1);
  void endRenderPass();
  // True between beginRenderPass and endRenderPass of the current buffer: no copy may be recorded.
  bool renderPassOpen() const { return renderPassOpen_; }
  // The layer that the open pass draws alone; -1 outside such a pass, also in a multiview pass that
  // draws every layer at once.
  int32_t passLayer() const { return passLayer_; }

  uint32_t currentImageIndex = 0;
  VulkanContext* context;
  std::vector<VkCommandBuffer> commandBuffers;

 private:
  bool renderPassOpen_ = false;
  int32_t passLayer_ = -1;
};
