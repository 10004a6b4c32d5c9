/*
 * Turns what a GPU and a window surface report into the renderer's settings. Those settings cover
 * queue families, extension support, a device score and pick, the swapchain's format, present
 * mode, extent and image count, a sample count, layout-transition barriers, depth formats and
 * cube-face camera vectors. Each function reads only its arguments, keeps no state and can run in
 * any order; firstFormatWithFeatures asks a caller-given callback for format properties. The
 * Vulkan context feeds device queries into these functions. Scores from rateDeviceSuitability go
 * to pickBestDevice, and hasStencilComponent serves transitionAspect.
 */
#include "render/VulkanChoices.h"

#include <algorithm>
#include <cstring>

#include <fmt/printf.h>

// The first loop gives each role the last family with that capability seen before all three roles
// are filled, then stops. Example: family 0 has graphics and transfer, and family 1 has graphics
// and present. After family 0, graphics and transfer are both 0; family 1 then sets graphics to 1
// and present to 1, so the result is graphics 1, present 1, transfer 0. A role that no family
// covers stays -1, and isComplete() is then false.
QueueFamilyIndices chooseQueueFamilies(const std::vector<VkQueueFamilyProperties>& families,
                                       const std::vector<bool>& presentSupport) {
  QueueFamilyIndices indices;
  for (size_t i = 0; i < families.size(); ++i) {
    const VkQueueFamilyProperties& family = families[i];
    // Families with zero queues are skipped, since no queue could be taken from them.
    if (family.queueCount > 0) {
      if (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) indices.graphicsFamily = static_cast<int32_t>(i);
      if (family.queueFlags & VK_QUEUE_TRANSFER_BIT) indices.transferFamily = static_cast<int32_t>(i);
      // presentSupport may be shorter than families; indices past its end count as not presenting.
      if (i < presentSupport.size() && presentSupport[i]) indices.presentFamily = static_cast<int32_t>(i);
    }
    if (indices.isComplete()) break;
  }
  // A family that transfers but does not draw is preferred for background uploads.
  for (size_t i = 0; i < families.size(); ++i) {
    const VkQueueFamilyProperties& family = families[i];
    // This loop always scans every family, wherever the first loop stopped, and it overwrites as
    // it goes. The last transfer-only family therefore wins; with none, the first loop's choice
    // stands.
    if (family.queueCount > 0 && (family.queueFlags & VK_QUEUE_TRANSFER_BIT) &&
        !(family.queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
      indices.transferFamily = static_cast<int32_t>(i);
    }
  }
  return indices;
}

// A required name counts once however often it is offered, so swapchain is true only when each
// entry of kRequired is found. The memory-budget flag also needs properties2Available.
DeviceExtensionSupport checkDeviceExtensions(const std::vector<std::string>& offered,
                                             bool properties2Available) {
  static const char* const kRequired[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  DeviceExtensionSupport support;
  size_t found = 0;
  for (const char* required : kRequired) {
    // std::find compares each std::string with the C string by content.
    if (std::find(offered.begin(), offered.end(), required) != offered.end()) ++found;
  }
  support.swapchain = found == std::size(kRequired);
  support.memoryBudget =
      properties2Available &&
      std::find(offered.begin(), offered.end(), VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) != offered.end();
  return support;
}

int rateDeviceSuitability(VkPhysicalDeviceType type, bool queueFamiliesComplete,
                          bool extensionsSupported, size_t surfaceFormatCount,
                          size_t presentModeCount) {
  // Any missing requirement gives 0, which pickBestDevice never selects.
  if (!queueFamiliesComplete || !extensionsSupported || surfaceFormatCount == 0 ||
      presentModeCount == 0) {
    return 0;
  }
  if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return 100;
  if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) return 10;
  return 1;
}

// Strict comparison keeps the first of equal scores. Because bestScore starts at 0, a list of
// zeros or an empty list returns -1. Example: {10, 100, 100} gives 1.
int pickBestDevice(const std::vector<int>& scores) {
  int best = -1;
  int bestScore = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > bestScore) {
      bestScore = scores[i];
      best = static_cast<int>(i);
    }
  }
  return best;
}

VkSurfaceFormatKHR chooseSwapSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats) {
  // A single VK_FORMAT_UNDEFINED entry means the surface accepts any format, so the preferred pair
  // is returned directly.
  if (formats.size() == 1 && formats[0].format == VK_FORMAT_UNDEFINED) {
    return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  }
  for (const VkSurfaceFormatKHR& f : formats) {
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return f;
  }
  // An empty list also yields the preferred pair; otherwise the surface's first format is used
  // when the preferred pair is not offered.
  if (formats.empty()) return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  return formats[0];
}

VkPresentModeKHR chooseSwapPresentMode(const std::vector<VkPresentModeKHR>& modes, bool vsync,
                                       bool vrActive) {
  // Without VR, vsync prefers FIFO and falls back to MAILBOX, and no vsync swaps the two. With VR,
  // MAILBOX is preferred and IMMEDIATE is the fallback, whatever vsync says.
  VkPresentModeKHR preferred = vsync ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
  VkPresentModeKHR fallback = vsync ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
  if (vrActive) {
    preferred = VK_PRESENT_MODE_MAILBOX_KHR;
    fallback = VK_PRESENT_MODE_IMMEDIATE_KHR;
  }
  bool fallbackOffered = false;
  // The preferred mode returns as soon as it is met, but the fallback is only noted, so it wins
  // only when the preferred mode is absent. Example: vsync off with modes {FIFO, IMMEDIATE}:
  // MAILBOX never appears and FIFO was seen, so FIFO is returned.
  for (VkPresentModeKHR mode : modes) {
    if (mode == preferred) return mode;
    if (mode == fallback) fallbackOffered = true;
  }
  // IMMEDIATE is returned even when the list does not hold it, including for an empty list.
  return fallbackOffered ? fallback : VK_PRESENT_MODE_IMMEDIATE_KHR;
}

VkExtent2D chooseSwapExtent(const VkSurfaceCapabilitiesKHR& caps, uint32_t drawableWidth,
                            uint32_t drawableHeight) {
  // A current width of 0xFFFFFFFF is the Vulkan signal that the swapchain decides the size; any
  // other value is used as given.
  if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
  VkExtent2D extent{drawableWidth, drawableHeight};
  // Example: a drawable of 3000x100 with limits 1x1 to 2560x1600 gives 2560x100.
  extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
  extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  return extent;
}

uint32_t chooseImageCount(const VkSurfaceCapabilitiesKHR& caps) {
  // A maxImageCount of 0 means no upper limit. Example: min 2 and max 3 gives 3; min 3 and max 3
  // also gives 3.
  uint32_t count = caps.minImageCount + 1;
  if (caps.maxImageCount > 0 && count > caps.maxImageCount) count = caps.maxImageCount;
  return count;
}

uint32_t keepImageCount(const VkSurfaceCapabilitiesKHR& caps, uint32_t previousCount) {
  // Example: previous 3 with min 2 and max 8 gives 3; previous 2 with min 3 gives 3.
  uint32_t count = std::max(previousCount, caps.minImageCount);
  if (caps.maxImageCount > 0 && count > caps.maxImageCount) count = caps.maxImageCount;
  return count;
}

std::string driverVersionText(uint32_t vendorID, uint32_t v) {
  // For this vendorID the value splits into fields of 10, 8, 8 and 6 bits from the top.
  if (vendorID == 4318) {
    return fmt::sprintf("%d.%d.%d.%d", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
  }
  // Here the value splits into the bits above the low 14 and the low 14 bits.
  if (vendorID == 32902) return fmt::sprintf("%d.%d", v >> 14, v & 0x3FFF);
  // Other vendors use the standard Vulkan packing of 10, 10 and 12 bits: (1 << 22) | (2 << 12) | 3
  // prints as 1.2.3.
  return fmt::sprintf("%d.%d.%d", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
}

VkSampleCountFlagBits maxUsableSampleCount(VkSampleCountFlags colorCounts,
                                           VkSampleCountFlags depthCounts, int n) {
  // The smaller mask as a number, not the intersection of the two.
  VkSampleCountFlags counts = std::min(colorCounts, depthCounts);
  // The checks round n up to a power of two, then step down to the first count the mask holds.
  // Example: with a mask of 1, 2 and 4 samples, n = 3 gives 4 and n = 5 also gives 4. Any n of 1
  // or less gives 1.
  if (n > 32 && (counts & VK_SAMPLE_COUNT_64_BIT)) return VK_SAMPLE_COUNT_64_BIT;
  if (n > 16 && (counts & VK_SAMPLE_COUNT_32_BIT)) return VK_SAMPLE_COUNT_32_BIT;
  if (n > 8 && (counts & VK_SAMPLE_COUNT_16_BIT)) return VK_SAMPLE_COUNT_16_BIT;
  if (n > 4 && (counts & VK_SAMPLE_COUNT_8_BIT)) return VK_SAMPLE_COUNT_8_BIT;
  if (n > 2 && (counts & VK_SAMPLE_COUNT_4_BIT)) return VK_SAMPLE_COUNT_4_BIT;
  if (n > 1 && (counts & VK_SAMPLE_COUNT_2_BIT)) return VK_SAMPLE_COUNT_2_BIT;
  return VK_SAMPLE_COUNT_1_BIT;
}

bool layoutTransitionFor(VkImageLayout oldLayout, VkImageLayout newLayout, LayoutTransition& out) {
  struct Row {
    VkImageLayout from, to;
    LayoutTransition t;
  };
  // Each row pairs an old and a new layout with the barrier's source and destination access masks
  // and stages. Rows from UNDEFINED have no source access, since no earlier write must be made
  // visible.
  static const Row kRows[] = {
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
       {0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT}},
      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
       {VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT}},
      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
       {VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT}},
      {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
       {VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT}},
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
       {0, VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}},
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
       {0, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT}},
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
       {0, VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}},
      // An image sampled before anything is written into it (contents undefined).
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
       {0, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT}},
      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
       {VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_PIPELINE_STAGE_TRANSFER_BIT}},
  };
  // A linear search that returns the first matching row; out is left untouched when no row
  // matches.
  for (const Row& row : kRows) {
    if (row.from == oldLayout && row.to == newLayout) {
      out = row.t;
      return true;
    }
  }
  return false;
}

VkFormat firstFormatWithFeatures(const std::vector<VkFormat>& candidates, VkImageTiling tiling,
                                 VkFormatFeatureFlags features,
                                 const std::function<VkFormatProperties(VkFormat)>& propertiesOf) {
  // Any tiling other than LINEAR reads the optimal-tiling features. A features value of 0 matches
  // the first candidate, and an empty list gives VK_FORMAT_UNDEFINED.
  for (VkFormat format : candidates) {
    const VkFormatProperties props = propertiesOf(format);
    const VkFormatFeatureFlags offered =
        tiling == VK_IMAGE_TILING_LINEAR ? props.linearTilingFeatures : props.optimalTilingFeatures;
    // Every requested bit must be offered; a partial overlap does not count.
    if ((offered & features) == features) return format;
  }
  return VK_FORMAT_UNDEFINED;
}

bool hasStencilComponent(VkFormat format) {
  // Only these two formats count as having stencil.
  return format == VK_FORMAT_D32_SFLOAT_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT;
}

VkImageAspectFlags transitionAspect(VkFormat format, VkImageLayout newLayout) {
  // Only the depth-stencil attachment layout gets the depth aspect, plus stencil for the two
  // formats above. Every other target layout gets the colour aspect, whatever the format.
  if (newLayout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL) {
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    if (hasStencilComponent(format)) aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
    return aspect;
  }
  return VK_IMAGE_ASPECT_COLOR_BIT;
}

glm::vec3 cubeFaceDirection(int face) {
  switch (face) {
    case 1: return {-1, 0, 0};
    case 2: return {0, -1, 0};
    case 3: return {0, 1, 0};
    case 4: return {0, 0, 1};
    case 5: return {0, 0, -1};
    default: return {1, 0, 0};
  }
}

glm::vec3 cubeFaceUpVector(int face) {
  // The up vector is -Y except for the two faces that look along the Y axis, where -Y would be
  // parallel to the view direction. Face 2 therefore uses -Z and face 3 uses +Z.
  switch (face) {
    case 2: return {0, 0, -1};
    case 3: return {0, 0, 1};
    default: return {0, -1, 0};
  }
}
