#pragma once
// An allocator for the engine's large, short-lived arrays (a model's faces and decal fins, tens of
// megabytes for a big model). Blocks of 8 MB and more are aligned to 2 MB and offered to the kernel
// for transparent huge pages: the first write to a fresh block then faults in one page per 2 MB
// instead of one per 4 KB, which on a virtual machine is most of the cost of filling the block.
// Smaller blocks come from the ordinary operator new, whose heap hands freed blocks out again
// without new faults (a fresh huge page costs its whole 2 MB of zeroing). Stateless and thread-safe; containers with
// this allocator compare equal and move their blocks as those with std::allocator do.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace large_block {

inline constexpr size_t kHugePageSize = size_t(2) << 20;
inline constexpr size_t kSmallestLargeBlock = size_t(8) << 20;

// A block of at least `bytes` bytes; `bytes` must be the same when it is given back.
inline void* allocate(size_t bytes) {
  if (bytes < kSmallestLargeBlock) return ::operator new(bytes);
  const size_t rounded = (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  void* block = std::aligned_alloc(kHugePageSize, rounded);
  if (!block) throw std::bad_alloc();
  madvise(block, rounded, MADV_HUGEPAGE);  // a hint: without huge pages the block is ordinary memory
  return block;
}

inline void release(void* block, size_t bytes) {
  if (bytes < kSmallestLargeBlock) ::operator delete(block);
  else std::free(block);
}

}  // namespace large_block

template <class T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_block::allocate(count * sizeof(T)));
  }
  void deallocate(T* block, size_t count) noexcept { large_block::release(block, count * sizeof(T)); }

  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};
