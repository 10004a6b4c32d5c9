#include "render/CubeFaceDraws.h"

#include <map>

bool cubeFacesDrawnOneByOne(VkPhysicalDevice gpu) {
  // Asked for every draw into a layered target (per object in the shadow pass): the driver's
  // answer is kept. Main thread only, as the recording.
  static std::map<VkPhysicalDevice, bool> known;
  const auto found = known.find(gpu);
  if (found != known.end()) return found->second;
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &driver;
  vkGetPhysicalDeviceProperties2(gpu, &properties);
  const bool oneByOne = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
  known.emplace(gpu, oneByOne);
  return oneByOne;
}

void recordCubeFaceDraws(VkCommandBuffer cmd, VkPhysicalDevice gpu, VkPipelineLayout layout, uint32_t faceOffset,
                         VkShaderStageFlags extraStages, uint32_t viewCount, const std::function<void()>& draw) {
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | extraStages;
  if (!cubeFacesDrawnOneByOne(gpu)) {
    const int32_t all = -1;
    vkCmdPushConstants(cmd, layout, stages, faceOffset, sizeof(all), &all);
    draw();
    return;
  }
  for (int32_t face = 0; face < int32_t(viewCount); ++face) {
    vkCmdPushConstants(cmd, layout, stages, faceOffset, sizeof(face), &face);
    draw();
  }
}
