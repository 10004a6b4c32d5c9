/*
 * Helps draw a view with Vulkan: whether and how another view's rectangle clips it, the mapped
 * pointers of a drawable's per-image uniform blocks, a vertex-buffer upload and a single draw.
 * mappedBlock returns the block of the current image only, while MappedBlocks gathers the pointers
 * of every image. uploadVertexBuffer and drawVertices both record into the frame's current command
 * buffer, so an upload recorded before a draw is ordered ahead of it by the upload's barrier.
 */
#include "ui/ViewDrawing.h"

#include <cstring>

#include <glm/matrix.hpp>

#include "render/FrameCommandBuffers.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "ui/VXView.h"

bool drawsClipped(const VXView& view) { return view.clippingView != nullptr && !view.disableClipping; }

// Expects clippingView to be non-null; drawsClipped checks this. The clip view's x and y columns
// are scaled so that the inverse maps its rectangle onto the unit square. For a 100×50 clip at
// scale 2, a world point at clip-local (100, 50) maps to (0.5, 0.5).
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
  // Returns null when the current image index has no block.
  if (image >= found->second[0].size()) return nullptr;
  return found->second[0][image].allocInfo.pMappedData;
}

void writeMappedBlock(void* mapped, const void* block, size_t size) { std::memcpy(mapped, block, size); }

void MappedBlocks::assign(VXDrawable& drawable, const std::string& name) {
  clear();
  auto found = drawable.dynamicUBOs.find(name);
  if (found == drawable.dynamicUBOs.end() || found->second.empty()) return;
  for (const VMABuffer& buffer : found->second[0]) {
    // The first kInline pointers are stored inline and the rest overflow; count_ counts both.
    if (count_ < kInline) inline_[count_] = buffer.allocInfo.pMappedData;
    else overflow_.push_back(buffer.allocInfo.pMappedData);
    ++count_;
  }
}

void MappedBlocks::clear() {
  inline_.fill(nullptr);
  overflow_.clear();
  count_ = 0;
}

void uploadVertexBuffer(VulkanContext& context, FrameCommandBuffers& frame, VMABuffer& out, size_t size,
                        const void* data, const std::string& label) {
  VkCommandBuffer cmd = frame.current();
  context.createDeviceLocalBuffer(cmd, out, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size, data, label);
  // No barrier is recorded when buffer creation failed.
  if (out.buffer == VK_NULL_HANDLE) return;  // nothing made (logged)
  VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = out.buffer;
  barrier.offset = 0;
  barrier.size = VK_WHOLE_SIZE;
  // Makes the transfer write visible to vertex input for draws recorded later in the same command
  // buffer.
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 1,
                       &barrier, 0, nullptr);
}

void drawVertices(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t family, VkBuffer buffer,
                  uint32_t vertexCount) {
  // Nothing is recorded unless the drawable is ready, the buffer exists, there is at least one
  // vertex and a descriptor set is found.
  if (!drawable.ready() || buffer == VK_NULL_HANDLE || vertexCount == 0) return;
  VkDescriptorSet set = drawable.getDescriptorSet(0, family);
  if (!set) return;
  VkCommandBuffer cmd = frame.current();
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->handle());
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &offset);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                          nullptr);
  vkCmdDraw(cmd, vertexCount, 1, 0, 0);
}
