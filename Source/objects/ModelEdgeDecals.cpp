#include "objects/ModelEdgeDecals.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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

// A unit vector at right angles to the edge, lying in the face it was collected from:
// normalize(cross(edge, faceNormal)). The fin and its flaps take it when the vertex normal runs
// along the edge, where their own plane is not defined. A face without a normal (its corners in a
// line) gives the edge's perpendicular towards the coordinate axis least along it; an edge of no
// length, +x, which at least keeps every corner a number. The batched code takes the first step
// four lanes at a time, with the same bits.
glm::vec3 acrossEdge(const glm::vec3& edge, const glm::vec3& faceNormal) {
  glm::vec3 across = glm::cross(edge, faceNormal);
  if (!(glm::dot(across, across) > 0.0f)) {
    const glm::vec3 extent = glm::abs(edge);
    const glm::vec3 axis = extent.x <= extent.y && extent.x <= extent.z ? glm::vec3(1.0f, 0.0f, 0.0f)
                           : extent.y <= extent.z                        ? glm::vec3(0.0f, 1.0f, 0.0f)
                                                                         : glm::vec3(0.0f, 0.0f, 1.0f);
    across = glm::cross(edge, axis);
    if (!(glm::dot(across, across) > 0.0f)) return glm::vec3(1.0f, 0.0f, 0.0f);
  }
  return glm::normalize(across);
}

// The normal of the fin's quad: normalize(cross(corner 2 - corner 0, corner 1 - corner 0)), or,
// when the vertex normals run along the edge and the quad has no area, the opposite of
// acrossEdge (the side the fin's normal faces otherwise).
glm::vec3 finNormal(const glm::vec3 corners[4], const glm::vec3& edge, const glm::vec3& faceNormal) {
  const glm::vec3 normal = glm::cross(corners[2] - corners[0], corners[1] - corners[0]);
  if (glm::dot(normal, normal) > 0.0f) return glm::normalize(normal);
  return -acrossEdge(edge, faceNormal);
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
  if (needed > finSharing_.capacity()) {
    finMaterials_.reserve(fins_.capacity());
    finSharing_.reserve(fins_.capacity());
  }
}

void EdgeDecalBuilder::addTriangle(const Model& model, const ModelFace& face, const VXMaterial& material) {
  if (material.edgeDecalInfo.textureLocations.empty()) return;

  const uint64_t keys[3] = {edgeDecalPositionKey(face.positions[0]), edgeDecalPositionKey(face.positions[1]),
                            edgeDecalPositionKey(face.positions[2])};
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const int a = firstCornerStarts(model, face, i, j) ? i : j;
    const int b = a == i ? j : i;

    QueuedEdge& edge = queued_[queuedCount_++];
    edge.low = std::min(keys[a], keys[b]);
    edge.high = std::max(keys[a], keys[b]);
    edge.hash = edgeHash(edge.low, edge.high);
    if (!edges_.empty()) __builtin_prefetch(&edges_[edge.hash & (edges_.size() - 1)], 1);

    CollectedFin& fin = edge.fin;
    fin.edgeStart = face.positions[a];
    fin.edgeEnd = face.positions[b];
    fin.startNormal = face.normals[a];
    fin.endNormal = face.normals[b];
    fin.faceNormal = face.faceNormal;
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
    } else {
      std::memset(fin.boneIndices, 0, sizeof fin.boneIndices);
      std::memset(fin.boneWeights, 0, sizeof fin.boneWeights);
    }
  }
  if (queuedCount_ + 3 > kQueuedEdges) lookUpQueued();
}

void EdgeDecalBuilder::lookUpQueued() {
  for (size_t q = 0; q < queuedCount_; ++q) {
    const QueuedEdge& edge = queued_[q];
    if ((fins_.size() + 1) * 2 > edges_.size()) grow(fins_.size() + 1);
    EdgeSlot& slot = slotFor(edge.low, edge.high, edge.hash);
    if (slot.fin() != 0) {
      const uint32_t fin = slot.fin() - 1;
      finSharing_[fin] |= finMaterials_[fin] == edge.fin.materialIndex ? kShared : kShared | kMixed;
      continue;
    }
    slot.highAndFin |= static_cast<uint64_t>(fins_.size() + 1) << 32;
    fins_.push_back(edge.fin);
    finMaterials_.push_back(edge.fin.materialIndex);
    finSharing_.push_back(0);
  }
  queuedCount_ = 0;
}

EdgeDecalQuad EdgeDecalBuilder::quadFromFin(const CollectedFin& collected, bool shared) {
  EdgeDecalQuad quad;
  std::memset(&quad, 0, sizeof quad);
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
  quad.shared = shared;
  quad.extentScale = 2.0f;
  return quad;
}

EdgeDecalQuad EdgeDecalBuilder::finQuad(const CollectedFin& collected, bool shared, const MaterialEdgeDecal& decal) {
  const glm::dvec4& location = decal.textureLocations.front();
  const float sx = decal.size.x;
  EdgeDecalQuad quad = quadFromFin(collected, shared);
  setTexCoords(quad, static_cast<float>(location.x), static_cast<float>(location.y),
               static_cast<float>(location.z), static_cast<float>(location.w));
  quad.corners[0] = quad.edgeStart - quad.startNormal * 0.001f;
  quad.corners[1] = quad.edgeEnd - quad.endNormal * 0.001f;
  quad.corners[2] = quad.corners[0] + quad.startNormal * 2.0f * sx;
  quad.corners[3] = quad.corners[1] + quad.endNormal * 2.0f * sx;
  quad.quadNormal = finNormal(quad.corners, quad.edgeEnd - quad.edgeStart, collected.faceNormal);
  return quad;
}

void EdgeDecalBuilder::keepCollected(Model& model, const MaterialTable& materialTable) {
  lookUpQueued();
  model.edgeDecals.clear();
  model.edgeDecals.reserve(fins_.size());
  for (size_t i = 0; i < fins_.size(); ++i) {
    // Collected fins come only from materials with texture locations.
    const CollectedFin& collected = fins_[i];
    const VXMaterial* material = materialTable.materialWithIndex(collected.materialIndex);
    if (material) {
      model.edgeDecals.push_back(finQuad(collected, finSharing_[i] & kShared, material->edgeDecalInfo));
    }
  }
  edges_ = std::vector<EdgeSlot>();
  fins_ = std::vector<CollectedFin>();
  finMaterials_ = std::vector<int32_t>();
  finSharing_ = std::vector<uint8_t>();
}

namespace {

// Three coordinates of four edges side by side. Each operation is the one glm does on one vec3,
// lane by lane, in glm's order: a lane's result has the same bits as the scalar code's.
struct Vec3x4 {
  __m128 x, y, z;
};

Vec3x4 operator+(const Vec3x4& a, const Vec3x4& b) {
  return {_mm_add_ps(a.x, b.x), _mm_add_ps(a.y, b.y), _mm_add_ps(a.z, b.z)};
}
Vec3x4 operator-(const Vec3x4& a, const Vec3x4& b) {
  return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}
Vec3x4 operator*(const Vec3x4& a, __m128 s) { return {_mm_mul_ps(a.x, s), _mm_mul_ps(a.y, s), _mm_mul_ps(a.z, s)}; }

Vec3x4 cross(const Vec3x4& a, const Vec3x4& b) {
  return {_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(b.y, a.z)),
          _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(b.z, a.x)),
          _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(b.x, a.y))};
}

// dot(v, v) as (x * x + y * y) + z * z.
__m128 lengthSquared(const Vec3x4& v) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(v.x, v.x), _mm_mul_ps(v.y, v.y)), _mm_mul_ps(v.z, v.z));
}

// v * (1 / sqrt(dot(v, v))).
Vec3x4 normalize(const Vec3x4& v) { return v * _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(lengthSquared(v))); }

// A Vec3x4 stored, to be read lane by lane.
struct StoredVec3x4 {
  alignas(16) float x[4], y[4], z[4];

  StoredVec3x4() = default;
  StoredVec3x4(const Vec3x4& v) {  // NOLINT: stored as it is
    _mm_store_ps(x, v.x);
    _mm_store_ps(y, v.y);
    _mm_store_ps(z, v.z);
  }
  glm::vec3 operator[](int i) const { return {x[i], y[i], z[i]}; }
  Vec3x4 load() const { return {_mm_load_ps(x), _mm_load_ps(y), _mm_load_ps(z)}; }
};

// All ones in the lanes where v has no length (or is not a number): normalize would give NaN there.
__m128 flatLanes(const Vec3x4& v) { return _mm_cmpngt_ps(lengthSquared(v), _mm_setzero_ps()); }

// ifSet in the lanes where mask is all ones, otherwise elsewhere.
Vec3x4 select(__m128 mask, const Vec3x4& ifSet, const Vec3x4& otherwise) {
  const auto pick = [mask](__m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); };
  return {pick(ifSet.x, otherwise.x), pick(ifSet.y, otherwise.y), pick(ifSet.z, otherwise.z)};
}

Vec3x4 operator-(const Vec3x4& v) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  return {_mm_xor_ps(v.x, sign), _mm_xor_ps(v.y, sign), _mm_xor_ps(v.z, sign)};
}

// Up to four kept edges, gathered lane by lane.
struct EdgeBatch {
  alignas(16) float ax[4], ay[4], az[4], bx[4], by[4], bz[4];
  alignas(16) float nax[4], nay[4], naz[4], nbx[4], nby[4], nbz[4];
  alignas(16) float fx[4], fy[4], fz[4];  // the face normal
  alignas(16) float sx[4], sy[4];

  void set(int i, const glm::vec3& a, const glm::vec3& b, const glm::vec3& na, const glm::vec3& nb,
           const glm::vec3& face, glm::vec2 size) {
    ax[i] = a.x, ay[i] = a.y, az[i] = a.z, bx[i] = b.x, by[i] = b.y, bz[i] = b.z;
    nax[i] = na.x, nay[i] = na.y, naz[i] = na.z, nbx[i] = nb.x, nby[i] = nb.y, nbz[i] = nb.z;
    fx[i] = face.x, fy[i] = face.y, fz[i] = face.z;
    sx[i] = size.x, sy[i] = size.y;
  }
  glm::vec3 a(int i) const { return {ax[i], ay[i], az[i]}; }
  glm::vec3 b(int i) const { return {bx[i], by[i], bz[i]}; }
  glm::vec3 faceNormal(int i) const { return {fx[i], fy[i], fz[i]}; }
  static Vec3x4 load(const float* x, const float* y, const float* z) {
    return {_mm_load_ps(x), _mm_load_ps(y), _mm_load_ps(z)};
  }
  Vec3x4 a() const { return load(ax, ay, az); }
  Vec3x4 b() const { return load(bx, by, bz); }
  Vec3x4 na() const { return load(nax, nay, naz); }
  Vec3x4 nb() const { return load(nbx, nby, nbz); }
  Vec3x4 faceNormal() const { return load(fx, fy, fz); }
};

// acrossEdge of the batch's edges: normalize(cross(B - A, face normal)), lane by lane as the
// scalar code; a lane whose face has no normal goes through the scalar code.
Vec3x4 acrossEdges(const EdgeBatch& batch) {
  const Vec3x4 across = cross(batch.b() - batch.a(), batch.faceNormal());
  const int flat = _mm_movemask_ps(flatLanes(across));
  if (flat == 0) return normalize(across);
  StoredVec3x4 stored(normalize(across));
  for (int i = 0; i < 4; ++i) {
    if (!(flat & (1 << i))) continue;
    const glm::vec3 lane = acrossEdge(batch.b(i) - batch.a(i), batch.faceNormal(i));
    stored.x[i] = lane.x, stored.y[i] = lane.y, stored.z[i] = lane.z;
  }
  return stored.load();
}

// The corners and normals of the quads of a batch's edges: the fin, then the flap to the side of
// +n and the one to the side of -n (n: the normal of the plane of the edge and the fin).
struct BatchQuads {
  StoredVec3x4 finCorners[4], finNormal;
  StoredVec3x4 flapBase[2], flapTips[2][2], flapNormals[2];
};

BatchQuads buildQuads(const EdgeBatch& batch, bool flaps) {
  const Vec3x4 a = batch.a(), b = batch.b(), na = batch.na(), nb = batch.nb();
  const __m128 sx = _mm_load_ps(batch.sx);
  BatchQuads quads;
  // The fin: from just below the edge out along the vertex normals, twice the decal's width.
  const __m128 below = _mm_set1_ps(0.001f), two = _mm_set1_ps(2.0f);
  Vec3x4 fin[4];
  fin[0] = a - na * below;
  fin[1] = b - nb * below;
  fin[2] = fin[0] + na * two * sx;
  fin[3] = fin[1] + nb * two * sx;
  for (int c = 0; c < 4; ++c) quads.finCorners[c] = fin[c];
  const Vec3x4 finCross = cross(fin[2] - fin[0], fin[1] - fin[0]);
  const __m128 flatFin = flatLanes(finCross);
  Vec3x4 finNormal = normalize(finCross);
  // n, the normal of the plane of the edge and the fin, for the flaps.
  const Vec3x4 nCross = cross(b - a, fin[2] - a);
  const __m128 flatN = flaps ? flatLanes(nCross) : _mm_setzero_ps();
  Vec3x4 n = normalize(nCross);
  // Where a vertex normal runs along the edge the fin and that plane have no normal of their own;
  // they turn across the face instead (acrossEdge), as finQuad does.
  if (_mm_movemask_ps(_mm_or_ps(flatFin, flatN)) != 0) {
    const Vec3x4 across = acrossEdges(batch);
    finNormal = select(flatFin, -across, finNormal);
    n = select(flatN, across, n);
  }
  quads.finNormal = finNormal;
  if (!flaps) return quads;

  // The flaps: from part way up the fin, leaning to either side (extent scale 2, the fin's).
  const __m128 s = two, lean = _mm_set1_ps(0.2f);
  const __m128 sy = _mm_load_ps(batch.sy);
  const Vec3x4 minusN = n * _mm_set1_ps(-1.0f);
  const Vec3x4 base0 = a + na * sy * sx * s;
  const Vec3x4 base1 = b + nb * sy * sx * s;
  quads.flapBase[0] = base0;
  quads.flapBase[1] = base1;
  for (int side = 0; side < 2; ++side) {
    const Vec3x4& towards = side == 0 ? n : minusN;
    const Vec3x4 tip0 = base0 + normalize(towards + na * lean) * sx * s;
    const Vec3x4 tip1 = base1 + normalize(towards + nb * lean) * sx * s;
    quads.flapTips[side][0] = tip0;
    quads.flapTips[side][1] = tip1;
    quads.flapNormals[side] = normalize(cross(tip0 - a, b - a));
  }
  return quads;
}

}  // namespace

void EdgeDecalBuilder::finish(Model& model, const MaterialTable& materialTable) {
  lookUpQueued();
  std::vector<CollectedFin> fins;
  fins.swap(fins_);
  std::vector<uint8_t> sharing;
  sharing.swap(finSharing_);
  edges_ = std::vector<EdgeSlot>();
  finMaterials_ = std::vector<int32_t>();

  size_t kept = 0;
  for (const uint8_t bits : sharing) kept += bits == kShared;
  model.edgeDecals.clear();
  // Room for a fin and two flaps per kept edge, each quad written whole in its place; what stays
  // unused is dropped at the end.
  EdgeDecalQuad* const out = appendUnwritten(model.edgeDecals, kept * 3);
  size_t written = 0;

  // Kept edges go four at a time through the arithmetic of their quads (the normalisations are
  // most of it), then their quads are written in edge order: the fin unless the material discards
  // its faces, then the two flaps when it has at least two texture locations.
  const CollectedFin* batchFins[4];
  const MaterialEdgeDecal* batchDecals[4];
  EdgeBatch batch;
  int lanes = 0;
  bool batchHasFlaps = false;
  const VXMaterial* lastMaterial = nullptr;
  int32_t lastIndex = 0;
  auto writeBatch = [&] {
    for (int i = lanes; i < 4; ++i) {
      batch.set(i, glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f),
                glm::vec3(0.0f, 0.0f, 1.0f), glm::vec2(1.0f));
    }
    const BatchQuads quads = buildQuads(batch, batchHasFlaps);
    for (int i = 0; i < lanes; ++i) {
      const CollectedFin& collected = *batchFins[i];
      const MaterialEdgeDecal& decal = *batchDecals[i];
      EdgeDecalQuad quad = quadFromFin(collected, true);  // only shared edges are kept
      const glm::dvec4& location = decal.textureLocations.front();
      setTexCoords(quad, static_cast<float>(location.x), static_cast<float>(location.y),
                   static_cast<float>(location.z), static_cast<float>(location.w));
      for (int c = 0; c < 4; ++c) quad.corners[c] = quads.finCorners[c][i];
      quad.quadNormal = quads.finNormal[i];
      if (!decal.discardFaces) std::memcpy(&out[written++], &quad, sizeof quad);

      const size_t locationCount = decal.textureLocations.size();
      if (locationCount < 2) continue;
      const int32_t locationIndex = static_cast<int32_t>(1 % locationCount);
      const glm::dvec4& flapLocation = decal.textureLocations[locationIndex];
      const float x0 = static_cast<float>(flapLocation.x), y0 = static_cast<float>(flapLocation.y);
      const float x1 = static_cast<float>(flapLocation.z), y1 = static_cast<float>(flapLocation.w);
      const float ym = y0 + (y1 - y0) * 0.5f;
      quad.textureLocationIndex = locationIndex;
      quad.corners[0] = quads.flapBase[0][i];
      quad.corners[1] = quads.flapBase[1][i];
      for (int side = 0; side < 2; ++side) {
        quad.corners[2] = quads.flapTips[side][0][i];
        quad.corners[3] = quads.flapTips[side][1][i];
        setTexCoords(quad, x0, ym, x1, side == 0 ? y0 : y1);
        quad.quadNormal = quads.flapNormals[side][i];
        std::memcpy(&out[written++], &quad, sizeof quad);
      }
    }
    lanes = 0;
    batchHasFlaps = false;
  };

  for (size_t f = 0; f < fins.size(); ++f) {
    if (sharing[f] != kShared) continue;
    const CollectedFin& collected = fins[f];
    // Neighbouring edges mostly share their material.
    if (!lastMaterial || collected.materialIndex != lastIndex) {
      lastMaterial = materialTable.materialWithIndex(collected.materialIndex);
      lastIndex = collected.materialIndex;
    }
    const VXMaterial* material = lastMaterial;
    if (!material) continue;
    const MaterialEdgeDecal& decal = material->edgeDecalInfo;
    batchFins[lanes] = &collected;
    batchDecals[lanes] = &decal;
    batchHasFlaps = batchHasFlaps || decal.textureLocations.size() >= 2;
    batch.set(lanes, collected.edgeStart, collected.edgeEnd, collected.startNormal, collected.endNormal,
              collected.faceNormal, decal.size);
    if (++lanes == 4) writeBatch();
  }
  if (lanes > 0) writeBatch();
  model.edgeDecals.resize(written);
}
