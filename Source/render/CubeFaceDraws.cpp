/*
 * Decides once per device whether layered targets are drawn one pass per layer, records the passes
 * of such a target, and pushes the layer of the open pass to the vertex stage. recordLayeredPasses
 * begins each pass with its layer (-1 for a single multiview framebuffer, else the framebuffer's
 * index), and pushCubeFace reads that layer back through FrameCommandBuffers::passLayer, so it
 * only works when called from inside the draw callback of an open pass.
 */
#include "render/CubeFaceDraws.h"

#include <algorithm>
#include <map>

#include "render/FrameCommandBuffers.h"
#include "render/RenderTarget.h"

bool cubeFacesDrawnOneByOne(VkPhysicalDevice gpu) {
  // Main thread only, as the recording.
  static std::map<VkPhysicalDevice, bool> known;
  // Each device is queried once; later calls answer from this map, keyed by the physical device
  // handle and not locked.
  const auto found = known.find(gpu);
  if (found != known.end()) return found->second;
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The driver properties are chained into the query so that driverID is filled in.
  properties.pNext = &driver;
  vkGetPhysicalDeviceProperties2(gpu, &properties);
  // Only the llvmpipe driver ID selects per-layer passes; every other driver draws a layered
  // target in one multiview pass.
  const bool oneByOne = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
  known.emplace(gpu, oneByOne);
  return oneByOne;
}

void pushCubeFace(FrameCommandBuffers& frame, VkPipelineLayout layout, uint32_t faceOffset) {
  const int32_t layer = frame.passLayer();
  vkCmdPushConstants(frame.current(), layout, VK_SHADER_STAGE_VERTEX_BIT, faceOffset, sizeof(layer), &layer);
}

void recordLayeredPasses(FrameCommandBuffers& frame, VkRenderPass renderPass,
                         const std::vector<VkFramebuffer>& framebuffers, int32_t width, int32_t height,
                         const VkClearValue* clearValues, uint32_t clearValueCount, const std::function<void()>& draw,
                         size_t first, size_t count) {
  const bool multiview = framebuffers.size() == 1;
  // The range is clamped to the list: with 6 framebuffers, first 4 and count SIZE_MAX give end 4 +
  // min(SIZE_MAX, 2) = 6; a first of 8 gives end 8 and no pass. The inner min keeps the
  // subtraction from wrapping.
  const size_t end = first + std::min(count, framebuffers.size() - std::min(first, framebuffers.size()));
  for (size_t layer = first; layer < end; ++layer) {
    beginTargetRenderPass(frame, renderPass, framebuffers[layer], width, height, clearValues, clearValueCount,
                          multiview ? -1 : int32_t(layer));
    draw();
    // Each pass is closed before the next begins, so draw() always runs inside exactly one open
    // pass.
    frame.endRenderPass();
  }
}
