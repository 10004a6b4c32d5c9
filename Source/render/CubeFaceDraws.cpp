#include "render/CubeFaceDraws.h"

bool cubeFacesDrawnOneByOne(VkPhysicalDevice gpu) {
  VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  properties.pNext = &driver;
  vkGetPhysicalDeviceProperties2(gpu, &properties);
  return driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
}

void recordCubeFaceDraws(VkCommandBuffer cmd, VkPhysicalDevice gpu, VkPipelineLayout layout, uint32_t faceOffset,
                         VkShaderStageFlags extraStages, const std::function<void()>& draw) {
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | extraStages;
  if (!cubeFacesDrawnOneByOne(gpu)) {
    const int32_t all = -1;
    vkCmdPushConstants(cmd, layout, stages, faceOffset, sizeof(all), &all);
    draw();
    return;
  }
  for (int32_t face = 0; face < 6; ++face) {
    vkCmdPushConstants(cmd, layout, stages, faceOffset, sizeof(face), &face);
    draw();
  }
}
