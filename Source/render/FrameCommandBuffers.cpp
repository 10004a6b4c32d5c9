/*
 * Records each frame into one primary command buffer per swapchain image, all allocated from the
 * context's pool at construction and freed together at destruction. begin selects the image's
 * buffer and clears the render-pass tracking, so it must come before current(), the render-pass
 * calls and end, which all act on currentImageIndex. Render passes opened and closed through
 * beginRenderPass and endRenderPass keep renderPassOpen and passLayer in step with the recording.
 */
#include "render/FrameCommandBuffers.h"

#include <stdexcept>

#include "render/VulkanContext.h"

FrameCommandBuffers::FrameCommandBuffers(VulkanContext* context_) : context(context_) {
  commandBuffers.resize(static_cast<size_t>(context->swapchainImageCount()));
  VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  info.commandPool = context->commandPool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = static_cast<uint32_t>(commandBuffers.size());
  // On failure the vector is emptied and the exception leaves the constructor, so no handles are
  // kept.
  if (vkAllocateCommandBuffers(context->device, &info, commandBuffers.data()) != VK_SUCCESS) {
    commandBuffers.clear();
    throw std::runtime_error("failed to allocate command buffers!");
  }
}

// Only called with the device idle (a swapchain rebuild that changed the image count).
FrameCommandBuffers::~FrameCommandBuffers() {
  // The vector is empty only when the context reported zero swapchain images.
  if (!commandBuffers.empty()) {
    vkFreeCommandBuffers(context->device, context->commandPool,
                         static_cast<uint32_t>(commandBuffers.size()), commandBuffers.data());
  }
}

void FrameCommandBuffers::begin(uint32_t imageIndex) {
  currentImageIndex = imageIndex;
  // A new recording starts with no pass open, whatever the previous recording of any buffer left
  // behind.
  renderPassOpen_ = false;
  passLayer_ = -1;
  VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // SIMULTANEOUS_USE lets this buffer be submitted again while an earlier submission of it may
  // still be pending.
  info.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  if (vkBeginCommandBuffer(commandBuffers[imageIndex], &info) != VK_SUCCESS) {
    throw std::runtime_error("failed to begin recording command buffer!");
  }
}

void FrameCommandBuffers::end() {
  if (vkEndCommandBuffer(commandBuffers[currentImageIndex]) != VK_SUCCESS) {
    throw std::runtime_error("failed to record command buffer!");
  }
}

void FrameCommandBuffers::beginOutputRenderPass() {
  VkClearValue clear{};
  clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  info.renderPass = context->outputRenderPass;
  // Uses currentImageIndex, so this must follow begin for the image being drawn.
  info.framebuffer = context->outputFramebuffer(currentImageIndex);
  info.renderArea.offset = {0, 0};
  info.renderArea.extent = context->swapChainExtent;
  info.clearValueCount = 1;
  info.pClearValues = &clear;
  beginRenderPass(info);
  VkCommandBuffer cmd = current();
  // Viewport and scissor are recorded after the pass begins because the pipelines declare both as
  // dynamic state.
  VkViewport viewport{0.0f, 0.0f, static_cast<float>(context->swapChainExtent.width),
                      static_cast<float>(context->swapChainExtent.height), 0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  VkRect2D scissor{{0, 0}, context->swapChainExtent};
  vkCmdSetScissor(cmd, 0, 1, &scissor);
}

void FrameCommandBuffers::beginRenderPass(const VkRenderPassBeginInfo& info, int32_t layer) {
  vkCmdBeginRenderPass(current(), &info, VK_SUBPASS_CONTENTS_INLINE);
  renderPassOpen_ = true;
  passLayer_ = layer;
}

void FrameCommandBuffers::endRenderPass() {
  vkCmdEndRenderPass(current());
  renderPassOpen_ = false;
  passLayer_ = -1;
}
