#include "foundation/LargeBlockAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Words = std::vector<uint64_t, LargeBlockAllocator<uint64_t>>;

// Lists on both sides of the large-block size keep their contents through growth, copy and move;
// large blocks start on a huge-page boundary.
TEST(LargeBlockAllocator, ListsKeepTheirContentsOnBothSidesOfTheLargeBlockSize) {
  const size_t words = large_block::kSmallestLargeBlock / sizeof(uint64_t);
  for (size_t count : {size_t(1), size_t(1000), words - 1, words, words * 3 + 7}) {
    SCOPED_TRACE(count);
    Words list;
    for (size_t i = 0; i < count; ++i) list.push_back(i * 2654435761u);  // grows through both kinds
    if (list.capacity() * sizeof(uint64_t) >= large_block::kSmallestLargeBlock) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(list.data()) % large_block::kHugePageSize, 0u);
    }
    Words copy = list;
    Words moved = std::move(list);
    ASSERT_EQ(copy.size(), count);
    ASSERT_EQ(moved.size(), count);
    for (size_t i = 0; i < count; i += 1 + count / 97) {
      EXPECT_EQ(copy[i], i * 2654435761u);
      EXPECT_EQ(moved[i], i * 2654435761u);
    }
    EXPECT_EQ(moved.back(), (count - 1) * 2654435761u);
  }
}

// A freed large block goes back to the next request it fits without wasting more than half of
// it, whole even when a smaller request had it; blocks past the kept total go back to the system.
TEST(LargeBlockAllocator, FreedLargeBlocksAreHandedOutAgain) {
  using namespace large_block;
  const size_t large = kSmallestLargeBlock * 2;
  void* first = allocate(large);
  static_cast<char*>(first)[large - 1] = 1;
  release(first, large);
  const size_t keptWithFirst = retainedBytes();
  ASSERT_GE(keptWithFirst, large);

  void* same = allocate(large - 4096);  // the same number of huge pages
  EXPECT_EQ(same, first);
  EXPECT_EQ(retainedBytes(), keptWithFirst - large);
  release(same, large - 4096);

  void* tooSmall = allocate(kSmallestLargeBlock);  // would leave half of the kept block unused
  EXPECT_NE(tooSmall, first);
  const size_t keptBeforeSmaller = retainedBytes();
  void* smaller = allocate(large * 3 / 4);
  EXPECT_EQ(smaller, first);
  EXPECT_EQ(retainedBytes(), keptBeforeSmaller - large);
  release(smaller, large * 3 / 4);
  EXPECT_EQ(retainedBytes(), keptBeforeSmaller) << "the block came back with its whole size";
  release(tooSmall, kSmallestLargeBlock);

  void* huge = allocate(kRetainedBytes + kHugePageSize);
  const size_t keptBeforeHuge = retainedBytes();
  release(huge, kRetainedBytes + kHugePageSize);
  EXPECT_EQ(retainedBytes(), keptBeforeHuge);

  std::vector<void*> many;
  for (size_t i = 0; i < 2 * kRetainedBytes / large; ++i) many.push_back(allocate(large));
  for (void* block : many) release(block, large);
  EXPECT_LE(retainedBytes(), kRetainedBytes);
}

TEST(LargeBlockAllocator, RefusesCountsPastTheAddressSpace) {
  LargeBlockAllocator<uint64_t> allocator;
  EXPECT_THROW(allocator.allocate(static_cast<size_t>(-1) / 4), std::bad_array_new_length);
}

}  // namespace
