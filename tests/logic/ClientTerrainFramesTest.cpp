// The client terrain's uploads and terrain frames: what a frame names and when it is published,
// read back from the device, first with one-time command buffers, then with the terrain on a logic
// thread of its own uploading through a producer while the main thread presents frames.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <glm/geometric.hpp>

#include "ClientTerrainTestSupport.h"
#include "render/AsyncTransfers.h"
#include "render/TextureReader.h"

namespace {

using client_terrain_test::ClientTerrainRig;
using client_terrain_test::ClientTerrainTest;
using client_terrain_test::FrameInput;
using client_terrain_test::RigOptions;

// What the terrain's CPU lists held when it recorded an upload.
struct Recorded {
  // Vertices are kept as raw bytes so that the finest level's FinestTerrainVertex and the coarser
  // levels' TerrainVertex fit one type and can be compared byte for byte with the device buffer.
  std::array<std::vector<uint8_t>, kTerrainMaxLevels> vertices;
  std::array<std::vector<uint32_t>, kTerrainMaxLevels> indices;
  std::array<std::vector<WaterVertex>, kTerrainMaxLevels> water;
  std::array<glm::dvec3, kTerrainMaxLevels> meshOrigins;
  std::vector<uint32_t> texels;  // the blocks handed out
  int32_t textureBlocks = 0;
};

// The lists are copied right after recordUploads, because later updates may rewrite the terrain's
// lists before the frame is checked. The finest level is index levels - 1 and is read from
// finestVertices instead of levelVertices.
Recorded recordedLists(const ClientTerrain& terrain) {
  Recorded r;
  for (int i = 0; i < terrain.levels; ++i) {
    const bool finest = i == terrain.levels - 1;
    const auto* bytes = finest ? reinterpret_cast<const uint8_t*>(terrain.finestVertices.data())
                               : reinterpret_cast<const uint8_t*>(terrain.levelVertices[i].data());
    const size_t size = finest ? terrain.finestVertices.size() * sizeof(FinestTerrainVertex)
                               : terrain.levelVertices[i].size() * sizeof(TerrainVertex);
    r.vertices[i].assign(bytes, bytes + size);
    r.indices[i] = terrain.levelIndices[i];
    r.water[i] = terrain.levelWaterVertices[i];
    r.meshOrigins[i] = terrain.levelMeshOrigins[i];
  }
  r.textureBlocks = terrain.textureBlocksUsed;
  // Each block is 16 texels, so textureBlocksUsed blocks give textureBlocks * 16 entries: for
  // example, 3 blocks copy 48 texels from materialImage.
  r.texels.assign(terrain.materialImage.get(), terrain.materialImage.get() + size_t(r.textureBlocks) * 16);
  return r;
}

// The index list a level's upload must carry: 3s, 3s + 1, 3s + 2 for each slot face, in the order
// of the level's face map.
std::vector<uint32_t> expectedIndices(const ClientTerrain& terrain, int level) {
  std::vector<uint32_t> indices;
  for (const auto& [id, face] : terrain.facesByLevel[level]) {
    // A face without mesh data adds nothing. Slot s owns vertices 3s to 3s + 2, so slot 5 adds 15,
    // 16, 17.
    if (face->hasMeshData) indices.insert(indices.end(), {3 * face->meshSlot, 3 * face->meshSlot + 1, 3 * face->meshSlot + 2});
  }
  return indices;
}

// Adds device readback checks to the shared fixture; the texture reader is built only when a test
// first reads the texture.
class ClientTerrainFramesTest : public ClientTerrainTest {
 protected:
  // Every level's binding and sea, and the texture's first rows, hold what was recorded.
  void expectFrameHolds(const ClientTerrainRenderData& frame, const Recorded& recorded, int levels) {
    // The loop covers all kTerrainMaxLevels, not just the terrain's levels, so every unused level
    // must also publish an empty binding.
    for (int i = 0; i < kTerrainMaxLevels; ++i) {
      SCOPED_TRACE(::testing::Message() << "level " << i);
      const MeshBufferBinding& mesh = frame.terrain[i];
      // Only level levels - 1 uses the larger FinestTerrainVertex; the vertex count times this
      // size must equal the recorded byte count.
      const size_t vertexSize = i == levels - 1 ? sizeof(FinestTerrainVertex) : sizeof(TerrainVertex);
      // A level that exists but recorded no indices must also publish zero counts, which is the
      // case the empty-binding test relies on.
      if (i >= levels || recorded.indices[i].empty()) {
        EXPECT_EQ(mesh.vertexCount, 0);
        EXPECT_EQ(mesh.indexCount, 0);
      } else {
        // ASSERT returns from the helper when a count differs, so the device buffer is never read
        // with a length that does not match it.
        ASSERT_EQ(size_t(mesh.vertexCount) * vertexSize, recorded.vertices[i].size());
        ASSERT_EQ(size_t(mesh.indexCount), recorded.indices[i].size());
        // The binding's record must be the level's mesh origin, as it was copied when the upload
        // was recorded.
        EXPECT_EQ(mesh.record, recorded.meshOrigins[i]);
        EXPECT_TRUE(client_terrain_test::sameBytes(deviceContents<uint8_t>(mesh.vertexBuffer, recorded.vertices[i].size()),
                                                   recorded.vertices[i]));
        EXPECT_EQ(deviceContents<uint32_t>(mesh.indexBuffer, recorded.indices[i].size()), recorded.indices[i]);
      }
      const WaterBinding& water = frame.water[i];
      if (i >= levels || recorded.water[i].empty()) {
        EXPECT_EQ(water.vertexCount, 0);
      } else {
        ASSERT_EQ(size_t(water.vertexCount), recorded.water[i].size());
        EXPECT_TRUE(client_terrain_test::sameBytes(deviceContents<WaterVertex>(water.buffer, recorded.water[i].size()),
                                                   recorded.water[i]));
      }
    }
    expectTextureHolds(frame, recorded);
  }

  // The texture's rows that hold blocks, read back as the renderer samples them.
  void expectTextureHolds(const ClientTerrainRenderData& frame, const Recorded& recorded) {
    ASSERT_NE(frame.texture.image.image, VkImage(VK_NULL_HANDLE));
    // The view is read as rows of 4096 texels, rounded up: 5000 texels give (5000 + 4095) / 4096 =
    // 2 rows.
    const int rows = int((recorded.texels.size() + 4095) / 4096);
    // The image is acquired for sampling and moved to shader-read layout in a command buffer of
    // its own before readView, so the read sees it the way the renderer would.
    VkCommandBuffer cmd = context->beginSingleTimeCommands();
    recordTextureHandover(cmd, frame.texture.image.image, true);
    context->endSingleTimeCommands(cmd);
    const std::vector<float> read = reader().readView(frame.texture.view, 4096, rows);
    // The image is handed back in transfer-destination layout, so the terrain's next upload finds
    // it in the same state as before the read.
    cmd = context->beginSingleTimeCommands();
    recordTextureHandover(cmd, frame.texture.image.image, false);
    context->endSingleTimeCommands(cmd);
    size_t wrong = 0;
    for (size_t t = 0; t < recorded.texels.size(); ++t) {
      for (int c = 0; c < 4; ++c) {
        // Each texel packs four bytes with channel c in bits 8c to 8c + 7, and UNORM reads a byte
        // b as b / 255. For example, 0x000000ff reads as red 1.0 and 0.0 for the other channels.
        const float expected = float((recorded.texels[t] >> (8 * c)) & 0xff) / 255.0f;
        // Mismatched channels are counted rather than reported one by one, so a bad texture gives
        // a single failure that shows how many channels were wrong.
        wrong += std::fabs(read[4 * t + c] - expected) > 1e-6f;
      }
    }
    EXPECT_EQ(wrong, 0u) << "of " << recorded.texels.size() << " texels";
  }

  // The renderer's side of the texture: taken over for sampling, then given back.
  void recordTextureHandover(VkCommandBuffer cmd, VkImage image, bool acquire) {
    const OwnershipBarrier barrier =
        textureOwnershipBarrier(acquire ? TextureHandover::AcquireForSampling : TextureHandover::ReleaseAfterSampling,
                                image, context->queueFamilies);
    // On release, the layout change back to transfer destination is recorded before the ownership
    // barrier. On acquire, the change to shader-read is recorded after it. Either way, the layout
    // changes only while the renderer's side holds the image.
    if (!acquire) {
      context->transitionImageLayout(cmd, image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
    }
    vkCmdPipelineBarrier(cmd, barrier.srcStage, barrier.dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier.barrier);
    if (acquire) {
      context->transitionImageLayout(cmd, image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
    }
  }

  // Created lazily from the fixture's context.
  render_test::TextureReader& reader() {
    if (!reader_) reader_ = std::make_unique<render_test::TextureReader>(*context);
    return *reader_;
  }

  void TearDown() override {
    // The reader is dropped before the base fixture's TearDown runs.
    reader_.reset();
    ClientTerrainTest::TearDown();
  }

  std::unique_ptr<render_test::TextureReader> reader_;
};

TEST_F(ClientTerrainFramesTest, AFrameNamesWhatWasUploadedAndTheGrownBuffersItReplaced) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  // The first update builds the faces that the upload below carries.
  rig.update();
  // Level 3 starts with room for 12 faces and holds far more: its write slot's buffers grow.
  const std::set<VkBuffer> replaced = {terrain.levelMeshes[3]->vertexStaging[0].buffer,
                                       terrain.levelMeshes[3]->vertexDevice[0].buffer,
                                       terrain.levelMeshes[3]->indexStaging[0].buffer,
                                       terrain.levelMeshes[3]->indexDevice[0].buffer};

  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  terrain.recordUploads(cmd);
  context->endSingleTimeCommands(cmd);
  const Recorded recorded = recordedLists(terrain);
  // uploadsRecorded stays true from recording until a frame is published.
  EXPECT_TRUE(terrain.uploadsRecorded);
  for (int level = 0; level < terrain.levels; ++level) {
    // Recording clears every level's mesh and water dirty flags.
    EXPECT_FALSE(terrain.levelMeshDirty[level] || terrain.levelWaterDirty[level]) << level;
    EXPECT_EQ(terrain.levelIndices[level], expectedIndices(terrain, level)) << level;
  }

  // While the upload is in flight the frame waits and no face changes, even for a player far away.
  const size_t faces = terrain_test::countTree(terrain).loadedFaces;
  // Turning the player to the opposite side would change faces on any free update, so an unchanged
  // count shows the terrain is held.
  terrain.setPlayerInfo(-terrain.playerDirection, 0.0);
  for (int frame = 0; frame < 3; ++frame) rig.update({.uploadInFlight = true});
  EXPECT_TRUE(rig.frames.empty());
  EXPECT_EQ(terrain_test::countTree(terrain).loadedFaces, faces);

  // The first update without an upload in flight publishes (and still changes no face).
  rig.update();
  // Publishing clears uploadsRecorded, which frees the terrain to change faces on the next update.
  EXPECT_FALSE(terrain.uploadsRecorded);
  ClientTerrainRenderData frame;
  ASSERT_TRUE(rig.frames.tryPop(frame));
  EXPECT_EQ(terrain_test::countTree(terrain).loadedFaces, faces);
  expectFrameHolds(frame, recorded, terrain.levels);
  // The frame names the material texture's read slot, both for the image and for the sampler.
  EXPECT_EQ(frame.texture.image.image, terrain.materialTexture->gpuImages[terrain.materialTexture->readSlot].image);
  EXPECT_EQ(frame.texture.sampler, terrain.materialTexture->samplers[terrain.materialTexture->readSlot]);
  std::set<VkBuffer> carried;
  for (const VMABuffer& buffer : frame.buffersToRelease) carried.insert(buffer.buffer);
  // Every buffer replaced by growth is handed to the frame, and the terrain's own release list is
  // left empty, so the renderer side must destroy them.
  for (VkBuffer buffer : replaced) EXPECT_TRUE(carried.count(buffer));
  EXPECT_TRUE(terrain.buffersToRelease.empty());
  // The test destroys the handed-over buffers as the renderer would.
  context->destroyBufferList(frame.buffersToRelease);

  // Now the faces follow the player.
  rig.update();
  // With nothing pending, this update moves faces toward the player's new direction.
  EXPECT_NE(terrain_test::countTree(terrain).loadedFaces, faces);
}

TEST_F(ClientTerrainFramesTest, ALevelThatLostItsLastFacePublishesAnEmptyBinding) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  ClientTerrainRenderData first = rig.uploadAndPublish();
  const int finest = terrain.levels - 1;
  EXPECT_GT(first.terrain[finest].indexCount, 0);
  context->destroyBufferList(first.buffersToRelease);

  // Far above the ground the finest levels merge away.
  terrain.setPlayerInfo(terrain.playerDirection * 1.01, 0.01);
  rig.update();
  // No slot is left at the finest level once its faces merge away.
  EXPECT_EQ(terrain.levelSlotCounts[finest], 0);
  ClientTerrainRenderData frame = rig.uploadAndPublish();
  EXPECT_EQ(frame.terrain[finest].vertexCount, 0);
  EXPECT_EQ(frame.terrain[finest].indexCount, 0);
  // Level 5 still holds faces, so only the emptied level publishes zero counts.
  EXPECT_GT(frame.terrain[5].indexCount, 0);
  context->destroyBufferList(frame.buffersToRelease);
}

TEST_F(ClientTerrainFramesTest, AFrameWithOnlyNewDecalsStillCarriesEveryLevelAndTheTexture) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  ClientTerrainRenderData first = rig.uploadAndPublish();
  context->destroyBufferList(first.buffersToRelease);
  rig.update({.uploadInFlight = true});  // nothing to upload
  // No level is dirty, so each frame below is published for decals alone.
  for (int level = 0; level < terrain.levels; ++level) ASSERT_FALSE(terrain.levelMeshDirty[level]);

  DecalVertex corner{};
  corner.u = 0.5f;
  // The first pass uploads one quad and the second uploads two, so the decal buffers carry a
  // growing count.
  for (int quad = 1; quad <= 2; ++quad) {
    terrain.decalVertices.assign(4 * size_t(quad), corner);
    terrain.decalSlotsUsed = quad;
    terrain.decalOrigin = glm::dvec3(0.25 * quad, 0.0, 1.0);
    terrain.decalsDirty = 1;
    const ClientTerrainRenderData frame = rig.uploadAndPublish();
    // Each quad gives 4 vertices and 6 indices: two quads give 8 and 12.
    EXPECT_EQ(frame.decals.vertexCount, 4 * quad);
    EXPECT_EQ(frame.decals.indexCount, 6 * quad);
    EXPECT_EQ(frame.decals.record, terrain.decalOrigin);
    // Each quad's two triangles are 0,1,2 and 2,3,0, shifted by 4 for the next quad. With one
    // quad, resize keeps only the first six.
    std::vector<uint32_t> indices{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4};
    indices.resize(6 * size_t(quad));
    EXPECT_EQ(deviceContents<uint32_t>(frame.decals.indexBuffer, indices.size()), indices);
    EXPECT_EQ(deviceContents<DecalVertex>(frame.decals.vertexBuffer, 1)[0].u, 0.5f);
    for (int level = 0; level < kTerrainMaxLevels; ++level) {
      // Terrain levels, sea and texture are carried over from the first frame, not emptied, even
      // though only decals changed.
      EXPECT_EQ(frame.terrain[level].vertexBuffer.buffer, first.terrain[level].vertexBuffer.buffer) << level;
      EXPECT_EQ(frame.terrain[level].indexCount, first.terrain[level].indexCount) << level;
      EXPECT_EQ(frame.water[level].vertexCount, first.water[level].vertexCount) << level;
    }
    EXPECT_EQ(frame.texture.image.image, first.texture.image.image);
    EXPECT_EQ(frame.texture.view, first.texture.view);
  }
  // No quad left: the decal binding is emptied.
  terrain.decalVertices.clear();
  terrain.decalSlotsUsed = 0;
  terrain.decalsDirty = 1;
  const ClientTerrainRenderData frame = rig.uploadAndPublish();
  EXPECT_EQ(frame.decals.indexCount, 0);
  EXPECT_EQ(frame.decals.vertexCount, 0);
}

// No rig.update runs first, so no face and no texture block has been uploaded when the decals are.
TEST_F(ClientTerrainFramesTest, AFrameBeforeTheTexturesFirstUploadNamesNoImage) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  terrain.decalVertices.assign(4, DecalVertex{});
  terrain.decalSlotsUsed = 1;
  terrain.decalsDirty = 1;
  const ClientTerrainRenderData frame = rig.uploadAndPublish();
  EXPECT_EQ(frame.decals.indexCount, 6);
  EXPECT_EQ(frame.texture.image.image, VkImage(VK_NULL_HANDLE));
  EXPECT_EQ(frame.texture.view, VkImageView(VK_NULL_HANDLE));
  EXPECT_EQ(frame.texture.sampler, VkSampler(VK_NULL_HANDLE));
  // All kTerrainMaxLevels bindings are empty, since no face exists yet.
  for (const MeshBufferBinding& binding : frame.terrain) EXPECT_EQ(binding.indexCount, 0);
}

// The logic thread records the object manager's uploads in frames where the terrain has nothing
// to upload: such a recording holds no level still and publishes no frame.
TEST_F(ClientTerrainFramesTest, ARecordingWithNothingChangedHoldsNoLevelAndPublishesNoFrame) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  ClientTerrainRenderData first = rig.uploadAndPublish();
  context->destroyBufferList(first.buffersToRelease);

  // Recording with nothing dirty leaves uploadsRecorded false, so the terrain is not held for
  // publication.
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  terrain.recordUploads(cmd);
  context->endSingleTimeCommands(cmd);
  EXPECT_FALSE(terrain.uploadsRecorded);
  const size_t faces = terrain_test::countTree(terrain).loadedFaces;
  terrain.setPlayerInfo(-terrain.playerDirection, 0.0);
  rig.update();
  EXPECT_TRUE(rig.frames.empty());
  // Because no recording is pending, the same update both moves faces and publishes nothing.
  EXPECT_NE(terrain_test::countTree(terrain).loadedFaces, faces) << "the faces follow the player at once";
}

TEST_F(ClientTerrainFramesTest, ReplacedBuffersLeftAtDestructionAreReleased) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  terrain.recordUploads(cmd);
  context->endSingleTimeCommands(cmd);
  std::set<VkBuffer> pending;
  // These are the buffers replaced by growth during recording and never handed to a frame, since
  // no frame was published.
  for (const VMABuffer& buffer : terrain.buffersToRelease) pending.insert(buffer.buffer);
  ASSERT_FALSE(pending.empty());
  const std::set<VkBuffer> released =
      render_test::buffersReleasedBy(*context, pending, [&] { rig.destroyTerrain(); });
  // Destroying the terrain must release exactly the pending set, no more and no fewer.
  EXPECT_EQ(released, pending);
}

// The logic thread's side on a thread of its own: it updates, records its uploads into its
// producer's command buffer when it has work and no upload in flight, and publishes once the
// upload is acknowledged; the main thread presents frames (which submit and acknowledge the
// uploads) and takes the terrain frames as the renderer does.
TEST_F(ClientTerrainFramesTest, ALogicThreadPublishesEachUploadOnceItIsAcknowledged) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  AsyncTransferProducer producer(context);
  // Each recording pushes a copy of the lists as they were when recorded. The main thread pops one
  // entry per published frame, in the same order.
  ThreadSafeQueue<Recorded> recordedQueue;
  constexpr int kUploads = 4;
  std::atomic<bool> finished{false};
  // Counts updates that published while an upload was still unacknowledged; it must stay 0.
  std::atomic<int> publishedWhileInFlight{0};

  std::thread logic([&] {
    int uploads = 0;
    glm::dvec3 direction = terrain.playerDirection;
    const glm::dvec3 across = glm::normalize(glm::cross(direction, glm::dvec3(0.0, 0.0, 1.0)));
    // The 100000 cap ends the thread if uploads stall; finished also stops it from either side.
    for (int frame = 0; frame < 100000 && !finished; ++frame) {
      // Acknowledgements are taken before the in-flight check, so an acknowledged upload lets this
      // same update publish.
      producer.takeAcknowledgements();
      const bool inFlight = producer.awaitingAcknowledgement();
      // uploadsRecorded is read before the update, so a publish inside the update shows as true
      // before and false after.
      const bool waiting = terrain.uploadsRecorded;
      rig.update({.uploadInFlight = inFlight});
      if (inFlight && waiting && !terrain.uploadsRecorded) ++publishedWhileInFlight;
      if (inFlight) {
        // While in flight, nothing is recorded; the thread waits 1 ms and polls again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      bool work = terrain.decalsDirty != 0;
      for (int level = 0; level < terrain.levels; ++level) {
        work = work || terrain.levelMeshDirty[level] || terrain.levelWaterDirty[level];
      }
      // A new recording starts only when the previous one has been published and fewer than
      // kUploads were made.
      if (work && !terrain.uploadsRecorded && uploads < kUploads) {
        VkCommandBuffer cmd = producer.beginUpload();
        // A null command buffer means the producer could not begin one; the loop retries on a
        // later frame.
        if (!cmd) continue;
        terrain.recordUploads(cmd);
        producer.submitUpload();
        // The copy is taken right after recording, before the next update can change the lists.
        recordedQueue.push(recordedLists(terrain));
        ++uploads;
      } else if (uploads == kUploads && !terrain.uploadsRecorded) {
        // The thread is done only once the last of the kUploads recordings has been published.
        finished = true;
      } else if (!work) {
        // The player walks on: faces change, and the uploads go on.
        direction = glm::normalize(direction + across * 2e-4);
        terrain.setPlayerInfo(direction, 0.0);
      }
    }
    // Set on every exit, including the frame cap, so the main loop can end.
    finished = true;
  });

  int taken = 0;
  // The main loop ends once the logic thread is done and every published frame is taken, or after
  // 20000 frames.
  for (int frame = 0; frame < 20000 && !(finished && rig.frames.empty()); ++frame) {
    render_test::presentClearFrame(*context);
    ClientTerrainRenderData published;
    while (rig.frames.tryPop(published)) {
      Recorded recorded;
      // Every published frame needs a matching recording, and the frames arrive in the order they
      // were recorded.
      ASSERT_TRUE(recordedQueue.tryPop(recorded)) << "a frame without a recorded upload";
      expectFrameHolds(published, recorded, terrain.levels);
      context->destroyBufferList(published.buffersToRelease);
      ++taken;
    }
  }
  // Tells the logic thread to stop if the main loop hit its cap first.
  finished = true;
  logic.join();
  EXPECT_EQ(taken, kUploads);
  // A publish while the upload was unacknowledged would mean a frame named buffers that the device
  // had not yet filled.
  EXPECT_EQ(publishedWhileInFlight, 0);
}

}  // namespace
