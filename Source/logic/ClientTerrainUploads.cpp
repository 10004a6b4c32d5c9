// The client terrain's uploads into the logic thread's upload command buffer, and the terrain
// frames that hand the uploaded slots to the terrain renderer.
#include <algorithm>
#include <cstring>

#include "logic/ClientTerrain.h"

void ClientTerrain::recordUploads(VkCommandBuffer commandBuffer) {
  // Levels beyond kTerrainMaxLevels have no buffers and are never uploaded.
  const int count = std::min<int>(levels, kTerrainMaxLevels);
  bool meshProcessed = false;
  bool recorded = false;
  for (int i = 0; i < count; ++i) {
    if (levelMeshDirty[i]) {
      const int32_t slots = levelSlotCounts[i];
      std::vector<uint32_t>& indices = levelIndices[i];
      indices.clear();
      indices.reserve(3 * static_cast<size_t>(slots));
      // Each face with mesh data draws its slot's three vertices, so slot 5 gives 15, 16, 17.
      // Faces without mesh data are skipped.
      for (const auto& [id, face] : facesByLevel[i]) {
        if (!face->hasMeshData) continue;
        const uint32_t first = 3 * face->meshSlot;
        indices.insert(indices.end(), {first, first + 1, first + 2});
      }
      DynamicMeshBuffer& mesh = *levelMeshes[i];
      // A level with no slots publishes an empty binding instead of uploading.
      if (slots == 0) {
        mesh.publishEmpty();
      } else {
        // The finest level takes its vertices from finestVertices, a separate array with its own
        // vertex type.
        const bool finest = i == levels - 1;
        const void* vertices = finest ? static_cast<const void*>(finestVertices.data()) : levelVertices[i].data();
        const size_t vertexCount = finest ? finestVertices.size() : levelVertices[i].size();
        // A map call that needs a larger buffer puts the old one into buffersToRelease.
        std::memcpy(mesh.mapVertices(static_cast<int32_t>(vertexCount), buffersToRelease), vertices,
                    vertexCount * mesh.vertexSize);
        std::memcpy(mesh.mapIndices(static_cast<int32_t>(indices.size()), buffersToRelease), indices.data(),
                    indices.size() * sizeof(uint32_t));
        mesh.recordUpload(commandBuffer, levelMeshOrigins[i]);
      }
      levelMeshDirty[i] = 0;
      meshProcessed = true;
      recorded = true;
    }
    if (levelWaterDirty[i]) {
      const std::vector<WaterVertex>& vertices = levelWaterVertices[i];
      DynamicBuffer& water = *levelWaterBuffers[i];
      if (vertices.empty()) {
        water.publishEmpty();
      } else {
        std::memcpy(water.mapForWriting(static_cast<int32_t>(vertices.size()), buffersToRelease), vertices.data(),
                    vertices.size() * sizeof(WaterVertex));
        water.recordUpload(commandBuffer);
        // The origin changes only when a buffer is uploaded, so each frame pairs a buffer with the
        // origin of its own vertices.
        uploadedWaterOrigins[i] = levelWaterOrigins[i];
      }
      levelWaterDirty[i] = 0;
      recorded = true;
    }
  }

  // The material texture is uploaded whenever any level mesh was processed.
  if (meshProcessed) {
    // Only the blocks handed out so far, and only the texture rows that hold them.
    const size_t texels = static_cast<size_t>(textureBlocksUsed) * kTexelsPerBlock;
    std::memcpy(materialTexture->mapForWriting(), materialImage.get(), texels * sizeof(uint32_t));
    // The row count is rounded up. For example, kTextureSize + 1 texels need 2 rows.
    const int32_t rows = static_cast<int32_t>((texels + kTextureSize - 1) / kTextureSize);
    materialTexture->recordUpload(commandBuffer, rows);
  }

  if (decalsDirty) {
    const size_t needed = 6 * static_cast<size_t>(decalSlotsUsed);
    // Index quads are only appended, for the missing ones. Going from 2 to 3 quads adds 8, 9, 10,
    // 10, 11, 8.
    for (uint32_t quad = static_cast<uint32_t>(decalIndices.size() / 6); decalIndices.size() < needed; ++quad) {
      const uint32_t k = 4 * quad;
      decalIndices.insert(decalIndices.end(), {k, k + 1, k + 2, k + 2, k + 3, k});
    }
    if (decalSlotsUsed == 0) {
      decalMesh->publishEmpty();
    } else {
      std::memcpy(decalMesh->mapVertices(static_cast<int32_t>(decalVertices.size()), buffersToRelease),
                  decalVertices.data(), decalVertices.size() * sizeof(DecalVertex));
      std::memcpy(decalMesh->mapIndices(static_cast<int32_t>(needed), buffersToRelease), decalIndices.data(),
                  needed * sizeof(uint32_t));
      decalMesh->recordUpload(commandBuffer, decalOrigin);
    }
    decalsDirty = 0;
    recorded = true;
  }

  // The levels are held still only while a frame of what was recorded here waits: a recording
  // with nothing of the terrain's (the object manager's uploads alone) publishes nothing.
  if (recorded) uploadsRecorded = true;
}

void ClientTerrain::publishTerrainFrame() {
  // The flag is reset so that only a later recording with terrain uploads leads to a new frame.
  uploadsRecorded = false;
  ClientTerrainRenderData frame;
  frame.clear();
  const int count = std::min<int>(levels, kTerrainMaxLevels);
  for (int i = 0; i < count; ++i) {
    frame.terrain[i] = levelMeshes[i]->latestUploaded();
    if (const std::optional<UploadedBuffer> water = levelWaterBuffers[i]->latestUploaded()) {
      frame.water[i].buffer = water->buffer;
      frame.water[i].vertexCount = water->count;
    }
    // The origin is copied even when no water is uploaded, and the vertex count of 0 then draws
    // nothing.
    frame.water[i].origin = uploadedWaterOrigins[i];
  }
  frame.decals = decalMesh->latestUploaded();
  // A negative readSlot, which it is before the first upload, leaves the texture handles null.
  const int32_t slot = materialTexture->readSlot;
  if (slot >= 0) {
    frame.texture = TerrainTextureBinding{materialTexture->gpuImages[slot], materialTexture->views[slot],
                                          materialTexture->samplers[slot]};
  }
  frame.buffersToRelease = std::move(buffersToRelease);
  // clear() puts the moved-from list into a known empty state for the next recording.
  buffersToRelease.clear();
  terrainFrameQueue->push(std::move(frame));
}
