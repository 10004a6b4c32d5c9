#pragma once
// Shared pieces of the renderer tests: the validation layer with its error count, a headless
// device for allocator tests, a window with a Vulkan context, and the log of the main thread.

#include <gtest/gtest.h>
#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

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

// Records a frame that only clears the output image, then submits and presents it.
void presentClearFrame(VulkanContext& context);

// Runs `release`, then presents frames (and waits for the memory thread) until every buffer of
// `watched` has been destroyed by the deferred release, or the wait is clearly over. Returns the
// watched buffers that were destroyed.
std::set<VkBuffer> buffersReleasedBy(VulkanContext& context, const std::set<VkBuffer>& watched,
                                     const std::function<void()>& release);

// Writes a PNG of `channels` bytes per pixel (rows first to last) and returns its path.
std::string writePng(const std::string& path, int width, int height, int channels,
                     const std::vector<uint8_t>& data);

// A decoded image file as RGBA8, rows first to last as the file stores them.
struct PngImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};
// Fails the test (and gives an empty image) when the file does not decode.
PngImage readPng(const std::string& path);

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
