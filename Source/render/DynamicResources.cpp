/*
 * Implements the three rings over VMA. createStream makes one staging and device buffer pair,
 * growStream replaces the write slot's pair when a write needs more room, and recordCopy and
 * recordBarrier put an upload's commands into the producer's command buffer. Each map call targets
 * writeSlot; recordUpload or publishEmpty then makes it readSlot and moves writeSlot on modulo 3,
 * so a producer maps, writes through the returned pointer and uploads, in that order, once per
 * version. The texture's images also change queue family through textureOwnershipBarrier at
 * creation, around each copy and around sampling.
 */
#include "render/DynamicResources.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "foundation/Log.h"
#include "render/VulkanContext.h"

namespace {

// Device-only memory requested within the heap budget, so an allocation that would exceed the
// budget fails instead of overcommitting.
VmaAllocationCreateInfo deviceLocal() {
  VmaAllocationCreateInfo info{};
  info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  return info;
}

// One stream of a slot: a mapped staging buffer and a device buffer that the transfer queue fills.
// When either cannot be made the error goes on and nothing made here stays; `staging` and `device`
// change only on success.
void createStream(VulkanContext* context, VkBufferUsageFlags usage, uint64_t bytes, VMABuffer& staging,
                  VMABuffer& device) {
  // The staging buffer comes first; if the device buffer then throws, the staging buffer is
  // destroyed before the error goes on, so a failed call leaves nothing behind.
  const VMABuffer newStaging = createStagingBuffer(context->vmaAllocator, bytes, true);
  VMABuffer newDevice{};
  try {
    context->createTransferDestinationBuffer(bytes, usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, deviceLocal(),
                                             newDevice);
  } catch (...) {
    context->destroySingleBuffer(newStaging);
    throw;
  }
  // The outputs are written only after both buffers exist.
  staging = newStaging;
  device = newDevice;
}

// Makes room for n elements in one stream of slot w: when the slot is too small it gets buffers
// for n x 1.5 elements, and only once they exist do its old buffers go to the release list. A
// failure to make them leaves the slot as it was (and the error goes on).
void growStream(VulkanContext* context, VkBufferUsageFlags usage, uint64_t elementSize, int32_t n,
                BufferReleaseList& list, VMABuffer& staging, VMABuffer& device, int32_t& capacity) {
  // Capacity only grows: any request that fits, a smaller one included, keeps the slot's buffers.
  if (capacity >= n) return;
  // 1.5 times the request, computed in 64 bits and capped at INT32_MAX: n = 1000 gives 1500, n = 1
  // gives 1 (n / 2 rounds down), and n near INT32_MAX gives INT32_MAX instead of overflowing.
  const int32_t grown = static_cast<int32_t>(std::min<int64_t>(int64_t{n} + n / 2, INT32_MAX));
  VMABuffer newStaging, newDevice;
  // If this throws, the slot's buffers, the list and the capacity are untouched.
  createStream(context, usage, static_cast<uint64_t>(grown) * elementSize, newStaging, newDevice);
  // The old pair is listed, not destroyed; the new staging buffer does not carry the old contents,
  // so all n elements must be written again.
  list.push_back(staging);
  list.push_back(device);
  staging = newStaging;
  device = newDevice;
  capacity = grown;
}

// The buffers of a stream, those that were made: a constructor that fails part of the way gives
// back what its earlier slots made.
void releaseMade(VulkanContext* context, const VMABuffer& buffer) {
  // Skips any buffer without a handle, so cleanup after a partial constructor touches only buffers
  // that were made.
  if (buffer.buffer != VK_NULL_HANDLE) context->destroySingleBuffer(buffer);
}

void recordCopy(VulkanContext* context, VkCommandBuffer cmd, const VMABuffer& from, const VMABuffer& to,
                uint64_t bytes) {
  // A zero-byte copy is not recorded (a Vulkan copy region must have a nonzero size); it is logged
  // and skipped, as happens for a mesh upload with vertices but no indices.
  if (bytes == 0) {
    VXLog("attempting to cpy zero bytes");
    return;
  }
  context->copyBuffer(cmd, from.buffer, to.buffer, bytes);
}

void recordBarrier(VkCommandBuffer cmd, const OwnershipBarrier& b) {
  // One image barrier, no memory or buffer barriers, with the stages chosen by
  // textureOwnershipBarrier.
  vkCmdPipelineBarrier(cmd, b.srcStage, b.dstStage, 0, 0, nullptr, 0, nullptr, 1, &b.barrier);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DynamicBuffer

DynamicBuffer::DynamicBuffer(VulkanContext* context_, uint64_t elementSize_, int32_t initialCount,
                             std::string name_)
    : context(context_), elementSize(elementSize_), name(std::move(name_)) {
  try {
    for (int32_t s = 0; s < 3; ++s) createSlot(s, initialCount);
  } catch (...) {
    // Every slot is checked, because the throw may come from any of the three createSlot calls;
    // the error then goes on to the caller.
    for (int32_t s = 0; s < 3; ++s) {
      releaseMade(context, device[s]);
      releaseMade(context, staging[s]);
    }
    throw;
  }
}

void DynamicBuffer::createSlot(int32_t s, int32_t slotCapacity) {
  // usage is kept as an int32_t and cast back here; createStream adds TRANSFER_DST itself.
  createStream(context, static_cast<VkBufferUsageFlags>(usage), static_cast<uint64_t>(slotCapacity) * elementSize,
               staging[s], device[s]);
  // Set only after createStream returned, so a slot whose creation threw keeps capacity 0.
  capacity[s] = slotCapacity;
}

DynamicBuffer::~DynamicBuffer() {
  // When `released` is already true the buffers are not destroyed a second time.
  if (released) return;
  for (int32_t s = 0; s < 3; ++s) {
    context->destroySingleBuffer(device[s]);
    context->destroySingleBuffer(staging[s]);
  }
  released = true;
}

void* DynamicBuffer::mapForWriting(int32_t n, BufferReleaseList& list) {
  const int32_t w = writeSlot;
  // Only the write slot grows; the newest upload and the one before it keep their buffers for the
  // consumer and frames in flight.
  growStream(context, static_cast<VkBufferUsageFlags>(usage), elementSize, n, list, staging[w], device[w],
             capacity[w]);
  // Stored now so recordUpload copies exactly n elements; an n of 0 or less makes the later upload
  // a no-op.
  count[w] = n;
  return staging[w].allocInfo.pMappedData;
}

void DynamicBuffer::recordUpload(VkCommandBuffer cmd) {
  const int32_t w = writeSlot;
  // With no elements there is no copy, and readSlot and writeSlot stay put, so latestUploaded
  // keeps returning the previous upload.
  if (count[w] < 1) return;
  readSlot = w;
  // After uploads to slots 0, 1 and 2 the ring returns to 0, which the consumer stopped drawing
  // two uploads earlier.
  writeSlot = (w + 1) % 3;
  // Only count x elementSize bytes are copied, not the whole capacity: 300 elements of 32 bytes
  // copy 9600 bytes.
  recordCopy(context, cmd, staging[w], device[w], static_cast<uint64_t>(count[w]) * elementSize);
  hasUploaded = true;
}

void DynamicBuffer::publishEmpty() {
  // The zero count makes latestUploaded return nothing for this slot; no copy is recorded and its
  // buffers keep their old bytes.
  count[writeSlot] = 0;
  readSlot = writeSlot;
  writeSlot = (writeSlot + 1) % 3;
  hasUploaded = true;
}

std::optional<UploadedBuffer> DynamicBuffer::latestUploaded() const {
  // readSlot is -1 only while hasUploaded is false, and the check short-circuits before indexing,
  // so count[-1] is never read.
  if (!hasUploaded || count[readSlot] == 0) return std::nullopt;
  // The device buffer is handed out by value with its count; the slot keeps it until, as the write
  // slot again, it grows and lists it for release.
  return UploadedBuffer{device[readSlot], count[readSlot]};
}

// ---------------------------------------------------------------------------------------------
// DynamicMeshBuffer

DynamicMeshBuffer::DynamicMeshBuffer(VulkanContext* context_, uint64_t vertexSize_, int32_t initialVertexCount,
                                     int32_t initialIndexCount, std::string name_)
    : context(context_), vertexSize(vertexSize_), name(std::move(name_)) {
  try {
    for (int32_t s = 0; s < 3; ++s) {
      // Per slot, the vertex stream and then the index stream, whose elements are 4 bytes to match
      // mapIndices' uint32_t.
      createStream(context, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                   static_cast<uint64_t>(initialVertexCount) * vertexSize, vertexStaging[s], vertexDevice[s]);
      vertexCapacity[s] = initialVertexCount;
      createStream(context, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, static_cast<uint64_t>(initialIndexCount) * 4,
                   indexStaging[s], indexDevice[s]);
      indexCapacity[s] = initialIndexCount;
    }
  } catch (...) {
    // All four buffers of every slot are checked, since the throw may come from any of the six
    // createStream calls.
    for (int32_t s = 0; s < 3; ++s) {
      releaseMade(context, vertexStaging[s]);
      releaseMade(context, vertexDevice[s]);
      releaseMade(context, indexStaging[s]);
      releaseMade(context, indexDevice[s]);
    }
    throw;
  }
}

DynamicMeshBuffer::~DynamicMeshBuffer() {
  if (released) return;
  for (int32_t s = 0; s < 3; ++s) {
    context->destroySingleBuffer(vertexStaging[s]);
    context->destroySingleBuffer(vertexDevice[s]);
    context->destroySingleBuffer(indexStaging[s]);
    context->destroySingleBuffer(indexDevice[s]);
  }
  released = true;
}

void* DynamicMeshBuffer::mapVertices(int32_t n, BufferReleaseList& list) {
  const int32_t w = writeSlot;
  // The vertex and index streams grow separately, so one can be replaced while the other keeps its
  // buffers.
  growStream(context, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertexSize, n, list, vertexStaging[w], vertexDevice[w],
             vertexCapacity[w]);
  vertexCount[w] = n;
  return vertexStaging[w].allocInfo.pMappedData;
}

uint32_t* DynamicMeshBuffer::mapIndices(int32_t n, BufferReleaseList& list) {
  const int32_t w = writeSlot;
  // Index elements are 4 bytes: n indices need n x 4 bytes.
  growStream(context, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, 4, n, list, indexStaging[w], indexDevice[w],
             indexCapacity[w]);
  indexCount[w] = n;
  return static_cast<uint32_t*>(indexStaging[w].allocInfo.pMappedData);
}

void DynamicMeshBuffer::recordUpload(VkCommandBuffer cmd, const MeshSlotRecord& record) {
  const int32_t w = writeSlot;
  // Only the vertex count decides whether an upload happens: vertices without indices still
  // publish the slot (recordCopy then skips the index copy), while latestUploaded hides such a
  // slot.
  if (vertexCount[w] < 1) return;
  readSlot = w;
  writeSlot = (w + 1) % 3;
  // The record is kept with the slot, so the consumer gets the record that belongs to these
  // vertices and not the producer's newest one.
  records[w] = record;
  recordCopy(context, cmd, vertexStaging[w], vertexDevice[w], static_cast<uint64_t>(vertexCount[w]) * vertexSize);
  recordCopy(context, cmd, indexStaging[w], indexDevice[w], static_cast<uint64_t>(indexCount[w]) * 4);
  hasUploaded = true;
}

void DynamicMeshBuffer::publishEmpty() {
  // Both counts are zeroed, so latestUploaded returns the default binding.
  vertexCount[writeSlot] = 0;
  indexCount[writeSlot] = 0;
  readSlot = writeSlot;
  writeSlot = (writeSlot + 1) % 3;
  hasUploaded = true;
}

MeshBufferBinding DynamicMeshBuffer::latestUploaded() const {
  // The index count decides here: a published slot with vertices but no indices gives a default
  // binding.
  if (!hasUploaded || indexCount[readSlot] <= 0) return MeshBufferBinding{};
  return MeshBufferBinding{records[readSlot], vertexDevice[readSlot], indexDevice[readSlot],
                           vertexCount[readSlot], indexCount[readSlot]};
}

// ---------------------------------------------------------------------------------------------
// DynamicTexture

OwnershipBarrier textureOwnershipBarrier(TextureHandover handover, VkImage image, const QueueFamilyIndices& f) {
  const uint32_t graphics = static_cast<uint32_t>(f.graphicsFamily);
  const uint32_t transfer = static_cast<uint32_t>(f.transferFamily);
  OwnershipBarrier b{};
  // Access masks stay 0 from the value initialization, and the old layout equals the new one, so
  // the barrier changes only the owning family.
  b.barrier = VkImageMemoryBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.barrier.image = image;
  b.barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The three hand-overs toward the transfer family take graphics as source and transfer as
  // destination, the other two the reverse; a release and its matching acquire thus name the same
  // pair of families.
  const bool toTransfer = handover == TextureHandover::ReleaseAtCreation ||
                          handover == TextureHandover::AcquireForUpload ||
                          handover == TextureHandover::ReleaseAfterSampling;
  b.barrier.srcQueueFamilyIndex = toTransfer ? graphics : transfer;
  b.barrier.dstQueueFamilyIndex = toTransfer ? transfer : graphics;
  // ReleaseAtCreation and the two acquires run from TOP_OF_PIPE to TRANSFER; the releases after
  // the copy and after sampling wait for TRANSFER and end at BOTTOM_OF_PIPE.
  switch (handover) {
    case TextureHandover::ReleaseAtCreation:
    case TextureHandover::AcquireForUpload:
    case TextureHandover::AcquireForSampling:
      b.srcStage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
      b.dstStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
      break;
    case TextureHandover::ReleaseAfterUpload:
    case TextureHandover::ReleaseAfterSampling:
      b.srcStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
      b.dstStage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
      break;
  }
  return b;
}

DynamicTexture::DynamicTexture(VulkanContext* context_, int32_t width_, int32_t height_, std::string name_)
    : context(context_), width(width_), height(height_), name(std::move(name_)) {
  try {
    for (int32_t s = 0; s < 3; ++s) createSlot(s);
  } catch (...) {
    // releaseSlots gives back whichever staging buffers and images exist, including a slot whose
    // image failed after its staging buffer was made.
    releaseSlots();
    throw;
  }
}

void DynamicTexture::releaseSlots() {
  for (int32_t s = 0; s < 3; ++s) {
    releaseMade(context, staging[s]);
    // Frames in flight may still sample the image: its view and sampler wait with it.
    if (gpuImages[s].image != VK_NULL_HANDLE) context->destroySingleImage(gpuImages[s], views[s], samplers[s]);
  }
}

void DynamicTexture::createSlot(int32_t s) {
  // width x height x 4 bytes computed in VkDeviceSize, so 4096 x 4096 gives 67108864 without int
  // overflow; mapForWriting maps it only while the producer writes.
  staging[s] = createStagingBuffer(context->vmaAllocator, static_cast<VkDeviceSize>(width) * height * 4, false);

  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  imageInfo.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
  imageInfo.mipLevels = 1;
  imageInfo.arrayLayers = 1;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const VmaAllocationCreateInfo allocInfo = deviceLocal();
  // On failure the log and the exception name the failed call; this slot's staging buffer already
  // exists and the constructor's catch releases it.
  if (vmaCreateImage(context->vmaAllocator, &imageInfo, &allocInfo, &gpuImages[s].image, &gpuImages[s].allocation,
                     &gpuImages[s].allocInfo) != VK_SUCCESS) {
    VXLog("ERROR:FAILED TO ALLOCATE VIDEO MEMORY: vmaCreateImage(vulkan->vmaAllocator, &imageInfo, "
          "&finalImageBufferAllocInfo, &(gpuImages[bufferIndex].image), &(gpuImages[bufferIndex].allocation), "
          "&(gpuImages[bufferIndex].allocInfo))");
    throw DeviceMemoryError(
        "FAILED TO ALLOCATE VIDEO MEMORY: vmaCreateImage(vulkan->vmaAllocator, &imageInfo, "
        "&finalImageBufferAllocInfo, &(gpuImages[bufferIndex].image), &(gpuImages[bufferIndex].allocation), "
        "&(gpuImages[bufferIndex].allocInfo))");
  }

  // A one-time submission moves the new image from UNDEFINED to TRANSFER_DST_OPTIMAL and releases
  // it to the transfer family, so the first recordUpload's acquire finds the state it names.
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  context->transitionImageLayout(cmd, gpuImages[s].image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
  recordBarrier(cmd, textureOwnershipBarrier(TextureHandover::ReleaseAtCreation, gpuImages[s].image,
                                             context->queueFamilies));
  context->endSingleTimeCommands(cmd);

  views[s] = context->createImageView(gpuImages[s].image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                      VK_IMAGE_VIEW_TYPE_2D);

  // The render targets' clamped sampler, nearest in every respect.
  VkSamplerCreateInfo samplerInfo = clampedTargetSamplerInfo(VK_FILTER_NEAREST, VK_FILTER_NEAREST);
  // The mipmap mode is set to nearest as well; the image has a single level.
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  if (vkCreateSampler(context->device, &samplerInfo, nullptr, &samplers[s]) != VK_SUCCESS) {
    throw std::runtime_error("failed to create texture sampler!");
  }
}

DynamicTexture::~DynamicTexture() {
  // A mapping that mapForWriting opened without a following upload is closed before the staging
  // buffers are released.
  if (written) vmaUnmapMemory(context->vmaAllocator, staging[writeSlot].allocation);
  releaseSlots();
}

void* DynamicTexture::mapForWriting() {
  // Maps once per write cycle; repeated calls return the same pointer until recordUpload.
  if (!written) {
    // Mapping host-visible staging memory does not fail.
    vmaMapMemory(context->vmaAllocator, staging[writeSlot].allocation, &mappedPixels);
    written = true;
  }
  return mappedPixels;
}

void DynamicTexture::recordUpload(VkCommandBuffer cmd, int32_t rows) {
  if (!written) return;
  // rows is clamped to 1..height: 0 gives 1, and 5000 with a height of 1024 gives 1024.
  rows = std::clamp(rows, 1, height);
  const int32_t w = writeSlot;
  // The mapping ends before the copy is recorded; the producer's pointer is no longer valid after
  // this.
  vmaUnmapMemory(context->vmaAllocator, staging[w].allocation);
  mappedPixels = nullptr;
  readSlot = w;
  written = false;
  writeSlot = (w + 1) % 3;
  // Acquire on the transfer side, copy the first rows, release to graphics; the consumer's
  // recordAcquireForSampling completes that last hand-over.
  recordBarrier(cmd, textureOwnershipBarrier(TextureHandover::AcquireForUpload, gpuImages[w].image,
                                             context->queueFamilies));
  context->copyBufferToImage(cmd, staging[w].buffer, gpuImages[w].image, static_cast<uint32_t>(width),
                             static_cast<uint32_t>(rows));
  recordBarrier(cmd, textureOwnershipBarrier(TextureHandover::ReleaseAfterUpload, gpuImages[w].image,
                                             context->queueFamilies));
  // Marks a slot whose image has received a copy; nothing in this file clears it.
  uploaded[w] = true;
}

void recordImageAcquireForSampling(VulkanContext* context, VkCommandBuffer cmd, VkImage image) {
  // The acquire comes before the layout change, because the graphics queue must own the image
  // before it transitions it.
  recordBarrier(cmd, textureOwnershipBarrier(TextureHandover::AcquireForSampling, image, context->queueFamilies));
  context->transitionImageLayout(cmd, image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
}

void recordImageReleaseAfterSampling(VulkanContext* context, VkCommandBuffer cmd, VkImage image) {
  // The reverse order: back to TRANSFER_DST_OPTIMAL while graphics still owns the image, then the
  // release, so the next acquire for upload finds the layout it expects.
  context->transitionImageLayout(cmd, image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
  recordBarrier(cmd, textureOwnershipBarrier(TextureHandover::ReleaseAfterSampling, image, context->queueFamilies));
}

void DynamicTexture::recordAcquireForSampling(VkCommandBuffer cmd, int32_t slot) {
  // slot indexes gpuImages without a check, so it must be 0, 1 or 2.
  recordImageAcquireForSampling(context, cmd, gpuImages[slot].image);
}

void DynamicTexture::recordReleaseAfterSampling(VkCommandBuffer cmd, int32_t slot) {
  recordImageReleaseAfterSampling(context, cmd, gpuImages[slot].image);
}
