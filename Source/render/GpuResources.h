#pragma once
// Records of GPU buffers and images and the device-local vertex buffer with a kept staging copy.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/memory/MemoryAllocator.h"

class VulkanContext;

// The device (or the allocator's budget of its heap) refused the memory of a buffer or an image.
// The renderer's factories throw it, after their "ERROR:" line, with the text they always gave;
// what made nothing half-way stays as it was. Whoever makes a whole set of GPU objects at once (a
// world's staged load) may catch it and give that set up instead of ending the program.
class DeviceMemoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A buffer with its memory. A plain value: copies share the handles, and whoever holds the last
// copy hands it to VulkanContext::destroySingleBuffer.
struct VMABuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = VK_NULL_HANDLE;
  // Filled at creation when asked for; pMappedData is the CPU address of a mapped buffer.
  VmaAllocationInfo allocInfo{};
};

// An image with its memory; released through VulkanContext::destroySingleImage.
struct VMAImage {
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = VK_NULL_HANDLE;
  VmaAllocationInfo allocInfo{};
};

// Buffers a component collects while it replaces them, later handed to
// VulkanContext::destroyBufferList.
using BufferReleaseList = std::vector<VMABuffer>;

// A host staging buffer (TRANSFER_SRC, CPU_ONLY, exclusive), persistently mapped when `mapped`.
// Throws DeviceMemoryError("failed to createVMABuffer!"), without a log line, when it cannot be
// made (a size of 0 included). Any thread.
VMABuffer createStagingBuffer(VmaAllocator allocator, VkDeviceSize size, bool mapped);

// A device-local vertex buffer filled from a mapped staging buffer that lives as long as it does.
// Built on the main or the logic thread; the copy is recorded into the given command buffer.
class StaticBuffer {
 public:
  StaticBuffer(VulkanContext* context, VkCommandBuffer commandBuffer, uint64_t elementSize,
               int32_t count, const void* data, const std::string& name);
  StaticBuffer(const StaticBuffer&) = delete;
  StaticBuffer& operator=(const StaticBuffer&) = delete;

  // Hands both buffers (staging first) to `list` when given, else to the deferred release. Once.
  void release(BufferReleaseList* list = nullptr);

  VulkanContext* context;
  VMABuffer staging;
  VMABuffer deviceBuffer;
  uint64_t elementSize;
  int32_t count;
  std::string name;
  bool released = false;
};
