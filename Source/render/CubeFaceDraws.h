#pragma once
// Draws into a cube target's multiview pass (the environment capture, the prefiltered environment)
// on devices whose clipper misroutes views.
//
// Mesa's lavapipe (llvmpipe) draws every primitive that its clipper cuts in a multiview pass into
// the layer, and with the view index, of the first view of that draw whose primitives it cut: the
// geometry around the eye that crosses a face's near plane (a sky dome, a sphere, the ground under
// the camera) leaves every other face for that one. Primitives the clipper does not cut, and
// passes of one view, are drawn right. On such a device each draw into a cube target is recorded
// once per face with that face in the vertex stage's push constants, and the vertex shaders send
// the vertices of every other view out of sight (shaders/cubeFace.glsl), so each draw has one view
// with geometry. Elsewhere the draw is recorded once with face -1 and draws every view.
//
// Main thread; the calls only record commands.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>

// Whether `gpu` needs one draw per face (its driver is llvmpipe).
bool cubeFacesDrawnOneByOne(VkPhysicalDevice gpu);

// Records `draw` once per face that it must cover, each time after pushing the face (an int32, -1
// for all) at `faceOffset` of the vertex stage's push constants of `layout`. `extraStages` are the
// other stages whose push-constant range covers that offset (the push must name them too).
void recordCubeFaceDraws(VkCommandBuffer cmd, VkPhysicalDevice gpu, VkPipelineLayout layout, uint32_t faceOffset,
                         VkShaderStageFlags extraStages, const std::function<void()>& draw);
