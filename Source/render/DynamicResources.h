#pragma once
// Triple-buffered resources that producer threads rewrite every few frames while the main thread
// keeps drawing the previous version: DynamicBuffer (one vertex stream), DynamicMeshBuffer (a
// vertex stream and a 32-bit index stream drawn together, with a 24-byte record of the producer's
// per upload) and DynamicTexture (an RGBA8 image).
//
// Each is a ring of three slots: one being written by the producer, one holding the newest upload
// (drawn by the main thread), one holding the upload before it (frames in flight may still read
// it). A slot pairs a host staging resource with a device resource; an upload records the copy
// into the producer's transfer command buffer (AsyncTransfers.h). writeSlot starts at 0 and
// advances by one per upload; readSlot is the slot of the last upload, -1 before the first.
//
// Threads: DynamicBuffer and DynamicMeshBuffer may be constructed on the main or the producer's
// thread, DynamicTexture on the main thread only (it submits one-time commands). Writing,
// uploading and latestUploaded run on the producer's thread; the main thread draws a published
// slot's device resources only after the producer has been acknowledged and has handed them over.
// Destruction on the producer's owner thread; releases go through the deferred release.
//
// Growth replaces the write slot's buffers only: the old ones go to the producer's
// BufferReleaseList, which it hands to VulkanContext::destroyBufferList once no frame in flight
// can use them. Capacities grow to 1.5 times the request and never shrink. Initial counts must be
// positive. The new buffers are made before the old ones are listed: when they cannot be made the
// error (std::runtime_error; DeviceMemoryError when the device refused the memory) goes to the
// caller and the buffer is as it was. A constructor that throws has released what it made.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <string>

#include <glm/vec3.hpp>

#include "render/GpuResources.h"
#include "render/VulkanChoices.h"

class VulkanContext;

// The newest upload of a DynamicBuffer.
struct UploadedBuffer {
  VMABuffer buffer;
  int32_t count = 0;
};

class DynamicBuffer {
 public:
  DynamicBuffer(VulkanContext* context, uint64_t elementSize, int32_t initialCount, std::string name);
  // Releases every buffer unless `released` is set.
  ~DynamicBuffer();
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;

  // Room for `count` elements in the write slot's staging buffer (grown first when too small, the
  // old buffers going to `releaseList`).
  void* mapForWriting(int32_t count, BufferReleaseList& releaseList);
  // Records the write slot's copy into `commandBuffer` and publishes the slot; nothing (and no
  // advance) when nothing was written into it.
  void recordUpload(VkCommandBuffer commandBuffer);
  // Publishes the write slot with no elements, so the consumer stops drawing the old contents.
  void publishEmpty();
  // The newest upload's device buffer and count; nothing before the first upload or when it is
  // empty.
  std::optional<UploadedBuffer> latestUploaded() const;

  VulkanContext* context;
  int32_t usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  int32_t writeSlot = 0;
  int32_t readSlot = -1;
  VMABuffer staging[3];  // allocInfo.pMappedData is where the producer writes
  VMABuffer device[3];
  int32_t capacity[3] = {0, 0, 0};
  uint64_t elementSize;
  int32_t count[3] = {0, 0, 0};
  std::string name;
  bool released = false;
  bool hasUploaded = false;

 private:
  void createSlot(int32_t slot, int32_t slotCapacity);
};

// The producer's record of one mesh upload; the terrain and the particles keep the origin of their
// vertices there.
using MeshSlotRecord = glm::dvec3;
static_assert(sizeof(MeshSlotRecord) == 24);

// What a DynamicMeshBuffer hands out for drawing. A default binding has both counts 0 and draws
// nothing.
struct MeshBufferBinding {
  MeshSlotRecord record{0.0};
  VMABuffer vertexBuffer;
  VMABuffer indexBuffer;
  int32_t vertexCount = 0;
  int32_t indexCount = 0;
};

class DynamicMeshBuffer {
 public:
  DynamicMeshBuffer(VulkanContext* context, uint64_t vertexSize, int32_t initialVertexCount,
                    int32_t initialIndexCount, std::string name);
  ~DynamicMeshBuffer();
  DynamicMeshBuffer(const DynamicMeshBuffer&) = delete;
  DynamicMeshBuffer& operator=(const DynamicMeshBuffer&) = delete;

  // Each stream grows on its own, exactly as DynamicBuffer::mapForWriting.
  void* mapVertices(int32_t count, BufferReleaseList& releaseList);
  uint32_t* mapIndices(int32_t count, BufferReleaseList& releaseList);
  // Nothing without vertices; otherwise publishes the slot with `record`, copying the vertices and
  // then the indices (no index copy when there are none).
  void recordUpload(VkCommandBuffer commandBuffer, const MeshSlotRecord& record);
  void publishEmpty();
  // A default binding until an upload with at least one index is the newest.
  MeshBufferBinding latestUploaded() const;

  VulkanContext* context;
  int32_t writeSlot = 0;
  int32_t readSlot = -1;
  VMABuffer vertexStaging[3];
  VMABuffer vertexDevice[3];
  int32_t vertexCapacity[3] = {0, 0, 0};
  VMABuffer indexStaging[3];
  VMABuffer indexDevice[3];
  int32_t indexCapacity[3] = {0, 0, 0};
  MeshSlotRecord records[3] = {MeshSlotRecord(0.0), MeshSlotRecord(0.0), MeshSlotRecord(0.0)};
  uint64_t vertexSize;
  int32_t vertexCount[3] = {0, 0, 0};
  int32_t indexCount[3] = {0, 0, 0};
  std::string name;
  bool released = false;
  bool hasUploaded = false;
};

class DynamicTexture {
 public:
  // Main thread. Each slot's image starts in TRANSFER_DST_OPTIMAL, owned by the transfer side.
  DynamicTexture(VulkanContext* context, int32_t width, int32_t height, std::string name);
  // Staging buffers and images (with their views and samplers) go to the deferred release.
  ~DynamicTexture();
  DynamicTexture(const DynamicTexture&) = delete;
  DynamicTexture& operator=(const DynamicTexture&) = delete;

  // width x height x 4 bytes (RGBA8 rows, tightly packed) of the write slot's staging buffer,
  // mapped until the upload.
  void* mapForWriting();
  // Nothing unless mapForWriting was called since the last upload; otherwise takes the image from
  // the graphics side, copies the pixels in and hands it back, and publishes the slot.
  void recordUpload(VkCommandBuffer commandBuffer) { recordUpload(commandBuffer, height); }
  // The same, copying only the first `rows` rows (at least one, at most `height`): the rows below
  // keep what the slot's image held before.
  void recordUpload(VkCommandBuffer commandBuffer, int32_t rows);

  // The consumer's side, recorded into the main thread's frame command buffer after the producer's
  // acknowledgement: makes a published slot's image readable by shaders (ownership to the graphics
  // family, then SHADER_READ_ONLY_OPTIMAL), and, when the consumer moves on to a newer slot, gives
  // the old one back (TRANSFER_DST_OPTIMAL, ownership to the transfer family) so that every image
  // the producer's ring reaches is in the state it expects.
  void recordAcquireForSampling(VkCommandBuffer commandBuffer, int32_t slot);
  void recordReleaseAfterSampling(VkCommandBuffer commandBuffer, int32_t slot);

  VulkanContext* context;
  int32_t width, height;
  int32_t writeSlot = 0;
  int32_t readSlot = -1;
  VMABuffer staging[3];
  VMAImage gpuImages[3];
  VkImageView views[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkSampler samplers[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
  std::string name;
  bool written = false;
  bool uploaded[3] = {false, false, false};

 private:
  void createSlot(int32_t slot);
  // Every staging buffer and image (with its view and sampler) that was made goes to the deferred
  // release.
  void releaseSlots();
  void* mappedPixels = nullptr;
};

// The queue-family hand-overs of a DynamicTexture's images.
enum class TextureHandover {
  ReleaseAtCreation,      // graphics queue, after the first transition: to the transfer family
  AcquireForUpload,       // transfer queue, before the copy
  ReleaseAfterUpload,     // transfer queue, after the copy: to the graphics family
  AcquireForSampling,     // graphics queue, before the move to SHADER_READ_ONLY_OPTIMAL
  ReleaseAfterSampling,   // graphics queue, after the move back to TRANSFER_DST_OPTIMAL
};
struct OwnershipBarrier {
  VkImageMemoryBarrier barrier;
  VkPipelineStageFlags srcStage;
  VkPipelineStageFlags dstStage;
};
// The barrier of one hand-over: layout TRANSFER_DST_OPTIMAL kept, no access masks, colour level 0
// and layer 0, between the graphics and the transfer family of `families`.
OwnershipBarrier textureOwnershipBarrier(TextureHandover handover, VkImage image,
                                         const QueueFamilyIndices& families);
// The consumer's two hand-overs of one RGBA8 image of a DynamicTexture, recorded into a graphics
// command buffer: AcquireForSampling then TRANSFER_DST_OPTIMAL to SHADER_READ_ONLY_OPTIMAL, and
// the way back (SHADER_READ_ONLY_OPTIMAL to TRANSFER_DST_OPTIMAL, then ReleaseAfterSampling). The
// texture's own calls and a renderer that was handed only the image record the same barriers.
void recordImageAcquireForSampling(VulkanContext* context, VkCommandBuffer commandBuffer, VkImage image);
void recordImageReleaseAfterSampling(VulkanContext* context, VkCommandBuffer commandBuffer, VkImage image);
