// Triple-buffered dynamic resources on lavapipe: rings, growth, publication, releases, and
// producers on threads uploading through the background transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>
#include <thread>

#include "render/AsyncTransfers.h"
#include "render/DynamicResources.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VXDrawQuad.h"
#include "render/VXDrawable.h"

namespace {

using render_test::mainLogCount;

// Graphics is family 3 and transfer is family 5. Each release is paired with the acquire that
// follows it, and the two carry the same source and destination families: creation and upload go 3
// to 5, upload and sampling go 5 to 3, and after sampling the image goes back 3 to 5.
TEST(TextureHandovers, EveryReleaseHasAMatchingAcquireBetweenTheTwoFamilies) {
  const QueueFamilyIndices families{3, 3, 5};  // separate graphics and transfer families
  // A made-up handle. The barriers are only built and inspected here, never recorded, so no device
  // object is needed.
  VkImage image = reinterpret_cast<VkImage>(uint64_t(0x1234));
  struct Case {
    TextureHandover handover;
    uint32_t from, to;
    VkPipelineStageFlags srcStage, dstStage;
  } cases[] = {
      {TextureHandover::ReleaseAtCreation, 3, 5, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {TextureHandover::AcquireForUpload, 3, 5, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {TextureHandover::ReleaseAfterUpload, 5, 3, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
      {TextureHandover::AcquireForSampling, 5, 3, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
      {TextureHandover::ReleaseAfterSampling, 3, 5, VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
  };
  for (const Case& c : cases) {
    const OwnershipBarrier b = textureOwnershipBarrier(c.handover, image, families);
    SCOPED_TRACE(int(c.handover));
    EXPECT_EQ(b.barrier.srcQueueFamilyIndex, c.from);
    EXPECT_EQ(b.barrier.dstQueueFamilyIndex, c.to);
    EXPECT_EQ(b.srcStage, c.srcStage);
    EXPECT_EQ(b.dstStage, c.dstStage);
    // Release and acquire must agree on the layouts; the layout is kept across every hand-over.
    EXPECT_EQ(b.barrier.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(b.barrier.newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(b.barrier.srcAccessMask, 0u);
    EXPECT_EQ(b.barrier.dstAccessMask, 0u);
    EXPECT_EQ(b.barrier.image, image);
    EXPECT_EQ(b.barrier.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_EQ(b.barrier.subresourceRange.levelCount, 1u);
    EXPECT_EQ(b.barrier.subresourceRange.layerCount, 1u);
  }
}

// The release helpers read the context's buffer release list under its mutex. A test can note the
// list's length and later get, in order, the handles appended since then.
class DynamicResourceTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
  }
  size_t releasedSoFar() {
    std::lock_guard lock(ctx->releaseMutex);
    return ctx->bufferReleaseList.size();
  }
  std::vector<VkBuffer> releasedSince(size_t start) {
    std::lock_guard lock(ctx->releaseMutex);
    std::vector<VkBuffer> handles;
    for (size_t i = start; i < ctx->bufferReleaseList.size(); ++i) handles.push_back(ctx->bufferReleaseList[i].buffer);
    return handles;
  }
  template <typename T>
  std::vector<T> deviceContents(const VMABuffer& buffer, size_t count) {
    void* mapped = nullptr;
    EXPECT_EQ(vmaMapMemory(ctx->vmaAllocator, buffer.allocation, &mapped), VK_SUCCESS);
    std::vector<T> values(static_cast<T*>(mapped), static_cast<T*>(mapped) + count);
    vmaUnmapMemory(ctx->vmaAllocator, buffer.allocation);
    return values;
  }
  // Records `record` into a one-time command buffer and runs it.
  template <typename F>
  void runOnce(F record) {
    // Submits and waits through the context's one-time command path, so the recorded uploads have
    // finished when this returns.
    VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
    record(cmd);
    ctx->endSingleTimeCommands(cmd);
  }
  VulkanContext* ctx = nullptr;
};

// With a vertex stride of 16 and 64 vertices and 64 indices at start, a request that fits leaves
// the capacity alone. A larger one becomes one and a half times the request, truncated: 100 gives
// 150 and 101 gives 151. Only slot 0's staging and device buffers, in that order, go onto the
// release list.
TEST_F(DynamicResourceTest, GrowthReplacesOnlyTheWriteSlotByHalfAgainTheRequest) {
  struct Case {
    int32_t request, capacity;
    size_t replaced;
  } cases[] = {{64, 64, 0}, {100, 150, 2}, {101, 151, 2}, {1, 64, 0}};
  for (const Case& c : cases) {
    DynamicMeshBuffer mesh(ctx, 16, 64, 64, "grow");
    BufferReleaseList list;
    const VMABuffer oldStaging = mesh.vertexStaging[0], oldDevice = mesh.vertexDevice[0];
    void* p = mesh.mapVertices(c.request, list);
    EXPECT_EQ(mesh.vertexCapacity[0], c.capacity) << c.request;
    EXPECT_EQ(mesh.vertexCount[0], c.request);
    EXPECT_EQ(mesh.vertexCapacity[1], 64) << "other slots keep their buffers";
    EXPECT_EQ(mesh.indexCapacity[0], 64) << "the index stream grows on its own";
    ASSERT_EQ(list.size(), c.replaced) << c.request;
    if (c.replaced) {
      EXPECT_EQ(list[0].buffer, oldStaging.buffer);
      EXPECT_EQ(list[1].buffer, oldDevice.buffer);
      // 16 bytes per vertex, so all request * 16 bytes of the new mapping must be writable.
      std::memset(p, 0x5A, size_t(c.request) * 16);  // the whole request is writable
      ctx->destroyBufferList(list);
    }
  }
  // The plain buffer follows the same rule: 11 elements against a capacity of 10 gives 11 * 1.5 =
  // 16.5, truncated to 16, and two buffers are released.
  DynamicBuffer buffer(ctx, 8, 10, "grow");
  BufferReleaseList list;
  buffer.mapForWriting(11, list);
  EXPECT_EQ(buffer.capacity[0], 16);
  EXPECT_EQ(list.size(), 2u);
  ctx->destroyBufferList(list);
}

TEST_F(DynamicResourceTest, AGrowthThatCannotBeMadeLeavesTheBufferAsItWas) {
  // Far beyond any heap: the new buffers cannot be made.
  const int32_t huge = 1 << 30;
  DynamicBuffer buffer(ctx, 64, 10, "refused");
  DynamicMeshBuffer mesh(ctx, 64, 10, 10, "refused");
  struct Stream {
    const char* name;
    std::function<void*(BufferReleaseList&, int32_t)> map;
    VMABuffer* staging;
    VMABuffer* device;
    int32_t* capacity;
  };
  const Stream streams[] = {
      {"buffer", [&](BufferReleaseList& l, int32_t n) { return buffer.mapForWriting(n, l); }, &buffer.staging[0],
       &buffer.device[0], &buffer.capacity[0]},
      {"mesh vertices", [&](BufferReleaseList& l, int32_t n) { return mesh.mapVertices(n, l); }, &mesh.vertexStaging[0],
       &mesh.vertexDevice[0], &mesh.vertexCapacity[0]},
      {"mesh indices", [&](BufferReleaseList& l, int32_t n) { return static_cast<void*>(mesh.mapIndices(n, l)); },
       &mesh.indexStaging[0], &mesh.indexDevice[0], &mesh.indexCapacity[0]},
  };
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    const VkBuffer staging = stream.staging->buffer, device = stream.device->buffer;
    BufferReleaseList list;
    // The failed growth must throw before it lists or replaces anything. The handles and capacity
    // checked next must stay those of the buffer as it was.
    EXPECT_THROW(stream.map(list, huge), std::runtime_error);
    EXPECT_TRUE(list.empty()) << "nothing listed for release";
    EXPECT_EQ(stream.staging->buffer, staging);
    EXPECT_EQ(stream.device->buffer, device);
    EXPECT_EQ(*stream.capacity, 10);
    // Still usable within its capacity.
    std::memset(stream.map(list, 10), 0x3C, 10 * (stream.name == std::string("mesh indices") ? 4 : 64));
    EXPECT_TRUE(list.empty());
  }
  runOnce([&](VkCommandBuffer cmd) {
    buffer.recordUpload(cmd);
    mesh.recordUpload(cmd, MeshSlotRecord(0.0));
  });
  ASSERT_TRUE(buffer.latestUploaded().has_value());
  // 640 bytes is ten elements of 64 bytes, all written as 0x3C through the mapping kept after the
  // refused growth.
  EXPECT_EQ(deviceContents<uint8_t>(buffer.latestUploaded()->buffer, 640), std::vector<uint8_t>(640, 0x3C));
  // The destructors release every buffer once (a buffer also listed would be freed twice here).
}

// A ring whose later slots the device refuses (the allocator's heap limit leaves room for a slot
// and a half; each resource is large enough to get memory of its own) throws DeviceMemoryError and
// gives back what its first slots made.
TEST_F(DynamicResourceTest, ARingTheDeviceCannotHoldWholeGivesBackWhatItMade) {
  // 6000 x 6000 texels at 4 bytes is 144,000,000 bytes, and 140625 elements of 1024 bytes is the
  // same size, so all three resources ask for equal amounts.
  constexpr VkDeviceSize kResourceBytes = 144ull * 1000 * 1000;  // above half a shared block
  constexpr int32_t kSide = 6000;                                 // 6000 x 6000 RGBA8
  constexpr int32_t kElements = static_cast<int32_t>(kResourceBytes / 1024);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"texture", [&] { DynamicTexture texture(ctx, kSide, kSide, "refused"); }},
      {"buffer", [&] { DynamicBuffer buffer(ctx, 1024, kElements, "refused"); }},
      {"mesh", [&] { DynamicMeshBuffer mesh(ctx, 1024, kElements, 16, "refused"); }},
  };
  // Sums the bytes of live allocations over every heap; a resource that frees all it made brings
  // this back to its earlier value.
  auto liveBytes = [&] {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetBudget(ctx->vmaAllocator, budgets);
    VkDeviceSize live = 0;
    for (const VmaBudget& budget : budgets) live += budget.allocationBytes;
    return live;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vkDeviceWaitIdle(ctx->device);
    // Earlier deferred releases are carried out first, so they cannot change the byte count
    // measured between before and after.
    ctx->releaseDeferredNow();
    const VkDeviceSize before = liveBytes();
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetBudget(ctx->vmaAllocator, budgets);
    for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) {
      // Each heap may grow by three and a half resource sizes beyond the bytes already in its
      // blocks, which is too little for the whole ring.
      vmaSetHeapSizeLimit(ctx->vmaAllocator, heap, budgets[heap].blockBytes + 3 * kResourceBytes + kResourceBytes / 2);
    }
    EXPECT_THROW(c.make(), DeviceMemoryError);
    // The limits are lifted before anything else, so later cases and tests are not refused memory.
    for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) vmaSetHeapSizeLimit(ctx->vmaAllocator, heap, VK_WHOLE_SIZE);
    vkDeviceWaitIdle(ctx->device);
    // Whatever the failed constructor handed to deferred release is freed now, so the comparison
    // sees every allocation it made given back.
    ctx->releaseDeferredNow();
    EXPECT_EQ(liveBytes(), before);
  }
}

TEST_F(DynamicResourceTest, UploadsRotateTheRingAndPublishTheNewestSlot) {
  DynamicBuffer buffer(ctx, sizeof(uint32_t), 8, "ring");
  BufferReleaseList list;
  // A new buffer writes slot 0 and has nothing to read (-1).
  std::vector<int32_t> writeSlots{buffer.writeSlot}, readSlots{buffer.readSlot};
  EXPECT_FALSE(buffer.latestUploaded());
  // Nothing written: nothing recorded and no advance.
  runOnce([&](VkCommandBuffer cmd) { buffer.recordUpload(cmd); });
  EXPECT_EQ(buffer.writeSlot, 0);
  EXPECT_FALSE(buffer.hasUploaded);
  // Each upload turns the slot just written into the read slot and moves the write slot on modulo
  // three. Over three uploads the write slot goes 0, 1, 2 and back to 0, while the read slot
  // trails one behind. Upload 2 writes four values, 200 to 203.
  for (uint32_t upload = 0; upload < 3; ++upload) {
    auto* values = static_cast<uint32_t*>(buffer.mapForWriting(int32_t(upload) + 2, list));
    for (uint32_t i = 0; i < upload + 2; ++i) values[i] = upload * 100 + i;
    runOnce([&](VkCommandBuffer cmd) { buffer.recordUpload(cmd); });
    writeSlots.push_back(buffer.writeSlot);
    readSlots.push_back(buffer.readSlot);
    const std::optional<UploadedBuffer> latest = buffer.latestUploaded();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->buffer.buffer, buffer.device[upload].buffer);
    EXPECT_EQ(latest->count, int32_t(upload) + 2);
    const std::vector<uint32_t> got = deviceContents<uint32_t>(latest->buffer, upload + 2);
    EXPECT_EQ(got.front(), upload * 100);
    EXPECT_EQ(got.back(), upload * 100 + upload + 1);
  }
  EXPECT_EQ(writeSlots, (std::vector<int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(readSlots, (std::vector<int32_t>{-1, 0, 1, 2}));

  // After three uploads the read slot is 2 and the write slot 0. publishEmpty moves them on to 0
  // and 1 just like an upload, but latestUploaded then gives nothing while hasUploaded stays set.
  buffer.publishEmpty();
  EXPECT_FALSE(buffer.latestUploaded()) << "the consumer stops drawing the old contents";
  EXPECT_TRUE(buffer.hasUploaded);
  EXPECT_EQ(buffer.readSlot, 0);
  EXPECT_EQ(buffer.writeSlot, 1);
  EXPECT_TRUE(list.empty());
}

TEST_F(DynamicResourceTest, MeshBindingNeedsIndicesAndCarriesTheRecord) {
  // A stride of 12 bytes is three floats, so three vertices are the nine floats written below.
  DynamicMeshBuffer mesh(ctx, 12, 4, 6, "mesh");
  BufferReleaseList list;
  EXPECT_EQ(mesh.latestUploaded().indexCount, 0);
  EXPECT_EQ(mesh.latestUploaded().vertexBuffer.buffer, VK_NULL_HANDLE) << "a new mesh gives a default binding";

  // Vertices without indices: the vertex copy alone, the zero-bytes line, a default binding.
  float* v = static_cast<float*>(mesh.mapVertices(3, list));
  for (int i = 0; i < 9; ++i) v[i] = float(i);
  mesh.mapIndices(0, list);
  // Counts the main log's zero-byte copy lines before the upload, so the check afterwards sees
  // exactly one new one, from the empty index stream.
  const int zeroLines = mainLogCount(":attempting to cpy zero bytes");
  runOnce([&](VkCommandBuffer cmd) { mesh.recordUpload(cmd, MeshSlotRecord(1.0, 2.0, 3.0)); });
  EXPECT_EQ(mainLogCount(":attempting to cpy zero bytes"), zeroLines + 1);
  // The slot is still published (read slot 0) and its vertices reach the device, but without
  // indices the binding is the default one.
  EXPECT_EQ(mesh.readSlot, 0);
  EXPECT_EQ(deviceContents<float>(mesh.vertexDevice[0], 9)[8], 8.0f);
  const MeshBufferBinding none = mesh.latestUploaded();
  EXPECT_EQ(none.vertexCount, 0);
  EXPECT_EQ(none.indexCount, 0);
  EXPECT_EQ(none.vertexBuffer.buffer, VK_NULL_HANDLE);

  // With indices: the slot's buffers, counts and record.
  mesh.mapVertices(4, list);
  uint32_t* indices = mesh.mapIndices(6, list);
  for (uint32_t i = 0; i < 6; ++i) indices[i] = 5 - i;
  runOnce([&](VkCommandBuffer cmd) { mesh.recordUpload(cmd, MeshSlotRecord(-1.5, 0.25, 1e9)); });
  const MeshBufferBinding binding = mesh.latestUploaded();
  EXPECT_EQ(binding.record, MeshSlotRecord(-1.5, 0.25, 1e9));
  // The second upload went to slot 1, and the binding names that slot's buffers and carries the
  // record passed to recordUpload.
  EXPECT_EQ(binding.vertexBuffer.buffer, mesh.vertexDevice[1].buffer);
  EXPECT_EQ(binding.indexBuffer.buffer, mesh.indexDevice[1].buffer);
  EXPECT_EQ(binding.vertexCount, 4);
  EXPECT_EQ(binding.indexCount, 6);
  EXPECT_EQ(deviceContents<uint32_t>(binding.indexBuffer, 6), (std::vector<uint32_t>{5, 4, 3, 2, 1, 0}));

  // No vertices: nothing recorded, the ring stays.
  mesh.mapVertices(0, list);
  runOnce([&](VkCommandBuffer cmd) { mesh.recordUpload(cmd, MeshSlotRecord(0.0)); });
  // With zero vertices nothing is recorded, so the read slot stays at 1.
  EXPECT_EQ(mesh.readSlot, 1);
  mesh.publishEmpty();
  EXPECT_EQ(mesh.latestUploaded().indexCount, 0);
  // None of these requests went past the capacities given at construction, so nothing was
  // replaced.
  EXPECT_TRUE(list.empty());
}

// The buffer releases each slot's device buffer and then its staging buffer. The mesh releases
// vertex staging, vertex device, index staging and index device for each slot in turn. The
// comparison is on order as well as content.
TEST_F(DynamicResourceTest, DestructionReleasesEverySlotOnceInOrder) {
  size_t start = releasedSoFar();
  std::vector<VkBuffer> expected;
  {
    DynamicBuffer buffer(ctx, 4, 4, "release");
    for (int s = 0; s < 3; ++s) {
      expected.push_back(buffer.device[s].buffer);
      expected.push_back(buffer.staging[s].buffer);
    }
  }
  EXPECT_EQ(releasedSince(start), expected);

  start = releasedSoFar();
  expected.clear();
  {
    DynamicMeshBuffer mesh(ctx, 4, 4, 4, "release");
    for (int s = 0; s < 3; ++s) {
      for (const VMABuffer* b : {&mesh.vertexStaging[s], &mesh.vertexDevice[s], &mesh.indexStaging[s], &mesh.indexDevice[s]})
        expected.push_back(b->buffer);
    }
  }
  EXPECT_EQ(releasedSince(start), expected);

  // Owners that handed the buffers on set the flag: nothing is released again.
  BufferReleaseList handedOn;
  start = releasedSoFar();
  {
    DynamicBuffer buffer(ctx, 4, 4, "handed on");
    DynamicMeshBuffer mesh(ctx, 4, 4, 4, "handed on");
    for (int s = 0; s < 3; ++s) {
      handedOn.insert(handedOn.end(), {buffer.device[s], buffer.staging[s], mesh.vertexStaging[s], mesh.vertexDevice[s],
                                       mesh.indexStaging[s], mesh.indexDevice[s]});
    }
    // With released set, the destructors add nothing to the context list, so the test must free
    // the collected buffers itself.
    buffer.released = true;
    mesh.released = true;
  }
  EXPECT_EQ(releasedSince(start).size(), 0u);
  ctx->destroyBufferList(handedOn);
}

TEST_F(DynamicResourceTest, TextureRingAndDeferredDestructionWithViewsAndSamplers) {
  // A 4 x 2 RGBA8 texture, so each slot holds 4 * 2 * 4 = 32 bytes.
  auto texture = std::make_unique<DynamicTexture>(ctx, 4, 2, "texture");
  for (int s = 0; s < 3; ++s) {
    EXPECT_NE(texture->views[s], VK_NULL_HANDLE);
    EXPECT_NE(texture->samplers[s], VK_NULL_HANDLE);
    EXPECT_FALSE(texture->uploaded[s]);
  }
  // Without mapForWriting an upload does nothing.
  runOnce([&](VkCommandBuffer cmd) { texture->recordUpload(cmd); });
  EXPECT_EQ(texture->readSlot, -1);
  // Four uploads go round the three-slot ring: the read slot is upload % 3 and the write slot the
  // one after it. After each upload the written flag is clear again.
  for (int upload = 0; upload < 4; ++upload) {
    auto* pixels = static_cast<uint8_t*>(texture->mapForWriting());
    EXPECT_EQ(texture->mapForWriting(), pixels) << "mapping again gives the same memory";
    std::memset(pixels, upload, 4 * 2 * 4);
    runOnce([&](VkCommandBuffer cmd) { texture->recordUpload(cmd); });
    EXPECT_EQ(texture->readSlot, upload % 3);
    EXPECT_EQ(texture->writeSlot, (upload + 1) % 3);
    EXPECT_TRUE(texture->uploaded[upload % 3]);
    EXPECT_FALSE(texture->written);
  }
  // A consumer round trip: sampled, then handed back to the transfer side.
  runOnce([&](VkCommandBuffer cmd) {
    texture->recordAcquireForSampling(cmd, texture->readSlot);
    texture->recordReleaseAfterSampling(cmd, texture->readSlot);
  });

  const VkImageView view0 = texture->views[0];
  const VkSampler sampler2 = texture->samplers[2];
  size_t images;
  {
    std::lock_guard lock(ctx->releaseMutex);
    images = ctx->deferredImages.size();
  }
  const size_t buffers = releasedSoFar();
  texture->mapForWriting();  // mapped at destruction
  texture.reset();
  // Destruction puts one buffer per slot on the release list and one deferred image entry per
  // slot. The image entries keep their views and samplers, and each waits releaseWait() frames.
  EXPECT_EQ(releasedSoFar(), buffers + 3);
  std::lock_guard lock(ctx->releaseMutex);
  ASSERT_EQ(ctx->deferredImages.size(), images + 3);
  EXPECT_EQ(ctx->deferredImages[images].view, view0) << "the view waits with its image";
  EXPECT_EQ(ctx->deferredImages[images + 2].sampler, sampler2);
  EXPECT_EQ(ctx->deferredImages[images].framesLeft, ctx->releaseWait());
}

// An upload of some rows leaves the rows below as the slot's image held them (three uploads ago).
TEST_F(DynamicResourceTest, ATextureUploadOfSomeRowsKeepsTheRowsBelow) {
  // A 2 x 4 texture at 4 bytes per texel, so each mapping is 2 * 4 * 4 bytes.
  DynamicTexture texture(ctx, 2, 4, "rows");
  render_test::TextureReader reader(*ctx);
  auto upload = [&](uint8_t value, int32_t rows) {
    std::memset(texture.mapForWriting(), value, 2 * 4 * 4);
    runOnce([&](VkCommandBuffer cmd) { texture.recordUpload(cmd, rows); });
  };
  // The rows of a slot as the consumer samples them.
  auto rowsOf = [&](int32_t slot) {
    runOnce([&](VkCommandBuffer cmd) { texture.recordAcquireForSampling(cmd, slot); });
    const std::vector<float> texels = reader.readView(texture.views[slot], 2, 4);
    runOnce([&](VkCommandBuffer cmd) { texture.recordReleaseAfterSampling(cmd, slot); });
    std::vector<int> rows;
    // Row r starts at texel r * 2, that is float r * 8 in the RGBA readback; its red channel is
    // turned back into the byte written.
    for (int row = 0; row < 4; ++row) rows.push_back(int(std::lround(texels[size_t(row) * 8] * 255.0f)));
    return rows;
  };
  struct Case {
    int32_t rows;
    std::vector<int> expected;  // the slot held 10 in every row before
  } cases[] = {{1, {20, 10, 10, 10}}, {3, {20, 20, 20, 10}}, {0, {20, 10, 10, 10}}, {99, {20, 20, 20, 20}}};
  for (const Case& c : cases) {
    // The ring has three slots, so the fourth upload of the four below lands on the slot that
    // received 10.
    upload(10, 4);  // into a slot, then two more to come round to it
    const int32_t slot = texture.readSlot;
    upload(11, 4);
    upload(12, 4);
    upload(20, c.rows);
    ASSERT_EQ(texture.readSlot, slot);
    EXPECT_EQ(rowsOf(slot), c.expected) << c.rows << " rows";
  }
}

// A producer thread in the manner of the globe thread: record, push, then wait for the
// acknowledgement; only then are the uploaded slots handed to the main thread, which keeps running
// frames and checks what it is handed.
TEST_F(DynamicResourceTest, ProducerThreadUploadsReachTheMainThreadAfterTheAcknowledgement) {
  struct Handed {
    MeshBufferBinding mesh;
    int32_t textureSlot;
    uint32_t pass;
  };
  AsyncTransferProducer producer(ctx);
  DynamicMeshBuffer mesh(ctx, sizeof(float), 2, 2, "producer mesh");
  DynamicTexture texture(ctx, 2, 2, "producer texture");
  ThreadSafeQueue<Handed> handed;
  constexpr uint32_t kPasses = 5;
  BufferReleaseList replaced;

  std::atomic<bool> finished{false};
  // Only this thread touches mesh, texture and replaced until the join. A null command buffer from
  // beginUpload ends the passes early.
  std::thread thread([&] {
    for (uint32_t pass = 0; pass < kPasses; ++pass) {
      VkCommandBuffer cmd = producer.beginUpload();
      if (!cmd) break;
      // The mesh starts with room for two vertices and two indices, so from pass 1 onward it grows
      // and the replaced buffers collect in replaced.
      const int32_t n = int32_t(pass) + 2;  // grows past the initial capacity
      auto* vertices = static_cast<float*>(mesh.mapVertices(n, replaced));
      uint32_t* indices = mesh.mapIndices(n, replaced);
      for (int32_t i = 0; i < n; ++i) {
        vertices[i] = float(pass * 10 + i);
        indices[i] = uint32_t(n - 1 - i);
      }
      mesh.recordUpload(cmd, MeshSlotRecord(double(pass)));
      std::memset(texture.mapForWriting(), int(pass + 1), 2 * 2 * 4);
      texture.recordUpload(cmd);
      producer.submitUpload();
      // The binding is pushed only after the acknowledgement, so the main thread never reads slots
      // whose upload may still be running.
      producer.waitForAcknowledgement();
      handed.push({mesh.latestUploaded(), texture.readSlot, pass});
    }
    finished = true;
  });

  // Frames go on until the producer is done: it blocks on acknowledgements that only frames give.
  render_test::TextureReader reader(*ctx);
  int32_t sampled = -1;
  uint32_t received = 0;
  // The producer pushes its last item before it sets finished, so once finished is seen true, an
  // empty queue means everything was taken. The 1000-frame bound stops a stalled producer from
  // hanging the test.
  for (int frame = 0; frame < 1000 && !(finished && handed.empty()); ++frame) {
    render_test::presentClearFrame(*ctx);
    Handed h;
    while (handed.tryPop(h)) {
      EXPECT_EQ(h.pass, received);
      EXPECT_EQ(h.mesh.record, MeshSlotRecord(double(h.pass)));
      const int32_t n = int32_t(h.pass) + 2;
      EXPECT_EQ(h.mesh.vertexCount, n);
      EXPECT_EQ(h.mesh.indexCount, n);
      if (h.mesh.vertexCount == n && h.mesh.indexCount == n) {
        const std::vector<float> vertices = deviceContents<float>(h.mesh.vertexBuffer, size_t(n));
        const std::vector<uint32_t> indices = deviceContents<uint32_t>(h.mesh.indexBuffer, size_t(n));
        for (int32_t i = 0; i < n; ++i) {
          EXPECT_EQ(vertices[i], float(h.pass * 10 + i));
          EXPECT_EQ(indices[i], uint32_t(n - 1 - i));
        }
      }
      // Each pass uploads the texture once, so pass p is published in slot p % 3.
      EXPECT_EQ(h.textureSlot, int32_t(h.pass % 3));
      // The consumer's side: the new slot taken for sampling, the one it replaces given back.
      VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
      // The slot sampled before is handed back to the transfer side before the new one is
      // acquired, which keeps each slot's releases and acquires paired.
      if (sampled >= 0) texture.recordReleaseAfterSampling(cmd, sampled);
      texture.recordAcquireForSampling(cmd, h.textureSlot);
      ctx->endSingleTimeCommands(cmd);
      sampled = h.textureSlot;
      // Pass p filled every byte with p + 1, which reads back as (p + 1) / 255 in each channel.
      const float v = float(h.pass + 1) / 255.0f;
      EXPECT_TRUE(render_test::allTexelsAre(reader.readView(texture.views[sampled], 2, 2), {v, v, v, v})) << h.pass;
      ++received;
    }
  }
  thread.join();
  EXPECT_EQ(received, kPasses);
  EXPECT_FALSE(replaced.empty()) << "the mesh grew";
  ctx->destroyBufferList(replaced);
}

// A mesh written on a producer thread, drawn by the main thread once the producer has been
// acknowledged and has handed the binding over: the left half of the target is covered.
TEST_F(DynamicResourceTest, AMeshIsDrawnFromTheBindingHandedOverAfterTheAcknowledgement) {
  AsyncTransferProducer producer(ctx);
  // Two floats per vertex. The corners span x from 0 to 0.5 and y from 0 to 1, and the six indices
  // make two triangles.
  DynamicMeshBuffer mesh(ctx, 2 * sizeof(float), 4, 6, "drawn mesh");
  ThreadSafeQueue<MeshBufferBinding> handed;
  BufferReleaseList replaced;
  std::thread thread([&] {
    VkCommandBuffer cmd = producer.beginUpload();
    const float corners[8] = {0, 0, 0.5f, 0, 0.5f, 1, 0, 1};
    std::memcpy(mesh.mapVertices(4, replaced), corners, sizeof corners);
    const uint32_t triangles[6] = {0, 1, 2, 0, 2, 3};
    std::memcpy(mesh.mapIndices(6, replaced), triangles, sizeof triangles);
    mesh.recordUpload(cmd, MeshSlotRecord(0.0));
    producer.submitUpload();
    producer.waitForAcknowledgement();
    handed.push(mesh.latestUploaded());
  });
  MeshBufferBinding binding;
  bool received = false;
  for (int frame = 0; frame < 1000 && !received; ++frame) {
    render_test::presentClearFrame(*ctx);
    received = handed.tryPop(binding);
  }
  thread.join();
  ASSERT_TRUE(received);
  ASSERT_EQ(binding.indexCount, 6);

  // The project's textured-quad pipeline reads two floats per vertex, scaled by the quad size.
  auto target = std::make_unique<RenderTarget>(ctx, 16, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR,
                                               VK_FILTER_LINEAR);
  VXCache* cache = render_test::sharedCache().cache.get();
  // Maps pixel coordinates, 0 to 16 across and 0 to 8 down, to clip space. The quad size of 16 x 8
  // written below turns the corners' 0 to 0.5 into pixels 0 to 8: the left half.
  const glm::mat4 pixels = glm::translate(glm::mat4(1.0f), glm::vec3(-1, -1, 0)) *
                           glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / 16, 2.0f / 8, 1));
  // Every swapchain image's camera block gets the same matrices, since which image the draw uses
  // is only known inside the frame.
  for (int i = 0; i < ctx->swapchainImageCount(); ++i) {
    cache->cameraUBO->updateCameraUBO(uint32_t(i), pixels, glm::mat4(1.0f), pixels, glm::mat4(1.0f), glm::mat4(1.0f));
  }
  PixelTexture white(ctx, glm::ivec2(1, 1), {255, 255, 255, 255});
  VXDrawable drawable(cache, target->renderPassInfo, "drawQuadTextured", 1, quadVertexBindingDescription(),
                      quadVertexAttributeDescriptions(), 43, false);
  drawable.addDynamicUBO_(kQuadBlockSize, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  drawable.addCameraUBO(*cache->cameraUBO);
  drawable.addTexture(white.view, white.sampler, "t0");
  drawable.finalize();
  ASSERT_TRUE(drawable.ready());

  render_test::TextureReader reader(*ctx);
  const std::vector<float> texels = reader.drawAndRead(*target, {0, 0, 1, 1}, [&](VkCommandBuffer cmd) {
    const uint32_t image = ctx->frameCommandBuffers->currentImageIndex;
    // The quad block is written for the image being recorded, with white colour and the full
    // texture coordinate range.
    writeQuadBlock(drawable.dynamicUBOs.at("v0")[0][image].allocInfo.pMappedData, glm::mat4(1.0f), glm::dmat4(1.0),
                   glm::vec4(1.0f), glm::vec2(16, 8), glm::vec2(0), glm::vec2(1), false);
    VkDescriptorSet set = drawable.getDescriptorSet(0, 0);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                            nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &binding.vertexBuffer.buffer, &offset);
    vkCmdBindIndexBuffer(cmd, binding.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(cmd, uint32_t(binding.indexCount), 1, 0, 0, 0);
  });
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::vector<float> texel(&texels[size_t(y * 16 + x) * 4], &texels[size_t(y * 16 + x) * 4 + 4]);
      // The right half keeps the colour given to drawAndRead, (0, 0, 1, 1); the left half shows
      // the white texture.
      EXPECT_TRUE(render_test::allTexelsAre(texel, x < 8 ? std::array<float, 4>{1, 1, 1, 1}
                                                         : std::array<float, 4>{0, 0, 1, 1}))
          << x << "," << y;
    }
  }
  // Four vertices and six indices fit the capacities the mesh was made with, so nothing was
  // replaced.
  EXPECT_TRUE(replaced.empty());
}

}  // namespace
