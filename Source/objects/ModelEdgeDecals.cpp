#include "objects/ModelEdgeDecals.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <glm/geometric.hpp>

#include "platform/CpuFeatures.h"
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

uint64_t positionHash(uint64_t key) {
  uint64_t h = (key + 0x632BE59BD9B4E019ull) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

// A bit for each of the seven `other` of an edge line that is `id` (at most one is: the unused
// ones hold an id that no position has). Eight are read (`other` and the count beside it, which
// is left out), sixteen-byte aligned.
unsigned lanesHolding(const uint32_t* other, uint32_t id) {
  const __m128i want = _mm_set1_epi32(static_cast<int>(id));
  const __m128i* lanes = reinterpret_cast<const __m128i*>(other);
  const int low = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(lanes), want)));
  const int high = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(lanes + 1), want)));
  return static_cast<unsigned>(low | high << 4) & 0x7Fu;
}

// `id` added to an edge line's `other` at `count`, and the count beside them one more, written
// as the two sixteen-byte halves that lanesHolding reads: the next triangle mostly reads the same
// lines at once, and a read cannot take its bytes from narrower writes still on their way.
void listEdge(uint32_t* other, uint32_t count, uint32_t id) {
  __m128i* lanes = reinterpret_cast<__m128i*>(other);
  const __m128i at = _mm_set1_epi32(static_cast<int>(count));
  const __m128i low = _mm_cmpeq_epi32(_mm_setr_epi32(0, 1, 2, 3), at);
  const __m128i high = _mm_cmpeq_epi32(_mm_setr_epi32(4, 5, 6, 7), at);
  const __m128i value = _mm_set1_epi32(static_cast<int>(id));
  const __m128i countLane = _mm_setr_epi32(0, 0, 0, -1);
  const __m128i newCount = _mm_set1_epi32(static_cast<int>(count + 1));
  const __m128i first = _mm_load_si128(lanes), second = _mm_load_si128(lanes + 1);
  _mm_store_si128(lanes, _mm_or_si128(_mm_andnot_si128(low, first), _mm_and_si128(low, value)));
  const __m128i withId = _mm_or_si128(_mm_andnot_si128(high, second), _mm_and_si128(high, value));
  _mm_store_si128(lanes + 1, _mm_or_si128(_mm_andnot_si128(countLane, withId), _mm_and_si128(countLane, newCount)));
}

// Which corner of edge (i, j) is the start: the smaller u when the model has texture coordinates
// that differ, else the higher one by y * 100 + x + z * 0.13 (corner i on a tie).
bool firstCornerStarts(bool hasTexCoords, const ModelFace& face, int i, int j) {
  const float ui = face.texCoords[i].x;
  const float uj = face.texCoords[j].x;
  if (hasTexCoords && std::fabs(static_cast<double>(ui) - uj) >= 1e-15) return ui < uj;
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

void EdgeDecalBuilder::growPositions(size_t keys) {
  size_t size = std::max<size_t>(64, positions_.size() * 2);
  while (keys * 2 > size) size *= 2;
  positions_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t id = 0; id < keyOf_.size(); ++id) {
    size_t at = positionHash(keyOf_[id]) & mask;
    while (positions_[at] != 0) at = (at + 1) & mask;
    positions_[at] = static_cast<uint32_t>(id + 1);
  }
}

uint32_t EdgeDecalBuilder::positionId(uint64_t key, uint64_t hash) {
  const size_t mask = positions_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    uint32_t& slot = positions_[at];
    if (slot == 0) {
      const uint32_t id = static_cast<uint32_t>(keyOf_.size());
      slot = id + 1;
      keyOf_.push_back(key);
      EdgeLine& line = lines_.emplace_back();
      std::fill(line.other, line.other + kLineEdges, kNoEnd);
      return id;
    }
    if (keyOf_[slot - 1] == key) return slot - 1;
  }
}

void EdgeDecalBuilder::positionIds(const uint64_t* keys, size_t count, uint32_t* ids) {
  const size_t needed = keyOf_.size() + count;
  if (needed * 2 > positions_.size()) growPositions(needed);
  if (needed > keyOf_.capacity()) {
    keyOf_.reserve(std::max(needed, keyOf_.capacity() * 2));
    lines_.reserve(keyOf_.capacity());
  }
  // The slots of the keys a few places ahead are fetched while these are looked up: the table is
  // spread at random.
  constexpr size_t kAhead = 16;
  const size_t mask = positions_.size() - 1;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&positions_[positionHash(keys[i + kAhead]) & mask]);
    ids[i] = positionId(keys[i], positionHash(keys[i]));
  }
}

void EdgeDecalBuilder::reserveForTriangles(size_t triangles) {
  const size_t needed = fins_.size() + triangles * 3;
  if (needed > fins_.capacity()) fins_.reserve(std::max(needed, fins_.capacity() * 2));
  if (needed > finMarks_.capacity()) finMarks_.reserve(fins_.capacity());
}

void EdgeDecalBuilder::addTriangle(const Model& model, const ModelFaceList* list, size_t index, const ModelFace& face,
                                   const VXMaterial& material) {
  const uint64_t keys[3] = {edgeDecalPositionKey(face.positions[0]), edgeDecalPositionKey(face.positions[1]),
                            edgeDecalPositionKey(face.positions[2])};
  uint32_t ids[3];
  positionIds(keys, 3, ids);
  addTriangle(model, list, index, face, ids, material);
}

[[gnu::always_inline]] inline uint32_t EdgeDecalBuilder::findEdge(EdgeLine* lines, uint32_t u, uint32_t v) {
  const uint32_t low = std::min(u, v), high = std::max(u, v);
  // Lines only fill: while the line of the lower end has room, an edge is listed there or not at
  // all, and one line is read.
  EdgeLine& atLow = lines[low];
  const uint32_t countLow = atLow.count;
  if (const unsigned in = lanesHolding(atLow.other, high)) return atLow.fin[__builtin_ctz(in)];
  const uint32_t fin = static_cast<uint32_t>(fins_.size());
  if (countLow < kLineEdges) {
    listEdge(atLow.other, countLow, high);
    atLow.fin[countLow] = fin;
    return kNewEdge;
  }
  EdgeLine& atHigh = lines[high];
  const uint32_t countHigh = atHigh.count;
  if (const unsigned in = lanesHolding(atHigh.other, low)) return atHigh.fin[__builtin_ctz(in)];
  if (countHigh < kLineEdges) {
    listEdge(atHigh.other, countHigh, low);
    atHigh.fin[countHigh] = fin;
    return kNewEdge;
  }
  const auto [at, added] = overflow_.try_emplace(uint64_t(low) << 32 | high, fin);
  return added ? kNewEdge : at->second;
}

void EdgeDecalBuilder::addTriangle(const Model& model, const ModelFaceList* list, size_t index, const ModelFace& face,
                                   const uint32_t ids[3], const VXMaterial& material) {
  if (material.edgeDecalInfo.textureLocations.empty()) return;
  if (!list) {
    keptFaces_.push_back(face);
    list = &keptFaces_;
    index = keptFaces_.size() - 1;
  }
  // Read once: the lists' stores below could otherwise alias them.
  const bool hasTexCoords = model.hasTexCoords;
  const bool skinned = model.skinned;
  const int32_t materialIndex = face.materialIndex;
  const uint32_t corner[3] = {ids[0], ids[1], ids[2]};
  EdgeLine* const lines = lines_.data();
  const uint8_t listNo =
      !lists_.empty() && list == lists_.back() ? static_cast<uint8_t>(lists_.size() - 1) : listNumber(list);
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    const int j = i == 2 ? 0 : i + 1;
    const uint32_t fin = findEdge(lines, corner[i], corner[j]);
    if (fin != kNewEdge) {
      FinMark& mark = finMarks_[fin];
      mark.sharing |= mark.material == materialIndex ? kShared : kShared | kMixed;
      continue;
    }
    // Which end starts the fin matters only to a new one.
    const int a = firstCornerStarts(hasTexCoords, face, i, j) ? i : j;
    const int b = a == i ? j : i;
    fins_.push_back({corner[a], corner[b], static_cast<uint32_t>(index), static_cast<uint8_t>(a),
                     static_cast<uint8_t>(b), listNo, skinned});
    finMarks_.push_back({materialIndex, 0});
  }
}

uint8_t EdgeDecalBuilder::listNumber(const ModelFaceList* list) {
  static_assert(sizeof(CollectedFin) == 16);
  const auto at = std::find(lists_.begin(), lists_.end(), list);
  if (at != lists_.end()) return static_cast<uint8_t>(at - lists_.begin());
  // A model has four face lists, and the builder is its own.
  if (lists_.size() > std::numeric_limits<uint8_t>::max()) throw std::length_error("too many face lists for fins");
  lists_.push_back(list);
  return static_cast<uint8_t>(lists_.size() - 1);
}

EdgeDecalQuad EdgeDecalBuilder::quadFromFin(const CollectedFin& fin, const ModelFace& face, bool shared) const {
  EdgeDecalQuad quad;
  std::memset(&quad, 0, sizeof quad);
  quad.edgeStart = face.positions[fin.start];
  quad.edgeEnd = face.positions[fin.end];
  quad.startNormal = face.normals[fin.start];
  quad.endNormal = face.normals[fin.end];
  quad.startKey = keyOf_[fin.startId];
  quad.endKey = keyOf_[fin.endId];
  quad.materialIndex = face.materialIndex;
  std::memcpy(quad.colorA, face.colorA, 4);
  std::memcpy(quad.colorB, face.colorB, 4);
  if (fin.skinned) {
    std::memcpy(quad.boneIndices[0], face.boneIndices[fin.start], 2);
    std::memcpy(quad.boneIndices[1], face.boneIndices[fin.end], 2);
    quad.boneWeights[0] = face.boneWeights[fin.start];
    quad.boneWeights[1] = face.boneWeights[fin.end];
  }
  quad.textureLocationIndex = 0;
  quad.shared = shared;
  quad.extentScale = 2.0f;
  return quad;
}

EdgeDecalQuad EdgeDecalBuilder::finQuad(const CollectedFin& fin, bool shared, const MaterialEdgeDecal& decal) const {
  const ModelFace& face = faceOf(fin);
  const glm::dvec4& location = decal.textureLocations.front();
  const float sx = decal.size.x;
  EdgeDecalQuad quad = quadFromFin(fin, face, shared);
  setTexCoords(quad, static_cast<float>(location.x), static_cast<float>(location.y),
               static_cast<float>(location.z), static_cast<float>(location.w));
  quad.corners[0] = quad.edgeStart - quad.startNormal * 0.001f;
  quad.corners[1] = quad.edgeEnd - quad.endNormal * 0.001f;
  quad.corners[2] = quad.corners[0] + quad.startNormal * 2.0f * sx;
  quad.corners[3] = quad.corners[1] + quad.endNormal * 2.0f * sx;
  quad.quadNormal = finNormal(quad.corners, quad.edgeEnd - quad.edgeStart, face.faceNormal);
  return quad;
}

void EdgeDecalBuilder::keepCollected(Model& model, const MaterialTable& materialTable) {
  model.edgeDecals.clear();
  model.edgeDecals.reserve(fins_.size());
  for (size_t i = 0; i < fins_.size(); ++i) {
    // Collected fins come only from materials with texture locations.
    const VXMaterial* material = materialTable.materialWithIndex(finMarks_[i].material);
    if (material) {
      model.edgeDecals.push_back(finQuad(fins_[i], finMarks_[i].sharing & kShared, material->edgeDecalInfo));
    }
  }
  release();
}

void EdgeDecalBuilder::release() {
  positions_ = std::vector<uint32_t>();
  keyOf_ = std::vector<uint64_t>();
  lines_ = std::vector<EdgeLine>();
  overflow_ = std::unordered_map<uint64_t, uint32_t>();
  fins_ = std::vector<CollectedFin>();
  finMarks_ = std::vector<FinMark>();
  lists_ = std::vector<const ModelFaceList*>();
  keptFaces_ = ModelFaceList();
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

// The number of kept edges that go through the arithmetic of their quads together: eight lanes
// where the processor has AVX2, two groups of four otherwise.
constexpr int kBatchEdges = 8;
// Where the processor has AVX-512 and the quads are written a line at a time, sixteen: one
// register of each coordinate.
constexpr int kWideBatchEdges = 16;

// Up to eight (or sixteen) kept edges, read from their faces one register per lane (x, y, z and a
// fourth value that nothing uses), turned into coordinates four, eight or sixteen lanes at a time. Lanes left unset hold
// a plain edge.
struct EdgeLanes {
  __m128 a[kWideBatchEdges], b[kWideBatchEdges], na[kWideBatchEdges], nb[kWideBatchEdges], face[kWideBatchEdges];
  alignas(64) float sx[kWideBatchEdges], sy[kWideBatchEdges];

  EdgeLanes() {
    for (int i = 0; i < kWideBatchEdges; ++i) unset(i);
  }
  void unset(int i) {
    a[i] = _mm_setzero_ps();
    b[i] = _mm_setr_ps(1.0f, 0.0f, 0.0f, 0.0f);
    na[i] = nb[i] = _mm_setr_ps(0.0f, 1.0f, 0.0f, 0.0f);
    face[i] = _mm_setr_ps(0.0f, 0.0f, 1.0f, 0.0f);
    sx[i] = sy[i] = 1.0f;
  }
  // A vec3 of a face and the float behind it, which is the face's own too (every vec3 read here
  // is followed by another field of the face).
  static __m128 load(const glm::vec3& v) { return _mm_loadu_ps(&v.x); }
  void set(int i, const ModelFace& from, int start, int end, glm::vec2 size) {
    a[i] = load(from.positions[start]);
    b[i] = load(from.positions[end]);
    na[i] = load(from.normals[start]);
    nb[i] = load(from.normals[end]);
    face[i] = load(from.faceNormal);
    sx[i] = size.x;
    sy[i] = size.y;
  }
  // The coordinates of the four lanes from `lanes`.
  static Vec3x4 coordinates(const __m128 lanes[4]) {
    __m128 x = lanes[0], y = lanes[1], z = lanes[2], w = lanes[3];
    _MM_TRANSPOSE4_PS(x, y, z, w);
    return {x, y, z};
  }
};

// acrossEdge of the edges: normalize(cross(B - A, face normal)), lane by lane as the scalar code; a
// lane whose face has no normal goes through the scalar code.
Vec3x4 acrossEdges(const Vec3x4& a, const Vec3x4& b, const Vec3x4& faceNormal) {
  const Vec3x4 across = cross(b - a, faceNormal);
  const int flat = _mm_movemask_ps(flatLanes(across));
  if (flat == 0) return normalize(across);
  StoredVec3x4 stored(normalize(across));
  const StoredVec3x4 storedA(a), storedB(b), storedFace(faceNormal);
  for (int i = 0; i < 4; ++i) {
    if (!(flat & (1 << i))) continue;
    const glm::vec3 lane = acrossEdge(storedB[i] - storedA[i], storedFace[i]);
    stored.x[i] = lane.x, stored.y[i] = lane.y, stored.z[i] = lane.z;
  }
  return stored.load();
}

// The corners and normals of the quads of a batch's edges: the fin, then the flap to the side of
// +n and the one to the side of -n (n: the normal of the plane of the edge and the fin).
struct BatchQuads {
  Vec3x4 finCorners[4], finNormal;
  Vec3x4 flapBase[2], flapTips[2][2], flapNormals[2];  // set when the batch has flaps
};

// The quads of lanes first to first + 3.
BatchQuads buildQuads(const EdgeLanes& lanes, int first, bool flaps) {
  const Vec3x4 a = EdgeLanes::coordinates(lanes.a + first), b = EdgeLanes::coordinates(lanes.b + first);
  const Vec3x4 na = EdgeLanes::coordinates(lanes.na + first), nb = EdgeLanes::coordinates(lanes.nb + first);
  const __m128 sx = _mm_loadu_ps(lanes.sx + first);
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
    const Vec3x4 across = acrossEdges(a, b, EdgeLanes::coordinates(lanes.face + first));
    finNormal = select(flatFin, -across, finNormal);
    n = select(flatN, across, n);
  }
  quads.finNormal = finNormal;
  if (!flaps) return quads;

  // The flaps: from part way up the fin, leaning to either side (extent scale 2, the fin's).
  const __m128 s = two, lean = _mm_set1_ps(0.2f);
  const __m128 sy = _mm_loadu_ps(lanes.sy + first);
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

// (x, y, z, 0) of each lane of v.
void lanesOf(const Vec3x4& v, __m128 lanes[4]) {
  __m128 x = v.x, y = v.y, z = v.z, w = _mm_setzero_ps();
  _MM_TRANSPOSE4_PS(x, y, z, w);
  lanes[0] = x, lanes[1] = y, lanes[2] = z, lanes[3] = w;
}

// The corners and normals of a batch's quads lane by lane, each (x, y, z, 0): [corner][lane],
// [lane], [corner][lane], [side][corner][lane] and [side][lane]. The flaps' are set when the batch
// has flaps.
struct QuadLanes {
  __m128 finCorners[4][kBatchEdges], finNormal[kBatchEdges];
  __m128 flapBase[2][kBatchEdges], flapTips[2][2][kBatchEdges], flapNormal[2][kBatchEdges];
};

// The quads of the first `used` lanes, four lanes at a time.
void quadLanesFourWide(const EdgeLanes& lanes, int used, bool flaps, QuadLanes& out) {
  for (int first = 0; first < used; first += 4) {
    const BatchQuads quads = buildQuads(lanes, first, flaps);
    for (int c = 0; c < 4; ++c) lanesOf(quads.finCorners[c], out.finCorners[c] + first);
    lanesOf(quads.finNormal, out.finNormal + first);
    if (!flaps) continue;
    for (int k = 0; k < 2; ++k) lanesOf(quads.flapBase[k], out.flapBase[k] + first);
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < 2; ++k) lanesOf(quads.flapTips[side][k], out.flapTips[side][k] + first);
      lanesOf(quads.flapNormals[side], out.flapNormal[side] + first);
    }
  }
}

}  // namespace

// The same arithmetic eight lanes wide, for processors with AVX2: each operation is the one of the
// four-lane code (no fused multiply-add, none contracted), so every lane has the same bits.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace edge_decal_avx2 {
namespace {

struct Vec3x8 {
  __m256 x, y, z;
};

Vec3x8 operator+(const Vec3x8& a, const Vec3x8& b) {
  return {_mm256_add_ps(a.x, b.x), _mm256_add_ps(a.y, b.y), _mm256_add_ps(a.z, b.z)};
}
Vec3x8 operator-(const Vec3x8& a, const Vec3x8& b) {
  return {_mm256_sub_ps(a.x, b.x), _mm256_sub_ps(a.y, b.y), _mm256_sub_ps(a.z, b.z)};
}
Vec3x8 operator*(const Vec3x8& a, __m256 s) {
  return {_mm256_mul_ps(a.x, s), _mm256_mul_ps(a.y, s), _mm256_mul_ps(a.z, s)};
}
Vec3x8 cross(const Vec3x8& a, const Vec3x8& b) {
  return {_mm256_sub_ps(_mm256_mul_ps(a.y, b.z), _mm256_mul_ps(b.y, a.z)),
          _mm256_sub_ps(_mm256_mul_ps(a.z, b.x), _mm256_mul_ps(b.z, a.x)),
          _mm256_sub_ps(_mm256_mul_ps(a.x, b.y), _mm256_mul_ps(b.x, a.y))};
}
__m256 lengthSquared(const Vec3x8& v) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v.x, v.x), _mm256_mul_ps(v.y, v.y)), _mm256_mul_ps(v.z, v.z));
}
Vec3x8 normalize(const Vec3x8& v) {
  return v * _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(lengthSquared(v)));
}
// All ones in the lanes where v has no length (or is not a number), as flatLanes.
__m256 flatLanes(const Vec3x8& v) { return _mm256_cmp_ps(lengthSquared(v), _mm256_setzero_ps(), _CMP_NGT_UQ); }
// ifSet in the lanes where mask is all ones, otherwise elsewhere.
Vec3x8 select(__m256 mask, const Vec3x8& ifSet, const Vec3x8& otherwise) {
  return {_mm256_blendv_ps(otherwise.x, ifSet.x, mask), _mm256_blendv_ps(otherwise.y, ifSet.y, mask),
          _mm256_blendv_ps(otherwise.z, ifSet.z, mask)};
}
Vec3x8 operator-(const Vec3x8& v) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  return {_mm256_xor_ps(v.x, sign), _mm256_xor_ps(v.y, sign), _mm256_xor_ps(v.z, sign)};
}

// acrossEdges of eight lanes: a lane whose face has no normal goes through the scalar code.
Vec3x8 acrossEdges(const Vec3x8& a, const Vec3x8& b, const Vec3x8& faceNormal) {
  const Vec3x8 across = cross(b - a, faceNormal);
  const int flat = _mm256_movemask_ps(flatLanes(across));
  const Vec3x8 normalized = normalize(across);
  if (flat == 0) return normalized;
  alignas(32) float x[8], y[8], z[8], ax[8], ay[8], az[8], bx[8], by[8], bz[8], fx[8], fy[8], fz[8];
  const auto store = [](const Vec3x8& v, float* vx, float* vy, float* vz) {
    _mm256_store_ps(vx, v.x);
    _mm256_store_ps(vy, v.y);
    _mm256_store_ps(vz, v.z);
  };
  store(normalized, x, y, z);
  store(a, ax, ay, az);
  store(b, bx, by, bz);
  store(faceNormal, fx, fy, fz);
  for (int i = 0; i < 8; ++i) {
    if (!(flat & (1 << i))) continue;
    const glm::vec3 lane = acrossEdge(glm::vec3(bx[i], by[i], bz[i]) - glm::vec3(ax[i], ay[i], az[i]),
                                      glm::vec3(fx[i], fy[i], fz[i]));
    x[i] = lane.x, y[i] = lane.y, z[i] = lane.z;
  }
  return {_mm256_load_ps(x), _mm256_load_ps(y), _mm256_load_ps(z)};
}

// Four registers of four floats transposed within each 128-bit half.
[[gnu::always_inline]] inline void transposeHalves(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
// The coordinates of eight lanes, lane i in element i.
[[gnu::always_inline]] inline Vec3x8 coordinates(const __m128 lanes[8]) {
  __m256 x = _mm256_set_m128(lanes[4], lanes[0]), y = _mm256_set_m128(lanes[5], lanes[1]);
  __m256 z = _mm256_set_m128(lanes[6], lanes[2]), w = _mm256_set_m128(lanes[7], lanes[3]);
  transposeHalves(x, y, z, w);
  return {x, y, z};
}
// (x, y, z, 0) of each lane of v.
[[gnu::always_inline]] inline void lanesOf(const Vec3x8& v, __m128 lanes[8]) {
  __m256 x = v.x, y = v.y, z = v.z, w = _mm256_setzero_ps();
  transposeHalves(x, y, z, w);
  const __m256 rows[4] = {x, y, z, w};
  for (int i = 0; i < 4; ++i) {
    lanes[i] = _mm256_castps256_ps128(rows[i]);
    lanes[i + 4] = _mm256_extractf128_ps(rows[i], 1);
  }
}

// buildQuads for all eight lanes at once.
void quadLanes(const EdgeLanes& lanes, bool flaps, QuadLanes& out) {
  const Vec3x8 a = coordinates(lanes.a), b = coordinates(lanes.b);
  const Vec3x8 na = coordinates(lanes.na), nb = coordinates(lanes.nb);
  const __m256 sx = _mm256_load_ps(lanes.sx);
  const __m256 below = _mm256_set1_ps(0.001f), two = _mm256_set1_ps(2.0f);
  Vec3x8 fin[4];
  fin[0] = a - na * below;
  fin[1] = b - nb * below;
  fin[2] = fin[0] + na * two * sx;
  fin[3] = fin[1] + nb * two * sx;
  for (int c = 0; c < 4; ++c) lanesOf(fin[c], out.finCorners[c]);
  const Vec3x8 finCross = cross(fin[2] - fin[0], fin[1] - fin[0]);
  const __m256 flatFin = flatLanes(finCross);
  Vec3x8 finNormal = normalize(finCross);
  const Vec3x8 nCross = cross(b - a, fin[2] - a);
  const __m256 flatN = flaps ? flatLanes(nCross) : _mm256_setzero_ps();
  Vec3x8 n = normalize(nCross);
  if (_mm256_movemask_ps(_mm256_or_ps(flatFin, flatN)) != 0) {
    const Vec3x8 across = acrossEdges(a, b, coordinates(lanes.face));
    finNormal = select(flatFin, -across, finNormal);
    n = select(flatN, across, n);
  }
  lanesOf(finNormal, out.finNormal);
  if (!flaps) return;

  const __m256 s = two, lean = _mm256_set1_ps(0.2f);
  const __m256 sy = _mm256_load_ps(lanes.sy);
  const Vec3x8 minusN = n * _mm256_set1_ps(-1.0f);
  const Vec3x8 base0 = a + na * sy * sx * s;
  const Vec3x8 base1 = b + nb * sy * sx * s;
  lanesOf(base0, out.flapBase[0]);
  lanesOf(base1, out.flapBase[1]);
  for (int side = 0; side < 2; ++side) {
    const Vec3x8& towards = side == 0 ? n : minusN;
    const Vec3x8 tip0 = base0 + normalize(towards + na * lean) * sx * s;
    const Vec3x8 tip1 = base1 + normalize(towards + nb * lean) * sx * s;
    lanesOf(tip0, out.flapTips[side][0]);
    lanesOf(tip1, out.flapTips[side][1]);
    lanesOf(normalize(cross(tip0 - a, b - a)), out.flapNormal[side]);
  }
}

}  // namespace
}  // namespace edge_decal_avx2
#pragma GCC pop_options

namespace {

// Off only where a test compares the two widths.
std::atomic<bool> eightWideAllowed{true};

// The quads of a batch's first `used` lanes, eight lanes wide where the processor allows.
void quadLanes(const EdgeLanes& lanes, int used, bool flaps, QuadLanes& out) {
  if (used > 4 && eightWideAllowed.load(std::memory_order_relaxed) &&
      platform::processorHasAvx2()) {
    edge_decal_avx2::quadLanes(lanes, flaps, out);
  } else {
    quadLanesFourWide(lanes, used, flaps, out);
  }
}

// Four floats of two vec3s (each held as x, y, z and a fourth value) laid end to end, as a quad
// stores them: (a.x, a.y, a.z, b.x), (a.y, a.z, b.x, b.y) and (a.z, b.x, b.y, b.z).
__m128 xyzAndX(__m128 a, __m128 b) {
  const __m128 zx = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // (a.z, a.z, b.x, b.x)
  return _mm_shuffle_ps(a, zx, _MM_SHUFFLE(2, 0, 1, 0));
}
__m128 yzAndXY(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 2, 1)); }
__m128 zAndXYZ(__m128 a, __m128 b) {
  const __m128 zx = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 3, 2));  // (a.z, a.w, b.x, b.y)
  return _mm_shuffle_ps(zx, b, _MM_SHUFFLE(2, 1, 2, 0));
}

// The twelve 16-byte pieces of an EdgeDecalQuad, in its order: edgeStart and edgeEnd.x; the rest
// of edgeEnd and the corners, then the start normal's x and y (four pieces); the rest of the
// start normal and the end normal; the texture coordinates (two); the quad normal and colour A;
// colour B, bones, weights and padding; the keys; material, texture location, sharing, padding
// and extent scale. An edge's quads differ in the corners, the texture coordinates, the normal
// and the texture location only.
struct QuadPieces {
  __m128 piece[12];

  void setCorners(__m128 edgeEnd, __m128 startNormal, const __m128 corners[4]) {
    piece[1] = yzAndXY(edgeEnd, corners[0]);
    piece[2] = zAndXYZ(corners[0], corners[1]);
    piece[3] = xyzAndX(corners[2], corners[3]);
    piece[4] = yzAndXY(corners[3], startNormal);
  }
  // The material, the texture location, shared (and three bytes of padding) and extent scale 2.
  void setLast(int32_t materialIndex, int32_t textureLocationIndex) {
    static_assert(offsetof(EdgeDecalQuad, materialIndex) == 176 && offsetof(EdgeDecalQuad, shared) == 184 &&
                  offsetof(EdgeDecalQuad, extentScale) == 188);
    piece[11] = _mm_castsi128_ps(_mm_setr_epi32(materialIndex, textureLocationIndex, 1, 0x40000000));  // 2.0f
  }
};

// The texture coordinates (x0, y0), (x1, y0), (x0, y1), (x1, y1) as setTexCoords lays them out:
// the two pieces of a quad that hold them.
void texCoordPieces(__m128 pieces[2], float x0, float y0, float x1, float y1) {
  pieces[0] = _mm_setr_ps(x0, y0, x1, y0);
  pieces[1] = _mm_setr_ps(x0, y1, x1, y1);
}

// What an edge-decal material gives each quad of its edges, worked out once per material: the
// texture coordinates of the fin (at the first texture location) and of the flaps to either side
// (the second location, each flap one half of it), whether the fin is drawn and whether there are
// flaps.
struct DecalPieces {
  const VXMaterial* material = nullptr;
  __m128 finTexCoords[2];
  __m128 flapTexCoords[2][2];  // [side][piece]
  // The same coordinates as the second half of a quad's second line, its first half zero.
  float finTexLine[16] = {};
  float flapTexLine[2][16] = {};
  int32_t flapLocation = 0;
  bool fin = false;
  bool flaps = false;

  explicit DecalPieces(const VXMaterial& from) : material(&from) {
    const MaterialEdgeDecal& decal = from.edgeDecalInfo;
    const glm::dvec4& location = decal.textureLocations.front();
    texCoordPieces(finTexCoords, static_cast<float>(location.x), static_cast<float>(location.y),
                   static_cast<float>(location.z), static_cast<float>(location.w));
    std::memcpy(finTexLine + 8, finTexCoords, sizeof finTexCoords);
    fin = !decal.discardFaces;
    const size_t locationCount = decal.textureLocations.size();
    flaps = locationCount >= 2;
    if (!flaps) return;
    flapLocation = static_cast<int32_t>(1 % locationCount);
    const glm::dvec4& flapAt = decal.textureLocations[flapLocation];
    const float x0 = static_cast<float>(flapAt.x), y0 = static_cast<float>(flapAt.y);
    const float x1 = static_cast<float>(flapAt.z), y1 = static_cast<float>(flapAt.w);
    const float ym = y0 + (y1 - y0) * 0.5f;
    texCoordPieces(flapTexCoords[0], x0, ym, x1, y0);
    texCoordPieces(flapTexCoords[1], x0, ym, x1, y1);
    for (int side = 0; side < 2; ++side) {
      std::memcpy(flapTexLine[side] + 8, flapTexCoords[side], sizeof flapTexCoords[side]);
    }
  }
};

// How a batch's quads are stored: through the cache sixteen bytes at a time, or around it
// (non-temporal stores), sixteen bytes or a whole line at a time.
enum class QuadStores { Cached, Streamed, StreamedLines };

// What an edge's quads share beside its ends and normals: colour A, the piece with colour B,
// bones and weights, the piece with the keys, the material, and its material's pieces.
struct EdgeTail {
  __m128 colourA;  // colour A in the first lane
  __m128 bonesPiece, keysPiece;
  int32_t materialIndex;
  const DecalPieces* decal;
};

void putQuad(EdgeDecalQuad* to, const QuadPieces& quad, bool streamed) {
  static_assert(sizeof(EdgeDecalQuad) == sizeof(QuadPieces));
  __m128i* into = reinterpret_cast<__m128i*>(to);
  if (streamed) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) _mm_stream_si128(into + k, _mm_castps_si128(quad.piece[k]));
  } else {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) _mm_storeu_si128(into + k, _mm_castps_si128(quad.piece[k]));
  }
}

// The quads of a batch's first `used` edges from `to` on, sixteen-byte pieces at a time; returns
// the place after the last.
EdgeDecalQuad* putBatchQuads(EdgeDecalQuad* to, const EdgeLanes& lanes, const QuadLanes& quads,
                             const EdgeTail tails[], int used, bool streamed) {
  for (int i = 0; i < used; ++i) {
    const EdgeTail& tail = tails[i];
    const DecalPieces& decal = *tail.decal;
    const __m128 edgeStart = lanes.a[i], edgeEnd = lanes.b[i];
    const __m128 startNormal = lanes.na[i], endNormal = lanes.nb[i];
    QuadPieces quad;
    quad.piece[0] = xyzAndX(edgeStart, edgeEnd);
    quad.piece[5] = zAndXYZ(startNormal, endNormal);
    quad.piece[9] = tail.bonesPiece;
    quad.piece[10] = tail.keysPiece;
    if (decal.fin) {
      const __m128 corners[4] = {quads.finCorners[0][i], quads.finCorners[1][i], quads.finCorners[2][i],
                                 quads.finCorners[3][i]};
      quad.setCorners(edgeEnd, startNormal, corners);
      quad.piece[6] = decal.finTexCoords[0];
      quad.piece[7] = decal.finTexCoords[1];
      quad.piece[8] = xyzAndX(quads.finNormal[i], tail.colourA);
      quad.setLast(tail.materialIndex, 0);
      putQuad(to++, quad, streamed);
    }
    if (!decal.flaps) continue;
    quad.setLast(tail.materialIndex, decal.flapLocation);
    for (int side = 0; side < 2; ++side) {
      const __m128 flapCorners[4] = {quads.flapBase[0][i], quads.flapBase[1][i], quads.flapTips[side][0][i],
                                     quads.flapTips[side][1][i]};
      quad.setCorners(edgeEnd, startNormal, flapCorners);
      quad.piece[6] = decal.flapTexCoords[side][0];
      quad.piece[7] = decal.flapTexCoords[side][1];
      quad.piece[8] = xyzAndX(quads.flapNormal[side][i], tail.colourA);
      putQuad(to++, quad, streamed);
    }
  }
  return to;
}

}  // namespace

// The quads written a line at a time, for processors with AVX-512: sixteen edges go through the
// arithmetic together, one register per coordinate, and each quad's three lines are put together
// from whole registers by transposes, two-source permutes and blends.
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace edge_decal_avx512 {
namespace {

// Four (x, y, z, w) registers side by side.
[[gnu::always_inline]] inline __m512 fourLanes(__m128 l0, __m128 l1, __m128 l2, __m128 l3) {
  const __m512 low = _mm512_insertf32x4(_mm512_zextps128_ps512(l0), l1, 1);
  return _mm512_insertf32x4(_mm512_insertf32x4(low, l2, 2), l3, 3);
}

// Three coordinates of sixteen edges side by side, with the operations of Vec3x4 (the same bits).
struct Vec3x16 {
  __m512 x, y, z;
};

[[gnu::always_inline]] inline Vec3x16 operator+(const Vec3x16& a, const Vec3x16& b) {
  return {_mm512_add_ps(a.x, b.x), _mm512_add_ps(a.y, b.y), _mm512_add_ps(a.z, b.z)};
}
[[gnu::always_inline]] inline Vec3x16 operator-(const Vec3x16& a, const Vec3x16& b) {
  return {_mm512_sub_ps(a.x, b.x), _mm512_sub_ps(a.y, b.y), _mm512_sub_ps(a.z, b.z)};
}
[[gnu::always_inline]] inline Vec3x16 operator*(const Vec3x16& a, __m512 s) {
  return {_mm512_mul_ps(a.x, s), _mm512_mul_ps(a.y, s), _mm512_mul_ps(a.z, s)};
}
[[gnu::always_inline]] inline Vec3x16 cross(const Vec3x16& a, const Vec3x16& b) {
  return {_mm512_sub_ps(_mm512_mul_ps(a.y, b.z), _mm512_mul_ps(b.y, a.z)),
          _mm512_sub_ps(_mm512_mul_ps(a.z, b.x), _mm512_mul_ps(b.z, a.x)),
          _mm512_sub_ps(_mm512_mul_ps(a.x, b.y), _mm512_mul_ps(b.x, a.y))};
}
[[gnu::always_inline]] inline __m512 lengthSquared(const Vec3x16& v) {
  return _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(v.x, v.x), _mm512_mul_ps(v.y, v.y)), _mm512_mul_ps(v.z, v.z));
}
[[gnu::always_inline]] inline Vec3x16 normalize(const Vec3x16& v) {
  return v * _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_maskz_sqrt_ps(0xFFFF, lengthSquared(v)));
}
// The lanes where v has no length (or is not a number), as flatLanes.
[[gnu::always_inline]] inline __mmask16 flatLanes(const Vec3x16& v) {
  return _mm512_cmp_ps_mask(lengthSquared(v), _mm512_setzero_ps(), _CMP_NGT_UQ);
}
[[gnu::always_inline]] inline Vec3x16 select(__mmask16 mask, const Vec3x16& ifSet, const Vec3x16& otherwise) {
  return {_mm512_mask_blend_ps(mask, otherwise.x, ifSet.x), _mm512_mask_blend_ps(mask, otherwise.y, ifSet.y),
          _mm512_mask_blend_ps(mask, otherwise.z, ifSet.z)};
}
[[gnu::always_inline]] inline Vec3x16 operator-(const Vec3x16& v) {
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const auto flip = [sign](__m512 c) { return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(c), sign)); };
  return {flip(v.x), flip(v.y), flip(v.z)};
}

// The coordinates of sixteen lanes, lane i in element i: four registers of four lanes each
// (lanes m, 4 + m, 8 + m and 12 + m in register m), transposed within each sixteen-byte part.
[[gnu::always_inline]] inline Vec3x16 coordinates(const __m128 lanes[16]) {
  const __m512 r0 = fourLanes(lanes[0], lanes[4], lanes[8], lanes[12]);
  const __m512 r1 = fourLanes(lanes[1], lanes[5], lanes[9], lanes[13]);
  const __m512 r2 = fourLanes(lanes[2], lanes[6], lanes[10], lanes[14]);
  const __m512 r3 = fourLanes(lanes[3], lanes[7], lanes[11], lanes[15]);
  const __m512 t0 = _mm512_maskz_unpacklo_ps(0xFFFF, r0, r1), t1 = _mm512_maskz_unpackhi_ps(0xFFFF, r0, r1);
  const __m512 t2 = _mm512_maskz_unpacklo_ps(0xFFFF, r2, r3), t3 = _mm512_maskz_unpackhi_ps(0xFFFF, r2, r3);
  return {_mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
          _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0))};
}

// acrossEdges of sixteen lanes: a lane whose face has no normal goes through the scalar code.
Vec3x16 acrossEdges(const Vec3x16& a, const Vec3x16& b, const Vec3x16& faceNormal) {
  const Vec3x16 across = cross(b - a, faceNormal);
  const unsigned flat = flatLanes(across);
  const Vec3x16 normalized = normalize(across);
  if (flat == 0) return normalized;
  alignas(64) float x[16], y[16], z[16], ax[16], ay[16], az[16], bx[16], by[16], bz[16], fx[16], fy[16], fz[16];
  const auto store = [](const Vec3x16& v, float* vx, float* vy, float* vz) {
    _mm512_store_ps(vx, v.x);
    _mm512_store_ps(vy, v.y);
    _mm512_store_ps(vz, v.z);
  };
  store(normalized, x, y, z);
  store(a, ax, ay, az);
  store(b, bx, by, bz);
  store(faceNormal, fx, fy, fz);
  for (int i = 0; i < 16; ++i) {
    if (!(flat & (1u << i))) continue;
    const glm::vec3 lane = acrossEdge(glm::vec3(bx[i], by[i], bz[i]) - glm::vec3(ax[i], ay[i], az[i]),
                                      glm::vec3(fx[i], fy[i], fz[i]));
    x[i] = lane.x, y[i] = lane.y, z[i] = lane.z;
  }
  return {_mm512_load_ps(x), _mm512_load_ps(y), _mm512_load_ps(z)};
}

// The corners and normals of sixteen edges' quads, as buildQuads works them out.
struct WideQuads {
  Vec3x16 fin[4], finNormal;
  Vec3x16 flapBase[2], flapTips[2][2], flapNormals[2];
};

void buildWideQuads(const EdgeLanes& lanes, bool flaps, WideQuads& quads) {
  const Vec3x16 a = coordinates(lanes.a), b = coordinates(lanes.b);
  const Vec3x16 na = coordinates(lanes.na), nb = coordinates(lanes.nb);
  const __m512 sx = _mm512_load_ps(lanes.sx);
  const __m512 below = _mm512_set1_ps(0.001f), two = _mm512_set1_ps(2.0f);
  Vec3x16* const fin = quads.fin;
  fin[0] = a - na * below;
  fin[1] = b - nb * below;
  fin[2] = fin[0] + na * two * sx;
  fin[3] = fin[1] + nb * two * sx;
  const Vec3x16 finCross = cross(fin[2] - fin[0], fin[1] - fin[0]);
  const __mmask16 flatFin = flatLanes(finCross);
  Vec3x16 finNormal = normalize(finCross);
  const Vec3x16 nCross = cross(b - a, fin[2] - a);
  const __mmask16 flatN = flaps ? flatLanes(nCross) : __mmask16(0);
  Vec3x16 n = normalize(nCross);
  if ((flatFin | flatN) != 0) {
    const Vec3x16 across = acrossEdges(a, b, coordinates(lanes.face));
    finNormal = select(flatFin, -across, finNormal);
    n = select(flatN, across, n);
  }
  quads.finNormal = finNormal;
  if (!flaps) return;

  const __m512 s = two, lean = _mm512_set1_ps(0.2f);
  const __m512 sy = _mm512_load_ps(lanes.sy);
  const Vec3x16 minusN = n * _mm512_set1_ps(-1.0f);
  const Vec3x16 base0 = a + na * sy * sx * s;
  const Vec3x16 base1 = b + nb * sy * sx * s;
  quads.flapBase[0] = base0;
  quads.flapBase[1] = base1;
  for (int side = 0; side < 2; ++side) {
    const Vec3x16& towards = side == 0 ? n : minusN;
    const Vec3x16 tip0 = base0 + normalize(towards + na * lean) * sx * s;
    const Vec3x16 tip1 = base1 + normalize(towards + nb * lean) * sx * s;
    quads.flapTips[side][0] = tip0;
    quads.flapTips[side][1] = tip1;
    quads.flapNormals[side] = normalize(cross(tip0 - a, b - a));
  }
}

// Lanes m, 4 + m, 8 + m and 12 + m of v, as (x, y, z, -) in the four sixteen-byte parts.
template <int m>
[[gnu::always_inline]] inline __m512 partsOf(const Vec3x16& v) {
  const __m512i xy = _mm512_setr_epi32(m, 16 + m, 0, 0, 4 + m, 20 + m, 0, 0, 8 + m, 24 + m, 0, 0, 12 + m, 28 + m, 0, 0);
  const __m512i withZ = _mm512_setr_epi32(0, 1, 16 + m, 3, 4, 5, 20 + m, 7, 8, 9, 24 + m, 11, 12, 13, 28 + m, 15);
  return _mm512_permutex2var_ps(_mm512_permutex2var_ps(v.x, xy, v.y), withZ, v.z);
}

// Four registers of four sixteen-byte parts transposed: part j of result k is part k of register j.
[[gnu::always_inline]] inline void transposeParts(__m512& p0, __m512& p1, __m512& p2, __m512& p3) {
  const __m512 t0 = _mm512_maskz_shuffle_f32x4(0xFFFF, p0, p1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 t1 = _mm512_maskz_shuffle_f32x4(0xFFFF, p0, p1, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 t2 = _mm512_maskz_shuffle_f32x4(0xFFFF, p2, p3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 t3 = _mm512_maskz_shuffle_f32x4(0xFFFF, p2, p3, _MM_SHUFFLE(3, 2, 3, 2));
  p0 = _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, _MM_SHUFFLE(2, 0, 2, 0));
  p1 = _mm512_maskz_shuffle_f32x4(0xFFFF, t0, t2, _MM_SHUFFLE(3, 1, 3, 1));
  p2 = _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, _MM_SHUFFLE(2, 0, 2, 0));
  p3 = _mm512_maskz_shuffle_f32x4(0xFFFF, t1, t3, _MM_SHUFFLE(3, 1, 3, 1));
}

// The quads of lanes m, 4 + m, 8 + m and 12 + m (those below `used`), each written at its place
// from `to` on (`at`: each lane's first quad).
template <int m>
void putWideQuads(float* to, const size_t at[16], const EdgeLanes& lanes, const WideQuads& quads,
                  const EdgeTail tails[], int used, bool flaps) {
  // From (edge start, edge end, start normal, end normal) as elements 0-15 and the corners (0-3) as
  // 16-31: the first line is the edge's ends and the corners up to corner 3's x; the second begins
  // with the rest of corner 3 and the normals, and ends with the texture coordinates. The third is
  // the quad normal, colour A, the bones and keys pieces and the material's piece.
  const __m512i firstLine = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28);
  const __m512i secondLine = _mm512_setr_epi32(29, 30, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 0);
  constexpr __mmask16 texCoordLanes = 0xFF00, normalLanes = 0x0007;
  // The corners of each lane's quads, one register a quad, and the normals by part.
  __m512 fin[4] = {partsOf<m>(quads.fin[0]), partsOf<m>(quads.fin[1]), partsOf<m>(quads.fin[2]),
                   partsOf<m>(quads.fin[3])};
  transposeParts(fin[0], fin[1], fin[2], fin[3]);
  const __m512 finNormal = partsOf<m>(quads.finNormal);
  __m512 flap[2][4], flapNormal[2];  // set when the batch has flaps
  if (flaps) {
    const __m512 base0 = partsOf<m>(quads.flapBase[0]), base1 = partsOf<m>(quads.flapBase[1]);
    for (int side = 0; side < 2; ++side) {
      flap[side][0] = base0;
      flap[side][1] = base1;
      flap[side][2] = partsOf<m>(quads.flapTips[side][0]);
      flap[side][3] = partsOf<m>(quads.flapTips[side][1]);
      transposeParts(flap[side][0], flap[side][1], flap[side][2], flap[side][3]);
      flapNormal[side] = partsOf<m>(quads.flapNormals[side]);
    }
  }
  const auto put = [firstLine, secondLine](float* into, __m512 edge, __m512 corners, __m512 texCoords, __m512 last,
                                           __m512 normal) {
    _mm512_stream_ps(into, _mm512_permutex2var_ps(edge, firstLine, corners));
    const __m512 second = _mm512_permutex2var_ps(edge, secondLine, corners);
    _mm512_stream_ps(into + 16, _mm512_mask_blend_ps(texCoordLanes, second, texCoords));
    _mm512_stream_ps(into + 32, _mm512_mask_blend_ps(normalLanes, last, normal));
  };
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const int i = 4 * j + m;
    if (i >= used) break;
    const EdgeTail& tail = tails[i];
    const DecalPieces& decal = *tail.decal;
    float* into = to + at[i] * (sizeof(EdgeDecalQuad) / sizeof(float));
    const __m512 edge = fourLanes(lanes.a[i], lanes.b[i], lanes.na[i], lanes.nb[i]);
    // Part j of a normal's register brought to the first part.
    const __m512i part = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                                          _mm512_set1_epi32(4 * j));
    QuadPieces last;
    last.setLast(tail.materialIndex, 0);
    const __m128 colourA = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(tail.colourA), 12));  // in lane 3
    __m512 lastLine = fourLanes(colourA, tail.bonesPiece, tail.keysPiece, last.piece[11]);
    if (decal.fin) {
      put(into, edge, fin[j], _mm512_loadu_ps(decal.finTexLine), lastLine,
          _mm512_maskz_permutexvar_ps(0xFFFF, part, finNormal));
      into += 48;
    }
    if (!decal.flaps) continue;
    lastLine = _mm512_castsi512_ps(_mm512_mask_set1_epi32(_mm512_castps_si512(lastLine), 0x2000, decal.flapLocation));
    for (int side = 0; side < 2; ++side) {
      put(into, edge, flap[side][j], _mm512_loadu_ps(decal.flapTexLine[side]), lastLine,
          _mm512_maskz_permutexvar_ps(0xFFFF, part, flapNormal[side]));
      into += 48;
    }
  }
}

// The quads of a batch of up to sixteen edges, worked out sixteen lanes at a time and put together
// line by line, each line streamed to its place from `to` on (aligned to a line) as soon as it is
// made; returns the place after the last.
EdgeDecalQuad* putWideBatchQuads(EdgeDecalQuad* to, const EdgeLanes& lanes, const EdgeTail tails[], int used,
                                 bool flaps) {
  WideQuads quads;
  buildWideQuads(lanes, flaps, quads);
  size_t at[16];
  size_t count = 0;
  for (int i = 0; i < used; ++i) {
    at[i] = count;
    const DecalPieces& decal = *tails[i].decal;
    count += (decal.fin ? 1 : 0) + (decal.flaps ? 2 : 0);
  }
  float* const into = reinterpret_cast<float*>(to);
  putWideQuads<0>(into, at, lanes, quads, tails, used, flaps);
  putWideQuads<1>(into, at, lanes, quads, tails, used, flaps);
  putWideQuads<2>(into, at, lanes, quads, tails, used, flaps);
  putWideQuads<3>(into, at, lanes, quads, tails, used, flaps);
  return to + count;
}

}  // namespace
}  // namespace edge_decal_avx512
#pragma GCC pop_options

namespace {

// Set only by tests.
std::atomic<EdgeDecalStores> storesChosen{EdgeDecalStores::Automatic};

// How `count` quads from `out` on are stored. A list larger than the cache a core keeps nearest
// (2 MB) goes around the cache: the stores do not wait for each line to be read first, which is
// most of the time of writing it when other cores keep the memory busy, and the lists the reader
// reads again are not pushed out by one that it only writes. Where the processor has AVX-512 and
// the list starts on a line, each line is written whole by one store. Streamed stores need
// sixteen-byte alignment, which every block of the model's lists has.
QuadStores quadStoresFor(const EdgeDecalQuad* out, size_t count) {
  constexpr size_t kCachedBytes = size_t(2) << 20;
  const auto address = reinterpret_cast<uintptr_t>(out);
  const bool lines = platform::processorHasAvx512() && address % 64 == 0;
  switch (storesChosen.load(std::memory_order_relaxed)) {
    case EdgeDecalStores::Cached:
      return QuadStores::Cached;
    case EdgeDecalStores::Streamed:
      return address % 16 == 0 ? QuadStores::Streamed : QuadStores::Cached;
    case EdgeDecalStores::StreamedLines:
      break;
    case EdgeDecalStores::Automatic:
      if (count * sizeof(EdgeDecalQuad) <= kCachedBytes) return QuadStores::Cached;
      break;
  }
  if (lines) return QuadStores::StreamedLines;
  return address % 16 == 0 ? QuadStores::Streamed : QuadStores::Cached;
}

}  // namespace

void EdgeDecalBuilder::finish(Model& model, const MaterialTable& materialTable) {
  std::vector<CollectedFin> fins;
  fins.swap(fins_);
  std::vector<FinMark> marks;
  marks.swap(finMarks_);
  // The keys stay until the quads are made; the look-up tables go now.
  positions_ = std::vector<uint32_t>();
  lines_ = std::vector<EdgeLine>();
  overflow_ = std::unordered_map<uint64_t, uint32_t>();

  size_t kept = 0;
  for (const FinMark& mark : marks) kept += mark.sharing == kShared;
  model.edgeDecals.clear();
  // Room for a fin and two flaps per kept edge, each quad written whole in its place; what stays
  // unused is dropped at the end.
  EdgeDecalQuad* const out = appendUnwritten(model.edgeDecals, kept * 3);
  size_t written = 0;

  // Kept edges go eight at a time (sixteen when the quads are written a line at a time) through the
  // arithmetic of their quads (the normalisations are most of it), then their quads are written in
  // edge order: the fin unless the material discards its faces, then the two flaps when it has at
  // least two texture locations.
  uint32_t batchPieces[kWideBatchEdges];
  std::vector<DecalPieces> pieces;  // one per edge-decal material met, in the order met
  EdgeLanes lanes;
  int used = 0;
  bool batchHasFlaps = false;
  const VXMaterial* lastMaterial = nullptr;
  int32_t lastIndex = 0;
  uint32_t lastPieces = 0;
  const QuadStores stores = quadStoresFor(out, kept * 3);
  const bool lines = stores == QuadStores::StreamedLines;
  EdgeTail tails[kWideBatchEdges];
  const int batchEdges = lines ? kWideBatchEdges : kBatchEdges;
  const uint64_t* const keyOf = keyOf_.data();
  auto writeBatch = [&] {
    for (int i = used; i < batchEdges; ++i) lanes.unset(i);
    // The materials' pieces are not moved any more: the batch's edges have all been met.
    for (int i = 0; i < used; ++i) tails[i].decal = &pieces[batchPieces[i]];
    if (lines) {
      const EdgeDecalQuad* const end =
          edge_decal_avx512::putWideBatchQuads(out + written, lanes, tails, used, batchHasFlaps);
      written = static_cast<size_t>(end - out);
    } else {
      QuadLanes quads;
      quadLanes(lanes, used, batchHasFlaps, quads);
      EdgeDecalQuad* const to =
          putBatchQuads(out + written, lanes, quads, tails, used, stores == QuadStores::Streamed);
      written = static_cast<size_t>(to - out);
    }
    used = 0;
    batchHasFlaps = false;
  };

  for (size_t f = 0; f < fins.size(); ++f) {
    if (marks[f].sharing != kShared) continue;
    // Neighbouring edges mostly share their material.
    const int32_t materialIndex = marks[f].material;
    if (!lastMaterial || materialIndex != lastIndex) {
      lastMaterial = materialTable.materialWithIndex(materialIndex);
      lastIndex = materialIndex;
      if (lastMaterial) {
        lastPieces = 0;
        while (lastPieces < pieces.size() && pieces[lastPieces].material != lastMaterial) ++lastPieces;
        if (lastPieces == pieces.size()) pieces.emplace_back(*lastMaterial);
      }
    }
    if (!lastMaterial) continue;
    const CollectedFin& fin = fins[f];
    const ModelFace& face = faceOf(fin);
    batchPieces[used] = lastPieces;
    batchHasFlaps = batchHasFlaps || pieces[lastPieces].flaps;
    lanes.set(used, face, fin.start, fin.end, lastMaterial->edgeDecalInfo.size);
    // What the edge's quads share beside its ends and normals (as the lanes read them from the
    // face): colours, bones, keys and material. Only shared edges are kept.
    uint32_t colorA = 0, colorB = 0, bones = 0, weights = 0;
    std::memcpy(&colorA, face.colorA, 4);
    std::memcpy(&colorB, face.colorB, 4);
    if (fin.skinned) {
      const uint8_t boneBytes[4] = {face.boneIndices[fin.start][0], face.boneIndices[fin.start][1],
                                    face.boneIndices[fin.end][0], face.boneIndices[fin.end][1]};
      std::memcpy(&bones, boneBytes, 4);
      weights = face.boneWeights[fin.start] | static_cast<uint32_t>(face.boneWeights[fin.end]) << 8;
    }
    static_assert(offsetof(EdgeDecalQuad, colorB) == 144 && offsetof(EdgeDecalQuad, boneIndices) == 148 &&
                  offsetof(EdgeDecalQuad, boneWeights) == 152 && offsetof(EdgeDecalQuad, startKey) == 160);
    EdgeTail& tail = tails[used];
    tail.colourA = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(colorA)));
    tail.bonesPiece = _mm_castsi128_ps(
        _mm_setr_epi32(static_cast<int>(colorB), static_cast<int>(bones), static_cast<int>(weights), 0));
    tail.keysPiece = _mm_castsi128_ps(
        _mm_set_epi64x(static_cast<long long>(keyOf[fin.endId]), static_cast<long long>(keyOf[fin.startId])));
    tail.materialIndex = face.materialIndex;
    if (++used == batchEdges) writeBatch();
  }
  if (used > 0) writeBatch();
  // The streamed stores are seen by other threads before whatever this thread stores next.
  if (stores != QuadStores::Cached) _mm_sfence();
  model.edgeDecals.resize(written);
  release();
}

bool allowEightLaneEdgeDecals(bool allowed) {
  eightWideAllowed.store(allowed, std::memory_order_relaxed);
  return platform::processorHasAvx2();
}

bool chooseEdgeDecalStores(EdgeDecalStores stores) {
  storesChosen.store(stores, std::memory_order_relaxed);
  return platform::processorHasAvx512();
}
