#include "objects/ModelEdgeDecals.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <utility>

#include <glm/geometric.hpp>

#include "terrain/MaterialTable.h"

namespace {

uint64_t quantisedKeyPart(float value) {
  const double scaled = (static_cast<double>(value) + 0.0005) * 1000.0;
  int64_t q = 0;
  if (std::isnan(scaled)) q = 0;
  else if (scaled >= 9.2233720368547758e18) q = std::numeric_limits<int64_t>::max();
  else if (scaled <= -9.2233720368547758e18) q = std::numeric_limits<int64_t>::min();
  else q = static_cast<int64_t>(scaled);
  return static_cast<uint64_t>(q) & 0xFFFFull;
}

uint64_t edgeHash(uint64_t low, uint64_t high) {
  uint64_t h = low * 0x9E3779B97F4A7C15ull ^ (high + 0x632BE59BD9B4E019ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

// Which corner of edge (i, j) is the start: the smaller u when the model has texture coordinates
// that differ, else the higher one by y * 100 + x + z * 0.13 (corner i on a tie).
bool firstCornerStarts(const Model& model, const ModelFace& face, int i, int j) {
  const float ui = face.texCoords[i].x;
  const float uj = face.texCoords[j].x;
  if (model.hasTexCoords && std::fabs(static_cast<double>(ui) - uj) >= 1e-15) return ui < uj;
  const glm::vec3& pi = face.positions[i];
  const glm::vec3& pj = face.positions[j];
  const float hi = pi.y * 100.0f + pi.x + pi.z * 0.13f;
  const float hj = pj.y * 100.0f + pj.x + pj.z * 0.13f;
  return hi >= hj;
}

void setTexCoords(EdgeDecalQuad& quad, float x0, float y0, float x1, float y1) {
  quad.texCoords[0] = glm::vec2(x0, y0);
  quad.texCoords[1] = glm::vec2(x1, y0);
  quad.texCoords[2] = glm::vec2(x0, y1);
  quad.texCoords[3] = glm::vec2(x1, y1);
}

}  // namespace

uint64_t edgeDecalPositionKey(const glm::vec3& point) {
  return quantisedKeyPart(point.x) | (quantisedKeyPart(point.y) << 16) |
         (quantisedKeyPart(point.z) << 32);
}

EdgeDecalBuilder::EdgeSlot& EdgeDecalBuilder::slotFor(uint64_t low, uint64_t high, uint64_t hash) {
  const uint64_t lowAndHigh = low | (high << 48);
  const uint64_t highUpper = high >> 16;
  const size_t mask = edges_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    EdgeSlot& slot = edges_[at];
    if (slot.highAndFin == 0) {
      slot.lowAndHigh = lowAndHigh;
      slot.highAndFin = highUpper;
      return slot;
    }
    if (slot.lowAndHigh == lowAndHigh && static_cast<uint32_t>(slot.highAndFin) == highUpper) return slot;
  }
}

void EdgeDecalBuilder::grow(size_t edges) {
  size_t size = std::max<size_t>(64, edges_.size() * 2);
  while (edges * 2 > size) size *= 2;
  std::vector<EdgeSlot> old;
  old.swap(edges_);
  edges_.resize(size);
  const size_t mask = size - 1;
  for (const EdgeSlot& slot : old) {
    if (slot.fin() == 0) continue;
    const uint64_t low = slot.lowAndHigh & 0xFFFFFFFFFFFFull;
    const uint64_t high = (slot.lowAndHigh >> 48) | ((slot.highAndFin & 0xFFFFFFFFull) << 16);
    size_t at = edgeHash(low, high) & mask;
    while (edges_[at].highAndFin != 0) at = (at + 1) & mask;
    edges_[at] = slot;
  }
}

void EdgeDecalBuilder::reserveForTriangles(size_t triangles) {
  const size_t needed = fins_.size() + triangles * 3;
  if (needed > fins_.capacity()) fins_.reserve(std::max(needed, fins_.capacity() * 2));
  // One new table for the whole primitive, not one per doubling.
  if (needed * 2 > edges_.size()) grow(needed);
  queued_.reserve(kQueuedEdges);
}

void EdgeDecalBuilder::addTriangle(const Model& model, const ModelFace& face, const VXMaterial& material) {
  if (material.edgeDecalInfo.textureLocations.empty()) return;

  const uint64_t keys[3] = {edgeDecalPositionKey(face.positions[0]), edgeDecalPositionKey(face.positions[1]),
                            edgeDecalPositionKey(face.positions[2])};
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const int a = firstCornerStarts(model, face, i, j) ? i : j;
    const int b = a == i ? j : i;

    QueuedEdge& edge = queued_.emplace_back();
    edge.low = std::min(keys[a], keys[b]);
    edge.high = std::max(keys[a], keys[b]);
    edge.hash = edgeHash(edge.low, edge.high);
    if (!edges_.empty()) __builtin_prefetch(&edges_[edge.hash & (edges_.size() - 1)], 1);

    CollectedFin& fin = edge.fin;
    fin.edgeStart = face.positions[a];
    fin.edgeEnd = face.positions[b];
    fin.startNormal = face.normals[a];
    fin.endNormal = face.normals[b];
    fin.startKey = keys[a];
    fin.endKey = keys[b];
    fin.materialIndex = face.materialIndex;
    std::memcpy(fin.colorA, face.colorA, 4);
    std::memcpy(fin.colorB, face.colorB, 4);
    if (model.skinned) {
      std::memcpy(fin.boneIndices[0], face.boneIndices[a], 2);
      std::memcpy(fin.boneIndices[1], face.boneIndices[b], 2);
      fin.boneWeights[0] = face.boneWeights[a];
      fin.boneWeights[1] = face.boneWeights[b];
    }
  }
  if (queued_.size() + 3 > kQueuedEdges) lookUpQueued();
}

void EdgeDecalBuilder::lookUpQueued() {
  for (const QueuedEdge& edge : queued_) {
    if ((fins_.size() + 1) * 2 > edges_.size()) grow(fins_.size() + 1);
    EdgeSlot& slot = slotFor(edge.low, edge.high, edge.hash);
    if (slot.fin() != 0) {
      CollectedFin& fin = fins_[slot.fin() - 1];
      fin.shared = true;
      if (fin.materialIndex != edge.fin.materialIndex) fin.mixed = true;
      continue;
    }
    slot.highAndFin |= static_cast<uint64_t>(fins_.size() + 1) << 32;
    fins_.push_back(edge.fin);
  }
  queued_.clear();
}

EdgeDecalQuad EdgeDecalBuilder::finQuad(const CollectedFin& collected, const MaterialEdgeDecal& decal) {
  const glm::dvec4& location = decal.textureLocations.front();
  const float sx = decal.size.x;
  EdgeDecalQuad quad{};
  quad.edgeStart = collected.edgeStart;
  quad.edgeEnd = collected.edgeEnd;
  quad.startNormal = collected.startNormal;
  quad.endNormal = collected.endNormal;
  quad.startKey = collected.startKey;
  quad.endKey = collected.endKey;
  quad.materialIndex = collected.materialIndex;
  std::memcpy(quad.colorA, collected.colorA, 4);
  std::memcpy(quad.colorB, collected.colorB, 4);
  std::memcpy(quad.boneIndices, collected.boneIndices, sizeof quad.boneIndices);
  std::memcpy(quad.boneWeights, collected.boneWeights, sizeof quad.boneWeights);
  quad.textureLocationIndex = 0;
  quad.shared = collected.shared;
  quad.extentScale = 2.0f;
  setTexCoords(quad, static_cast<float>(location.x), static_cast<float>(location.y),
               static_cast<float>(location.z), static_cast<float>(location.w));
  quad.corners[0] = quad.edgeStart - quad.startNormal * 0.001f;
  quad.corners[1] = quad.edgeEnd - quad.endNormal * 0.001f;
  quad.corners[2] = quad.corners[0] + quad.startNormal * 2.0f * sx;
  quad.corners[3] = quad.corners[1] + quad.endNormal * 2.0f * sx;
  quad.quadNormal = glm::normalize(
      glm::cross(quad.corners[2] - quad.corners[0], quad.corners[1] - quad.corners[0]));
  return quad;
}

void EdgeDecalBuilder::keepCollected(Model& model, const MaterialTable& materialTable) {
  lookUpQueued();
  model.edgeDecals.clear();
  model.edgeDecals.reserve(fins_.size());
  for (const CollectedFin& collected : fins_) {
    // Collected fins come only from materials with texture locations.
    const VXMaterial* material = materialTable.materialWithIndex(collected.materialIndex);
    if (material) model.edgeDecals.push_back(finQuad(collected, material->edgeDecalInfo));
  }
  edges_ = std::vector<EdgeSlot>();
  fins_ = std::vector<CollectedFin>();
  queued_ = std::vector<QueuedEdge>();
}

void EdgeDecalBuilder::finish(Model& model, const MaterialTable& materialTable) {
  lookUpQueued();
  std::vector<CollectedFin> fins;
  fins.swap(fins_);
  edges_ = std::vector<EdgeSlot>();
  queued_ = std::vector<QueuedEdge>();

  size_t kept = 0;
  for (const CollectedFin& collected : fins) kept += collected.shared && !collected.mixed;
  model.edgeDecals.clear();
  model.edgeDecals.reserve(kept * 3);

  for (const CollectedFin& collected : fins) {
    if (!collected.shared || collected.mixed) continue;
    const VXMaterial* material = materialTable.materialWithIndex(collected.materialIndex);
    if (!material) continue;
    const MaterialEdgeDecal& decal = material->edgeDecalInfo;
    const EdgeDecalQuad fin = finQuad(collected, decal);
    if (!decal.discardFaces) model.edgeDecals.push_back(fin);

    const size_t locationCount = decal.textureLocations.size();
    if (locationCount < 2) continue;
    const int32_t locationIndex = static_cast<int32_t>((fin.textureLocationIndex + 1) % locationCount);
    const glm::dvec4& location = decal.textureLocations[locationIndex];
    const float x0 = static_cast<float>(location.x), y0 = static_cast<float>(location.y);
    const float x1 = static_cast<float>(location.z), y1 = static_cast<float>(location.w);
    const float ym = y0 + (y1 - y0) * 0.5f;
    const float sx = decal.size.x, sy = decal.size.y, s = fin.extentScale;
    const glm::vec3& a = fin.edgeStart;
    const glm::vec3& b = fin.edgeEnd;
    const glm::vec3 n = glm::normalize(glm::cross(b - a, fin.corners[2] - a));

    for (const float side : {1.0f, -1.0f}) {
      EdgeDecalQuad& flap = model.edgeDecals.emplace_back(fin);
      flap.textureLocationIndex = locationIndex;
      flap.corners[0] = a + fin.startNormal * sy * sx * s;
      flap.corners[1] = b + fin.endNormal * sy * sx * s;
      flap.corners[2] = flap.corners[0] + glm::normalize(side * n + 0.2f * fin.startNormal) * sx * s;
      flap.corners[3] = flap.corners[1] + glm::normalize(side * n + 0.2f * fin.endNormal) * sx * s;
      setTexCoords(flap, x0, ym, x1, side > 0.0f ? y0 : y1);
      flap.quadNormal = glm::normalize(glm::cross(flap.corners[2] - a, b - a));
    }
  }
}
