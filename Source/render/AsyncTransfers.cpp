// The context's registry of background transfers and the producer side of their protocol.
#include "render/AsyncTransfers.h"

#include <stdexcept>

#include "foundation/Log.h"
#include "render/VulkanContext.h"

void BufferSharing::applyTo(VkBufferCreateInfo& info) const {
  info.sharingMode = mode;
  info.queueFamilyIndexCount = familyCount;
  // With a count of 0 the pointer stays null, so the families array is only read when it was
  // filled.
  info.pQueueFamilyIndices = familyCount ? families : nullptr;
}

BufferSharing transferSharing(const QueueFamilyIndices& f) {
  BufferSharing sharing;
  // With two distinct families the buffer is shared concurrently, so the transfer queue can write
  // it and the graphics queue read it without ownership-transfer barriers. With one family the
  // defaults are kept.
  if (f.graphicsFamily != f.transferFamily) {
    sharing.mode = VK_SHARING_MODE_CONCURRENT;
    sharing.familyCount = 2;
    sharing.families[0] = static_cast<uint32_t>(f.graphicsFamily);
    sharing.families[1] = static_cast<uint32_t>(f.transferFamily);
  }
  return sharing;
}

// VK_SUCCESS means signalled and VK_NOT_READY still pending. Any other status, such as
// VK_ERROR_DEVICE_LOST, is logged and thrown as a lost device.
bool transferFenceSignalled(VkResult status) {
  if (status == VK_SUCCESS) return true;
  if (status == VK_NOT_READY) return false;
  VXLog("ERROR:%s", "Device lost.");
  throw std::runtime_error("Device lost.");
}

void checkTransferSubmission(VkResult result) {
  if (result == VK_SUCCESS) return;
  VXLog("ERROR:failed to submit transfer command buffers:%d", static_cast<int>(result));
  VXLog("ERROR:%s", "failed to submit transfer command buffers!");
  throw std::runtime_error("failed to submit transfer command buffers!");
}

// ---------------------------------------------------------------------------------------------
// The registry (main thread only)

int32_t VulkanContext::registerAsyncTransferProducer(ThreadSafeQueue<VkCommandBuffer>* commandBuffers,
                                                     ThreadSafeQueue<uint8_t>* done) {
  // Ids only grow, so an id is not reused after it is unregistered and a stale id finds nothing to
  // erase.
  const int32_t id = nextProducerId++;
  producerQueues[id] = commandBuffers;
  producerDoneQueues[id] = done;
  return id;
}

void VulkanContext::unregisterAsyncTransferProducer(int32_t id) {
  // Dropping the id from pendingProducers keeps an acknowledgement from being pushed to a queue
  // whose producer is gone.
  pendingProducers.erase(id);
  producerQueues.erase(id);
  producerDoneQueues.erase(id);
}

void VulkanContext::submitAsyncTransfers() {
  if (!pendingProducers.empty()) {
    // One submission is outstanding: nothing is acknowledged or submitted until it has finished.
    if (!transferFenceSignalled(vkGetFenceStatus(device, transferFence))) return;
    // Each producer in the finished submission gets exactly one acknowledgement of 1.
    for (int32_t id : pendingProducers) producerDoneQueues.at(id)->push(1);
    pendingProducers.clear();
  }
  std::vector<VkCommandBuffer> submission;
  for (auto& [id, queue] : producerQueues) {
    // Only the newest buffer of a producer goes; older ones are dropped unsubmitted.
    VkCommandBuffer newest = VK_NULL_HANDLE;
    VkCommandBuffer popped = VK_NULL_HANDLE;
    bool any = false;
    // Drains the queue: with three buffers queued, the first two are discarded and only the third
    // is submitted.
    while (queue->tryPop(popped)) {
      newest = popped;
      any = true;
    }
    if (!any) continue;
    submission.push_back(newest);
    pendingProducers.insert(id);
  }
  // The fence is reset only when something is submitted, so while idle it stays signalled and a
  // destructor waiting on it returns.
  if (submission.empty()) return;
  vkResetFences(device, 1, &transferFence);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = static_cast<uint32_t>(submission.size());
  submit.pCommandBuffers = submission.data();
  // All producers' newest buffers go in one batch under the single fence, so they are acknowledged
  // together.
  checkTransferSubmission(vkQueueSubmit(transferQueue, 1, &submit, transferFence));
}

void VulkanContext::createTransferDestinationBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                    const VmaAllocationCreateInfo& allocCreateInfo,
                                                    VMABuffer& out) {
  // A buffer filled on the transfer queue and read by graphics needs the sharing chosen by
  // transferSharing.
  const BufferSharing sharing = transferSharing(queueFamilies);
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  sharing.applyTo(info);
  createBuffer(info, allocCreateInfo, out.buffer, out.allocation, &out.allocInfo);
}

// ---------------------------------------------------------------------------------------------
// A producer

namespace {
// The context acknowledges with 1; an interruption by the owner pushes this.
constexpr uint8_t kInterruptValue = 2;
}  // namespace

AsyncTransferProducer::AsyncTransferProducer(VulkanContext* context_, const char* allocateError)
    : context(context_) {
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  // The pool is on the transfer family because its buffer is submitted to the transfer queue.
  // RESET_COMMAND_BUFFER lets vkBeginCommandBuffer reset the one buffer implicitly for each
  // upload.
  poolInfo.queueFamilyIndex = static_cast<uint32_t>(context->queueFamilies.transferFamily);
  if (vkCreateCommandPool(context->device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
    throw std::runtime_error("failed to create command pool!");
  }
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(context->device, &alloc, &commandBuffer_) != VK_SUCCESS) {
    // The pool is destroyed here because a constructor that throws never reaches the destructor.
    vkDestroyCommandPool(context->device, pool, nullptr);
    throw std::runtime_error(allocateError);
  }
  // Registration comes last, so the context never sees a producer whose pool or buffer failed.
  id_ = context->registerAsyncTransferProducer(&commandBuffers, &acknowledgements);
}

AsyncTransferProducer::~AsyncTransferProducer() {
  // Unregistering first means the context holds no pointers to this producer's queues once they
  // are destroyed.
  context->unregisterAsyncTransferProducer(id_);
  // The buffer may be in the outstanding submission; nothing can reset the fence while we wait,
  // since only the main thread submits.
  if (awaiting) vkWaitForFences(context->device, 1, &context->transferFence, VK_TRUE, UINT64_MAX);
  vkDestroyCommandPool(context->device, pool, nullptr);
}

VkCommandBuffer AsyncTransferProducer::beginUpload() {
  // While a submission is awaited the buffer may still be pending, so recording again is refused
  // with a null handle.
  if (awaiting) return VK_NULL_HANDLE;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  if (vkBeginCommandBuffer(commandBuffer_, &begin) != VK_SUCCESS) {
    throw std::runtime_error("failed to begin recording command buffer!");
  }
  return commandBuffer_;
}

void AsyncTransferProducer::submitUpload() {
  if (vkEndCommandBuffer(commandBuffer_) != VK_SUCCESS) throw std::runtime_error("failed to record command buffer!");
  // The main thread picks it up in its next submitAsyncTransfers. awaiting stays true until an
  // acknowledgement for that submission arrives.
  commandBuffers.push(commandBuffer_);
  awaiting = true;
}

bool AsyncTransferProducer::takeAcknowledgements() {
  uint8_t value = 0;
  while (acknowledgements.tryPop(value)) {
    // An interrupt value only wakes a waiting thread and leaves awaiting as it was.
    if (value != kInterruptValue) awaiting = false;
  }
  return !awaiting;
}

void AsyncTransferProducer::waitForAcknowledgement() {
  if (!awaiting) return;
  uint8_t value = 0;
  // Blocks until something is pushed: an acknowledgement clears awaiting, while an interrupt
  // returns with awaiting still set so the caller can check again.
  acknowledgements.pop(value);
  if (value != kInterruptValue) awaiting = false;
}

// Makes a thread blocked in waitForAcknowledgement return without clearing awaiting.
void AsyncTransferProducer::interruptWait() { acknowledgements.push(kInterruptValue); }
