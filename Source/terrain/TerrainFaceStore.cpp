#include "terrain/TerrainFaceStore.h"

#include <new>

#include "foundation/Log.h"
#include "terrain/HugePageBlocks.h"

namespace {
// About 2 MiB of map entries per block: one huge page.
constexpr size_t kFaceMapBlockBytes = FaceMapEntryPool::kEntryBytes * 87381;
}  // namespace

FaceMapEntryPool::~FaceMapEntryPool() {
  for (char* block : blocks_) freeHugePageBlock(block, kFaceMapBlockBytes);
}

void FaceMapEntryPool::addBlock() {
  blocks_.reserve(blocks_.size() + 1);
  next_ = static_cast<char*>(allocateHugePageBlock(kFaceMapBlockBytes));
  blocks_.push_back(next_);
  end_ = next_ + kFaceMapBlockBytes;
}

void* FaceMapEntryPool::takeBuckets(size_t bytes) {
  void* buckets = allocateHugePageBlock(bytes);
  bucketBytes_ += hugePageBlockBytes(bytes);
  return buckets;
}

void FaceMapEntryPool::giveBuckets(void* buckets, size_t bytes) {
  freeHugePageBlock(buckets, bytes);
  bucketBytes_ -= hugePageBlockBytes(bytes);
}

size_t FaceMapEntryPool::mappedBytes() const {
  return blocks_.size() * hugePageBlockBytes(kFaceMapBlockBytes) + bucketBytes_;
}

TerrainFaceStore::TerrainFaceStore() {
  for (FaceLevelMap& map : facesByLevel) {
    map = FaceLevelMap(FaceLevelMap::allocator_type(&faceMapEntries));
  }
  addBlock();
}

TerrainFaceStore::~TerrainFaceStore() {
  // The faces' containers live in their records.
  for (uint32_t slot = 0; slot < facesUsed; ++slot) faceAtSlot(slot)->~TerrainFace();
  // Last block first: the blocks released last are taken first, so the next store gets back the
  // memory this one used in the order it used it (the last group may be partly untouched).
  while (!faceBlocks.empty()) faceBlocks.pop_back();
}

namespace {
constexpr size_t kFaceBlockBytes = sizeof(TerrainFace) * TerrainFaceStore::kFaceBlockSize;
constexpr size_t kFaceHugePage = size_t(2) << 20;
constexpr size_t wholeHugePages(size_t bytes) {
  return (bytes + kFaceHugePage - 1) & ~(kFaceHugePage - 1);
}
constexpr size_t kFaceGroupBytes =
    wholeHugePages(kFaceBlockBytes * TerrainFaceStore::kFaceBlocksPerGroup);
}  // namespace

void TerrainFaceStore::prepareFirstBlocks() {
  constexpr size_t kFirstHugePage = kFaceHugePage;
  prepareHugePageBlock(kFaceGroupBytes, kFirstHugePage);
  prepareHugePageBlock(kFaceMapBlockBytes, kFirstHugePage);
  prepareHugePageBlock(TerrainVertMap::chunkBytes(), kFirstHugePage);
}

size_t TerrainFaceStore::mappedBytes() const {
  // Whole groups, and of the last group the huge pages its blocks reach into.
  const size_t groups = faceBlocks.size() / kFaceBlocksPerGroup;
  const size_t rest = faceBlocks.size() % kFaceBlocksPerGroup;
  return groups * kFaceGroupBytes + wholeHugePages(rest * kFaceBlockBytes) + verts.mappedBytes() +
         faceMapEntries.mappedBytes();
}

void TerrainFaceStore::FaceBlockRelease::operator()(TerrainFace* block) const {
  if (groupBytes) freeHugePageBlock(block, groupBytes);
}

void TerrainFaceStore::addBlock() {
  const size_t inGroup = faceBlocks.size() % kFaceBlocksPerGroup;
  if (inGroup == 0) {
    faceBlocks.emplace_back(static_cast<TerrainFace*>(allocateHugePageBlock(kFaceGroupBytes)),
                            FaceBlockRelease{kFaceGroupBytes});
  } else {
    TerrainFace* first = faceBlocks[faceBlocks.size() - inGroup].get();
    faceBlocks.emplace_back(first + inGroup * kFaceBlockSize, FaceBlockRelease{0});
  }
  faceCapacity = static_cast<uint32_t>(faceBlocks.size()) * kFaceBlockSize;
}

TerrainFace* TerrainFaceStore::allocateFace() {
  TerrainFace* face;
  uint32_t slot;
  if (!freeFaceSlots.empty()) {
    slot = freeFaceSlots.back();
    freeFaceSlots.pop_back();
    face = faceAtSlot(slot);
    face->objectIDs->clear();
    face->anchors->clear();
    std::vector<TerrainDecal>().swap(*face->decals);
  } else {
    if (facesUsed >= faceCapacity) {
      addBlock();
      VXLog("realloc face buffer:%d", faceCapacity);
    }
    slot = facesUsed++;
    // Default-initialised: the containers empty, the other fields set below or by the caller.
    face = new (faceAtSlot(slot)) TerrainFace;
    face->objectIDs = &face->objectIDsStorage;
    face->anchors = &face->anchorsStorage;
    face->anchors->max_load_factor(1.0f);
    face->anchors->rehash(8);
    face->decals = &face->decalsStorage;
  }
  face->parent = nullptr;
  for (TerrainFace*& child : face->children) child = nullptr;
  for (TerrainFace*& neighbour : face->neighbours) neighbour = nullptr;
  face->uniqueID = 0;
  face->level = 0;
  face->targetLevel = 0;
  face->parentSubdivisionIndex = 0;
  face->anchorLevel = 0;
  face->steepness = 0.0;
  // A base face's normal is never computed; a reused or fresh slot must not hand it on unset.
  face->normal = glm::dvec3(0.0);
  face->minAltitude = 0.0;
  face->maxAltitude = 0.0;
  face->hasMeshData = 0;
  face->meshSlot = 0;
  face->meshValue = 0;
  face->meshIndex = 0;
  face->meshState = 0;
  face->lodDistance = 0.0;
  face->poolIndex = slot;
  prefetchNextFaceSlot();
  return face;
}

void TerrainFaceStore::prefetchNextFaceSlot() const {
  // The record handed out four allocations from now: a split takes its four records one right
  // after the other, so the next one would still be on its way; the nearer ones were fetched by
  // the allocations before.
  constexpr size_t kAhead = 4;
  const TerrainFace* next = nullptr;
  if (freeFaceSlots.size() >= kAhead) {
    next = faceAtSlot(freeFaceSlots[freeFaceSlots.size() - kAhead]);
  } else {
    const size_t slot = facesUsed + (kAhead - 1 - freeFaceSlots.size());
    if (slot < faceCapacity) next = faceAtSlot(static_cast<uint32_t>(slot));
  }
  if (next) prefetchRecordForWriting(next, sizeof(TerrainFace));
}

TerrainFace* TerrainFaceStore::getFaceWithID(FaceID id) const {
  const int level = faceIDLevel(id);
  if (level >= kTerrainMaxLevels) return nullptr;
  const auto& map = facesByLevel[level];
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

TerrainFace* TerrainFaceStore::getFaceForPath(std::vector<uint8_t> path) const {
  if (path.empty() || path[0] >= baseFaces.size()) return nullptr;
  TerrainFace* face = baseFaces[path[0]];
  for (size_t i = 1; face && i < path.size(); ++i) {
    if (!face->children[0] || path[i] > 3) return nullptr;
    face = face->children[path[i]];
  }
  return face;
}

TerrainFaceVert& TerrainFaceStore::findOrCreateVert(VertID id, bool* created) {
  auto [it, inserted] = verts.try_emplace(id);
  if (inserted) it->second.uniqueID = id;
  if (created) *created = inserted;
  return it->second;
}

TerrainFaceVert* TerrainFaceStore::getVertWithID(VertID id) {
  auto it = verts.find(id);
  return it == verts.end() ? nullptr : &it->second;
}
