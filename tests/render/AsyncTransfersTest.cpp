// Background transfers: the context's producer registry and its submission step on lavapipe, the
// producer protocol, and the sharing and failure rules checked on made-up values.
#include <gtest/gtest.h>

#include <thread>

#include <cstring>
#include <stdexcept>

#include "render/AsyncTransfers.h"
#include "render/RenderTestSupport.h"

namespace {

using render_test::mainLogCount;

// All three family indices equal gives exclusive sharing with no family list. With {0, 1, 2}, only
// the first and third indices (0 and 2) are listed, and the second is left out.
TEST(AsyncTransferRules, BuffersAreSharedOnlyWhenTheFamiliesDiffer) {
  const BufferSharing one = transferSharing(QueueFamilyIndices{0, 0, 0});
  EXPECT_EQ(one.mode, VK_SHARING_MODE_EXCLUSIVE);
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // In exclusive mode, applyTo clears the count and pointer, as the checks below show.
  one.applyTo(info);
  EXPECT_EQ(info.queueFamilyIndexCount, 0u);
  EXPECT_EQ(info.pQueueFamilyIndices, nullptr);

  const BufferSharing two = transferSharing(QueueFamilyIndices{0, 1, 2});
  // The same info is reused here, so applyTo must overwrite the mode, count and pointer that the
  // exclusive call left.
  two.applyTo(info);
  EXPECT_EQ(info.sharingMode, VK_SHARING_MODE_CONCURRENT);
  ASSERT_EQ(info.queueFamilyIndexCount, 2u);
  EXPECT_EQ(info.pQueueFamilyIndices[0], 0u);
  EXPECT_EQ(info.pQueueFamilyIndices[1], 2u);
}

// VK_SUCCESS means signalled and VK_NOT_READY means not yet. Every other result throws "Device
// lost." and logs it once, even an out-of-memory result, which is why the log count rises by
// exactly 2.
TEST(AsyncTransferRules, FenceAndSubmissionFailuresThrowInsteadOfLeavingProducersWaiting) {
  EXPECT_TRUE(transferFenceSignalled(VK_SUCCESS));
  EXPECT_FALSE(transferFenceSignalled(VK_NOT_READY));
  const int lost = mainLogCount(":ERROR:Device lost.");
  for (VkResult failure : {VK_ERROR_DEVICE_LOST, VK_ERROR_OUT_OF_DEVICE_MEMORY}) {
    try {
      transferFenceSignalled(failure);
      ADD_FAILURE() << "no throw for " << failure;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Device lost.");
    }
  }
  EXPECT_EQ(mainLogCount(":ERROR:Device lost."), lost + 2);

  EXPECT_NO_THROW(checkTransferSubmission(VK_SUCCESS));
  try {
    checkTransferSubmission(VK_ERROR_DEVICE_LOST);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to submit transfer command buffers!");
  }
  // A failed submission logs the raw result (-4 is VK_ERROR_DEVICE_LOST) and then the message that
  // it throws.
  EXPECT_EQ(mainLogCount(":ERROR:failed to submit transfer command buffers:-4"), 1);
  EXPECT_EQ(mainLogCount(":ERROR:failed to submit transfer command buffers!"), 1);
}

// Producers on the shared context that fill words of one host-visible buffer.
class AsyncTransferTest : public render_test::ValidatedTest {
 protected:
  // The context is shared across tests, so the fixture first settles whatever an earlier test left
  // in flight. The 64-byte target holds 16 mapped words and is zeroed, so any word no transfer
  // touched reads 0.
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    settle();
    VmaAllocationCreateInfo info{};
    info.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
    info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    ctx->createVMABuffer(64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, info, target.buffer, target.allocation,
                         &target.allocInfo);
    std::memset(target.allocInfo.pMappedData, 0, 64);
  }
  // Settling before the buffer is destroyed keeps any submitted fill from writing into freed
  // memory.
  void TearDown() override {
    settle();
    ctx->destroySingleBuffer(target);
    ValidatedTest::TearDown();
  }
  // Lets an outstanding submission finish and be acknowledged.
  void settle() {
    // The first wait and submit finish and acknowledge the batch in flight, but that submit can
    // send a new batch of queued buffers. The second pair finishes and acknowledges that batch as
    // well.
    waitForTransfer();
    ctx->submitAsyncTransfers();
    waitForTransfer();
    ctx->submitAsyncTransfers();
  }
  void waitForTransfer() { vkWaitForFences(ctx->device, 1, &ctx->transferFence, VK_TRUE, UINT64_MAX); }

  // Writes `value` into word `word` of the target, after every transfer submitted before it.
  void fillWord(VkCommandBuffer cmd, uint32_t word, uint32_t value) {
    // This write-after-write barrier orders this fill after earlier transfer writes. The tests
    // that fill word 0 twice rely on this to get a defined winner.
    VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    before.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0,
                         nullptr, 0, nullptr);
    // The fill starts at byte word * 4 and covers 4 bytes, one 32-bit word.
    vkCmdFillBuffer(cmd, target.buffer, word * 4, 4, value);
    // This makes the fill visible to host reads of the mapped memory once the fence has been
    // waited on.
    VkMemoryBarrier toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr,
                         0, nullptr);
  }
  // beginUpload returns VK_NULL_HANDLE while an earlier upload still awaits acknowledgement, so
  // each producer has at most one upload outstanding.
  void queueFill(AsyncTransferProducer& producer, uint32_t word, uint32_t value) {
    VkCommandBuffer cmd = producer.beginUpload();
    ASSERT_NE(cmd, VK_NULL_HANDLE);
    fillWord(cmd, word, value);
    producer.submitUpload();
  }
  // This reads the mapped memory directly. The value is only meaningful after waitForTransfer.
  uint32_t word(uint32_t i) const { return static_cast<const uint32_t*>(target.allocInfo.pMappedData)[i]; }

  VulkanContext* ctx = nullptr;
  VMABuffer target;
};

// Submission and acknowledgement happen in different frames. beginFrame sends the queued buffer,
// and only a frame that finds the transfer fence signalled acknowledges it.
TEST_F(AsyncTransferTest, TheNextFrameSubmitsAtOnceAndALaterOneAcknowledges) {
  ASSERT_TRUE(ctx->pendingProducers.empty());
  AsyncTransferProducer producer(ctx);
  // With no upload outstanding, takeAcknowledgements already reports true.
  EXPECT_EQ(producer.takeAcknowledgements(), true) << "nothing outstanding yet";
  queueFill(producer, 0, 0xC0FFEEu);
  EXPECT_EQ(producer.beginUpload(), VK_NULL_HANDLE) << "no second upload before the acknowledgement";

  // The pending set holds the producer right after beginFrame, which shows that beginFrame submits
  // the queued buffer.
  ASSERT_TRUE(ctx->beginFrame());
  EXPECT_EQ(ctx->pendingProducers, std::set<int32_t>{producer.id()});
  ctx->frameCommandBuffers->beginOutputRenderPass();
  ctx->frameCommandBuffers->endRenderPass();
  ctx->submitFrame();
  ctx->presentFrame();
  EXPECT_FALSE(producer.takeAcknowledgements());

  waitForTransfer();
  // This frame's beginFrame finds the fence signalled and acknowledges the producer.
  render_test::presentClearFrame(*ctx);
  EXPECT_TRUE(producer.takeAcknowledgements());
  EXPECT_TRUE(ctx->pendingProducers.empty());
  EXPECT_EQ(word(0), 0xC0FFEEu);
  // Acknowledged: the producer records again.
  queueFill(producer, 1, 7);
}

// The owner releases a producer thread blocked on its acknowledgement; the upload still counts as
// outstanding, so nothing new is recorded and destruction waits for the transfer.
TEST_F(AsyncTransferTest, AnInterruptedWaitReturnsButKeepsTheUploadOutstanding) {
  {
    AsyncTransferProducer producer(ctx, "custom allocation text");
    queueFill(producer, 2, 99);
    // waitForAcknowledgement blocks the thread. interruptWait releases it without acknowledging,
    // so the upload stays outstanding.
    std::thread waiter([&] { producer.waitForAcknowledgement(); });
    producer.interruptWait();
    waiter.join();
    EXPECT_TRUE(producer.awaitingAcknowledgement());
    EXPECT_EQ(producer.beginUpload(), VK_NULL_HANDLE);
    EXPECT_FALSE(producer.takeAcknowledgements());
    ASSERT_TRUE(ctx->beginFrame());  // submits the outstanding buffer
    ctx->frameCommandBuffers->beginOutputRenderPass();
    ctx->frameCommandBuffers->endRenderPass();
    ctx->submitFrame();
    ctx->presentFrame();
  }  // unregistered; the pool goes after the transfer fence
  // The producer is gone, but its buffer was already submitted, so the fill still lands in word 2.
  settle();
  EXPECT_EQ(word(2), 99u);
}

// Ids are handed out in increasing order and are not reused, which is why the two surviving ids
// are three apart.
TEST_F(AsyncTransferTest, OneBatchInIdOrderAcknowledgedTogether) {
  // Four registrations, the middle two dropped: the remaining ids are three apart.
  auto low = std::make_unique<AsyncTransferProducer>(ctx);
  auto gone1 = std::make_unique<AsyncTransferProducer>(ctx);
  auto gone2 = std::make_unique<AsyncTransferProducer>(ctx);
  auto high = std::make_unique<AsyncTransferProducer>(ctx);
  EXPECT_EQ(high->id(), low->id() + 3);
  gone1.reset();
  gone2.reset();

  // Both write word 0; the later buffer in the batch wins.
  queueFill(*high, 0, 2222);
  // Queueing high before low shows that the id, not the queueing order, decides the order within
  // the batch.
  queueFill(*low, 0, 1111);
  ctx->submitAsyncTransfers();
  EXPECT_EQ(ctx->pendingProducers, (std::set<int32_t>{low->id(), high->id()}));
  waitForTransfer();
  EXPECT_EQ(word(0), 2222u) << "the lower id's buffer runs first";
  // The submit that sends a batch does not acknowledge it; the next submit after the fence signals
  // acknowledges every producer in that batch together.
  EXPECT_FALSE(low->takeAcknowledgements());
  ctx->submitAsyncTransfers();
  EXPECT_TRUE(low->takeAcknowledgements());
  EXPECT_TRUE(high->takeAcknowledgements());
}

TEST_F(AsyncTransferTest, AnUnfinishedTransferHoldsBackEveryProducer) {
  AsyncTransferProducer blocked(ctx);
  AsyncTransferProducer other(ctx);
  VkEvent gate = VK_NULL_HANDLE;
  VkEventCreateInfo eventInfo{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  ASSERT_EQ(vkCreateEvent(ctx->device, &eventInfo, nullptr, &gate), VK_SUCCESS);
  // The destructor opens the gate and waits for the fence even when an ASSERT ends the test early.
  // It is declared after both producers, so it runs before their destructors, which wait on the
  // transfer fence. Otherwise a blocked transfer would keep those waits, and later tests on the
  // shared context, from finishing.
  struct OpenGate {
    VulkanContext* ctx;
    VkEvent gate;
    ~OpenGate() {
      vkSetEvent(ctx->device, gate);
      vkWaitForFences(ctx->device, 1, &ctx->transferFence, VK_TRUE, UINT64_MAX);
      vkDestroyEvent(ctx->device, gate, nullptr);
    }
  } openAtEnd{ctx, gate};

  // The first transfer waits on the host until the gate opens.
  VkCommandBuffer cmd = blocked.beginUpload();
  // The transfer stalls until the host calls vkSetEvent on the gate.
  vkCmdWaitEvents(cmd, 1, &gate, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0,
                  nullptr, 0, nullptr);
  fillWord(cmd, 0, 1);
  blocked.submitUpload();
  ctx->submitAsyncTransfers();
  ASSERT_EQ(ctx->pendingProducers, std::set<int32_t>{blocked.id()});

  queueFill(other, 1, 2);
  ctx->submitAsyncTransfers();
  // While this fence is unsignalled, submitAsyncTransfers neither submits nor acknowledges
  // anything, so other's buffer stays queued.
  EXPECT_EQ(vkGetFenceStatus(ctx->device, ctx->transferFence), VK_NOT_READY);
  EXPECT_EQ(ctx->pendingProducers, std::set<int32_t>{blocked.id()}) << "nothing new while the fence is unsignalled";
  EXPECT_FALSE(blocked.takeAcknowledgements());
  EXPECT_EQ(word(1), 0u);

  vkSetEvent(ctx->device, gate);
  waitForTransfer();
  // This one call acknowledges blocked's batch and then submits the held-back buffer from other.
  ctx->submitAsyncTransfers();
  EXPECT_TRUE(blocked.takeAcknowledgements());
  EXPECT_EQ(ctx->pendingProducers, std::set<int32_t>{other.id()}) << "the held-back buffer goes with the next batch";
  waitForTransfer();
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(word(1), 2u);
}

// Registering raw queues here lets one producer push two buffers. Only the newest is submitted,
// and one acknowledgement value of 1 is pushed.
TEST_F(AsyncTransferTest, OnlyTheNewestQueuedBufferOfAProducerIsSubmitted) {
  ThreadSafeQueue<VkCommandBuffer> queue;
  ThreadSafeQueue<uint8_t> done;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The pool is made on the transfer family because these buffers go to the transfer queue.
  poolInfo.queueFamilyIndex = uint32_t(ctx->queueFamilies.transferFamily);
  VkCommandPool pool;
  ASSERT_EQ(vkCreateCommandPool(ctx->device, &poolInfo, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.commandBufferCount = 2;
  VkCommandBuffer buffers[2];
  ASSERT_EQ(vkAllocateCommandBuffers(ctx->device, &alloc, buffers), VK_SUCCESS);
  for (uint32_t i = 0; i < 2; ++i) {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(buffers[i], &begin);
    fillWord(buffers[i], i, 10 + i);
    vkEndCommandBuffer(buffers[i]);
  }
  // Both queues are held by pointer until unregistration, so the producer is unregistered before
  // they go out of scope.
  const int32_t id = ctx->registerAsyncTransferProducer(&queue, &done);
  queue.push(buffers[0]);
  queue.push(buffers[1]);
  ctx->submitAsyncTransfers();
  waitForTransfer();
  EXPECT_EQ(word(0), 0u) << "the older buffer was dropped";
  EXPECT_EQ(word(1), 11u);
  ctx->submitAsyncTransfers();
  uint8_t ack = 0;
  EXPECT_TRUE(done.tryPop(ack));
  EXPECT_EQ(ack, 1);
  EXPECT_FALSE(done.tryPop(ack)) << "acknowledged once";
  ctx->unregisterAsyncTransferProducer(id);
  // The pool is destroyed only after the fence wait and the acknowledgement, when neither buffer
  // is still in use.
  vkDestroyCommandPool(ctx->device, pool, nullptr);
}

// Unregistering drops the id from the pending set and from both queue maps, so no later submit
// acknowledges that producer. Fresh ids keep increasing: next + 1 follows next, even after next is
// unregistered.
TEST_F(AsyncTransferTest, UnregisteredProducersAreNeverAcknowledgedAndIdsAreNotReused) {
  ThreadSafeQueue<VkCommandBuffer> queue;
  ThreadSafeQueue<uint8_t> done;
  auto producer = std::make_unique<AsyncTransferProducer>(ctx);
  queueFill(*producer, 0, 5);
  ctx->submitAsyncTransfers();
  const int32_t id = producer->id();
  ctx->unregisterAsyncTransferProducer(id);
  EXPECT_TRUE(ctx->pendingProducers.empty());
  EXPECT_EQ(ctx->producerQueues.count(id), 0u);
  EXPECT_EQ(ctx->producerDoneQueues.count(id), 0u);
  waitForTransfer();
  ctx->submitAsyncTransfers();
  EXPECT_FALSE(producer->takeAcknowledgements());
  // The producer's own tear-down waits for the transfer it may still be part of.
  producer.reset();

  const int32_t next = ctx->registerAsyncTransferProducer(&queue, &done);
  EXPECT_GT(next, id);
  ctx->unregisterAsyncTransferProducer(next);
  EXPECT_EQ(ctx->registerAsyncTransferProducer(&queue, &done), next + 1);
  ctx->unregisterAsyncTransferProducer(next + 1);
}

}  // namespace
