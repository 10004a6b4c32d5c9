/*
 * Brings up Vulkan for one window and runs its frame loop. The constructor works in a fixed order,
 * each step needing the one before: instance, surface, GPU choice (which uses the surface's
 * present support), device and queues, allocator, and a swapchain retried until the window is
 * large enough. After those come image views, output render pass, command pool, framebuffers,
 * per-frame command buffers, sync objects, the output quad, the main render target and the memory
 * thread. Each frame calls beginFrame, then submitFrame, then presentFrame, and presentFrame
 * switches currentFrame between slots 0 and 1. recreateSwapChain, entered from beginFrame or
 * presentFrame, rebuilds the surface, the swapchain and what depends on them. Failures log and
 * throw std::runtime_error, some after showing a message box.
 */
#include "render/VulkanContext.h"

#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/MessageBox.h"
#include "render/RenderTarget.h"

namespace {

// Every context's allocator. A context leaves its device, and the memory its allocator handed out,
// to the end of the process, also when it is destroyed or its construction fails half-way; the
// allocator is kept here, still reachable, instead of being dropped with the context.
void keepAllocatorUntilExit(VmaAllocator allocator) {
  // The vector is heap-allocated and never deleted, so no destructor runs on it at process exit;
  // the mutex serialises pushes from contexts built on different threads.
  static std::mutex mutex;
  static auto* kept = new std::vector<VmaAllocator>;
  std::lock_guard lock(mutex);
  kept->push_back(allocator);
}

// Count first, then fill; with a count of 0 the list is empty.
std::vector<std::string> deviceExtensionNames(VkPhysicalDevice gpu) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> available(count);
  vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, available.data());
  std::vector<std::string> names;
  for (const VkExtensionProperties& e : available) names.emplace_back(e.extensionName);
  return names;
}

// Title and text of the box that failWithMessageBox and a failed present show.
const char* const kMessageBoxTitle = "Failed to initialize Vulkan";
const char* const kMessageBoxText =
    "Please update your graphics card driver, and also your CPU driver.\n\nThis error is often "
    "caused by a bug in old drivers for integrated chipsets,\nso if your graphics card driver is "
    "definitely up to date, please also download and\ninstall the most recent driver for your CPU "
    "from the manufacturer's website.";

// The constructor sleeps 100 ms between attempts and gives up on the 101st failure, after about
// ten seconds of a too-small window.
constexpr int kSwapchainRetryLimit = 100;
// Neither swapchain side may be under this many pixels. Smaller windows make swapchain creation
// and rebuilds return false instead of throwing.
constexpr uint32_t kMinimumWindowSide = 40;

// The unit quad of the final output draw: two triangles over (0,0)-(1,1).
const float kOutputQuad[12] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};

// These are set through the static setters and are shared by every context. createInstance reads
// them, so they affect only instances made after the call.
PFN_vkDebugUtilsMessengerCallbackEXT debugCallback = nullptr;
void* debugCallbackUserData = nullptr;
std::vector<VkValidationFeatureEnableEXT> validationFeatureEnables;

constexpr const char* kValidationLayerName = "VK_LAYER_KHRONOS_validation";

// Whether the validation layer (enabled by the user, for instance through VK_INSTANCE_LAYERS)
// offers "VK_EXT_validation_features".
bool validationFeaturesOffered() {
  uint32_t count = 0;
  // Naming the layer lists only that layer's extensions; when the layer is not loaded the call
  // fails, which reads as not offered.
  if (vkEnumerateInstanceExtensionProperties(kValidationLayerName, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> offered(count);
  if (vkEnumerateInstanceExtensionProperties(kValidationLayerName, &count, offered.data()) != VK_SUCCESS) return false;
  for (const VkExtensionProperties& e : offered) {
    if (std::strcmp(e.extensionName, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME) == 0) return true;
  }
  return false;
}

void showVulkanFailureBox() {
  platform::showMessageBox(platform::MessageBoxKind::Error, kMessageBoxTitle, kMessageBoxText);
}

}  // namespace

void VulkanContext::setDebugMessengerCallback(PFN_vkDebugUtilsMessengerCallbackEXT callback,
                                              void* userData) {
  debugCallback = callback;
  debugCallbackUserData = userData;
}

void VulkanContext::setValidationFeatures(std::vector<VkValidationFeatureEnableEXT> enables) {
  validationFeatureEnables = std::move(enables);
}

// Unlike fail, this shows the driver-update advice box before logging and throwing.
void VulkanContext::failWithMessageBox(const std::string& message) {
  showVulkanFailureBox();
  VXLog("ERROR:%s", message);
  throw std::runtime_error(message);
}

void VulkanContext::fail(const std::string& message) {
  VXLog("ERROR:%s", message);
  throw std::runtime_error(message);
}

// Each step reads members the previous one set, so the order cannot change; any failing step
// throws out of the constructor.
VulkanContext::VulkanContext(RendererApplication* application_, SDL_Window* window_,
                             VRState* vrState_, uint32_t width, uint32_t height, bool vsync_)
    : application(application_), window(window_), vrState(vrState_), vsync(vsync_),
      mainTargetWidth(width), mainTargetHeight(height) {
  createInstance();
  // No layers and no debug messenger of our own.
  createSurface();
  pickPhysicalDevice();
  createLogicalDevice();
  createAllocator();

  int failures = 0;
  // createSwapChain returns false only for a window under the minimum side; other swapchain errors
  // throw at once.
  while (!createSwapChain()) {
    VXLog("WARNING:Failed to create swapchain. Trying again soon.");
    ++failures;
    if (failures > kSwapchainRetryLimit) {
      // Nothing can be drawn without a swapchain: fail like every other start-up step.
      failWithMessageBox("failed to create swap chain!");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // This is set only after the first swapchain exists, so later rebuilds ask keepImageCount for
  // this count.
  builtImageCount = static_cast<uint32_t>(swapChainImages.size());
  createImageViews();
  createOutputRenderPass();
  createCommandPool();
  createFramebuffers();
  // It needs the command pool and the swapchain images to exist; recreateSwapChain remakes it when
  // the image count changes.
  frameCommandBuffers = std::make_unique<FrameCommandBuffers>(this);
  createSyncObjects();
  // There is one entry per swapchain image, holding the fence of the frame slot that last drew it;
  // null means free.
  imagesInFlight.assign(swapChainImages.size(), VK_NULL_HANDLE);
  // From here on, beginFrame draws instead of rebuilding, and cleanupSwapChain has something to
  // destroy.
  swapchainValid = true;

  // endSingleTimeCommands waits for the graphics queue, so the quad is on the device before the
  // constructor continues.
  VkCommandBuffer cmd = beginSingleTimeCommands();
  createDeviceLocalBuffer(cmd, outputQuadBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          sizeof(kOutputQuad), kOutputQuad, "main output draw quad");
  endSingleTimeCommands(cmd);

  buildMainRenderTarget();

  // The thread starts last, once the allocator exists, and receives that allocator.
  memoryThread = std::make_unique<MemoryThread>(memoryThreadQueue, vmaAllocator,
                                                getSavePath("memoryThread.log"));
}

// The Vulkan objects are never destroyed; only the memory thread is stopped and the owned
// helpers let go (so that a process may end cleanly). The frames in flight may still use what
// those helpers own (command buffers, the main render target): the device is idle first.
VulkanContext::~VulkanContext() {
  // Only a context that got as far as a device waits. After the wait, no submitted frame is still
  // running when the builder stops and the members go.
  if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
  pipelineBuilder.stop();
}

void VulkanContext::createInstance() {
  uint32_t count = 0;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) {
    VXLog("vkEnumerateInstanceExtensionProperties failed");
    failWithMessageBox("vkEnumerateInstanceExtensionProperties failed");
  }
  std::vector<VkExtensionProperties> available(count);
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data()) != VK_SUCCESS) {
    VXLog("vkEnumerateInstanceExtensionProperties failed (b)");
    failWithMessageBox("vkEnumerateInstanceExtensionProperties failed (b)");
  }
  bool debugUtilsOffered = false;
  for (const VkExtensionProperties& e : available) {
    if (std::strcmp(e.extensionName, VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME) == 0)
      properties2Available = true;
    if (std::strcmp(e.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0) debugUtilsOffered = true;
  }

  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.pApplicationName = "Pelmora";
  appInfo.applicationVersion = 4096;
  appInfo.pEngineName = "Brevalon";
  appInfo.engineVersion = 4096;
  appInfo.apiVersion = VK_API_VERSION_1_2;

  unsigned int sdlCount = 0;
  if (!SDL_Vulkan_GetInstanceExtensions(window, &sdlCount, nullptr)) {
    VXLog("SDL_Vulkan_GetInstanceExtensions failed (a) %s", SDL_GetError());
    failWithMessageBox("SDL_Vulkan_GetInstanceExtensions failed (a)");
  }
  std::vector<const char*> extensions(sdlCount);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &sdlCount, extensions.data())) {
    VXLog("SDL_Vulkan_GetInstanceExtensions failed (b) %s", SDL_GetError());
    failWithMessageBox("SDL_Vulkan_GetInstanceExtensions failed (b)");
  }
  // The extension is enabled only when offered, since asking for an absent extension makes
  // vkCreateInstance fail. createLogicalDevice reads the same flag before enabling the memory
  // budget.
  if (properties2Available) extensions.push_back(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);

  // vrExtensions must outlive vkCreateInstance, because extensions keeps c_str() pointers into its
  // strings.
  std::vector<std::string> vrExtensions;
  if (vrState && vrState->active) {
    vrExtensions = vrState->requiredInstanceExtensions();
    if (vrExtensions.empty()) failWithMessageBox("No Vulkan extensions returned despite VR being enabled.");
    for (const std::string& e : vrExtensions) extensions.push_back(e.c_str());
  }

  // The messenger is chained and its extension named only when a callback is set and the loader
  // offers debug utils. Once chained into pNext, it also reports messages from instance creation
  // itself.
  const bool withMessenger = debugCallback && debugUtilsOffered;
  VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messengerInfo.pfnUserCallback = debugCallback;
  messengerInfo.pUserData = debugCallbackUserData;
  if (withMessenger) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  // Validation features are chained only when some were requested and the validation layer offers
  // the extension.
  const bool withFeatures = !validationFeatureEnables.empty() && validationFeaturesOffered();
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  features.enabledValidationFeatureCount = static_cast<uint32_t>(validationFeatureEnables.size());
  features.pEnabledValidationFeatures = validationFeatureEnables.data();
  if (withFeatures) extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);

  VkInstanceCreateInfo createInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  if (withMessenger) createInfo.pNext = &messengerInfo;
  // The features struct goes in front of whatever pNext held, so with both enabled the chain is
  // createInfo, then features, then messengerInfo.
  if (withFeatures) {
    features.pNext = createInfo.pNext;
    createInfo.pNext = &features;
  }
  createInfo.pApplicationInfo = &appInfo;
  createInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  createInfo.ppEnabledExtensionNames = extensions.data();
  if (vkCreateInstance(&createInfo, nullptr, &instance) != VK_SUCCESS) {
    failWithMessageBox("failed to create instance!");
  }
  // The messenger function is fetched by name because it belongs to an extension; if the lookup
  // returns null, no messenger is made and no error is raised.
  if (withMessenger) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(instance, &messengerInfo, nullptr, &debugMessenger);
  }
}

void VulkanContext::createSurface() {
  if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) {
    failWithMessageBox("SDL_Vulkan_CreateSurface failed");
  }
}

void VulkanContext::pickPhysicalDevice() {
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  // Zero GPUs fails before any vector is made.
  if (count == 0) failWithMessageBox("failed to find GPUs with Vulkan support!");
  std::vector<VkPhysicalDevice> gpus(count);
  vkEnumeratePhysicalDevices(instance, &count, gpus.data());

  VkPhysicalDevice chosen = VK_NULL_HANDLE;
  // With VR on, the GPU that the VR runtime names wins if it is among the enumerated ones;
  // otherwise, or without VR, GPUs are scored.
  if (vrState && vrState->active) {
    VkPhysicalDevice vrGpu = vrState->vrPhysicalDevice(instance);
    for (VkPhysicalDevice gpu : gpus) {
      if (gpu == vrGpu && vrGpu != VK_NULL_HANDLE) chosen = gpu;
    }
  }
  if (!chosen) {
    std::vector<int> scores;
    for (VkPhysicalDevice gpu : gpus) {
      // logGPU also stores the name, vendor and driver version of the GPU it logs, so after the
      // final logGPU below these fields describe the chosen GPU.
      logGPU(gpu, "Found available device");
      scores.push_back(rateDeviceSuitability(gpu));
    }
    int best = pickBestDevice(scores);
    // Every score being 0 means no GPU has complete queues, the swapchain extension, a surface
    // format and a present mode.
    if (best < 0) failWithMessageBox("failed to find a suitable GPU!");
    chosen = gpus[best];
  }
  physicalDevice = chosen;
  logGPU(physicalDevice, "Chose graphics device");
}

int VulkanContext::rateDeviceSuitability(VkPhysicalDevice gpu) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(gpu, &props);
  bool complete = findQueueFamilies(gpu).isComplete();
  bool extensions = checkDeviceExtensionSupport(gpu);
  size_t formats = 0, modes = 0;
  // Surface formats and present modes are queried only with the swapchain extension; without it
  // both counts stay 0 and the score is 0.
  if (extensions) {
    SwapChainSupportDetails support = querySwapChainSupport(gpu);
    formats = support.formats.size();
    modes = support.presentModes.size();
  }
  return ::rateDeviceSuitability(props.deviceType, complete, extensions, formats, modes);
}

QueueFamilyIndices VulkanContext::findQueueFamilies(VkPhysicalDevice gpu) {
  uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(gpu, &count, families.data());
  // Present support is per family and per surface, so the surface must exist before GPUs are
  // rated.
  std::vector<bool> present(count, false);
  for (uint32_t i = 0; i < count; ++i) {
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &supported);
    present[i] = supported == VK_TRUE;
  }
  return chooseQueueFamilies(families, present);
}

bool VulkanContext::checkDeviceExtensionSupport(VkPhysicalDevice gpu) {
  DeviceExtensionSupport support =
      checkDeviceExtensions(deviceExtensionNames(gpu), properties2Available);
  // This is logged for every GPU checked, not only for the chosen one.
  if (support.memoryBudget) VXLog("Memory Budget extension available");
  return support.swapchain;
}

SwapChainSupportDetails VulkanContext::querySwapChainSupport(VkPhysicalDevice gpu) {
  SwapChainSupportDetails details;
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &details.capabilities);
  uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &count, nullptr);
  details.formats.resize(count);
  if (count) vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &count, details.formats.data());
  count = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &count, nullptr);
  details.presentModes.resize(count);
  if (count) vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &count, details.presentModes.data());
  return details;
}

void VulkanContext::createLogicalDevice() {
  // The budget extension is enabled only on the chosen GPU.
  memoryBudgetAvailable =
      checkDeviceExtensions(deviceExtensionNames(physicalDevice), properties2Available).memoryBudget;
  queueFamilies = findQueueFamilies(physicalDevice);

  // Vulkan allows a family in only one queue create info, so shared families are listed once.
  // Example: graphics 0, present 0 and transfer 1 give {0, 1}.
  std::vector<int32_t> families;
  for (int32_t f : {queueFamilies.graphicsFamily, queueFamilies.presentFamily, queueFamilies.transferFamily}) {
    if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(f);
  }
  // The vector is sized before the loop so the pointers stored in pQueuePriorities stay valid.
  std::vector<float> priorities(families.size());
  std::vector<VkDeviceQueueCreateInfo> queueInfos;
  for (size_t i = 0; i < families.size(); ++i) {
    // The entry equal to the transfer family gets priority 0.0. When one family holds all three
    // roles, that single entry gets 0.0.
    priorities[i] = families[i] == queueFamilies.transferFamily ? 0.0f : 1.0f;
    VkDeviceQueueCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    info.queueFamilyIndex = static_cast<uint32_t>(families[i]);
    info.queueCount = 1;
    info.pQueuePriorities = &priorities[i];
    queueInfos.push_back(info);
  }

  VkPhysicalDeviceFeatures supported{};
  vkGetPhysicalDeviceFeatures(physicalDevice, &supported);
  VkPhysicalDeviceFeatures features{};
  features.wideLines = VK_TRUE;
  // Point sprites larger than one pixel (the star skies) where the device draws them.
  features.largePoints = supported.largePoints;
  VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  // Multiview is requested through the Vulkan 1.1 feature struct chained from the create info;
  // that struct belongs to the 1.2 API version the instance asks for.
  features11.multiview = VK_TRUE;

  // As with the instance, vrExtensions must outlive vkCreateDevice because extensions points into
  // it.
  std::vector<std::string> vrExtensions;
  if (vrState && vrState->active) vrExtensions = vrState->requiredDeviceExtensions(physicalDevice);
  std::vector<const char*> extensions;
  for (const std::string& e : vrExtensions) extensions.push_back(e.c_str());
  extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (memoryBudgetAvailable) extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

  VkDeviceCreateInfo createInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  createInfo.pNext = &features11;
  createInfo.queueCreateInfoCount = static_cast<uint32_t>(queueInfos.size());
  createInfo.pQueueCreateInfos = queueInfos.data();
  createInfo.pEnabledFeatures = &features;
  createInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  createInfo.ppEnabledExtensionNames = extensions.data();
  if (vkCreateDevice(physicalDevice, &createInfo, nullptr, &device) != VK_SUCCESS) {
    failWithMessageBox("failed to create logical device!");
  }
  // Each role takes queue 0 of its family, so families that coincide give the same queue handle.
  vkGetDeviceQueue(device, static_cast<uint32_t>(queueFamilies.graphicsFamily), 0, &graphicsQueue);
  vkGetDeviceQueue(device, static_cast<uint32_t>(queueFamilies.presentFamily), 0, &presentQueue);
  vkGetDeviceQueue(device, static_cast<uint32_t>(queueFamilies.transferFamily), 0, &transferQueue);
}

void VulkanContext::createAllocator() {
  VmaAllocatorCreateInfo info{};
  info.physicalDevice = physicalDevice;
  info.device = device;
  info.instance = instance;
  info.vulkanApiVersion = VK_API_VERSION_1_2;
  // The budget flag matches the extension that createLogicalDevice enabled on the device.
  if (memoryBudgetAvailable) info.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
  if (vmaCreateAllocator(&info, &vmaAllocator) != VK_SUCCESS) {
    failWithMessageBox("failed to create the memory allocator!");
  }
  keepAllocatorUntilExit(vmaAllocator);
}

// Returns false only for a window under the minimum side, before anything is created; every later
// error throws.
bool VulkanContext::createSwapChain() {
  SwapChainSupportDetails support = querySwapChainSupport(physicalDevice);
  VkSurfaceFormatKHR format = chooseSwapSurfaceFormat(support.formats);
  VkPresentModeKHR presentMode =
      chooseSwapPresentMode(support.presentModes, vsync, vrState && vrState->active);
  int drawableW = 0, drawableH = 0;
  SDL_Vulkan_GetDrawableSize(window, &drawableW, &drawableH);
  // Negative drawable sizes become 0 before the unsigned conversion, so they clamp instead of
  // wrapping.
  VkExtent2D extent = chooseSwapExtent(support.capabilities, static_cast<uint32_t>(std::max(drawableW, 0)),
                                       static_cast<uint32_t>(std::max(drawableH, 0)));
  // Checks the chosen extent, which may be the surface's current extent rather than the drawable
  // size.
  if (extent.width < kMinimumWindowSide || extent.height < kMinimumWindowSide) {
    VXLog("ERROR:window size too small, not supported: (%d,%d)", extent.width, extent.height);
    return false;
  }
  // A rebuild asks for the count the per-image arrays were built for.
  const uint32_t built = builtImageCount.load();
  uint32_t imageCount = built ? keepImageCount(support.capabilities, built)
                              : chooseImageCount(support.capabilities);

  VkSwapchainCreateInfoKHR createInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  createInfo.surface = surface;
  createInfo.minImageCount = imageCount;
  createInfo.imageFormat = format.format;
  createInfo.imageColorSpace = format.colorSpace;
  createInfo.imageExtent = extent;
  createInfo.imageArrayLayers = 1;
  createInfo.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  uint32_t familyIndices[] = {static_cast<uint32_t>(queueFamilies.graphicsFamily),
                              static_cast<uint32_t>(queueFamilies.presentFamily)};
  // With distinct graphics and present families the images are shared concurrently, so no
  // ownership transfer is needed between the two queues.
  if (queueFamilies.graphicsFamily != queueFamilies.presentFamily) {
    createInfo.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
    createInfo.queueFamilyIndexCount = 2;
    createInfo.pQueueFamilyIndices = familyIndices;
  } else {
    createInfo.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  }
  createInfo.preTransform = support.capabilities.currentTransform;
  createInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  createInfo.presentMode = presentMode;
  createInfo.clipped = VK_TRUE;
  // No old swapchain is passed, because the previous one is destroyed in cleanupSwapChain first.
  createInfo.oldSwapchain = VK_NULL_HANDLE;
  if (vkCreateSwapchainKHR(device, &createInfo, nullptr, &swapChain) != VK_SUCCESS) {
    failWithMessageBox("failed to create swap chain!");
  }
  uint32_t count = 0;
  // The driver may make more images than minImageCount; the real count is what the per-image
  // arrays use.
  vkGetSwapchainImagesKHR(device, swapChain, &count, nullptr);
  swapChainImages.resize(count);
  vkGetSwapchainImagesKHR(device, swapChain, &count, swapChainImages.data());
  swapChainImageFormat = format.format;
  swapChainExtent = extent;
  return true;
}

void VulkanContext::createImageViews() {
  swapChainImageViews.resize(swapChainImages.size());
  for (size_t i = 0; i < swapChainImages.size(); ++i) {
    swapChainImageViews[i] = createImageView(swapChainImages[i], swapChainImageFormat,
                                             VK_IMAGE_ASPECT_COLOR_BIT, 1, 1, VK_IMAGE_VIEW_TYPE_2D);
  }
}

void VulkanContext::createOutputRenderPass() {
  // The image is cleared on load and left in the present layout, ready for vkQueuePresentKHR.
  const VkAttachmentDescription color =
      attachmentDescription(swapChainImageFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                            VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // The dependency makes the pass's first colour writes wait on the colour-output stage, which is
  // the stage where submitFrame waits on the image-available semaphore. The image is therefore not
  // written before it is acquired.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = 0;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = 1;
  info.pAttachments = &color;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dependency;
  if (vkCreateRenderPass(device, &info, nullptr, &outputRenderPass) != VK_SUCCESS) {
    fail("failed to create render pass!");
  }
  outputRenderPassInfo = {outputRenderPass, 1, static_cast<int32_t>(swapChainExtent.width),
                          static_cast<int32_t>(swapChainExtent.height)};
}

void VulkanContext::createCommandPool() {
  VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // RESET_COMMAND_BUFFER lets buffers from this pool be reset one at a time; single-time command
  // buffers are taken from it and freed back to it.
  info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  info.queueFamilyIndex = static_cast<uint32_t>(queueFamilies.graphicsFamily);
  if (vkCreateCommandPool(device, &info, nullptr, &commandPool) != VK_SUCCESS) {
    fail("failed to create command pool!");
  }
}

void VulkanContext::createFramebuffers() {
  // There is one framebuffer per image view, at the same index as the swapchain image it draws to.
  swapChainFramebuffers.resize(swapChainImageViews.size());
  for (size_t i = 0; i < swapChainImageViews.size(); ++i) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = outputRenderPass;
    info.attachmentCount = 1;
    info.pAttachments = &swapChainImageViews[i];
    info.width = swapChainExtent.width;
    info.height = swapChainExtent.height;
    info.layers = 1;
    if (vkCreateFramebuffer(device, &info, nullptr, &swapChainFramebuffers[i]) != VK_SUCCESS) {
      fail("failed to create framebuffer!");
    }
  }
}

void VulkanContext::createSyncObjects() {
  imageAvailableSemaphores.resize(MAX_FRAMES_IN_FLIGHT);
  renderFinishedSemaphores.resize(MAX_FRAMES_IN_FLIGHT);
  inFlightFences.resize(MAX_FRAMES_IN_FLIGHT);
  VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  // Fences start signalled so each slot's first wait in beginFrame returns at once.
  fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (int i = 0; i < MAX_FRAMES_IN_FLIGHT; ++i) {
    if (vkCreateSemaphore(device, &semaphoreInfo, nullptr, &imageAvailableSemaphores[i]) != VK_SUCCESS ||
        vkCreateSemaphore(device, &semaphoreInfo, nullptr, &renderFinishedSemaphores[i]) != VK_SUCCESS ||
        vkCreateFence(device, &fenceInfo, nullptr, &inFlightFences[i]) != VK_SUCCESS) {
      fail("failed to create synchronization objects for a frame!");
    }
  }
  if (vkCreateFence(device, &fenceInfo, nullptr, &transferFence) != VK_SUCCESS) {
    fail("failed to create transferFence");
  }
}

void VulkanContext::cleanupSwapChain() {
  // Does nothing after a teardown not yet followed by a successful rebuild, so repeated failed
  // rebuilds do not destroy the same handles twice.
  if (!swapchainValid) return;
  // The framebuffer handles are destroyed but the vector keeps them; recreateSwapChain clears it.
  for (VkFramebuffer fb : swapChainFramebuffers) vkDestroyFramebuffer(device, fb, nullptr);
  finishQueuedPipelines();
  vkDestroyRenderPass(device, outputRenderPass, nullptr);
  outputRenderPass = VK_NULL_HANDLE;
  for (VkImageView view : swapChainImageViews) vkDestroyImageView(device, view, nullptr);
  swapChainImageViews.clear();
  vkDestroySwapchainKHR(device, swapChain, nullptr);
  swapChain = VK_NULL_HANDLE;
  swapchainValid = false;
}

bool VulkanContext::recreateSwapChain() {
  VXLog("recreateSwapChain");
  int width = 0, height = 0;
  SDL_Vulkan_GetDrawableSize(window, &width, &height);
  VXLog("drawable size:(%d,%d)", width, height);
  // A too-small window returns before anything is destroyed, so the old swapchain stays valid and
  // in use.
  if (width < static_cast<int>(kMinimumWindowSide) || height < static_cast<int>(kMinimumWindowSide)) {
    VXLog("ERROR:Zero size window");
    return false;
  }
  // The device must be idle before objects used by frames in flight are destroyed.
  vkDeviceWaitIdle(device);
  cleanupSwapChain();
  // The framebuffers of the old swapchain are gone even when the new one cannot be made.
  size_t framebufferCount = swapChainFramebuffers.size();
  swapChainFramebuffers.clear();
  // The surface is destroyed and made again as well, once the swapchain that used it is already
  // gone.
  vkDestroySurfaceKHR(instance, surface, nullptr);
  surface = VK_NULL_HANDLE;
  createSurface();
  if (!createSwapChain()) {
    // The vector is restored as null handles, so it keeps its old length while swapchainValid is
    // false.
    swapChainFramebuffers.resize(framebufferCount, VK_NULL_HANDLE);
    return false;
  }
  createImageViews();
  createOutputRenderPass();
  createFramebuffers();

  // Every image starts free: the device is idle.
  imagesInFlight.assign(swapChainImages.size(), VK_NULL_HANDLE);
  if (swapChainImages.size() != builtImageCount) {
    // The surface would not give the count the renderer was built for: rebuild what is sized by
    // it, so that no per-image array is indexed past its end. The application rebuilds its own
    // per-image resources when it is told of the rebuild.
    VXLog("WARNING:swapchain image count changed from %d to %d", builtImageCount.load(),
          static_cast<int>(swapChainImages.size()));
    builtImageCount = static_cast<uint32_t>(swapChainImages.size());
    frameCommandBuffers = std::make_unique<FrameCommandBuffers>(this);
    buildMainRenderTarget();
  }
  // Whatever asked for a rebuild has it now; a request left over from a rebuild that failed must
  // not make the next frame rebuild a second time.
  recreateRequested = false;
  // The application hears of every successful rebuild, with or without an image-count change.
  if (application) application->swapchainRecreated();
  // This is set last, so a throw during the rebuild leaves the swapchain marked invalid.
  swapchainValid = true;
  return true;
}

void VulkanContext::recreateMainRenderTarget(uint32_t width, uint32_t height) {
  // Frames in flight may still read the old target, so the device is idle before it is replaced.
  vkDeviceWaitIdle(device);
  mainTargetWidth = width;
  mainTargetHeight = height;
  buildMainRenderTarget();
}

void VulkanContext::buildMainRenderTarget() {
  // A size the device cannot make an image of would fail every start with the stored settings.
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(physicalDevice, &properties);
  const uint32_t limit = properties.limits.maxImageDimension2D;
  // Example: 20000x10000 with a limit of 16384 becomes 16384x10000, and the clamped size stays in
  // the members for later rebuilds.
  if (mainTargetWidth > limit || mainTargetHeight > limit) {
    VXLog("WARNING:The render resolution %ux%u exceeds the device's largest image side %u; rendering at %ux%u",
          mainTargetWidth, mainTargetHeight, limit, std::min(mainTargetWidth, limit),
          std::min(mainTargetHeight, limit));
    mainTargetWidth = std::min(mainTargetWidth, limit);
    mainTargetHeight = std::min(mainTargetHeight, limit);
  }
  // The old target's memory is returned before the new one takes its own.
  mainRenderTarget.reset();
  mainRenderTarget = std::make_unique<RenderTarget>(this, mainTargetWidth, mainTargetHeight,
                                                    VK_FORMAT_R32G32B32A32_SFLOAT, true, 4,
                                                    VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  // mainRenderPassInfo is copied from the new target each time the target is rebuilt.
  mainRenderPassInfo = mainRenderTarget->renderPassInfo;
}

void VulkanContext::setVsync(bool value) {
  // This only marks the request; the swapchain is rebuilt with the new present mode at the next
  // beginFrame.
  vsync = value;
  recreateRequested = true;
}

void VulkanContext::logChosenGPU() { logGPU(physicalDevice, "Using GPU"); }

void VulkanContext::logGPU(VkPhysicalDevice gpu, const char* label) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(gpu, &props);
  // Overwrites the stored name, vendor and driver version with those of whichever GPU is logged.
  deviceName = props.deviceName;
  vendorID = props.vendorID;
  driverVersion = props.driverVersion;
  VXLog("%s: %s apiVersion:%d driverVersion:%s vendorID:%d", label, deviceName, props.apiVersion,
        driverVersionText(vendorID, driverVersion), vendorID);
}

// ---------------------------------------------------------------------------------------------
// Frame cycle

bool VulkanContext::beginFrame() {
  // A previous rebuild failed, for instance for a tiny window, and no frame is drawn until one
  // succeeds.
  if (!swapchainValid) {
    recreateSwapChain();
    if (!swapchainValid) return false;
  }
  submitAsyncTransfers();
  // Waits, with no timeout, until this slot's last submission has finished, so its command buffer
  // and semaphores may be reused.
  VkResult wait = vkWaitForFences(device, 1, &inFlightFences[currentFrame], VK_TRUE, UINT64_MAX);
  if (wait == VK_ERROR_DEVICE_LOST) {
    VXLog("ERROR:vkWaitForFences VK_ERROR_DEVICE_LOST");
    fail("Device lost.");
  }
  if (recreateRequested) {
    // A window too small for a swapchain skips every frame until it grows; the request stays so
    // that the next frame tries again instead of drawing into the old swapchain.
    if (!recreateSwapChain()) return false;
  }
  VkResult result = vkAcquireNextImageKHR(device, swapChain, UINT64_MAX,
                                          imageAvailableSemaphores[currentFrame], VK_NULL_HANDLE,
                                          &imageIndex);
  // An out-of-date image cannot be presented, so the swapchain is rebuilt and this frame is
  // skipped.
  if (result == VK_ERROR_OUT_OF_DATE_KHR) {
    recreateSwapChain();
    return false;
  }
  if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) fail("failed to acquire swap chain image!");
  // A suboptimal image is still drawn and presented; the next frame draws into a swapchain made
  // for the surface as it is now.
  if (result == VK_SUBOPTIMAL_KHR) recreateRequested = true;

  // The image's command buffer may still run for the frame slot that last drew this image.
  VkFence& lastUse = imagesInFlight[imageIndex];
  // The slot's own fence was already waited on above, so it is not waited on twice.
  if (lastUse != VK_NULL_HANDLE && lastUse != inFlightFences[currentFrame]) {
    if (vkWaitForFences(device, 1, &lastUse, VK_TRUE, UINT64_MAX) == VK_ERROR_DEVICE_LOST) {
      VXLog("ERROR:vkWaitForFences VK_ERROR_DEVICE_LOST");
      fail("Device lost.");
    }
  }
  // This slot now owns the image until its fence signals.
  lastUse = inFlightFences[currentFrame];
  frameCommandBuffers->begin(imageIndex);
  return true;
}

void VulkanContext::submitFrame() {
  frameCommandBuffers->end();
  VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &imageAvailableSemaphores[currentFrame];
  submit.pWaitDstStageMask = &waitStage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frameCommandBuffers->current();
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &renderFinishedSemaphores[currentFrame];
  // The fence is reset only right before the submit. A frame that beginFrame abandoned after its
  // wait leaves the fence signalled, so the next wait does not block forever.
  vkResetFences(device, 1, &inFlightFences[currentFrame]);
  // The fence signals when this frame's commands finish; beginFrame and lastFrameFinished read it.
  VkResult result = vkQueueSubmit(graphicsQueue, 1, &submit, inFlightFences[currentFrame]);
  if (result != VK_SUCCESS) {
    VXLog("ERROR:failed to submit draw command buffer:%d", static_cast<int>(result));
    fail("failed to submit draw command buffer!");
  }
}

bool VulkanContext::lastFrameFinished() const {
  // presentFrame moved currentFrame on: the other slot holds the last submission's fence (a fence
  // is made signalled, so a slot never submitted reads as finished).
  const uint32_t last = 1 - currentFrame;
  // A slot index past the fence array reads as finished.
  if (last >= inFlightFences.size()) return true;
  // Any status other than VK_NOT_READY, including an error, counts as finished.
  return vkGetFenceStatus(device, inFlightFences[last]) != VK_NOT_READY;
}

void VulkanContext::presentFrame() {
  VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  // Presentation waits for the semaphore that submitFrame signals, that is, until the drawing is
  // done.
  present.pWaitSemaphores = &renderFinishedSemaphores[currentFrame];
  present.swapchainCount = 1;
  present.pSwapchains = &swapChain;
  present.pImageIndices = &imageIndex;
  VkResult result = vkQueuePresentKHR(presentQueue, &present);
  // Unlike in beginFrame, a suboptimal result here rebuilds at once, after this image was already
  // presented.
  if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
    recreateSwapChain();
  } else if (result != VK_SUCCESS) {
    VXLog("ERROR:vkQueuePresentKHR failed. swapChainExtent:(%d,%d)", swapChainExtent.width,
          swapChainExtent.height);
    showVulkanFailureBox();
    fail(fmt::sprintf("failed to present swap chain image:%d", static_cast<int>(result)));
  }
  processDeferredDestruction();
  // The slot alternates between 0 and 1, and the allocator is given the same frame index.
  currentFrame = 1 - currentFrame;
  vmaSetCurrentFrameIndex(vmaAllocator, currentFrame);
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetBudget(vmaAllocator, budgets);
  // Only heap 0's figures are kept.
  heapBudget = {budgets[0].blockBytes, budgets[0].allocationBytes, budgets[0].usage, budgets[0].budget};
}

VkCommandBuffer VulkanContext::beginSingleTimeCommands() {
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandPool = commandPool;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  // Allocates one primary buffer from the shared pool, marked for a single submit.
  vkAllocateCommandBuffers(device, &alloc, &cmd);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  return cmd;
}

void VulkanContext::endSingleTimeCommands(VkCommandBuffer cmd) {
  vkEndCommandBuffer(cmd);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  // The buffer is submitted without a fence and waited for with vkQueueWaitIdle, which blocks
  // until all graphics-queue work is done, not just this buffer. Only then may the buffer be
  // freed.
  vkQueueSubmit(graphicsQueue, 1, &submit, VK_NULL_HANDLE);
  vkQueueWaitIdle(graphicsQueue);
  vkFreeCommandBuffers(device, commandPool, 1, &cmd);
}
