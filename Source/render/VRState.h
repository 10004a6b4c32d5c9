#pragma once
// The application's VR state as the renderer core sees it. VR is never switched on in this engine:
// `active` stays false and each query answers with nothing, so the VR branches of the Vulkan set-up
// are never taken.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

class VRState {
 public:
  bool active = false;

  // Instance extensions the VR runtime needs.
  std::vector<std::string> requiredInstanceExtensions() const { return {}; }
  // Device extensions the VR runtime needs on `device`.
  std::vector<std::string> requiredDeviceExtensions(VkPhysicalDevice) const { return {}; }
  // The GPU the VR runtime drives its headset with (null: none).
  VkPhysicalDevice vrPhysicalDevice(VkInstance) const { return VK_NULL_HANDLE; }
};

// The image of one eye that the window mirrors while VR is active: one view per swapchain image,
// its sampler and its size in pixels.
struct VREyeTarget {
  std::vector<VkImageView> perImageViews;
  VkSampler sampler = VK_NULL_HANDLE;
  int32_t width = 0;
  int32_t height = 0;
};
