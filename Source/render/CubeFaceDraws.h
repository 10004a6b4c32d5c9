#pragma once
// Draws into a layered target: the environment capture's and the prefiltered environment's six
// cube faces, the shadow map's five layers.
//
// Such a target is drawn in one multiview pass whose views are its layers; the vertex shaders pick
// their face or cascade by the view (shaders/cubeFace.glsl). Mesa's lavapipe (llvmpipe) cannot draw
// it so: its clipper draws every primitive that it cuts in a multiview pass into the layer, and
// with the view index, of the first view of that draw whose primitives it cut (the geometry around
// the eye that crosses a face's near plane, a caster that a cascade's near or far plane cuts), and
// it runs the vertex work of each draw once per view of the pass. On such a device the target is
// drawn one pass per layer instead: each pass has a single view (no multiview) over a framebuffer
// of that layer alone, the same draws are recorded in each, and the layer drawn is pushed to the
// vertex stage. Each draw's vertices are then transformed once per layer, and no clipped
// primitive can leave its layer.
//
// Main thread; the calls only record commands.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class FrameCommandBuffers;

// The views of a cube target's multiview pass, one per face.
inline constexpr uint32_t CUBE_FACE_VIEWS = 6;

// Whether layered targets on `gpu` are drawn one pass per layer (its driver is llvmpipe). The
// answer is kept per device.
bool cubeFacesDrawnOneByOne(VkPhysicalDevice gpu);

// Pushes the layer that the frame's open pass draws (an int32, FrameCommandBuffers::passLayer: -1
// in a multiview pass of every layer) at `faceOffset` of the vertex stage's push constants of
// `layout`. Every draw of a pipeline that takes the face records this before it.
void pushCubeFace(FrameCommandBuffers& frame, VkPipelineLayout layout, uint32_t faceOffset);

// Records the passes of a layered target of `width` x `height` with `draw` inside each, every pass
// begun as beginTargetRenderPass begins one: with a single framebuffer, the one multiview pass of
// all layers; with one framebuffer per layer, a pass per layer in order, the frame's pass layer
// being that layer. `first` and `count` record only those of the passes (the whole list by default;
// a range beyond its end is cut at the end).
void recordLayeredPasses(FrameCommandBuffers& frame, VkRenderPass renderPass,
                         const std::vector<VkFramebuffer>& framebuffers, int32_t width, int32_t height,
                         const VkClearValue* clearValues, uint32_t clearValueCount, const std::function<void()>& draw,
                         size_t first = 0, size_t count = SIZE_MAX);
