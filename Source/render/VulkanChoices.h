#pragma once
// The choices the Vulkan context makes from what the device and the surface report: pure
// functions of those reports, so that they can be checked on made-up properties.

#include <vulkan/vulkan.h>

#include <glm/vec3.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct QueueFamilyIndices {
  int32_t graphicsFamily = -1;
  int32_t presentFamily = -1;
  int32_t transferFamily = -1;
  bool isComplete() const { return graphicsFamily != -1 && presentFamily != -1 && transferFamily != -1; }
};

// The queue families of one GPU: graphics, present (presentSupport[i] for family i) and transfer,
// where a transfer-only family (the last one) wins over a shared one.
QueueFamilyIndices chooseQueueFamilies(const std::vector<VkQueueFamilyProperties>& families,
                                       const std::vector<bool>& presentSupport);

struct DeviceExtensionSupport {
  bool swapchain = false;       // every required device extension is offered
  bool memoryBudget = false;    // "VK_EXT_memory_budget" can be enabled
};
DeviceExtensionSupport checkDeviceExtensions(const std::vector<std::string>& offered,
                                             bool properties2Available);

// 0 unless the GPU has complete queue families, the required extensions, a surface format and a
// present mode; then 100 discrete, 10 integrated, 1 any other type.
int rateDeviceSuitability(VkPhysicalDeviceType type, bool queueFamiliesComplete,
                          bool extensionsSupported, size_t surfaceFormatCount,
                          size_t presentModeCount);
// Index of the GPU with the highest score above 0 (the first of equal scores), or -1.
int pickBestDevice(const std::vector<int>& scores);

VkSurfaceFormatKHR chooseSwapSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats);
VkPresentModeKHR chooseSwapPresentMode(const std::vector<VkPresentModeKHR>& modes, bool vsync,
                                       bool vrActive);
// The surface's current extent, or (when it says 0xFFFFFFFF) the drawable size clamped to the
// surface's limits.
VkExtent2D chooseSwapExtent(const VkSurfaceCapabilitiesKHR& caps, uint32_t drawableWidth,
                            uint32_t drawableHeight);
// Minimum + 1, lowered to the maximum when there is one.
uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& caps);
// The image count to ask for when the swapchain is rebuilt: the count the renderer was built for,
// as far as the surface allows it.
uint32_t keepImageCount(const VkSurfaceCapabilitiesKHR& caps, uint32_t previousCount);

// Driver version text as the GPU's vendor numbers its drivers.
std::string driverVersionText(uint32_t vendorID, uint32_t driverVersion);

// Sample count for a request of n from the GPU's colour and depth sample masks.
VkSampleCountFlagBits maxUsableSampleCount(VkSampleCountFlags colorCounts,
                                           VkSampleCountFlags depthCounts, int n);

// Access masks and stages of one supported layout transition.
struct LayoutTransition {
  VkAccessFlags srcAccess = 0;
  VkAccessFlags dstAccess = 0;
  VkPipelineStageFlags srcStage = 0;
  VkPipelineStageFlags dstStage = 0;
};
// false for a pair of layouts the renderer does not transition between.
bool layoutTransitionFor(VkImageLayout oldLayout, VkImageLayout newLayout, LayoutTransition& out);
bool hasStencilComponent(VkFormat format);
// The first of `candidates` whose `tiling` features (from `propertiesOf`) include all of
// `features`; VK_FORMAT_UNDEFINED when none does.
VkFormat firstFormatWithFeatures(const std::vector<VkFormat>& candidates, VkImageTiling tiling,
                                 VkFormatFeatureFlags features,
                                 const std::function<VkFormatProperties(VkFormat)>& propertiesOf);
// Aspect of the barrier that moves an image of `format` into `newLayout`.
VkImageAspectFlags transitionAspect(VkFormat format, VkImageLayout newLayout);

// Direction and up vector of cube face 0 to 5 (+X, -X, -Y, +Y, +Z, -Z); other indices give face 0.
glm::vec3 cubeFaceDirection(int face);
glm::vec3 cubeFaceUpVector(int face);
