#pragma once
// An allocator for the engine's large, short-lived arrays (a model's faces and decal fins, tens of
// megabytes for a big model). Blocks of 8 MB and more are aligned to 2 MB and offered to the kernel
// for transparent huge pages: the first write to a fresh block then faults in one page per 2 MB
// instead of one per 4 KB, which on a virtual machine is most of the cost of filling the block.
// The kernel zeroes every fresh page, which costs as much as filling it (on a virtual machine more:
// a 58 MB face list read into fresh memory took 2.5 times as long as into a kept block): a freed
// large block is therefore kept (at most kRetainedBytes in all, the oldest given back first) and
// handed to the next request that it fits without wasting more than half of the request. Kept
// blocks serve the next model read only: the model reader gives back whatever is still kept when a
// model is read (releaseRetained), so a program that has finished loading holds none. Smaller
// blocks come from the ordinary operator new, whose heap hands freed blocks out again the same way.
// Thread-safe (the kept blocks are guarded by one lock); containers with this allocator compare
// equal and move their blocks as those with std::allocator do.
#include <cstddef>
#include <new>

namespace large_block {

inline constexpr size_t kHugePageSize = size_t(2) << 20;
inline constexpr size_t kSmallestLargeBlock = size_t(8) << 20;
inline constexpr size_t kRetainedBytes = size_t(64) << 20;

// A block of at least `bytes` bytes; `bytes` must be the same when it is given back.
void* allocate(size_t bytes);
void release(void* block, size_t bytes) noexcept;

// The bytes of the freed large blocks kept for reuse.
size_t retainedBytes();
// Gives every kept block back to the system.
void releaseRetained() noexcept;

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
