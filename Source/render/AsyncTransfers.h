#pragma once
// Background transfers from worker threads.
//
// The logic thread, each globe thread and the particle thread (the producers) upload their own
// vertex, index and texture data: each records copy commands into a command buffer of its own,
// from a pool on the transfer family, and pushes the buffer to a queue that it registered with the
// VulkanContext. At the start of every beginFrame the context submits the newest pushed buffer of
// every producer in one batch on the transfer queue under the transfer fence; on a later frame,
// once that fence has signalled, it pushes an acknowledgement to each producer whose buffer was in
// the batch. A producer records nothing new until it has been acknowledged, and only then hands the
// uploaded data on to be drawn: the acknowledgement is the only ordering between the transfer
// queue's writes and the graphics queue's reads.
//
// AsyncTransferProducer is that protocol for one producer. Threads: construction and destruction
// on the main thread (they register and unregister); beginUpload, submitUpload and the
// acknowledgement calls on the producer's own thread. The owner stops the producer thread before it
// destroys the producer.
//
// Buffers that the transfer queue writes and the graphics queue reads are shared concurrently by
// the two families when these differ (transferSharing), so that no ownership barrier is needed for
// them; images carry explicit ownership barriers (DynamicTexture).

#include <vulkan/vulkan.h>

#include <cstdint>

#include "foundation/ThreadSafeQueue.h"
#include "render/VulkanChoices.h"

class VulkanContext;

// Sharing of a buffer written on the transfer queue and read on the graphics queue: exclusive when
// one family does both, else concurrent over the graphics and the transfer family.
struct BufferSharing {
  VkSharingMode mode = VK_SHARING_MODE_EXCLUSIVE;
  uint32_t familyCount = 0;
  uint32_t families[2] = {0, 0};
  // Sets the sharing fields of `info`; `info` points into this record, which must outlive its use.
  void applyTo(VkBufferCreateInfo& info) const;
};
BufferSharing transferSharing(const QueueFamilyIndices& families);

// What the transfer step makes of the transfer fence's status: true when signalled, false while
// the transfer still runs. A lost device or any other failure logs "ERROR:Device lost." and
// throws std::runtime_error("Device lost."), as the frame fence does.
bool transferFenceSignalled(VkResult status);
// A failed transfer submission logs "ERROR:failed to submit transfer command buffers:<code>" and
// "ERROR:failed to submit transfer command buffers!", then throws with the latter: the producers
// would otherwise wait for an acknowledgement that never comes.
void checkTransferSubmission(VkResult result);

class AsyncTransferProducer {
 public:
  // Main thread: the command pool on the transfer family (TRANSIENT, RESET_COMMAND_BUFFER), one
  // primary command buffer and the two queues, registered with the context.
  // `allocateError` is the text thrown when the command buffer cannot be allocated.
  explicit AsyncTransferProducer(VulkanContext* context,
                                 const char* allocateError = "failed to allocate command buffers!");
  // Main thread: unregisters; when an upload is still outstanding it waits for the transfer fence
  // before the pool is destroyed. The producer thread must have stopped.
  ~AsyncTransferProducer();
  AsyncTransferProducer(const AsyncTransferProducer&) = delete;
  AsyncTransferProducer& operator=(const AsyncTransferProducer&) = delete;

  // Producer thread. Begins the command buffer (SIMULTANEOUS_USE) for an upload pass and returns
  // it, or null while the previous upload has not been acknowledged.
  VkCommandBuffer beginUpload();
  // Ends the buffer begun by beginUpload and pushes it for submission.
  void submitUpload();
  // Takes every acknowledgement waiting, without blocking; true when the producer may record again.
  bool takeAcknowledgements();
  // Blocks until the outstanding upload has been acknowledged (returns at once when none is), or
  // until interruptWait is called. After an interruption the upload still counts as outstanding:
  // beginUpload returns null, and destruction waits for the transfer fence before the pool goes.
  void waitForAcknowledgement();
  // Any thread (the owner, before it stops the producer thread): releases a producer blocked in
  // waitForAcknowledgement.
  void interruptWait();
  bool awaitingAcknowledgement() const { return awaiting; }

  int32_t id() const { return id_; }
  VkCommandBuffer commandBuffer() const { return commandBuffer_; }

 private:
  VulkanContext* context;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
  ThreadSafeQueue<VkCommandBuffer> commandBuffers;
  ThreadSafeQueue<uint8_t> acknowledgements;
  int32_t id_ = -1;
  bool awaiting = false;
};
