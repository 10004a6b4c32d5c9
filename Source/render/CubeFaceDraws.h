#pragma once
// Draws into a layered multiview pass (the environment capture's and the prefiltered environment's
// six cube faces, the shadow map's five layers) on devices whose clipper misroutes views.
//
// Mesa's lavapipe (llvmpipe) draws every primitive that its clipper cuts in a multiview pass into
// the layer, and with the view index, of the first view of that draw whose primitives it cut: the
// geometry around the eye that crosses a face's near plane (a sky dome, a sphere, the ground under
// the camera, an object beside the camera) or a caster that a cascade's near or far plane cuts
// leaves every other layer for that one. Primitives the clipper does not cut, and passes of one
// view, are drawn right. On such a device each draw into a layered target is recorded once per
// view with that view in the vertex stage's push constants, and the vertex shaders send the
// vertices of every other view out of sight (shaders/cubeFace.glsl), so each draw has one view
// with geometry. Elsewhere the draw is recorded once with view -1 and draws every view.
//
// Main thread; the calls only record commands.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>

// The views of a cube target's multiview pass, one per face.
inline constexpr uint32_t CUBE_FACE_VIEWS = 6;

// Whether `gpu` needs one draw per view (its driver is llvmpipe). The answer is kept per device.
bool cubeFacesDrawnOneByOne(VkPhysicalDevice gpu);

// Records `draw` once per view of the `viewCount` that it must cover, each time after pushing the
// view (an int32, -1 for all) at `faceOffset` of the vertex stage's push constants of `layout`.
// `extraStages` are the other stages whose push-constant range covers that offset (the push must
// name them too).
void recordCubeFaceDraws(VkCommandBuffer cmd, VkPhysicalDevice gpu, VkPipelineLayout layout, uint32_t faceOffset,
                         VkShaderStageFlags extraStages, uint32_t viewCount, const std::function<void()>& draw);
