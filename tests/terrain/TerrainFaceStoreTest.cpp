#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include "terrain/HugePageBlocks.h"
#include "terrain/TerrainFaceStore.h"
#include "TerrainTestSupport.h"

namespace {

// A store with the 20 base faces, as a terrain sets them up.
class FaceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int f = 0; f < 20; ++f) {
      TerrainFace* face = store.allocateFace();
      face->uniqueID = static_cast<FaceID>(f);
      face->meshIndex = -1;
      store.baseFaces[f] = face;
      store.facesByLevel[0][face->uniqueID] = face;
    }
  }

  // Splits a face's record into four children (records only: the tree as the lookups see it).
  void split(TerrainFace* face) {
    for (int k = 0; k < 4; ++k) {
      TerrainFace* child = store.allocateFace();
      child->parent = face;
      child->parentSubdivisionIndex = static_cast<uint8_t>(k);
      child->level = static_cast<uint8_t>(face->level + 1);
      child->uniqueID = childFaceID(face->uniqueID, face->level, k);
      store.facesByLevel[child->level][child->uniqueID] = child;
      face->children[k] = child;
    }
  }

  // Takes the children out again and gives their slots back, child 0 first.
  void merge(TerrainFace* face) {
    for (TerrainFace*& child : face->children) {
      store.facesByLevel[child->level].erase(child->uniqueID);
      store.releaseFaceSlot(child);
      child = nullptr;
    }
  }

  TerrainFaceStore store;
};

TEST_F(FaceStoreTest, NewStoreHasOneBlockAndTheBaseFaces) {
  EXPECT_EQ(store.faceCapacity, 16384u);
  EXPECT_EQ(store.faceBlocks.size(), 1u);
  EXPECT_EQ(store.facesUsed, 20u);
  EXPECT_EQ(store.getFaceWithID(7), store.baseFaces[7]);
  EXPECT_EQ(store.baseFaces[7]->poolIndex, 7u);
}

TEST_F(FaceStoreTest, GrowingPastABlockLogsAndKeepsFacesInPlace) {
  terrain_test::LogCapture log;
  TerrainFace* first = store.baseFaces[0];
  std::vector<TerrainFace*> faces;
  while (store.facesUsed < 16384) faces.push_back(store.allocateFace());
  EXPECT_FALSE(log.contains("realloc face buffer"));
  TerrainFace* extra = store.allocateFace();
  EXPECT_TRUE(log.contains("realloc face buffer:32768"));
  EXPECT_EQ(store.faceCapacity, 32768u);
  EXPECT_EQ(store.faceBlocks.size(), 2u);
  EXPECT_EQ(extra->poolIndex, 16384u);
  EXPECT_EQ(store.faceAtSlot(16384), extra);
  EXPECT_EQ(store.baseFaces[0], first);
  EXPECT_EQ(store.faceAtSlot(0), first);
  EXPECT_EQ(store.faceAtSlot(16383), faces.back());
}

TEST_F(FaceStoreTest, BlocksPastAGroupOfBlocksKeepEverySlotApart) {
  // Past the first group of blocks and into the second group's second block.
  constexpr uint32_t kBlock = TerrainFaceStore::kFaceBlockSize;
  const uint32_t total = (TerrainFaceStore::kFaceBlocksPerGroup + 1) * kBlock + 1;
  for (TerrainFace* base : store.baseFaces) base->maxAltitude = base->poolIndex;
  size_t lastMapped = store.mappedBytes();
  while (store.facesUsed < total) {
    TerrainFace* face = store.allocateFace();
    face->uniqueID = face->poolIndex;
    face->maxAltitude = static_cast<double>(face->poolIndex);
    if (face->poolIndex % kBlock == 0) {
      ASSERT_GT(store.mappedBytes(), lastMapped) << "block " << face->poolIndex / kBlock;
      lastMapped = store.mappedBytes();
    }
  }
  ASSERT_EQ(store.faceBlocks.size(), TerrainFaceStore::kFaceBlocksPerGroup + 2);
  // Every record keeps what was written to it: no two slots share memory.
  for (uint32_t slot = 0; slot < total; ++slot) {
    const TerrainFace* face = store.faceAtSlot(slot);
    ASSERT_EQ(face->poolIndex, slot);
    ASSERT_EQ(face->uniqueID, slot);
    ASSERT_EQ(face->maxAltitude, static_cast<double>(slot));
  }
  EXPECT_EQ(store.faceAtSlot(kBlock), store.faceAtSlot(kBlock - 1) + 1) << "blocks of a group";
}

TEST_F(FaceStoreTest, FreedSlotsAreReusedLastInFirstOutWithEmptyContainers) {
  TerrainFace* base = store.baseFaces[3];
  split(base);
  std::vector<uint32_t> released;
  for (TerrainFace* child : base->children) {
    child->objectIDs->insert(99);
    child->anchors->insert(5);
    child->decals->push_back(TerrainDecal{});
    child->lodDistance = 3.0;
    child->meshIndex = 12;
    released.push_back(child->poolIndex);
  }
  merge(base);
  EXPECT_EQ(store.getFaceWithID(childFaceID(3, 0, 2)), nullptr) << "merged-away face is gone";

  for (int i = 3; i >= 0; --i) {
    TerrainFace* reused = store.allocateFace();
    EXPECT_EQ(reused->poolIndex, released[i]);
    EXPECT_TRUE(reused->objectIDs->empty());
    EXPECT_TRUE(reused->anchors->empty());
    EXPECT_TRUE(reused->decals->empty());
    EXPECT_EQ(reused->decals->capacity(), 0u);
    EXPECT_EQ(reused->lodDistance, 0.0);
    EXPECT_EQ(reused->meshIndex, 0);
    EXPECT_EQ(reused->children[0], nullptr);
  }
  EXPECT_EQ(store.allocateFace()->poolIndex, 24u) << "then the pool grows again";
}

TEST_F(FaceStoreTest, NewContainersAreEmptyWithTheirShape) {
  TerrainFace* face = store.allocateFace();
  EXPECT_TRUE(face->objectIDs->empty());
  EXPECT_GE(face->anchors->bucket_count(), 8u);
  EXPECT_FLOAT_EQ(face->anchors->max_load_factor(), 1.0f);
  EXPECT_TRUE(face->decals->empty());
}

TEST_F(FaceStoreTest, LookupsByIDAndPath) {
  TerrainFace* base = store.baseFaces[19];
  split(base);
  split(base->children[2]);
  TerrainFace* leaf = base->children[2]->children[1];

  EXPECT_EQ(store.getFaceWithID(leaf->uniqueID), leaf);
  for (uint64_t level = 22; level < 32; ++level)
    EXPECT_EQ(store.getFaceWithID(19 | (level << 5)), nullptr) << level;

  EXPECT_EQ(store.getFaceForPath({19}), base);
  EXPECT_EQ(store.getFaceForPath({19, 2, 1}), leaf);
  EXPECT_EQ(store.getFaceForPath({19, 2, 1, 0}), nullptr) << "below the loaded tree";
  EXPECT_EQ(store.getFaceForPath({19, 3, 0}), nullptr);
  EXPECT_EQ(store.getFaceForPath({}), nullptr);
  EXPECT_EQ(store.getFaceForPath({20}), nullptr);
  EXPECT_EQ(store.getFaceForPath({19, 4}), nullptr);
}

TEST_F(FaceStoreTest, VertsAreFoundOrCreatedClearedAndStayInPlace) {
  bool created = false;
  TerrainFaceVert& v = store.findOrCreateVert(0x10000020, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(v.uniqueID, 0x10000020u);
  EXPECT_TRUE(v.faces.empty());
  EXPECT_EQ(v.edgeParentA, nullptr);
  EXPECT_EQ(v.offset, 0);
  EXPECT_EQ(v.sharedLuaState, nullptr);
  v.level = 4;
  for (VertID id = 100; id < 2000; ++id) store.findOrCreateVert(id);
  TerrainFaceVert& again = store.findOrCreateVert(0x10000020, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(&again, &v);
  EXPECT_EQ(again.level, 4);
  EXPECT_EQ(store.getVertWithID(5), nullptr);
  EXPECT_EQ(store.verts.begin()->first, 100u) << "the map is ordered by ID";
}

TEST_F(FaceStoreTest, AnchorSetsStartInTheRecordAndGrowOntoTheHeap) {
  TerrainFace* face = store.allocateFace();
  FaceAnchorSet& anchors = *face->anchors;
  EXPECT_TRUE(face->anchorBuckets.inUse) << "the first buckets are the record's";
  EXPECT_LE(anchors.bucket_count() * sizeof(void*), sizeof(face->anchorBuckets.slots));

  for (uint64_t key = 1; key <= 500; ++key) anchors.insert(key * 0x9E3779B97F4A7C15ull);
  EXPECT_FALSE(face->anchorBuckets.inUse) << "grown buckets leave the room free";
  EXPECT_EQ(anchors.size(), 500u);
  for (uint64_t key = 1; key <= 500; ++key) {
    ASSERT_EQ(anchors.count(key * 0x9E3779B97F4A7C15ull), 1u) << key;
  }
  const FaceAnchorSet copy = anchors;
  EXPECT_EQ(copy.get_allocator().room, nullptr) << "a copy lives on the heap";
  EXPECT_EQ(copy, anchors);

  // A slot given back and handed out again has an empty set that takes new keys.
  const uint32_t slot = face->poolIndex;
  store.releaseFaceSlot(face);
  TerrainFace* again = store.allocateFace();
  ASSERT_EQ(again->poolIndex, slot);
  EXPECT_TRUE(again->anchors->empty());
  EXPECT_GE(again->anchors->bucket_count(), 8u);
  again->anchors->insert(7);
  EXPECT_EQ(again->anchors->count(7), 1u);
  EXPECT_EQ(copy.size(), 500u);
}

TEST_F(FaceStoreTest, LevelMapEntriesComeFromThePoolAndAreReused) {
  TerrainFace* face = store.baseFaces[0];
  auto& map = store.facesByLevel[9];
  const auto fill = [&] {
    // More entries than one pool block holds.
    for (FaceID id = 0; id < 200000; ++id) map[(id << 5) | 9] = face + (id & 1);
  };
  const size_t before = store.mappedBytes();
  fill();
  const size_t filled = store.mappedBytes();
  EXPECT_GE(filled - before, 2 * size_t(2 << 20)) << "the entries are counted with the blocks";
  EXPECT_EQ(map.size(), 200000u);
  EXPECT_EQ(map.at((12345 << 5) | 9), face + 1);
  const auto copy = map;
  EXPECT_EQ(copy.get_allocator().pool, nullptr) << "a copy lives on the heap";

  map.clear();
  fill();
  EXPECT_EQ(store.mappedBytes(), filled) << "entries given back are taken again";
  EXPECT_EQ(map.size(), 200000u);
  for (FaceID id = 0; id < 200000; id += 997) ASSERT_EQ(map.at((id << 5) | 9), face + (id & 1));
  EXPECT_EQ(copy.size(), 200000u);
}

TEST_F(FaceStoreTest, LargeLevelMapBucketArraysAreCountedBlocksAndKeepTheHeapMapsOrder) {
  TerrainFace* face = store.baseFaces[0];
  auto& map = store.facesByLevel[9];
  std::unordered_map<FaceID, TerrainFace*> heapMap;
  const size_t before = store.mappedBytes();
  for (FaceID id = 0; id < 100000; ++id) {
    const FaceID key = (((id * 7919) % 100000) << 5) | 9;
    map[key] = face;
    heapMap[key] = face;
  }
  ASSERT_EQ(map.bucket_count(), heapMap.bucket_count());
  const size_t bucketBytes = hugePageBlockBytes(map.bucket_count() * sizeof(void*));
  ASSERT_GE(map.bucket_count() * sizeof(void*), FaceMapEntryPool::kBlockBucketBytes);
  // Walks see the entries in the order of a heap map given the same inserts.
  std::vector<FaceID> order, heapOrder;
  for (const auto& [id, f] : map) order.push_back(id);
  for (const auto& [id, f] : heapMap) heapOrder.push_back(id);
  EXPECT_EQ(order, heapOrder);
  const size_t filled = store.mappedBytes();
  EXPECT_GE(filled - before, bucketBytes) << "the bucket array is counted while held";

  // Emptied and shrunk, the map gives its bucket array back; the entries' blocks stay.
  map.clear();
  map.rehash(0);
  EXPECT_LT(map.bucket_count() * sizeof(void*), FaceMapEntryPool::kBlockBucketBytes);
  EXPECT_EQ(store.mappedBytes(), filled - bucketBytes);
  for (FaceID id = 0; id < 100000; ++id) map[(id << 5) | 9] = face + 1;
  EXPECT_EQ(map.size(), 100000u);
  for (FaceID id = 0; id < 100000; id += 101) ASSERT_EQ(map.at((id << 5) | 9), face + 1);
  EXPECT_EQ(store.mappedBytes(),
            filled - bucketBytes + hugePageBlockBytes(map.bucket_count() * sizeof(void*)));
}

// The process's page faults so far that needed no reading from disk (a fresh page's first touch).
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(HugePageBlocksTest, ReleasedBlocksAreTakenAgainBySameSizedRequests) {
  // A size no store asks for, so that only this test's blocks are kept under it.
  constexpr size_t kBytes = (size_t(3) << 20) + 12345;
  EXPECT_EQ(hugePageBlockBytes(kBytes), (size_t(3) << 20) + 16384);
  auto* first = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
  const long beforeFirst = minorFaults();
  std::memset(first, 0xA5, kBytes);
  const long firstTouch = minorFaults() - beforeFirst;
  EXPECT_GT(firstTouch, 0) << "a fresh block faults on first touch";
  freeHugePageBlock(first, kBytes);

  auto* second = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
  EXPECT_EQ(second, first);
  const long beforeSecond = minorFaults();
  std::memset(second, 0x5A, kBytes);
  // Its pages are still there (unless the kernel was short of memory in between).
  EXPECT_LT(minorFaults() - beforeSecond, firstTouch) << "a kept block is not faulted in again";
  EXPECT_EQ(second[kBytes - 1], 0x5A);
  auto* third = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
  EXPECT_NE(third, second) << "a kept block is handed out once";
  freeHugePageBlock(second, kBytes);
  freeHugePageBlock(third, kBytes);
}

// Whether every page of `bytes` from `block` on is in memory.
bool pagesResident(const void* block, size_t bytes) {
  std::vector<unsigned char> pages((bytes + 4095) / 4096);
  if (mincore(const_cast<void*>(block), bytes, pages.data()) != 0) return false;
  return std::all_of(pages.begin(), pages.end(), [](unsigned char page) { return (page & 1) != 0; });
}

// Whether the machine has swap space (/proc/swaps lists more than its heading).
bool machineHasSwap() {
  std::ifstream swaps("/proc/swaps");
  std::string line;
  int lines = 0;
  while (std::getline(swaps, line)) lines += line.empty() ? 0 : 1;
  return lines > 1;
}

// Reads and writes of a block that no sanitizer watches. A sanitizer keeps shadow memory beside
// the bytes the program touches, and its first touch of that shadow faults too: in a watched
// touch, the process's fault count would be mostly the sanitizer's (a thousand and more for 2 MiB
// under the thread sanitizer), whatever the block's own pages do.
__attribute__((noinline, no_sanitize("address", "thread"))) size_t firstNonZeroPage(const unsigned char* block,
                                                                                    size_t bytes) {
  const volatile unsigned char* at = block;
  for (size_t offset = 0; offset < bytes; offset += 4096) {
    if (at[offset] != 0) return offset;
  }
  return bytes;
}

__attribute__((noinline, no_sanitize("address", "thread"))) void fillUnwatched(unsigned char* block, size_t bytes,
                                                                                unsigned char value) {
  volatile unsigned char* at = block;
  for (size_t offset = 0; offset < bytes; ++offset) at[offset] = value;
}

TEST(HugePageBlocksTest, APreparedBlockIsTakenByTheNextRequestWithItsTouchedPartInPlace) {
  // Prepared on another thread (as a loading world does for the client terrain), taken here: the
  // touched part reads as zeros and does not fault again. The kernel short of memory may still
  // take such pages back (or split a huge page of zeros into shared zero pages) between the two,
  // so a few attempts are made, each with a block of its own.
  constexpr size_t kBytes = (size_t(5) << 20) + 4321;  // a size no store asks for
  constexpr size_t kTouched = size_t(2) << 20;
  // The same part of a fresh block faults (kept until the end, so nothing reuses it).
  auto* fresh = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
  const long beforeFresh = minorFaults();
  fillUnwatched(fresh, kTouched, 0x3C);
  ASSERT_GT(minorFaults() - beforeFresh, 0);

  std::vector<unsigned char*> taken;
  std::vector<long> faults;
  bool inPlace = false;
  for (int attempt = 0; attempt < 5 && !inPlace; ++attempt) {
    std::thread([&] { prepareHugePageBlock(kBytes, kTouched); }).join();
    auto* block = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
    for (unsigned char* earlier : taken) ASSERT_NE(block, earlier) << "a prepared block is handed out once";
    ASSERT_NE(block, fresh);
    taken.push_back(block);
    // In memory before this thread touches it: where the kernel gives huge pages, a block nobody
    // prepared also faults only once, so the fault count alone cannot tell the two apart.
    const bool resident = pagesResident(block, kTouched);
    const long before = minorFaults();
    ASSERT_EQ(firstNonZeroPage(block, kTouched), kTouched) << "the touched part reads as zeros";
    fillUnwatched(block, kTouched, 0x3C);
    faults.push_back(minorFaults() - before);
    // In small pages the touched part is 512 faults; a stray one elsewhere in the process may count.
    inPlace = resident && faults.back() < 8;
  }
  EXPECT_TRUE(inPlace) << "the prepared pages were not in place in any attempt (faults on touch: "
                       << ::testing::PrintToString(faults) << ")";
  auto* other = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
  for (unsigned char* each : taken) EXPECT_NE(other, each) << "a prepared block is handed out once";
  taken.push_back(other);
  for (unsigned char* each : taken) freeHugePageBlock(each, kBytes);
  freeHugePageBlock(fresh, kBytes);
}

TEST(HugePageBlocksTest, APreparedBlocksPagesAreNotMarkedFree) {
  // Pages marked free are the first a kernel short of memory takes back, at any time. Asked to
  // page the prepared part out, it can drop only those: the others have nowhere to go without swap.
#if !defined(MADV_PAGEOUT)
  GTEST_SKIP() << "no MADV_PAGEOUT here";
#else
  if (machineHasSwap()) GTEST_SKIP() << "with swap, paging out moves any page";
  constexpr size_t kBytes = (size_t(5) << 20) + 8765;  // a size no store asks for
  constexpr size_t kTouched = size_t(2) << 20;
  std::thread([&] { prepareHugePageBlock(kBytes, kTouched); }).join();
  auto* block = static_cast<unsigned char*>(allocateHugePageBlock(kBytes));
  if (madvise(block, kTouched, MADV_PAGEOUT) != 0) {
    freeHugePageBlock(block, kBytes);
    GTEST_SKIP() << "the kernel does not page out on request";
  }
  EXPECT_TRUE(pagesResident(block, kTouched)) << "the prepared pages were dropped";
  freeHugePageBlock(block, kBytes);
#endif
}

TEST(FaceStoreReuseTest, RecordsInReusedBlocksStartCleared) {
  // A store whose records are dirtied everywhere, then released: the next store's records come
  // from the same memory and must still start as a new store's do.
  auto dirty = std::make_unique<TerrainFaceStore>();
  for (int i = 0; i < 3000; ++i) {
    TerrainFace* face = dirty->allocateFace();
    face->parent = face;
    for (TerrainFace*& child : face->children) child = face;
    for (TerrainFace*& neighbour : face->neighbours) neighbour = face;
    face->uniqueID = 0xCDCD;
    face->level = 9;
    face->anchorLevel = 9;
    face->steepness = 5.0;
    face->lodDistance = 9.0;
    face->meshIndex = 77;
    face->normal = glm::dvec3(1.0);
    face->anchors->insert(i);
    face->objectIDs->insert(i);
  }
  for (VertID id = 1; id < 3000; ++id) dirty->findOrCreateVert(id).altitude = 3.0;
  dirty.reset();

  TerrainFaceStore store;
  for (int i = 0; i < 3000; ++i) {
    const TerrainFace* face = store.allocateFace();
    ASSERT_EQ(face->poolIndex, static_cast<uint32_t>(i));
    ASSERT_EQ(face->parent, nullptr);
    for (const TerrainFace* child : face->children) ASSERT_EQ(child, nullptr);
    for (const TerrainFace* neighbour : face->neighbours) ASSERT_EQ(neighbour, nullptr);
    ASSERT_EQ(face->uniqueID, 0u);
    ASSERT_EQ(face->level, 0);
    ASSERT_EQ(face->anchorLevel, 0);
    ASSERT_EQ(face->steepness, 0.0);
    ASSERT_EQ(face->lodDistance, 0.0);
    ASSERT_EQ(face->meshIndex, 0);
    ASSERT_EQ(face->normal, glm::dvec3(0.0));
    ASSERT_TRUE(face->anchors->empty());
    ASSERT_TRUE(face->objectIDs->empty());
    ASSERT_TRUE(face->decals->empty());
  }
  for (VertID id = 1; id < 3000; ++id) {
    bool created = false;
    const TerrainFaceVert& vert = store.findOrCreateVert(id, &created);
    ASSERT_TRUE(created);
    ASSERT_EQ(vert.altitude, 0.0);
    ASSERT_TRUE(vert.faces.empty());
  }
}

}  // namespace
