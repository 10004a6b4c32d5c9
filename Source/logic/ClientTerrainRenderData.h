#pragma once
// A terrain frame: what the client terrain hands the terrain renderer, through the renderer's
// ThreadSafeQueue<ClientTerrainRenderData>, each time the uploads it recorded have completed.
//
// The contract:
// - Made on the logic thread (ClientTerrain::publishTerrainFrame) and moved through the queue by
//   value; the renderer pops frames on the main thread, oldest first, one per frame it draws.
// - Every buffer and image named here belongs to a slot of the terrain's triple-buffered
//   resources (render/DynamicResources.h) whose upload the Vulkan context has acknowledged before
//   the frame was pushed: the renderer may draw it at once. The terrain owns these buffers and
//   images and writes a slot again only after two further uploads of the same resource, so a
//   renderer that draws the newest frame it took never reads a slot being written. The renderer
//   must not destroy them.
// - A binding with a count of 0 (a level without faces, a sea level without sea) draws nothing;
//   a renderer draws a mesh binding only when both its counts are positive. Levels at and beyond
//   the terrain's level count are always empty.
// - `texture` names the material texture's newest uploaded slot: an RGBA8 4096 x 4096 image in
//   TRANSFER_DST_OPTIMAL, owned by the transfer side, as DynamicTexture leaves it. Before sampling
//   it, the renderer takes it over (textureOwnershipBarrier with AcquireForSampling, then the move
//   to SHADER_READ_ONLY_OPTIMAL), and when a later frame names another image it gives the one it
//   sampled back (the move to TRANSFER_DST_OPTIMAL, then ReleaseAfterSampling), which is what
//   DynamicTexture::recordAcquireForSampling and recordReleaseAfterSampling record. Before the
//   texture's first upload all three handles are null.
// - `buffersToRelease` is the one thing the renderer owns: buffers the terrain replaced when a
//   mesh or sea buffer grew since the previous frame. Frames in flight may still read them, so the
//   renderer hands them to VulkanContext::destroyBufferList when it takes the frame (and a renderer
//   that drops a frame without drawing it releases them the same way).

#include <array>
#include <cstdint>

#include <glm/vec3.hpp>
#include <vulkan/vulkan.h>

#include "logic/ClientTerrainVertices.h"
#include "render/DynamicResources.h"
#include "render/GpuResources.h"
#include "terrain/TerrainIDs.h"

// One sea level: three WaterVertex values per slot, drawn without indices.
struct WaterBinding {
  VMABuffer buffer;             // the device-local buffer of the newest uploaded slot
  glm::dvec3 origin{0.0};       // the origin its vertices are relative to
  int32_t vertexCount = 0;
};

// The material texture's newest uploaded slot.
struct TerrainTextureBinding {
  VMAImage image;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
};

struct ClientTerrainRenderData {
  // Level i's mesh: FinestTerrainVertex values for the finest level, TerrainVertex values below,
  // 32-bit indices; `record` is the origin its positions are relative to.
  std::array<MeshBufferBinding, kTerrainMaxLevels> terrain{};
  std::array<WaterBinding, kTerrainMaxLevels> water{};
  // The standing decal quads ("terrain_decals"): DecalVertex values, `record` their origin.
  MeshBufferBinding decals;
  TerrainTextureBinding texture;
  BufferReleaseList buffersToRelease;

  // Every count to 0 and no buffers to release.
  void clear() {
    for (MeshBufferBinding& binding : terrain) {
      binding.vertexCount = 0;
      binding.indexCount = 0;
    }
    for (WaterBinding& binding : water) binding.vertexCount = 0;
    decals.vertexCount = 0;
    decals.indexCount = 0;
    buffersToRelease.clear();
  }
};
