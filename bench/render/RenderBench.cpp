// Frames per second of the engine's clear-and-present frame beside a minimal hand-written loop
// on the same GPU and window, and buffer allocation through our allocator beside raw
// vkAllocateMemory. Run under Xvfb with lavapipe (see tools/test.sh for the environment);
// compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <stdexcept>
#include <vector>

#include "render/VulkanContext.h"

namespace {

// Creates one 256 x 192 Vulkan-capable SDL window on first call and hands the same window to every
// later caller, so the hand-written loop and the engine's frame present to the same surface size.
// Failure to start SDL video or to create the window throws with SDL's error text; the window
// stays open for the rest of the run.
SDL_Window* sharedWindow() {
  static SDL_Window* window = [] {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
    SDL_Window* w = SDL_CreateWindow("pelmora bench", 0, 0, 256, 192, SDL_WINDOW_VULKAN);
    if (!w) throw std::runtime_error(SDL_GetError());
    return w;
  }();
  return window;
}

// The smallest correct clear-and-present loop: two frames in flight, one command buffer per
// image recorded once, nothing else.
void BM_MinimalClearPresent(benchmark::State& state) {
  SDL_Window* window = sharedWindow();
  unsigned count = 0;
  // The first call only reports how many instance extensions SDL needs; the second fills the sized
  // vector with their names.
  SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
  std::vector<const char*> extensions(count);
  SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledExtensionCount = count;
  instanceInfo.ppEnabledExtensionNames = extensions.data();
  VkInstance instance;
  vkCreateInstance(&instanceInfo, nullptr, &instance);
  VkSurfaceKHR surface;
  SDL_Vulkan_CreateSurface(window, instance, &surface);
  // Asking for one device keeps only the first physical device enumerated.
  uint32_t gpuCount = 1;
  VkPhysicalDevice gpu;
  vkEnumeratePhysicalDevices(instance, &gpuCount, &gpu);
  float priority = 1;
  // One queue from family 0 at priority 1; vkGetDeviceQueue below reads that same family and
  // index, and submission and presentation both go to it.
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
  const char* swapchainExt = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = 1;
  deviceInfo.ppEnabledExtensionNames = &swapchainExt;
  VkDevice device;
  vkCreateDevice(gpu, &deviceInfo, nullptr, &device);
  VkQueue queue;
  vkGetDeviceQueue(device, 0, 0, &queue);

  // currentExtent set here fixes the swapchain size, each framebuffer's size and the render area
  // recorded below, so all three agree.
  VkSurfaceCapabilitiesKHR caps;
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &caps);
  uint32_t modeCount = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &modeCount, nullptr);
  std::vector<VkPresentModeKHR> modes(modeCount);
  vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &modeCount, modes.data());
  VkSwapchainCreateInfoKHR swapInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  swapInfo.surface = surface;
  // Image count and present mode come from chooseImageCount and chooseSwapPresentMode, given the
  // surface capabilities and the present modes just queried.
  swapInfo.minImageCount = chooseImageCount(caps);
  swapInfo.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  swapInfo.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  swapInfo.imageExtent = caps.currentExtent;
  swapInfo.imageArrayLayers = 1;
  swapInfo.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  swapInfo.preTransform = caps.currentTransform;
  swapInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  swapInfo.presentMode = chooseSwapPresentMode(modes, false, false);
  swapInfo.clipped = VK_TRUE;
  VkSwapchainKHR swapchain;
  vkCreateSwapchainKHR(device, &swapInfo, nullptr, &swapchain);
  // The same count-then-fill pattern as the extension query, here for the swapchain's images.
  uint32_t imageCount = 0;
  vkGetSwapchainImagesKHR(device, swapchain, &imageCount, nullptr);
  std::vector<VkImage> images(imageCount);
  vkGetSwapchainImagesKHR(device, swapchain, &imageCount, images.data());

  // The same kind of clear as the engine's output pass: a render pass that clears and presents.
  VkAttachmentDescription color{0, VK_FORMAT_B8G8R8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // Makes the pass's color write wait at the color-output stage, the stage the submit below waits
  // on for the acquire semaphore, so the cleared image is not written before it is acquired.
  VkSubpassDependency dependency{VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                                 VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0};
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &color, 1, &subpass,
                                  1, &dependency};
  VkRenderPass renderPass;
  vkCreateRenderPass(device, &passInfo, nullptr, &renderPass);
  std::vector<VkImageView> views(imageCount);
  std::vector<VkFramebuffer> framebuffers(imageCount);
  // One view and one framebuffer per swapchain image, each at the surface's current extent.
  for (uint32_t i = 0; i < imageCount; ++i) {
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = images[i];
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_B8G8R8A8_UNORM;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(device, &viewInfo, nullptr, &views[i]);
    VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, renderPass, 1, &views[i],
                                   caps.currentExtent.width, caps.currentExtent.height, 1};
    vkCreateFramebuffer(device, &fbInfo, nullptr, &framebuffers[i]);
  }

  // The pool has no flags, so its buffers are recorded once and never reset.
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool;
  vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
  std::vector<VkCommandBuffer> buffers(imageCount);
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                        VK_COMMAND_BUFFER_LEVEL_PRIMARY, imageCount};
  vkAllocateCommandBuffers(device, &allocInfo, buffers.data());
  // Each image gets its own buffer, recorded once before timing begins. SIMULTANEOUS_USE lets a
  // buffer be submitted again while an earlier submission of it may still be pending. The pass
  // only begins and ends, so its whole work is the clear from the attachment's load op.
  for (uint32_t i = 0; i < imageCount; ++i) {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    vkBeginCommandBuffer(buffers[i], &begin);
    VkClearValue black{};
    black.color = {{0, 0, 0, 1}};
    VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, renderPass, framebuffers[i],
                             {{0, 0}, caps.currentExtent}, 1, &black};
    vkCmdBeginRenderPass(buffers[i], &rp, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(buffers[i]);
    vkEndCommandBuffer(buffers[i]);
  }
  // Two frame slots, each with its own semaphores and fence. The fences start signaled, so the
  // first wait on each slot returns at once.
  VkSemaphore acquired[2], rendered[2];
  VkFence fences[2];
  // Records which slot's fence last submitted work on each image; VK_NULL_HANDLE means the image
  // has not been used yet.
  std::vector<VkFence> imageFences(imageCount, VK_NULL_HANDLE);
  for (int i = 0; i < 2; ++i) {
    VkSemaphoreCreateInfo s{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    vkCreateSemaphore(device, &s, nullptr, &acquired[i]);
    vkCreateSemaphore(device, &s, nullptr, &rendered[i]);
    VkFenceCreateInfo f{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    vkCreateFence(device, &f, nullptr, &fences[i]);
  }
  uint32_t frame = 0;
  for (auto _ : state) {
    // Waiting on the slot's fence before reuse ensures its semaphores and fence are no longer in
    // use by the GPU.
    vkWaitForFences(device, 1, &fences[frame], VK_TRUE, UINT64_MAX);
    uint32_t index;
    vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired[frame], VK_NULL_HANDLE, &index);
    // The acquired image may still be in use by the other slot's submission; waiting on that fence
    // keeps two submissions from clearing the same image at once.
    if (imageFences[index]) vkWaitForFences(device, 1, &imageFences[index], VK_TRUE, UINT64_MAX);
    imageFences[index] = fences[frame];
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &acquired[frame], &stage, 1, &buffers[index],
                        1, &rendered[frame]};
    // The fence is reset only after both waits and just before the submit that signals it again.
    vkResetFences(device, 1, &fences[frame]);
    vkQueueSubmit(queue, 1, &submit, fences[frame]);
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1, &rendered[frame], 1, &swapchain,
                             &index, nullptr};
    vkQueuePresentKHR(queue, &present);
    // Alternates the slot index between 0 and 1.
    frame = 1 - frame;
  }
  // kIsRate divides the iteration count by the elapsed time, so 1200 iterations over 2.0 s report
  // 600 fps.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Everything submitted must finish before the objects it uses are destroyed below.
  vkDeviceWaitIdle(device);
  for (int i = 0; i < 2; ++i) {
    vkDestroySemaphore(device, acquired[i], nullptr);
    vkDestroySemaphore(device, rendered[i], nullptr);
    vkDestroyFence(device, fences[i], nullptr);
  }
  // Destroying the pool also frees the command buffers allocated from it.
  vkDestroyCommandPool(device, pool, nullptr);
  for (uint32_t i = 0; i < imageCount; ++i) {
    vkDestroyFramebuffer(device, framebuffers[i], nullptr);
    vkDestroyImageView(device, views[i], nullptr);
  }
  vkDestroyRenderPass(device, renderPass, nullptr);
  vkDestroySwapchainKHR(device, swapchain, nullptr);
  vkDestroyDevice(device, nullptr);
  vkDestroySurfaceKHR(instance, surface, nullptr);
  vkDestroyInstance(instance, nullptr);
}
BENCHMARK(BM_MinimalClearPresent)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Its swapchainRecreated has an empty body, so nothing runs when the context calls it.
class BenchApplication : public RendererApplication {
 public:
  void swapchainRecreated() override {}
};

// The engine's frame: beginFrame, the output pass (cleared), submitFrame, presentFrame.
void BM_EngineClearPresent(benchmark::State& state) {
  // Static, so the context is built once and reused by every repetition; it is never destroyed.
  static BenchApplication app;
  static VRState vr;
  // Uses the shared window at its 256 x 192 size, so the engine frame and the minimal loop present
  // to the same window.
  static VulkanContext* context = new VulkanContext(&app, sharedWindow(), &vr, 256, 192, false);
  for (auto _ : state) {
    // When beginFrame returns false the rest of that iteration's frame is skipped.
    if (!context->beginFrame()) continue;
    context->frameCommandBuffers->beginOutputRenderPass();
    context->frameCommandBuffers->endRenderPass();
    context->submitFrame();
    context->presentFrame();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  vkDeviceWaitIdle(context->device);
}
BENCHMARK(BM_EngineClearPresent)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A window-less instance, the first physical device and one queue from family 0, with no
// extensions enabled. It serves only the two allocation benchmarks.
struct Headless {
  VkInstance instance;
  VkPhysicalDevice gpu;
  VkDevice device;
  Headless() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    vkCreateInstance(&info, nullptr, &instance);
    uint32_t count = 1;
    vkEnumeratePhysicalDevices(instance, &count, &gpu);
    float priority = 1;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    vkCreateDevice(gpu, &deviceInfo, nullptr, &device);
  }
};
// Built once on first call and shared by both allocation benchmarks for the rest of the run.
Headless& headless() {
  static Headless h;
  return h;
}

// Each iteration creates and then destroys this many 256-byte uniform buffers.
constexpr int kBuffers = 10000;

// A fresh allocator per benchmark run over the shared headless device, destroyed after timing.
// Each buffer asks for CPU_TO_GPU memory, kept mapped.
void BM_AllocatorBuffers(benchmark::State& state) {
  Headless& h = headless();
  VmaAllocatorCreateInfo info{};
  info.physicalDevice = h.gpu;
  info.device = h.device;
  info.instance = h.instance;
  VmaAllocator allocator;
  vmaCreateAllocator(&info, &allocator);
  std::vector<VkBuffer> buffers(kBuffers);
  std::vector<VmaAllocation> allocations(kBuffers);
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = 256;
  bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  VmaAllocationCreateInfo allocInfo{};
  allocInfo.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
  allocInfo.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
  // All buffers are created before any is destroyed, so all 10,000 allocations exist at the same
  // time.
  for (auto _ : state) {
    for (int i = 0; i < kBuffers; ++i)
      vmaCreateBuffer(allocator, &bufferInfo, &allocInfo, &buffers[i], &allocations[i], nullptr);
    for (int i = 0; i < kBuffers; ++i) vmaDestroyBuffer(allocator, buffers[i], allocations[i]);
  }
  vmaDestroyAllocator(allocator);
}
BENCHMARK(BM_AllocatorBuffers)->Unit(benchmark::kMillisecond);

// Each buffer gets its own vkAllocateMemory block, with no suballocation, for comparison with the
// allocator.
void BM_RawAllocateMemoryBuffers(benchmark::State& state) {
  Headless& h = headless();
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(h.gpu, &props);
  std::vector<VkBuffer> buffers(kBuffers);
  std::vector<VkDeviceMemory> memories(kBuffers);
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = 256;
  bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  for (auto _ : state) {
    for (int i = 0; i < kBuffers; ++i) {
      vkCreateBuffer(h.device, &bufferInfo, nullptr, &buffers[i]);
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(h.device, buffers[i], &req);
      // Picks the first memory type that the buffer allows and that is host-visible. With
      // memoryTypeBits 0b0110 and type 1 host-visible, type 0 fails on its bit and the search
      // stops at 1.
      uint32_t type = 0;
      while (!(req.memoryTypeBits & (1u << type)) ||
             !(props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        ++type;
      // The block is exactly the required size and is bound at offset 0.
      VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
      vkAllocateMemory(h.device, &alloc, nullptr, &memories[i]);
      vkBindBufferMemory(h.device, buffers[i], memories[i], 0);
    }
    // Each buffer is destroyed before the memory bound to it is freed.
    for (int i = 0; i < kBuffers; ++i) {
      vkDestroyBuffer(h.device, buffers[i], nullptr);
      vkFreeMemory(h.device, memories[i], nullptr);
    }
  }
}
BENCHMARK(BM_RawAllocateMemoryBuffers)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered in this program.
BENCHMARK_MAIN();
