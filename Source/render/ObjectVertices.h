#pragma once
// The four vertex kinds every object pipeline reads (the object vertex, its skinned variant, the
// edge-decal vertex and its skinned variant), their Vulkan vertex input descriptions, how a
// model's faces and edge decals become vertices, and the builders of the object renderer's
// device-local model buffers.
//
// The vertex records are uploaded as they are: their sizes and offsets below are fixed. Directions
// are stored as four signed bytes (encodeVector). Material words are four bytes R, G, B and
// roughness (low seven bits) with the metal flag in the top bit, as the material table packs them.
//
// Threads: the pure functions run on any thread; the builders record into the caller's command
// buffer and belong to the thread that records it (the main thread's frame).

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "objects/Model.h"
#include "render/GpuResources.h"

class VulkanContext;

struct ObjectVertex {
  glm::vec3 position;
  glm::vec2 uv;
  int8_t normal[4];
  int8_t tangent[4];
  uint8_t materialA[4];
  uint8_t materialB[4];
};
static_assert(sizeof(ObjectVertex) == 36);
static_assert(offsetof(ObjectVertex, uv) == 12);
static_assert(offsetof(ObjectVertex, normal) == 20);
static_assert(offsetof(ObjectVertex, tangent) == 24);
static_assert(offsetof(ObjectVertex, materialA) == 28);
static_assert(offsetof(ObjectVertex, materialB) == 32);

struct ObjectBonedVertex {
  glm::vec3 position;
  glm::vec2 uv;
  int8_t normal[4];
  int8_t tangent[4];
  uint8_t materialA[4];
  uint8_t materialB[4];
  uint8_t boneIndices[2];
  uint8_t boneWeight;
  uint8_t padding;  // always 0
};
static_assert(sizeof(ObjectBonedVertex) == 40);
static_assert(offsetof(ObjectBonedVertex, materialB) == 32);
static_assert(offsetof(ObjectBonedVertex, boneIndices) == 36);
static_assert(offsetof(ObjectBonedVertex, boneWeight) == 38);

struct ObjectDecalVertex {
  glm::vec3 position;
  glm::vec3 uvSide;      // u, v, then the side: 0.0 at the base corners 0 and 1, 1.0 at the tip
  glm::vec3 edgeCentre;  // midpoint of the decal's corners 0 and 1
  int8_t normal[4];
  int8_t edgeVector[4];
  uint8_t materialA[4];
  uint8_t materialB[4];
};
static_assert(sizeof(ObjectDecalVertex) == 52);
static_assert(offsetof(ObjectDecalVertex, uvSide) == 12);
static_assert(offsetof(ObjectDecalVertex, edgeCentre) == 24);
static_assert(offsetof(ObjectDecalVertex, normal) == 36);
static_assert(offsetof(ObjectDecalVertex, edgeVector) == 40);
static_assert(offsetof(ObjectDecalVertex, materialA) == 44);
static_assert(offsetof(ObjectDecalVertex, materialB) == 48);

struct ObjectBonedDecalVertex {
  glm::vec3 position;
  glm::vec3 uvSide;
  glm::vec3 edgeCentre;
  int8_t normal[4];
  int8_t edgeVector[4];
  uint8_t materialA[4];
  uint8_t materialB[4];
  uint8_t boneIndices[2];
  uint8_t boneWeight;
  uint8_t padding;  // always 0
};
static_assert(sizeof(ObjectBonedDecalVertex) == 56);
static_assert(offsetof(ObjectBonedDecalVertex, materialB) == 48);
static_assert(offsetof(ObjectBonedDecalVertex, boneIndices) == 52);
static_assert(offsetof(ObjectBonedDecalVertex, boneWeight) == 54);

// Vertex input descriptions (binding 0, per vertex), each a new list.
std::vector<VkVertexInputBindingDescription> objectVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> objectVertexAttributeDescriptions();
std::vector<VkVertexInputBindingDescription> objectBonedVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> objectBonedVertexAttributeDescriptions();
std::vector<VkVertexInputBindingDescription> objectDecalVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> objectDecalVertexAttributeDescriptions();
std::vector<VkVertexInputBindingDescription> objectBonedDecalVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> objectBonedDecalVertexAttributeDescriptions();
// The object vertex at binding 0 plus a 64-byte per-instance record at binding 1, whose attributes
// the instanced pipelines' owners add.
std::vector<VkVertexInputBindingDescription> objectVertexBindingDescriptionList();

// A direction as four signed bytes: each component times 127 in single precision, truncated toward
// zero (so [-1, 1] becomes -127..127); the fourth byte 0. Components beyond +-1 saturate and NaN
// gives 0.
void encodeVector(const glm::vec3& v, int8_t out[4]);
// The same from a double-precision direction (converted to single precision first).
void encodeVector(const glm::dvec3& v, int8_t out[4]);

// The vertex of corner 0..2 of a face, with the face's own material words.
ObjectVertex objectVertexForCorner(const ModelFace& face, int corner);
ObjectBonedVertex objectBonedVertexForCorner(const ModelFace& face, int corner);

// Decal vertex i (0..5) of the decal's two triangles, which use corners 0, 1, 2, 1, 2, 3: the
// corner's position and uv, the side (corner div 2), the normal of the corner's end (corner mod 2),
// the decal's quad normal as edge vector, and the decal's own material words.
ObjectDecalVertex objectDecalVertex(const EdgeDecalQuad& decal, int i);
ObjectBonedDecalVertex objectBonedDecalVertex(const EdgeDecalQuad& decal, int i);
inline constexpr int kDecalCorners[6] = {0, 1, 2, 1, 2, 3};

// Three vertices per face (corners 0, 1, 2) and six per decal, in list order, with their own
// material words.
std::vector<ObjectVertex> objectVerticesForFaces(const ModelFaceList& faces);
std::vector<ObjectDecalVertex> objectDecalVerticesForDecals(const EdgeDecalQuadList& decals);

// Device-local vertex buffers of the object renderer, filled through
// VulkanContext::createDeviceLocalBuffer with the copy recorded into `commandBuffer`. An empty list
// gives an empty VMABuffer (all handles null) and records nothing.
VMABuffer createModelBufferA_(VulkanContext* context, VkCommandBuffer commandBuffer, const Model& model);
VMABuffer createModelShadowBufferA_(VulkanContext* context, VkCommandBuffer commandBuffer, const Model& model);
VMABuffer createModelEdgeBuffer_(VulkanContext* context, VkCommandBuffer commandBuffer, const Model& model);

// A unit vector perpendicular to the unit direction `d`: normalize(cross(d, +X)) when d lies along
// +-Y, else normalize(cross(d, +Y)). Double precision.
glm::dvec3 perpendicularUnitVector(const glm::dvec3& d);
