#pragma once
// The renderer's core object: instance, GPU, device and queues, allocator, swapchain with its
// output render pass, the frame cycle with two frames in flight, the floating-point main render
// target, the unit quad of the final output draw, and the deferred release of GPU objects with the
// memory thread. The application creates exactly one on the main thread, after the window and
// before every other GPU resource. Its Vulkan objects live until the process ends.

#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/ThreadSafeQueue.h"
#include "render/FrameCommandBuffers.h"
#include "render/GpuResources.h"
#include "render/MemoryThread.h"
#include "render/PipelineBuilder.h"
#include "render/RenderTarget.h"
#include "render/RendererApplication.h"
#include "render/VRState.h"
#include "render/VulkanChoices.h"
#include "render/memory/MemoryAllocator.h"

inline constexpr int MAX_FRAMES_IN_FLIGHT = 2;

struct SwapChainSupportDetails {
  VkSurfaceCapabilitiesKHR capabilities{};
  std::vector<VkSurfaceFormatKHR> formats;
  std::vector<VkPresentModeKHR> presentModes;
};

struct HeapBudget {
  uint64_t blockBytes = 0;
  uint64_t allocationBytes = 0;
  uint64_t usage = 0;
  uint64_t budget = 0;
};

struct DeferredDescriptorPool {
  VkDescriptorPool pool;
  int32_t framesLeft;
};
struct DeferredRenderTarget {
  std::unique_ptr<RenderTarget> target;
  int32_t framesLeft;
};
struct DeferredImage {
  VMAImage image;
  int32_t framesLeft;
  // A view and a sampler of the image that go with it (null when none).
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
};

class VulkanContext {
 public:
  // `width` and `height` are the main render target's size (each side limited to the device's
  // largest image side, logged; mainRenderTarget gives the size built). Throws
  // std::runtime_error when the renderer cannot start (after the message box and the log line).
  VulkanContext(RendererApplication* application, SDL_Window* window, VRState* vrState,
                uint32_t width, uint32_t height, bool vsync);
  ~VulkanContext();
  VulkanContext(const VulkanContext&) = delete;
  VulkanContext& operator=(const VulkanContext&) = delete;

  int swapchainImageCount() const { return static_cast<int>(swapChainFramebuffers.size()); }
  // Rebuilds surface, swapchain, views, output pass and framebuffers; false when the window is too
  // small (the next beginFrame tries again).
  bool recreateSwapChain();
  // Limited to the device's largest image side like the first target.
  void recreateMainRenderTarget(uint32_t width, uint32_t height);
  void setVsync(bool value);
  void requestSwapchainRecreate() { recreateRequested = true; }
  void logChosenGPU();

  // Diagnostics: when set before construction, the instance enables "VK_EXT_debug_utils" (when
  // offered) and hands the messages of any layer the user enabled to `callback` (the tests count
  // validation errors this way). Not set by the game: then no messenger is installed.
  static void setDebugMessengerCallback(PFN_vkDebugUtilsMessengerCallbackEXT callback, void* userData);
  // Diagnostics as well: validation features the instance asks of the validation layer (a
  // VkValidationFeaturesEXT in its creation chain, with "VK_EXT_validation_features", when the
  // layer is enabled and offers it). The tests turn on synchronisation validation this way.
  static void setValidationFeatures(std::vector<VkValidationFeatureEnableEXT> enables);
  VkFramebuffer outputFramebuffer(uint32_t i) const { return swapChainFramebuffers[i]; }

  // Frame cycle (main thread).
  bool beginFrame();
  void submitFrame();
  void presentFrame();
  // The GPU has finished the command buffer of the last frame submitted (true when none was).
  // Does not wait.
  bool lastFrameFinished() const;
  VkCommandBuffer beginSingleTimeCommands();
  void endSingleTimeCommands(VkCommandBuffer commandBuffer);

  // Buffers (createVMABuffer and mapping from any thread; per-image buffers on the main thread).
  void createVMABuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                       const VmaAllocationCreateInfo& allocCreateInfo, VkBuffer& buffer,
                       VmaAllocation& allocation, VmaAllocationInfo* allocInfo);
  void createDeviceLocalBuffer(VkCommandBuffer commandBuffer, VMABuffer& out,
                               VkBufferUsageFlags usage, VkDeviceSize size, const void* data,
                               const std::string& label);
  void createPerImageBuffers(std::vector<VMABuffer>& list, VkBufferUsageFlags usage,
                             VkDeviceSize size, const std::string& label);
  // One buffer of `size` bytes in host-visible, coherent memory, persistently mapped: the memory
  // of every per-image buffer.
  void createMappedBuffer(VMABuffer& out, VkBufferUsageFlags usage, VkDeviceSize size);
  void copyBuffer(VkCommandBuffer commandBuffer, VkBuffer src, VkBuffer dst, VkDeviceSize size);

  // Image operations (main thread).
  VkImageView createImageView(VkImage image, VkFormat format, VkImageAspectFlags aspect,
                              uint32_t levelCount, uint32_t layerCount, VkImageViewType viewType);
  void transitionImageLayout(VkCommandBuffer commandBuffer, VkImage image, VkFormat format,
                             VkImageLayout oldLayout, VkImageLayout newLayout, uint32_t levelCount,
                             uint32_t layerCount);
  void copyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer buffer, VkImage image,
                         uint32_t width, uint32_t height);
  // The first candidate whose tiling offers every feature (firstFormatWithFeatures over
  // formatProperties); "failed to find supported format!" when none does.
  VkFormat findSupportedFormat(const std::vector<VkFormat>& candidates, VkImageTiling tiling,
                               VkFormatFeatureFlags features);
  // What the GPU offers for `format`: formatPropertiesSource when set (tests narrow the GPU's
  // properties this way), else vkGetPhysicalDeviceFormatProperties.
  VkFormatProperties formatProperties(VkFormat format);
  std::function<VkFormatProperties(VkFormat)> formatPropertiesSource;
  VkFormat findDepthFormat();
  static bool hasStencilComponent(VkFormat format) { return ::hasStencilComponent(format); }
  VkSampleCountFlagBits maxUsableSampleCount(int requested);

  // Deferred releases: destroyed after 2 x swapchainImageCount + 1 presented frames.
  void destroySingleBuffer(const VMABuffer& buffer);  // any thread
  void destroySingleImage(const VMAImage& image);     // any thread
  // The image together with its view and sampler (either may be null), all destroyed at once when
  // the release wait has passed. Any thread.
  void destroySingleImage(const VMAImage& image, VkImageView view, VkSampler sampler);
  void destroyBufferList(const std::vector<VMABuffer>& buffers);
  void destroyBufferGroup(const VMABuffer& single, const std::vector<VMABuffer>& list);
  void destroyDescriptorPoolDeferred(VkDescriptorPool pool);                 // main thread
  void destroyRenderTargetDeferred(std::unique_ptr<RenderTarget> target);  // main thread
  void processDeferredDestruction();
  // Runs out every deferred release at once, as the release wait's presents would. Only while the
  // device is idle and no recorded command buffer names what was released: a world torn down
  // after vkDeviceWaitIdle gives its memory back before the next one is made. Main thread; returns
  // once the memory thread has destroyed the released buffers.
  void releaseDeferredNow();
  // The release wait in presents, 2 x the swapchain image count + 1. Any thread: it is read from
  // the image count the renderer is built for, which a swapchain rebuild changes in one atomic
  // step once the new count is known (never from the half-rebuilt swapchain).
  int32_t releaseWait() const { return 2 * static_cast<int32_t>(builtImageCount.load()) + 1; }

  // Background transfers (AsyncTransfers.h), main thread only. Ids are never reused.
  int32_t registerAsyncTransferProducer(ThreadSafeQueue<VkCommandBuffer>* commandBuffers,
                                        ThreadSafeQueue<uint8_t>* done);
  // The producer is never acknowledged afterwards, even when its buffer is outstanding.
  void unregisterAsyncTransferProducer(int32_t id);
  // Step 2 of beginFrame: acknowledges the last batch once the transfer fence has signalled, then
  // submits the newest buffer of every producer in one batch. Throws on a lost device or a failed
  // submission.
  void submitAsyncTransfers();
  // As createVMABuffer, for a device buffer that the transfer queue writes and the graphics queue
  // reads: shared concurrently by the two families when they differ.
  void createTransferDestinationBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                       const VmaAllocationCreateInfo& allocCreateInfo, VMABuffer& out);

  // Makes pipeline objects on a thread of its own (the resource cache queues them there while a
  // world loads); stopped when the context goes. Declared first so that it outlives every member
  // that destroys a render pass.
  PipelineBuilder pipelineBuilder;
  // Makes every pipeline still queued to the builder, here: each render pass is destroyed after
  // this, since a queued pipeline may be described with it.
  void finishQueuedPipelines() { pipelineBuilder.finishAll(); }

  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VmaAllocator vmaAllocator = VK_NULL_HANDLE;
  ThreadSafeQueue<MemoryThreadBatch> memoryThreadQueue;
  std::unique_ptr<MemoryThread> memoryThread;
  HeapBudget heapBudget;
  bool memoryBudgetAvailable = false;
  bool properties2Available = false;
  VkRenderPass outputRenderPass = VK_NULL_HANDLE;
  VkCommandPool commandPool = VK_NULL_HANDLE;
  std::unique_ptr<FrameCommandBuffers> frameCommandBuffers;
  VkQueue graphicsQueue = VK_NULL_HANDLE;
  VkQueue transferQueue = VK_NULL_HANDLE;
  VMABuffer outputQuadBuffer;
  QueueFamilyIndices queueFamilies;
  RenderPassInfo mainRenderPassInfo;
  RenderPassInfo outputRenderPassInfo;
  std::unique_ptr<RenderTarget> mainRenderTarget;
  uint32_t vendorID = 0;
  std::string deviceName;
  uint32_t driverVersion = 0;
  bool swapchainValid = false;
  RendererApplication* application;
  SDL_Window* window;
  VRState* vrState;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> swapChainFramebuffers;
  VkExtent2D swapChainExtent{0, 0};
  bool vsync;
  bool recreateRequested = false;
  VkQueue presentQueue = VK_NULL_HANDLE;
  VkSwapchainKHR swapChain = VK_NULL_HANDLE;
  std::vector<VkImage> swapChainImages;
  VkFormat swapChainImageFormat = VK_FORMAT_UNDEFINED;
  std::vector<VkImageView> swapChainImageViews;
  std::vector<VkSemaphore> imageAvailableSemaphores;
  std::vector<VkSemaphore> renderFinishedSemaphores;
  std::vector<VkFence> inFlightFences;
  // The frame fence that last submitted each swapchain image's command buffer (null: none).
  std::vector<VkFence> imagesInFlight;
  int32_t nextProducerId = 0;
  std::map<int32_t, ThreadSafeQueue<VkCommandBuffer>*> producerQueues;  // not owned
  std::map<int32_t, ThreadSafeQueue<uint8_t>*> producerDoneQueues;      // not owned
  // Producers whose buffer is in the outstanding transfer submission.
  std::set<int32_t> pendingProducers;
  VkFence transferFence = VK_NULL_HANDLE;
  uint32_t currentFrame = 0;
  uint32_t imageIndex = 0;

  BufferReleaseList bufferReleaseList;
  std::vector<DeferredDescriptorPool> deferredDescriptorPools;
  std::vector<DeferredRenderTarget> deferredRenderTargets;
  std::vector<DeferredImage> deferredImages;
  std::mutex releaseMutex;

  // Construction steps and choices.
  void createInstance();
  void createSurface();
  void pickPhysicalDevice();
  int rateDeviceSuitability(VkPhysicalDevice gpu);
  QueueFamilyIndices findQueueFamilies(VkPhysicalDevice gpu);
  bool checkDeviceExtensionSupport(VkPhysicalDevice gpu);
  SwapChainSupportDetails querySwapChainSupport(VkPhysicalDevice gpu);
  void createLogicalDevice();
  void createAllocator();
  bool createSwapChain();
  void createImageViews();
  void createOutputRenderPass();
  void createCommandPool();
  void createFramebuffers();
  void createSyncObjects();
  void cleanupSwapChain();
  void logGPU(VkPhysicalDevice gpu, const char* label);

 private:
  // Message box, "ERROR:" line, exception: the failure of a start-up step.
  [[noreturn]] void failWithMessageBox(const std::string& message);
  // "ERROR:" line and exception.
  [[noreturn]] void fail(const std::string& message);
  // A buffer of `info` (its size, usage and sharing): nothing but the line
  // "ERROR: don't allocate zero sized buffers" for size 0; on failure the "ERROR:" line and
  // DeviceMemoryError("failed to createVMABuffer!").
  void createBuffer(const VkBufferCreateInfo& info, const VmaAllocationCreateInfo& allocCreateInfo,
                    VkBuffer& buffer, VmaAllocation& allocation, VmaAllocationInfo* allocInfo);

  VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
  // Presents since the last batch that carried buffers (guarded by releaseMutex).
  int32_t presentsSinceBufferBatch = 0;
  // (Re)builds the main render target at mainTargetWidth x mainTargetHeight.
  void buildMainRenderTarget();
  uint32_t mainTargetWidth = 0;
  uint32_t mainTargetHeight = 0;
  // Image count the renderer's per-image arrays were built for; kept across rebuilds. Written by
  // the main thread only; read by releaseWait on any thread.
  std::atomic<uint32_t> builtImageCount{0};
};
