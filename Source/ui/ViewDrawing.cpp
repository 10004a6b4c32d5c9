#include "ui/ViewDrawing.h"

#include <glm/matrix.hpp>

#include "render/FrameCommandBuffers.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "ui/VXView.h"

glm::mat4 renderModelMatrix(const glm::dmat4& transform, double columnScale) {
  glm::mat4 m;
  const double columnFactor = columnScale * kViewRenderScale;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 4; ++r) m[c][r] = static_cast<float>(transform[c][r] * columnFactor);
  }
  for (int r = 0; r < 3; ++r) m[3][r] = static_cast<float>(transform[3][r] * kViewRenderScale);
  m[3][3] = 1.0f;
  return m;
}

bool drawsClipped(const VXView& view) { return view.clippingView != nullptr && !view.disableClipping; }

glm::dmat4 clipMatrix(const VXView& view, const glm::dmat4& transform) {
  const VXView& clip = *view.clippingView;
  glm::dmat4 k = clip.finalTransform;
  k[0] *= clip.size.x * view.effectiveScale;
  k[1] *= clip.size.y * view.effectiveScale;
  return glm::inverse(k) * transform;
}

void* mappedBlock(VXDrawable& drawable, const std::string& name) {
  auto found = drawable.dynamicUBOs.find(name);
  if (found == drawable.dynamicUBOs.end() || found->second.empty()) return nullptr;
  const uint32_t image = drawable.context->frameCommandBuffers->currentImageIndex;
  if (image >= found->second[0].size()) return nullptr;
  return found->second[0][image].allocInfo.pMappedData;
}

void uploadVertexBuffer(VulkanContext& context, FrameCommandBuffers& frame, VMABuffer& out, size_t size,
                        const void* data, const std::string& label) {
  VkCommandBuffer cmd = frame.current();
  context.createDeviceLocalBuffer(cmd, out, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size, data, label);
  if (out.buffer == VK_NULL_HANDLE) return;  // nothing made (logged)
  VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = out.buffer;
  barrier.offset = 0;
  barrier.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 1,
                       &barrier, 0, nullptr);
}

void drawVertices(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t family, VkBuffer buffer,
                  uint32_t vertexCount) {
  if (!drawable.ready() || buffer == VK_NULL_HANDLE || vertexCount == 0) return;
  VkDescriptorSet set = drawable.getDescriptorSet(0, family);
  if (!set) return;
  VkCommandBuffer cmd = frame.current();
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipeline);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                          nullptr);
  vkCmdDraw(cmd, vertexCount, 1, 0, 0);
}
