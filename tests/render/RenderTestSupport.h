#pragma once
// Shared pieces of the renderer tests: the validation layer with its error count, a headless
// device for allocator tests, a window with a Vulkan context, and the log of the main thread.

#include <gtest/gtest.h>
#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <string>

#include "render/VulkanContext.h"

namespace render_test {

// Validation errors reported by the layer so far in this process (through the debug messenger).
int validationErrorCount();
// The layer's messages so far (for failure output).
std::string validationLog();

// Lines written to the main thread's log since the process started.
std::string mainLog();
bool mainLogContains(const std::string& text);
int mainLogCount(const std::string& text);

// A device on lavapipe without a window (queue family 0, one queue).
struct HeadlessDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
  HeadlessDevice();
  ~HeadlessDevice();
};

class CountingApplication : public RendererApplication {
 public:
  int recreated = 0;
  void swapchainRecreated() override { ++recreated; }
};

// One window and one Vulkan context per test process (the context is never destroyed).
struct WindowContext {
  SDL_Window* window = nullptr;
  VulkanContext* context = nullptr;
  CountingApplication application;
  VRState vrState;
};
WindowContext& sharedWindowContext();

// A 2D RGBA8 image of one mip level and layer, one sample, optimal tiling.
inline VkImageCreateInfo rgba8ImageInfo(uint32_t width, uint32_t height, VkImageUsageFlags usage) {
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  return info;
}

// Records a frame that only clears the output image, then submits and presents it.
void presentClearFrame(VulkanContext& context);

// Fails the test when the validation layer reported an error while it ran.
class ValidatedTest : public ::testing::Test {
 protected:
  void SetUp() override { errorsAtStart = validationErrorCount(); }
  void TearDown() override {
    EXPECT_EQ(validationErrorCount(), errorsAtStart) << validationLog();
  }
  int errorsAtStart = 0;
};

}  // namespace render_test
