#pragma once
// The loaded subdivision tree's storage: the face pool (blocks of 16384 records that never move,
// slots reused last-in first-out, mapped in huge pages), the per-level face maps (their entries
// pooled the same way) and the vertex map.
//
// The terrain derives from this; everything here belongs to the terrain's own thread.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "terrain/TerrainFace.h"
#include "terrain/TerrainVertMap.h"

// The entries of the per-level face maps: 24-byte records handed out from mapped blocks and
// reused last-in first-out, instead of one heap allocation per face. Belongs to one store.
class FaceMapEntryPool {
 public:
  static constexpr size_t kEntryBytes = 24;

  FaceMapEntryPool() = default;
  ~FaceMapEntryPool();
  FaceMapEntryPool(const FaceMapEntryPool&) = delete;
  FaceMapEntryPool& operator=(const FaceMapEntryPool&) = delete;

  void* take() {
    if (free_) {
      FreeEntry* entry = free_;
      free_ = entry->next;
      return entry;
    }
    if (next_ == end_) addBlock();
    void* entry = next_;
    next_ += kEntryBytes;
    return entry;
  }
  void give(void* entry) { free_ = new (entry) FreeEntry{free_}; }

  // A large bucket array of the maps: a block of its own, kept for the next array of that size
  // when released (the maps double through the same sizes as every tree grows), instead of heap
  // memory that is mapped afresh and returned at each doubling.
  static constexpr size_t kBlockBucketBytes = size_t(64) << 10;
  void* takeBuckets(size_t bytes);
  void giveBuckets(void* buckets, size_t bytes);

  size_t mappedBytes() const;

 private:
  struct FreeEntry {
    FreeEntry* next;
  };
  void addBlock();

  std::vector<char*> blocks_;
  size_t bucketBytes_ = 0;
  char* next_ = nullptr;
  char* end_ = nullptr;
  FreeEntry* free_ = nullptr;
};

// The level maps' allocator: single entries from the store's pool, bucket arrays from the heap.
// A copy of a map draws from the heap.
template <class T>
struct FaceMapAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  FaceMapAllocator() = default;
  explicit FaceMapAllocator(FaceMapEntryPool* pool) : pool(pool) {}
  template <class U>
  FaceMapAllocator(const FaceMapAllocator<U>& other) : pool(other.pool) {}

  static constexpr bool kPooled =
      sizeof(T) <= FaceMapEntryPool::kEntryBytes && alignof(T) <= alignof(void*);

  T* allocate(size_t n) {
    if (kPooled && n == 1 && pool) return static_cast<T*>(pool->take());
    if (pool && n * sizeof(T) >= FaceMapEntryPool::kBlockBucketBytes) {
      return static_cast<T*>(pool->takeBuckets(n * sizeof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (kPooled && n == 1 && pool) {
      pool->give(p);
      return;
    }
    if (pool && n * sizeof(T) >= FaceMapEntryPool::kBlockBucketBytes) {
      pool->giveBuckets(p, n * sizeof(T));
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  FaceMapAllocator select_on_container_copy_construction() const { return FaceMapAllocator(); }
  template <class U>
  bool operator==(const FaceMapAllocator<U>& other) const {
    return pool == other.pool;
  }

  FaceMapEntryPool* pool = nullptr;
};

using FaceLevelMap = std::unordered_map<FaceID, TerrainFace*, std::hash<FaceID>,
                                        std::equal_to<FaceID>,
                                        FaceMapAllocator<std::pair<const FaceID, TerrainFace*>>>;

class TerrainFaceStore {
 public:
  static constexpr uint32_t kFaceBlockSize = 16384;
  static constexpr int kFaceBlockShift = 14;

  TerrainFaceStore();
  // Frees the containers of every slot ever used and the blocks. The vertices' Lua references are
  // the owner's to release before this runs.
  virtual ~TerrainFaceStore();

  TerrainFaceStore(const TerrainFaceStore&) = delete;
  TerrainFaceStore& operator=(const TerrainFaceStore&) = delete;

  // Readies, on the calling thread (any), the first block of each kind a new store takes (its
  // face group, level-map entries and vertex chunk) with the huge page its first records fill
  // faulted in: a store made soon after on another thread (the client terrain, on the main thread
  // while a world loads) finds them in place instead of having the kernel zero them then. A block
  // another store takes first in between is simply ready for that one.
  static void prepareFirstBlocks();

  // A face record with only `poolIndex` set and its bookkeeping fields cleared; its `anchors`,
  // `objectIDs` and `decals` containers exist and are empty. A freed slot is reused before the
  // pool grows; growing logs "realloc face buffer:%d" with the new capacity.
  TerrainFace* allocateFace();
  // Gives a face's slot back (the caller has already taken it out of its level map).
  void releaseFaceSlot(const TerrainFace* face) { freeFaceSlots.push_back(face->poolIndex); }

  TerrainFace* faceAtSlot(uint32_t slot) const {
    return faceBlocks[slot >> kFaceBlockShift].get() + (slot & (kFaceBlockSize - 1));
  }

  // The loaded face with that ID, or null (also for an ID whose level field is above 21).
  TerrainFace* getFaceWithID(FaceID id) const;
  // The loaded face reached by a path: the base face index, then one child index per level; null
  // when the path leaves the loaded tree or is malformed.
  TerrainFace* getFaceForPath(std::vector<uint8_t> path) const;

  // Find-or-insert in the vertex map; a new record starts cleared with `uniqueID` set.
  TerrainFaceVert& findOrCreateVert(VertID id, bool* created = nullptr);
  // The vertex with that ID, or null.
  TerrainFaceVert* getVertWithID(VertID id);

  // The bytes of the face blocks and vertex chunks, which are mapped apart from the heap (and of
  // whatever else the subclass maps so).
  virtual size_t mappedBytes() const;

  // Face pool. A block is raw storage for kFaceBlockSize records; a record is constructed when its
  // slot is first handed out (so its memory is first touched then) and destroyed with the store.
  // Blocks are cut one after another from groups of kFaceBlocksPerGroup: a group is a whole number
  // of huge pages, where a block alone would end part-way into one and have that part mapped in
  // small pages, each first touch a fault of its own. The first block of a group releases it.
  static constexpr size_t kFaceBlocksPerGroup = 16;
  struct FaceBlockRelease {
    size_t groupBytes = 0;  // 0 for the blocks after a group's first
    void operator()(TerrainFace* block) const;
  };
  std::vector<std::unique_ptr<TerrainFace, FaceBlockRelease>> faceBlocks;
  uint32_t faceCapacity = 0;
  uint32_t facesUsed = 0;
  std::vector<uint32_t> freeFaceSlots;

  // The 20 base faces in base-face order (set by the terrain's constructor).
  std::array<TerrainFace*, 20> baseFaces{};
  // Where the level maps' entries live (before the maps, so that it outlives them).
  FaceMapEntryPool faceMapEntries;
  // Per level, every face of the loaded tree (split faces stay in their maps).
  std::array<FaceLevelMap, kTerrainMaxLevels> facesByLevel;
  // Every vertex that exists, orphans awaiting the purge included, ordered by ID.
  TerrainVertMap verts;

 private:
  void addBlock();
  void prefetchNextFaceSlot() const;
};
