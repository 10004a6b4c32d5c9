#pragma once
// What the drawing views share when they hand their geometry to the GPU: the render-scaled model
// matrix, the clip matrix of a clipped view, the mapped uniform block of the current swapchain
// image, and vertex buffers uploaded inside the frame that draws them. Main thread only.
//
// Units: a view's frame is in tree units (one unit is one render pixel on the screen tree); the
// shaders get positions multiplied by kViewRenderScale (100000 x 2^-23), the scale of the camera
// block's translations.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <glm/mat4x4.hpp>

#include "render/GpuResources.h"

class FrameCommandBuffers;
class VXDrawable;
class VXView;
class VulkanContext;

inline constexpr double kViewRenderScale = 0.011920928955078125;

// `transform` with its first three columns multiplied by columnScale x kViewRenderScale and its
// translation x, y, z by kViewRenderScale (each product rounded to a float), translation w = 1.
glm::mat4 renderModelMatrix(const glm::dmat4& transform, double columnScale = 1.0);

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
