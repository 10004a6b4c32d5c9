#pragma once
// What the drawing views share when they hand their geometry to the GPU: the render-scaled model
// matrix, the clip matrix of a clipped view, the mapped uniform block of the current swapchain
// image, and vertex buffers uploaded inside the frame that draws them. Main thread only.
//
// Units: a view's frame is in tree units (one unit is one render pixel on the screen tree); the
// shaders get positions multiplied by kViewRenderScale (100000 x 2^-23), the scale of the camera
// block's translations.

#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/FrameCommandBuffers.h"
#include "render/GpuResources.h"
#include "render/VulkanContext.h"

class VXDrawable;
class VXView;

inline constexpr double kViewRenderScale = 0.011920928955078125;

// `transform` with its first three columns multiplied by columnScale x kViewRenderScale and its
// translation x, y, z by kViewRenderScale (each product rounded to a float), translation w = 1.
// Inline: every drawing view calls it for every frame.
inline glm::mat4 renderModelMatrix(const glm::dmat4& transform, double columnScale = 1.0) {
  glm::mat4 m;
  const double columnFactor = columnScale * kViewRenderScale;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 4; ++r) m[c][r] = static_cast<float>(transform[c][r] * columnFactor);
  }
  for (int r = 0; r < 3; ++r) m[3][r] = static_cast<float>(transform[3][r] * kViewRenderScale);
  m[3][3] = 1.0f;
  return m;
}

// Whether the view draws through its clipping pipeline: it has a clipping ancestor and does not
// exempt itself.
bool drawsClipped(const VXView& view);

// inverse(K) x transform, K the clipping view's finalTransform with its first column multiplied
// by its size.x x view.effectiveScale and its second by size.y x view.effectiveScale: maps the
// points of `transform`'s frame into the clipping rectangle as the unit square. The view must
// have a clipping view.
glm::dmat4 clipMatrix(const VXView& view, const glm::dmat4& transform);

// The mapped memory of the drawable's own block `name` (instance 0) for the current swapchain
// image; null when the drawable has no such block.
void* mappedBlock(VXDrawable& drawable, const std::string& name);
// Writes a whole uniform block, built beforehand in ordinary memory, into its mapped buffer with
// one library copy (wide stores). Mapped blocks are written whole this way rather than field by
// field: a block written to mapped memory in many small stores stalled on them in profiles of the
// per-frame writes.
void writeMappedBlock(void* mapped, const void* block, size_t size);
// A drawable's own block for every swapchain image, kept inside the view so that each frame's
// write finds its buffer by the image index alone (the first images without a further lookup).
class MappedBlocks {
 public:
  // The block `name` of instance 0 per image; none when the drawable has no such block.
  void assign(VXDrawable& drawable, const std::string& name);
  void clear();
  // The block of the current swapchain image, or null.
  void* current(const VulkanContext& context) const {
    const uint32_t image = context.frameCommandBuffers->currentImageIndex;
    if (image >= count_) return nullptr;
    return image < kInline ? inline_[image] : overflow_[image - kInline];
  }

 private:
  static constexpr uint32_t kInline = 4;
  std::array<void*, kInline> inline_{};
  std::vector<void*> overflow_;
  uint32_t count_ = 0;
};

// A device-local vertex buffer filled with `size` bytes of `data`: the copy is recorded into the
// frame's current command buffer, followed by a barrier that makes it visible to the vertex input
// of the draws recorded after it in the same buffer. Record it outside a render pass.
void uploadVertexBuffer(VulkanContext& context, FrameCommandBuffers& frame, VMABuffer& out, size_t size,
                        const void* data, const std::string& label);

// Binds the drawable's pipeline, `buffer` at binding 0 and the set of instance 0 and `family` for
// the current image, and draws `vertexCount` vertices as one instance; nothing when the drawable
// is not ready, the set is missing or there is nothing to draw. Inside the caller's render pass.
void drawVertices(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t family, VkBuffer buffer,
                  uint32_t vertexCount);
