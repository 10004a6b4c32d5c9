// Buffer factories, image operations and deferred releases of the Vulkan context.
#include <cstring>
#include <stdexcept>

#include "foundation/Log.h"
#include "render/VulkanContext.h"

// ---------------------------------------------------------------------------------------------
// Buffers

void VulkanContext::createVMABuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                    const VmaAllocationCreateInfo& allocCreateInfo, VkBuffer& buffer,
                                    VmaAllocation& allocation, VmaAllocationInfo* allocInfo) {
  // Exclusive sharing mode, so the buffer belongs to one queue family at a time; size and usage
  // come straight from the caller.
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  createBuffer(info, allocCreateInfo, buffer, allocation, allocInfo);
}

void VulkanContext::createBuffer(const VkBufferCreateInfo& info, const VmaAllocationCreateInfo& allocCreateInfo,
                                 VkBuffer& buffer, VmaAllocation& allocation, VmaAllocationInfo* allocInfo) {
  // A zero size is only logged: the function returns without an exception and leaves `buffer` and
  // `allocation` as the caller passed them, so callers that expect a handle must not pass 0.
  if (info.size == 0) {
    VXLog("ERROR: don't allocate zero sized buffers");
    return;
  }
  // Any result other than VK_SUCCESS is logged and then thrown as DeviceMemoryError.
  if (vmaCreateBuffer(vmaAllocator, &info, &allocCreateInfo, &buffer, &allocation, allocInfo) != VK_SUCCESS) {
    VXLog("ERROR:failed to createVMABuffer!");
    throw DeviceMemoryError("failed to createVMABuffer!");
  }
}

// Uploads `data` through a CPU-only staging buffer into a new GPU-only buffer and records the copy
// into `cmd`; the caller must submit `cmd`, and `data` must hold at least `size` bytes.
void VulkanContext::createDeviceLocalBuffer(VkCommandBuffer cmd, VMABuffer& out,
                                            VkBufferUsageFlags usage, VkDeviceSize size,
                                            const void* data, const std::string& /*label*/) {
  if (size == 0) {
    VXLog("ERROR: don't allocate zero sized buffers");
    return;
  }
  VMABuffer staging;
  VmaAllocationCreateInfo stagingInfo{};
  stagingInfo.usage = VMA_MEMORY_USAGE_CPU_ONLY;
  createVMABuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, stagingInfo, staging.buffer,
                  staging.allocation, &staging.allocInfo);
  void* mapped = nullptr;
  // A host-visible staging allocation always maps.
  vmaMapMemory(vmaAllocator, staging.allocation, &mapped);
  // Copies `size` bytes from `data`, so the caller's pointer must cover the whole buffer.
  std::memcpy(mapped, data, size);
  vmaUnmapMemory(vmaAllocator, staging.allocation);

  VmaAllocationCreateInfo deviceInfo{};
  // WITHIN_BUDGET makes the allocation fail instead of going over the heap budget, which
  // createBuffer turns into DeviceMemoryError.
  deviceInfo.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  deviceInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  try {
    createVMABuffer(size, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, deviceInfo, out.buffer,
                    out.allocation, &out.allocInfo);
  } catch (...) {
    // Nothing has been recorded yet: the staging buffer can go at once.
    vmaDestroyBuffer(vmaAllocator, staging.buffer, staging.allocation);
    // Rethrows the same exception after the staging buffer is gone, so the caller still sees the
    // allocation failure.
    throw;
  }
  // Only records the copy; it runs when `cmd` is submitted, which must happen before the deferred
  // release of the staging buffer destroys it.
  copyBuffer(cmd, staging.buffer, out.buffer, size);
  // The copy runs before the release wait has passed; the staging buffer goes then.
  destroySingleBuffer(staging);
}

void VulkanContext::createPerImageBuffers(std::vector<VMABuffer>& list, VkBufferUsageFlags usage,
                                          VkDeviceSize size, const std::string& /*label*/) {
  if (size == 0) {
    VXLog("ERROR: don't allocate zero sized buffers");
    return;
  }
  // One buffer per swapchain image; after the resize every element, old or new, is given a newly
  // created mapped buffer.
  list.resize(static_cast<size_t>(swapchainImageCount()));
  for (VMABuffer& b : list) createMappedBuffer(b, usage, size);
}

void VulkanContext::createMappedBuffer(VMABuffer& out, VkBufferUsageFlags usage, VkDeviceSize size) {
  VmaAllocationCreateInfo info{};
  // MAPPED_BIT keeps the allocation mapped for its lifetime, so the pointer is read from
  // allocInfo.pMappedData; HOST_COHERENT means CPU writes need no explicit flush.
  info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
  info.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
  info.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  createVMABuffer(size, usage, info, out.buffer, out.allocation, &out.allocInfo);
}

void VulkanContext::copyBuffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst, VkDeviceSize size) {
  // One region covering `size` bytes from offset 0 of both buffers.
  VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(cmd, src, dst, 1, &region);
}

// Unlike createBuffer, this factory does not refuse a zero size; a VMA failure throws
// DeviceMemoryError without logging.
VMABuffer createStagingBuffer(VmaAllocator allocator, VkDeviceSize size, bool mapped) {
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo stagingInfo{};
  // Without `mapped` the flags are 0 and pMappedData stays unset, so the caller must map the
  // memory itself.
  stagingInfo.flags = mapped ? VmaAllocationCreateFlags(VMA_ALLOCATION_CREATE_MAPPED_BIT) : 0;
  stagingInfo.usage = VMA_MEMORY_USAGE_CPU_ONLY;
  VMABuffer staging;
  if (vmaCreateBuffer(allocator, &info, &stagingInfo, &staging.buffer, &staging.allocation,
                      &staging.allocInfo) != VK_SUCCESS) {
    throw DeviceMemoryError("failed to createVMABuffer!");
  }
  return staging;
}

// A count of 0 or less allocates nothing and sets `released`, so a later release() does nothing;
// otherwise the size is elementSize * count, e.g. 12-byte elements × 100 = 1200 bytes.
StaticBuffer::StaticBuffer(VulkanContext* context_, VkCommandBuffer cmd, uint64_t elementSize_,
                           int32_t count_, const void* data, const std::string& name_)
    : context(context_), elementSize(elementSize_), count(count_), name(name_) {
  if (count <= 0) {
    released = true;
    return;
  }
  VkDeviceSize size = elementSize * static_cast<uint64_t>(count);
  // Created mapped so the upload below can write through pMappedData without a map call.
  staging = createStagingBuffer(context->vmaAllocator, size, true);
  VmaAllocationCreateInfo deviceInfo{};
  deviceInfo.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  deviceInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  try {
    // The logic thread records this copy on the transfer queue.
    context->createTransferDestinationBuffer(
        size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, deviceInfo, deviceBuffer);
  } catch (...) {
    // The device buffer failed, so only the staging buffer exists; it is destroyed at once and the
    // exception goes on to the caller.
    vmaDestroyBuffer(context->vmaAllocator, staging.buffer, staging.allocation);
    throw;
  }
  std::memcpy(staging.allocInfo.pMappedData, data, size);
  // The staging buffer stays a member after the copy is recorded, because the copy reads it until
  // `cmd` has run; it is freed only by release().
  context->copyBuffer(cmd, staging.buffer, deviceBuffer.buffer, size);
}

// With a list, both buffers are handed to it for the caller to free; without one, they go through
// the context's deferred release. `released` makes repeated calls no-ops.
void StaticBuffer::release(BufferReleaseList* list) {
  if (released) return;
  if (list) {
    list->push_back(staging);
    list->push_back(deviceBuffer);
  } else {
    context->destroySingleBuffer(staging);
    context->destroySingleBuffer(deviceBuffer);
  }
  released = true;
}

// ---------------------------------------------------------------------------------------------
// Images

VkImageView VulkanContext::createImageView(VkImage image, VkFormat format, VkImageAspectFlags aspect,
                                           uint32_t levelCount, uint32_t layerCount,
                                           VkImageViewType viewType) {
  // The view covers mips 0 to levelCount-1 and layers 0 to layerCount-1 of `image`.
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = viewType;
  info.format = format;
  info.subresourceRange.aspectMask = aspect;
  info.subresourceRange.baseMipLevel = 0;
  info.subresourceRange.levelCount = levelCount;
  info.subresourceRange.baseArrayLayer = 0;
  info.subresourceRange.layerCount = layerCount;
  VkImageView view = VK_NULL_HANDLE;
  // On failure `fail` is called; on success the new view belongs to the caller.
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) {
    fail("failed to create texture image view!");
  }
  return view;
}

void VulkanContext::transitionImageLayout(VkCommandBuffer cmd, VkImage image, VkFormat format,
                                          VkImageLayout oldLayout, VkImageLayout newLayout,
                                          uint32_t levelCount, uint32_t layerCount) {
  LayoutTransition t;
  // layoutTransitionFor supplies the stage and access masks for the old/new pair; a pair it does
  // not know goes to `fail`.
  if (!layoutTransitionFor(oldLayout, newLayout, t)) fail("unsupported layout transition!");
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  // IGNORED on both sides: the barrier changes layout only and transfers no queue-family
  // ownership.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // The aspect depends on the format and target layout rather than being fixed to color, so depth
  // images get a matching mask.
  barrier.subresourceRange.aspectMask = transitionAspect(format, newLayout);
  barrier.subresourceRange.baseMipLevel = 0;
  barrier.subresourceRange.levelCount = levelCount;
  barrier.subresourceRange.baseArrayLayer = 0;
  barrier.subresourceRange.layerCount = layerCount;
  barrier.srcAccessMask = t.srcAccess;
  barrier.dstAccessMask = t.dstAccess;
  vkCmdPipelineBarrier(cmd, t.srcStage, t.dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void VulkanContext::copyBufferToImage(VkCommandBuffer cmd, VkBuffer buffer, VkImage image,
                                      uint32_t width, uint32_t height) {
  VkBufferImageCopy region{};
  region.bufferOffset = 0;
  // Zero row length and image height mean the buffer is tightly packed at `width` × `height`.
  region.bufferRowLength = 0;
  region.bufferImageHeight = 0;
  // Color aspect, mip 0, layer 0, one layer; the image must already be in TRANSFER_DST_OPTIMAL,
  // e.g. by a prior transitionImageLayout.
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageOffset = {0, 0, 0};
  region.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cmd, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

VkFormat VulkanContext::findSupportedFormat(const std::vector<VkFormat>& candidates,
                                            VkImageTiling tiling, VkFormatFeatureFlags features) {
  // Candidates are tried in the given order, with properties from formatProperties;
  // VK_FORMAT_UNDEFINED means none had the requested features.
  VkFormat format = firstFormatWithFeatures(candidates, tiling, features,
                                            [this](VkFormat f) { return formatProperties(f); });
  if (format == VK_FORMAT_UNDEFINED) fail("failed to find supported format!");
  return format;
}

VkFormatProperties VulkanContext::formatProperties(VkFormat format) {
  // When formatPropertiesSource is set it answers instead of the physical device.
  if (formatPropertiesSource) return formatPropertiesSource(format);
  VkFormatProperties props;
  vkGetPhysicalDeviceFormatProperties(physicalDevice, format, &props);
  return props;
}

VkFormat VulkanContext::findDepthFormat() {
  // Preference order: pure 32-bit float depth first, then the two depth-stencil formats.
  return findSupportedFormat(
      {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT},
      VK_IMAGE_TILING_OPTIMAL, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
}

VkSampleCountFlagBits VulkanContext::maxUsableSampleCount(int requested) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(physicalDevice, &props);
  // The device's color and depth sample-count limits are both passed, together with `requested`,
  // to the free function that picks the count.
  return ::maxUsableSampleCount(props.limits.framebufferColorSampleCounts,
                                props.limits.framebufferDepthSampleCounts, requested);
}

// ---------------------------------------------------------------------------------------------
// Deferred releases

void VulkanContext::destroySingleBuffer(const VMABuffer& b) {
  // Null buffers are logged and skipped, so destroyBufferList and destroyBufferGroup tolerate
  // empty entries.
  if (b.buffer == VK_NULL_HANDLE) {
    VXLog("calling destroySingleBuffer on null buffer");
    return;
  }
  // bufferReleaseList is shared with processDeferredDestruction, which swaps it out under the same
  // mutex.
  std::lock_guard lock(releaseMutex);
  bufferReleaseList.push_back(b);
}

void VulkanContext::destroySingleImage(const VMAImage& i) {
  destroySingleImage(i, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

void VulkanContext::destroySingleImage(const VMAImage& i, VkImageView view, VkSampler sampler) {
  if (i.image == VK_NULL_HANDLE) {
    VXLog("calling destroySingleImage on null image");
    return;
  }
  // The wait is read before the lock is taken; the image then counts down that many
  // processDeferredDestruction calls.
  int32_t wait = releaseWait();
  std::lock_guard lock(releaseMutex);
  // The view and sampler, when not null, are destroyed together with the image once its count
  // reaches zero.
  deferredImages.push_back({i, wait, view, sampler});
}

void VulkanContext::destroyBufferList(const std::vector<VMABuffer>& buffers) {
  // Each entry goes through destroySingleBuffer, so null entries are skipped one by one.
  for (const VMABuffer& b : buffers) destroySingleBuffer(b);
}

void VulkanContext::destroyBufferGroup(const VMABuffer& single, const std::vector<VMABuffer>& list) {
  destroySingleBuffer(single);
  destroyBufferList(list);
}

void VulkanContext::destroyDescriptorPoolDeferred(VkDescriptorPool pool) {
  // A null pool is ignored; the pool list is appended without releaseMutex, unlike buffers and
  // images.
  if (pool == VK_NULL_HANDLE) return;
  deferredDescriptorPools.push_back({pool, releaseWait()});
}

void VulkanContext::destroyRenderTargetDeferred(std::unique_ptr<RenderTarget> target) {
  if (!target) return;
  // The render target is owned by the list until its count runs out, then destroyed there.
  deferredRenderTargets.push_back({std::move(target), releaseWait()});
}

void VulkanContext::releaseDeferredNow() {
  // Runs releaseWait()+1 passes; every pass counts each deferred item down by one, so anything
  // queued with releaseWait() reaches zero here, e.g. a wait of 2 gives three passes.
  for (int32_t i = 0; i <= releaseWait(); ++i) processDeferredDestruction();
  // The released buffers are destroyed on the memory thread: wait until it has passed the batches
  // just sent, so that what the next world allocates never meets the last world's memory.
  if (!memoryThread) return;
  // A marker batch carrying only a promise; waiting on its future blocks until the memory thread
  // has reached it, after every batch sent before it.
  MemoryThreadBatch marker;
  marker.passed = std::make_shared<std::promise<void>>();
  std::future<void> passed = marker.passed->get_future();
  memoryThreadQueue.push(std::move(marker));
  passed.wait();
}

void VulkanContext::processDeferredDestruction() {
  const int32_t wait = releaseWait();
  {
    // A batch after every present while released buffers may still be counting down (empty or
    // not): the memory thread counts presents by them, so buffers wait exactly as many presents
    // as images do and never stay behind for lack of later releases. Once every batch has run out
    // nothing is pending there and quiet frames send nothing.
    std::lock_guard lock(releaseMutex);
    // New buffers restart the count, so the batches keep going for `wait` more presents after the
    // last release.
    if (!bufferReleaseList.empty()) presentsSinceBufferBatch = 0;
    // Example with wait 2: buffers released, count reset to 0, batch sent (count 1); next present
    // an empty batch (count 2); after that 2 < 2 fails and nothing is sent.
    if (presentsSinceBufferBatch < wait) {
      ++presentsSinceBufferBatch;
      MemoryThreadBatch batch;
      batch.framesLeft = wait;
      // The swap empties bufferReleaseList and moves its buffers into the batch in one step under
      // the lock.
      batch.buffers.swap(bufferReleaseList);
      memoryThreadQueue.push(std::move(batch));
    }
  }
  for (auto it = deferredDescriptorPools.begin(); it != deferredDescriptorPools.end();) {
    // Pre-decrement: an entry queued with framesLeft 2 is destroyed on the second call after it
    // was queued.
    if (--it->framesLeft <= 0) {
      vkDestroyDescriptorPool(device, it->pool, nullptr);
      it = deferredDescriptorPools.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = deferredRenderTargets.begin(); it != deferredRenderTargets.end();) {
    if (--it->framesLeft <= 0) {
      // Resetting the unique_ptr destroys the render target before its entry is erased.
      it->target.reset();
      it = deferredRenderTargets.erase(it);
    } else {
      ++it;
    }
  }
  // The observer is fetched before releaseMutex is taken for the image list.
  const ReleaseObserver* observer = currentReleaseObserver();
  std::lock_guard lock(releaseMutex);
  for (auto it = deferredImages.begin(); it != deferredImages.end();) {
    if (--it->framesLeft <= 0) {
      if (it->view) vkDestroyImageView(device, it->view, nullptr);
      if (it->sampler) vkDestroySampler(device, it->sampler, nullptr);
      // View and sampler go first, then the image and its allocation.
      vmaDestroyImage(vmaAllocator, it->image.image, it->image.allocation);
      // The observer receives the handle after destruction, so it can only use it as an
      // identifier.
      if (observer && observer->imageDestroyed) observer->imageDestroyed(it->image.image);
      it = deferredImages.erase(it);
    } else {
      ++it;
    }
  }
}
