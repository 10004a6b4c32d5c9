/*
 * Turns model faces and edge decals into packed vertex records and describes those records to
 * Vulkan. Each face corner or decal vertex goes through fillCorner or fillDecalVertex: positions
 * and texture coordinates are copied, directions are packed into signed bytes by encodeVectorInto,
 * and the material words are copied as they are. The skinned builders then add bone indices and a
 * weight. The list builders fill a presized vector in input order, and uploadVertices passes it to
 * the context's device-local buffer creation. The attribute lists repeat the offsets that the
 * header's static_asserts fix, so a layout change must touch both.
 */
#include "render/ObjectVertices.h"

#include <cmath>
#include <cstring>

#include <emmintrin.h>
#include <glm/geometric.hpp>

#include "render/VulkanContext.h"

namespace {

std::vector<VkVertexInputBindingDescription> perVertexBinding(uint32_t stride) {
  return {{0, stride, VK_VERTEX_INPUT_RATE_VERTEX}};
}

// The attributes shared by the object vertex and its skinned variant.
std::vector<VkVertexInputAttributeDescription> objectAttributes() {
  // Each entry is location, binding, format, byte offset. Locations 2 and 3 read the direction
  // bytes as SNORM, so 127 arrives as 1.0. Locations 4 and 5 read the material words as
  // unnormalized unsigned integers.
  return {
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
      {2, 0, VK_FORMAT_R8G8B8A8_SNORM, 20},
      {3, 0, VK_FORMAT_R8G8B8A8_SNORM, 24},
      {4, 0, VK_FORMAT_R8G8B8A8_UINT, 28},
      {5, 0, VK_FORMAT_R8G8B8A8_UINT, 32},
  };
}

// The attributes shared by the decal vertex and its skinned variant.
std::vector<VkVertexInputAttributeDescription> decalAttributes() {
  // The layout follows the object vertex, but the two vec3 fields at 12 and 24 shift normal, edge
  // vector and the material words to 36 through 48.
  return {
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
      {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
      {2, 0, VK_FORMAT_R32G32B32_SFLOAT, 24},
      {3, 0, VK_FORMAT_R8G8B8A8_SNORM, 36},
      {4, 0, VK_FORMAT_R8G8B8A8_SNORM, 40},
      {5, 0, VK_FORMAT_R8G8B8A8_UINT, 44},
      {6, 0, VK_FORMAT_R8G8B8A8_UINT, 48},
  };
}

// Each component times 127, clamped to [-127, 127] and truncated toward zero; NaN gives 0; the
// fourth byte 0. The three components go through SSE2 together: every vertex encodes two
// vectors, and this was most of the time spent building vertex lists.
inline void encodeVectorInto(const glm::vec3& v, int8_t out[4]) {
  const __m128 scaled = _mm_mul_ps(_mm_setr_ps(v.x, v.y, v.z, 0.0f), _mm_set1_ps(127.0f));
  // maxps gives its second operand when the first is NaN; the ordered mask then makes NaN 0.
  const __m128 clamped = _mm_min_ps(_mm_max_ps(scaled, _mm_set1_ps(-127.0f)), _mm_set1_ps(127.0f));
  const __m128 finite = _mm_and_ps(clamped, _mm_cmpord_ps(scaled, scaled));
  // Example: (0.5, -1.2, 0) scales to 63.5, -152.4 and 0, clamps to 63.5, -127 and 0, and
  // truncates to 63, -127, 0, 0.
  const __m128i words = _mm_cvttps_epi32(finite);
  // Both packs saturate, but every lane already lies in -127..127, so no value changes. The low
  // four bytes then hold x, y, z and 0 in order.
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(words, words), _mm_setzero_si128());
  const int32_t packed = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &packed, 4);
}

// Leaves every field after materialB untouched, so the boned caller sets those fields itself.
template <typename Vertex>
void fillCorner(Vertex& v, const ModelFace& face, int corner) {
  v.position = face.positions[corner];
  v.uv = face.texCoords[corner];
  encodeVectorInto(face.normals[corner], v.normal);
  encodeVectorInto(face.tangents[corner], v.tangent);
  std::memcpy(v.materialA, face.colorA, 4);
  std::memcpy(v.materialB, face.colorB, 4);
}

template <typename Vertex>
void fillDecalVertex(Vertex& v, const EdgeDecalQuad& decal, int i) {
  // Example: i = 4 gives corner 2, so end 0 (startNormal) and side 1.0. i = 3 gives corner 1, so
  // end 1 (endNormal) and side 0.0.
  const int corner = kDecalCorners[i];
  const int end = corner % 2;
  v.position = decal.corners[corner];
  v.uvSide = glm::vec3(decal.texCoords[corner], static_cast<float>(corner / 2));
  // The same value for all six vertices of one decal.
  v.edgeCentre = (decal.corners[0] + decal.corners[1]) * 0.5f;
  encodeVectorInto(end == 0 ? decal.startNormal : decal.endNormal, v.normal);
  encodeVectorInto(decal.quadNormal, v.edgeVector);
  std::memcpy(v.materialA, decal.colorA, 4);
  std::memcpy(v.materialB, decal.colorB, 4);
}

template <typename Vertex>
VMABuffer uploadVertices(VulkanContext* context, VkCommandBuffer cmd, const std::vector<Vertex>& vertices,
                         const char* label) {
  VMABuffer buffer;
  // Returning before the call keeps a zero byte size away from buffer creation, which Vulkan does
  // not allow.
  if (vertices.empty()) return buffer;
  context->createDeviceLocalBuffer(cmd, buffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                   vertices.size() * sizeof(Vertex), vertices.data(), label);
  return buffer;
}

}  // namespace

std::vector<VkVertexInputBindingDescription> objectVertexBindingDescription() {
  return perVertexBinding(sizeof(ObjectVertex));
}
std::vector<VkVertexInputAttributeDescription> objectVertexAttributeDescriptions() {
  return objectAttributes();
}
std::vector<VkVertexInputBindingDescription> objectBonedVertexBindingDescription() {
  return perVertexBinding(sizeof(ObjectBonedVertex));
}
// The bone indices are read as two unsigned integers and the weight as UNORM, so a stored 255
// reaches the shader as 1.0. The padding byte at 39 has no attribute.
std::vector<VkVertexInputAttributeDescription> objectBonedVertexAttributeDescriptions() {
  std::vector<VkVertexInputAttributeDescription> attributes = objectAttributes();
  attributes.push_back({6, 0, VK_FORMAT_R8G8_UINT, 36});
  attributes.push_back({7, 0, VK_FORMAT_R8_UNORM, 38});
  return attributes;
}
std::vector<VkVertexInputBindingDescription> objectDecalVertexBindingDescription() {
  return perVertexBinding(sizeof(ObjectDecalVertex));
}
std::vector<VkVertexInputAttributeDescription> objectDecalVertexAttributeDescriptions() {
  return decalAttributes();
}
std::vector<VkVertexInputBindingDescription> objectBonedDecalVertexBindingDescription() {
  return perVertexBinding(sizeof(ObjectBonedDecalVertex));
}
std::vector<VkVertexInputAttributeDescription> objectBonedDecalVertexAttributeDescriptions() {
  std::vector<VkVertexInputAttributeDescription> attributes = decalAttributes();
  // The decal attributes use locations 0 to 6, so the bone attributes continue at 7.
  attributes.push_back({7, 0, VK_FORMAT_R8G8_UINT, 52});
  attributes.push_back({8, 0, VK_FORMAT_R8_UNORM, 54});
  return attributes;
}
std::vector<VkVertexInputBindingDescription> objectVertexBindingDescriptionList() {
  return {{0, sizeof(ObjectVertex), VK_VERTEX_INPUT_RATE_VERTEX},
          {1, 64, VK_VERTEX_INPUT_RATE_INSTANCE}};
}

void encodeVector(const glm::vec3& v, int8_t out[4]) { encodeVectorInto(v, out); }

// The narrowing to single precision happens before the multiply by 127.
void encodeVector(const glm::dvec3& v, int8_t out[4]) { encodeVector(glm::vec3(v), out); }

ObjectVertex objectVertexForCorner(const ModelFace& face, int corner) {
  ObjectVertex v;
  fillCorner(v, face, corner);
  return v;
}

ObjectBonedVertex objectBonedVertexForCorner(const ModelFace& face, int corner) {
  ObjectBonedVertex v;
  fillCorner(v, face, corner);
  v.boneIndices[0] = face.boneIndices[corner][0];
  v.boneIndices[1] = face.boneIndices[corner][1];
  v.boneWeight = face.boneWeights[corner];
  // v is default-initialized, so without this line the padding byte would be uploaded holding
  // whatever was in memory.
  v.padding = 0;
  return v;
}

ObjectDecalVertex objectDecalVertex(const EdgeDecalQuad& decal, int i) {
  ObjectDecalVertex v;
  fillDecalVertex(v, decal, i);
  return v;
}

ObjectBonedDecalVertex objectBonedDecalVertex(const EdgeDecalQuad& decal, int i) {
  ObjectBonedDecalVertex v;
  fillDecalVertex(v, decal, i);
  // Bones follow the corner's end, just as the normal does: corners 0 and 2 take entry 0, and
  // corners 1 and 3 take entry 1.
  const int end = kDecalCorners[i] % 2;
  v.boneIndices[0] = decal.boneIndices[end][0];
  v.boneIndices[1] = decal.boneIndices[end][1];
  v.boneWeight = decal.boneWeights[end];
  v.padding = 0;
  return v;
}

std::vector<ObjectVertex> objectVerticesForFaces(const ModelFaceList& faces) {
  // Sized up front and written through a raw pointer, three records per face. An empty list gives
  // an empty vector, which uploadVertices turns into an empty buffer.
  std::vector<ObjectVertex> vertices(faces.size() * 3);
  ObjectVertex* out = vertices.data();
  for (const ModelFace& face : faces) {
    for (int corner = 0; corner < 3; ++corner) fillCorner(*out++, face, corner);
  }
  return vertices;
}

std::vector<ObjectDecalVertex> objectDecalVerticesForDecals(const EdgeDecalQuadList& decals) {
  std::vector<ObjectDecalVertex> vertices(decals.size() * 6);
  ObjectDecalVertex* out = vertices.data();
  for (const EdgeDecalQuad& decal : decals) {
    for (int i = 0; i < 6; ++i) fillDecalVertex(*out++, decal, i);
  }
  return vertices;
}

VMABuffer createModelBufferA_(VulkanContext* context, VkCommandBuffer cmd, const Model& model) {
  return uploadVertices(context, cmd, objectVerticesForFaces(model.faces), "model buffer A");
}

VMABuffer createModelShadowBufferA_(VulkanContext* context, VkCommandBuffer cmd, const Model& model) {
  return uploadVertices(context, cmd, objectVerticesForFaces(model.shadowVolumeFaces),
                        "model shadow buffer A");
}

VMABuffer createModelEdgeBuffer_(VulkanContext* context, VkCommandBuffer cmd, const Model& model) {
  return uploadVertices(context, cmd, objectDecalVerticesForDecals(model.edgeDecals), "model edge buffer");
}

glm::dvec3 perpendicularUnitVector(const glm::dvec3& d) {
  // cross(d, +Y) has no length when d lies along Y, so normalize would have nothing to divide by.
  // Example: d = (0, 1, 0) gives (0, 0, -1), and d = (1, 0, 0) gives (0, 0, 1) through the line
  // below.
  if (std::abs(std::abs(d.y) - 1.0) < 1e-15) return glm::normalize(glm::dvec3(0.0, d.z, -d.y));
  return glm::normalize(glm::dvec3(-d.z, 0.0, d.x));
}
