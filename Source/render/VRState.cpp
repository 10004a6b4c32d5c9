/*
 * Begins one VR eye's render pass on the current frame's command buffer, clearing the colour and,
 * when the target has one, the depth.
 */
#include "render/VRState.h"

#include "render/FrameCommandBuffers.h"
#include "render/RenderTarget.h"

void VREyeTarget::beginRenderPass(FrameCommandBuffers& frame, const std::array<float, 4>& clearColour) const {
  VkClearValue clears[2]{};
  clears[0].color = {{clearColour[0], clearColour[1], clearColour[2], clearColour[3]}};
  clears[1].depthStencil = {0.0f, 0};
  const uint32_t image = frame.currentImageIndex;
  // An image index past the framebuffers passes a null framebuffer; a clear count of 1 leaves the
  // depth clear value unused.
  beginTargetRenderPass(frame, renderPass, image < framebuffers.size() ? framebuffers[image] : VK_NULL_HANDLE, width,
                        height, clears, hasDepth ? 2u : 1u);
}
