// The device, queue, swapchain and format choices on made-up device and surface reports.
#include <gtest/gtest.h>

#include "render/VulkanChoices.h"

namespace {

// The cases show the rule: the numerically smaller of the two masks is used, not their
// intersection; the request is rounded up to a power of two, then lowered to the highest supported
// bit not above it. For example, 3 becomes 4 under 0x0F, while 2 under 0x05 falls to 1 because
// only 1 and 4 are set.
TEST(VulkanChoices, SampleCountUsesTheSmallerMaskAndRoundsBetweenPowersOfTwo) {
  struct Case {
    VkSampleCountFlags color, depth;
    int requested;
    VkSampleCountFlagBits expected;
  } cases[] = {
      {0x0F, 0x07, 4, VK_SAMPLE_COUNT_4_BIT},   // 0x07 is the smaller mask
      {0x0F, 0x17, 16, VK_SAMPLE_COUNT_8_BIT},  // 0x0F is smaller: no 16, lowered to 8
      {0x0F, 0x0F, 3, VK_SAMPLE_COUNT_4_BIT},   // raised to the next supported power
      {0x0F, 0x0F, 1, VK_SAMPLE_COUNT_1_BIT},
      {0x05, 0x05, 4, VK_SAMPLE_COUNT_4_BIT},   // lavapipe: 1 and 4
      {0x05, 0x05, 2, VK_SAMPLE_COUNT_1_BIT},
      {0x0B, 0x0B, 4, VK_SAMPLE_COUNT_2_BIT},   // 1, 2 and 8 but not 4
      {0x7F, 0x7F, 64, VK_SAMPLE_COUNT_64_BIT},
      {0x7F, 0x7F, 33, VK_SAMPLE_COUNT_64_BIT},
  };
  for (const Case& c : cases) {
    // The streamed values name the failing case, since the loop would otherwise report only the
    // mismatch.
    EXPECT_EQ(maxUsableSampleCount(c.color, c.depth, c.requested), c.expected)
        << "colour " << c.color << " depth " << c.depth << " n " << c.requested;
  }
}

TEST(VulkanChoices, SurfaceFormat) {
  const VkSurfaceFormatKHR bgraSrgb{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR rgba{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR bgraOther{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};

  // A single UNDEFINED entry means any format is allowed, and the result is BGRA8 UNORM with sRGB
  // nonlinear.
  VkSurfaceFormatKHR f = chooseSwapSurfaceFormat({{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}});
  EXPECT_EQ(f.format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(f.colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  // BGRA8 with sRGB nonlinear wins even when it is listed last and another BGRA8 entry comes
  // earlier with a different colour space.
  f = chooseSwapSurfaceFormat({rgba, bgraOther, bgraSrgb});
  EXPECT_EQ(f.format, bgraSrgb.format);
  EXPECT_EQ(f.colorSpace, bgraSrgb.colorSpace);
  // Without that pair the result is rgba, the first entry here.
  f = chooseSwapSurfaceFormat({rgba, bgraOther});
  EXPECT_EQ(f.format, rgba.format);
}

// Without vsync, mailbox is taken when listed and FIFO otherwise, even with immediate on offer.
// With vsync, FIFO wins when listed and mailbox is used when it stands alone. With vr, immediate
// is taken under vsync, and mailbox without it.
TEST(VulkanChoices, PresentMode) {
  using M = std::vector<VkPresentModeKHR>;
  struct Case {
    M modes;
    bool vsync, vr;
    VkPresentModeKHR expected;
  } cases[] = {
      {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR}, false, false, VK_PRESENT_MODE_FIFO_KHR},
      {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, false, false, VK_PRESENT_MODE_MAILBOX_KHR},
      {{VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR}, true, false, VK_PRESENT_MODE_FIFO_KHR},
      {{VK_PRESENT_MODE_MAILBOX_KHR}, true, false, VK_PRESENT_MODE_MAILBOX_KHR},
      {{VK_PRESENT_MODE_FIFO_RELAXED_KHR}, true, false, VK_PRESENT_MODE_IMMEDIATE_KHR},
      {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, true, true, VK_PRESENT_MODE_IMMEDIATE_KHR},
      {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, false, true, VK_PRESENT_MODE_MAILBOX_KHR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseSwapPresentMode(c.modes, c.vsync, c.vr), c.expected)
        << "vsync " << c.vsync << " vr " << c.vr;
  }
}

TEST(VulkanChoices, ImageCountAndExtentFromSurfaceLimits) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageCount = 2;
  caps.maxImageCount = 0;  // no maximum
  // With no maximum the count is one above the minimum, 2 + 1 = 3.
  EXPECT_EQ(chooseImageCount(caps), 3u);
  caps.maxImageCount = 2;
  // The same minimum-plus-one is clamped to the maximum of 2.
  EXPECT_EQ(chooseImageCount(caps), 2u);
  caps.minImageCount = 3;
  caps.maxImageCount = 8;
  EXPECT_EQ(chooseImageCount(caps), 4u);
  // A rebuild asks for the count the renderer was built with, within the limits.
  EXPECT_EQ(keepImageCount(caps, 4), 4u);
  EXPECT_EQ(keepImageCount(caps, 2), 3u);
  caps.maxImageCount = 3;
  EXPECT_EQ(keepImageCount(caps, 4), 3u);

  caps.currentExtent = {300, 200};
  // A defined currentExtent is returned as it is, and the 10 by 10 window size is ignored.
  VkExtent2D e = chooseSwapExtent(caps, 10, 10);
  EXPECT_EQ(e.width, 300u);
  EXPECT_EQ(e.height, 200u);
  // The all-ones extent hands the choice to the window size, clamped per axis: 1200 drops to 1000
  // and 30 rises to 50.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  caps.minImageExtent = {50, 50};
  caps.maxImageExtent = {1000, 600};
  e = chooseSwapExtent(caps, 1200, 30);
  EXPECT_EQ(e.width, 1000u);
  EXPECT_EQ(e.height, 50u);
}

TEST(VulkanChoices, DriverVersionTextPerVendor) {
  // 0x1A2B3C4D split at each vendor's bit positions.
  const uint32_t v = 0x1A2B3C4D;
  // Split 10/8/8/6 bits from the top: 0x1A2B3C4D >> 22 = 104, the next 8 bits give 172, then 241,
  // and the low 6 bits give 13.
  EXPECT_EQ(driverVersionText(4318, v), "104.172.241.13");
  // Split 18/14 bits: v >> 14 = 0x68AC = 26796 and v & 0x3FFF = 0x3C4D = 15437.
  EXPECT_EQ(driverVersionText(32902, v), "26796.15437");
  // Split 10/10/12 bits: 104, then 691, then the low 12 bits 0xC4D = 3149.
  EXPECT_EQ(driverVersionText(0x10005, v), "104.691.3149");
  // Other vendors use the standard major/minor/patch split of VK_MAKE_VERSION.
  EXPECT_EQ(driverVersionText(0x1002, VK_MAKE_VERSION(23, 2, 1)), "23.2.1");
}

// Builds a family report with one queue by default; pass count 0 to make a family that must be
// skipped.
VkQueueFamilyProperties family(VkQueueFlags flags, uint32_t count = 1) {
  VkQueueFamilyProperties p{};
  p.queueFlags = flags;
  p.queueCount = count;
  return p;
}

TEST(VulkanChoices, QueueFamilies) {
  const VkQueueFlags all = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
  // One family for everything (lavapipe).
  QueueFamilyIndices q = chooseQueueFamilies({family(all)}, {true});
  EXPECT_TRUE(q.isComplete());
  EXPECT_EQ(q.graphicsFamily, 0);
  EXPECT_EQ(q.presentFamily, 0);
  EXPECT_EQ(q.transferFamily, 0);

  // Transfer-only families: the last one is used for transfers.
  q = chooseQueueFamilies({family(all), family(VK_QUEUE_TRANSFER_BIT),
                           family(VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT), family(all)},
                          {true, false, false, false});
  // Graphics and present share family 0. Transfer goes to the last non-graphics family with the
  // transfer bit, 2, not to family 3, which also has graphics.
  EXPECT_EQ(q.graphicsFamily, 0);
  EXPECT_EQ(q.presentFamily, 0);
  EXPECT_EQ(q.transferFamily, 2);

  // A family without queues is skipped; presentation elsewhere.
  q = chooseQueueFamilies({family(VK_QUEUE_TRANSFER_BIT, 0), family(all), family(VK_QUEUE_COMPUTE_BIT)},
                          {true, false, true});
  // Family 0 presents but has no queues, so graphics moves to 1 and present to 2. Family 2 lacks
  // the transfer bit, so transfer falls back to the graphics family.
  EXPECT_EQ(q.graphicsFamily, 1);
  EXPECT_EQ(q.presentFamily, 2);
  EXPECT_EQ(q.transferFamily, 1);

  // Nobody presents: incomplete.
  EXPECT_FALSE(chooseQueueFamilies({family(all)}, {false}).isComplete());
}

TEST(VulkanChoices, DeviceScoringAndPick) {
  // The device type sets the score, 100, 10 or 1. Any false flag or zero count in the other four
  // arguments yields 0.
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, true, 1, 1), 100);
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true, true, 1, 1), 10);
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_CPU, true, true, 1, 1), 1);
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false, true, 1, 1), 0);
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, false, 1, 1), 0);
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, true, 0, 1), 0);
  EXPECT_EQ(rateDeviceSuitability(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, true, 1, 0), 0);

  // pickBestDevice returns the index of the highest score. Ties keep the earlier index, and an
  // all-zero or empty list gives -1.
  EXPECT_EQ(pickBestDevice({10, 100}), 1);
  EXPECT_EQ(pickBestDevice({100, 100}), 0);
  EXPECT_EQ(pickBestDevice({0}), -1);
  EXPECT_EQ(pickBestDevice({}), -1);

  DeviceExtensionSupport s = checkDeviceExtensions({"VK_KHR_swapchain", "VK_EXT_memory_budget"}, true);
  EXPECT_TRUE(s.swapchain);
  EXPECT_TRUE(s.memoryBudget);
  // Without the second argument, memoryBudget stays false even when the extension is listed.
  s = checkDeviceExtensions({"VK_KHR_swapchain", "VK_EXT_memory_budget"}, false);
  EXPECT_FALSE(s.memoryBudget);
  EXPECT_FALSE(checkDeviceExtensions({"VK_EXT_memory_budget"}, true).swapchain);
}

TEST(VulkanChoices, LayoutTransitionsAndAspects) {
  LayoutTransition t;
  // From UNDEFINED nothing has to be waited on, so the source access is 0 and the stage is top of
  // pipe.
  ASSERT_TRUE(layoutTransitionFor(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, t));
  EXPECT_EQ(t.srcAccess, 0u);
  EXPECT_EQ(t.dstAccess, VK_ACCESS_TRANSFER_WRITE_BIT);
  EXPECT_EQ(t.srcStage, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
  EXPECT_EQ(t.dstStage, VK_PIPELINE_STAGE_TRANSFER_BIT);
  ASSERT_TRUE(layoutTransitionFor(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, t));
  EXPECT_EQ(t.srcStage, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  ASSERT_TRUE(layoutTransitionFor(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, t));
  EXPECT_EQ(t.dstAccess, VK_ACCESS_SHADER_READ_BIT);
  EXPECT_EQ(t.dstStage, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  // An unlisted pair returns false; the context turns this into an exception, as the context test
  // shows.
  EXPECT_FALSE(layoutTransitionFor(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, t));

  // A depth-only format yields just the depth aspect, a depth-stencil format adds stencil, and a
  // colour layout gives colour.
  EXPECT_EQ(transitionAspect(VK_FORMAT_D32_SFLOAT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL),
            VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  EXPECT_EQ(transitionAspect(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL),
            VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(transitionAspect(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL),
            VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
}

// The first candidate whose features for the asked tiling include every asked feature.
TEST(VulkanChoices, FirstFormatWithAllFeaturesOfItsTiling) {
  const VkFormatFeatureFlags attachment = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  const VkFormatFeatureFlags sampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  // D32: an attachment only (optimal), sampled only when linear; D32S8: both, optimal only.
  const auto properties = [&](VkFormat format) {
    // D24 falls through to a zeroed report, so it never matches any request.
    VkFormatProperties p{};
    if (format == VK_FORMAT_D32_SFLOAT) {
      p.optimalTilingFeatures = attachment;
      p.linearTilingFeatures = attachment | sampled;
    } else if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
      p.optimalTilingFeatures = attachment | sampled;
    }
    return p;
  };
  const std::vector<VkFormat> candidates{VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT,
                                         VK_FORMAT_D24_UNORM_S8_UINT};
  struct Case {
    VkImageTiling tiling;
    VkFormatFeatureFlags features;
    VkFormat expected;
  } cases[] = {
      {VK_IMAGE_TILING_OPTIMAL, attachment, VK_FORMAT_D32_SFLOAT},
      {VK_IMAGE_TILING_OPTIMAL, attachment | sampled, VK_FORMAT_D32_SFLOAT_S8_UINT},
      {VK_IMAGE_TILING_LINEAR, attachment | sampled, VK_FORMAT_D32_SFLOAT},
      {VK_IMAGE_TILING_LINEAR, VK_FORMAT_FEATURE_BLIT_DST_BIT, VK_FORMAT_UNDEFINED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstFormatWithFeatures(candidates, c.tiling, c.features, properties), c.expected)
        << c.tiling << " " << c.features;
  }
  // An empty candidate list gives UNDEFINED, the same as no match.
  EXPECT_EQ(firstFormatWithFeatures({}, VK_IMAGE_TILING_OPTIMAL, attachment, properties), VK_FORMAT_UNDEFINED);
}

TEST(VulkanChoices, CubeFaces) {
  // Index 6 gives +X with up -Y. Face 2 looks along -Y with up -Z, face 3 has up +Z, and face 5
  // looks along -Z.
  EXPECT_EQ(cubeFaceDirection(6), glm::vec3(1, 0, 0));
  EXPECT_EQ(cubeFaceUpVector(6), glm::vec3(0, -1, 0));
  EXPECT_EQ(cubeFaceDirection(2), glm::vec3(0, -1, 0));
  EXPECT_EQ(cubeFaceUpVector(2), glm::vec3(0, 0, -1));
  EXPECT_EQ(cubeFaceUpVector(3), glm::vec3(0, 0, 1));
  EXPECT_EQ(cubeFaceDirection(5), glm::vec3(0, 0, -1));
}

}  // namespace
