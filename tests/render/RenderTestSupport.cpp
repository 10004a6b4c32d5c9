#include "render/RenderTestSupport.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <fstream>
#include <iterator>
#include <vector>
#include <stdexcept>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/LogCapture.h"

namespace render_test {
namespace {

std::string& mainLogPath() {
  static std::string path;
  return path;
}

std::atomic<int> errorCount{0};
std::mutex messagesMutex;
std::string& messages() {
  static std::string text;
  return text;
}

VKAPI_ATTR VkBool32 VKAPI_CALL countMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) errorCount++;
  std::lock_guard lock(messagesMutex);
  messages() += std::string(data && data->pMessage ? data->pMessage : "") + "\n";
  return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT messengerInfo() {
  VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = countMessage;
  return info;
}

// What the validation layer checks beyond the API's rules: the hazards between commands that no
// barrier or dependency orders.
const VkValidationFeatureEnableEXT kValidationFeatures[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};

VkValidationFeaturesEXT validationFeatures(const void* next) {
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  features.pNext = next;
  features.enabledValidationFeatureCount = static_cast<uint32_t>(std::size(kValidationFeatures));
  features.pEnabledValidationFeatures = kValidationFeatures;
  return features;
}

// Before any Vulkan call: the validation layer on, synchronisation validation with it, its
// messages counted.
struct ValidationSetup {
  ValidationSetup() {
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    VulkanContext::setDebugMessengerCallback(countMessage, nullptr);
    VulkanContext::setValidationFeatures(
        std::vector<VkValidationFeatureEnableEXT>(std::begin(kValidationFeatures), std::end(kValidationFeatures)));
    mainLogPath() = pelmora_test::makeTempDir("pelmora-render") + "/mainLog.log";
  }
};
const ValidationSetup validationSetup;

// Opens the main thread's log once the test main has run (the save folder is set by then).
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { openThreadLog(mainLogPath()); }
};
[[maybe_unused]] ::testing::Environment* const logEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A test that captured the main thread's log left it writing into its capture: the next test of
// the process writes the main log again (opened anew, so counts are taken from the test's start).
class LogReopener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    if (!foundation_test::threadLogCaptured || mainLogPath().empty()) return;
    openThreadLog(mainLogPath());
    foundation_test::threadLogCaptured = false;
  }
};
struct LogReopenerInstall {
  LogReopenerInstall() { ::testing::UnitTest::GetInstance()->listeners().Append(new LogReopener); }
};
const LogReopenerInstall logReopenerInstall;

int countOf(const std::string& haystack, const std::string& needle) {
  int count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string validationLog() {
  std::lock_guard lock(messagesMutex);
  return messages();
}

int validationErrorCount() { return errorCount.load(); }

std::string mainLog() {
  std::string text;
  pelmora_test::readWholeFile(mainLogPath(), text);
  return text;
}
bool mainLogContains(const std::string& text) { return mainLog().find(text) != std::string::npos; }
int mainLogCount(const std::string& text) { return countOf(mainLog(), text); }

HeadlessDevice::HeadlessDevice() {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_2;
  VkDebugUtilsMessengerCreateInfoEXT messenger = messengerInfo();
  const VkValidationFeaturesEXT features = validationFeatures(&messenger);
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pNext = &features;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = 2;
  info.ppEnabledExtensionNames = extensions;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) throw std::runtime_error("no instance");
  auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
  if (create) create(instance, &messenger, nullptr, &debugMessenger);
  uint32_t count = 1;
  VkResult r = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
  if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) throw std::runtime_error("no GPU");
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = 0;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  if (vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS)
    throw std::runtime_error("no device");
  vkGetDeviceQueue(device, 0, 0, &queue);
}

HeadlessDevice::~HeadlessDevice() {
  vkDestroyDevice(device, nullptr);
  auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
  if (destroy && debugMessenger) destroy(instance, debugMessenger, nullptr);
  vkDestroyInstance(instance, nullptr);
}

WindowContext& sharedWindowContext() {
  static WindowContext* shared = [] {
    auto* wc = new WindowContext;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
    wc->window = SDL_CreateWindow("pelmora render test", 0, 0, 96, 80, SDL_WINDOW_VULKAN);
    if (!wc->window) throw std::runtime_error(SDL_GetError());
    wc->context = new VulkanContext(&wc->application, wc->window, &wc->vrState, 64, 48, true);
    // The shared context lives to the end of the process, and so would its memory thread, still
    // destroying the last released buffers while the exit tears down the Vulkan layers. Handlers
    // run in the reverse order of registration, so this one (registered after the layers were
    // loaded) stops the thread first, once it has taken every batch already queued. The pipeline
    // builder's thread, which ends with its queue, is joined there too.
    std::atexit([] {
      sharedWindowContext().context->memoryThread.reset();
      sharedWindowContext().context->pipelineBuilder.stop();
    });
    return wc;
  }();
  return *shared;
}

void presentClearFrame(VulkanContext& context) {
  ASSERT_TRUE(context.beginFrame());
  context.frameCommandBuffers->beginOutputRenderPass();
  context.frameCommandBuffers->endRenderPass();
  context.submitFrame();
  context.presentFrame();
}

void recordFrame(VulkanContext& context, const std::function<void(FrameCommandBuffers&)>& record) {
  ASSERT_TRUE(context.beginFrame());
  record(*context.frameCommandBuffers);
  context.frameCommandBuffers->beginOutputRenderPass();
  context.frameCommandBuffers->endRenderPass();
  context.submitFrame();
  context.presentFrame();
  vkDeviceWaitIdle(context.device);
}

std::set<VkBuffer> buffersReleasedBy(VulkanContext& context, const std::set<VkBuffer>& watched,
                                     const std::function<void()>& release) {
  static std::mutex mutex;
  static std::set<VkBuffer> destroyed;
  static const std::set<VkBuffer>* watching = nullptr;
  {
    std::lock_guard lock(mutex);
    destroyed.clear();
    watching = &watched;
  }
  // Made once and never changed: the memory thread may still call it after it was removed (it takes
  // the observer once per batch), when a later call has installed it again. What it watches is
  // under the mutex.
  static const ReleaseObserver observer = [] {
    ReleaseObserver made;
    made.bufferDestroyed = [](VkBuffer buffer) {
      std::lock_guard lock(mutex);
      if (watching && watching->count(buffer)) destroyed.insert(buffer);
    };
    return made;
  }();
  setReleaseObserver(&observer);
  release();
  auto done = [&] {
    std::lock_guard lock(mutex);
    return destroyed.size() == watched.size();
  };
  for (int frame = 0; frame < context.releaseWait() + 2 && !done(); ++frame) presentClearFrame(context);
  pelmora_test::waitUntil(done, std::chrono::seconds(10));
  setReleaseObserver(nullptr);
  std::lock_guard lock(mutex);
  watching = nullptr;
  return destroyed;
}

std::string writePng(const std::string& path, int width, int height, int channels,
                     const std::vector<uint8_t>& data) {
  EXPECT_NE(stbi_write_png(path.c_str(), width, height, channels, data.data(), width * channels), 0) << path;
  return path;
}

PngImage readPng(const std::string& path) {
  PngImage image;
  int channels = 0;
  stbi_set_flip_vertically_on_load(0);
  unsigned char* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
  EXPECT_NE(pixels, nullptr) << path;
  if (pixels) image.rgba.assign(pixels, pixels + size_t(image.width) * image.height * 4);
  stbi_image_free(pixels);
  return image;
}

}  // namespace render_test
