#include "terrain/HugePageBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// The records in a block hold the only pointers to heap memory of their own (a face's containers,
// say). The leak checker scans the heap, globals and stacks but not mapped memory, so under the
// address sanitizer every block is made one of its roots while it exists.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define PELMORA_LEAK_CHECKER_ROOTS 1
#endif

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kPage = 4096;
}  // namespace

size_t hugePageBlockBytes(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

#if defined(__linux__)

namespace {

// Released blocks, kept for the next store as the heap keeps freed memory: a fresh block costs a
// fault and the zeroing of every page on first touch, a kept one nothing. The kernel may still
// take a kept block's huge pages back when memory runs short (they are marked free), and blocks
// beyond the limit are unmapped at once. The parts in small pages (blocks under a huge page, and
// the ends past a block's last whole huge page) are kept as they are up to a smaller limit: marked
// free, each of their pages costs a trap of its own when it is written again.
constexpr size_t kKeptBlockLimit = size_t(1) << 30;
constexpr size_t kKeptSmallPageLimit = size_t(64) << 20;

struct KeptBlocks {
  std::mutex mutex;
  struct Block {
    void* block;
    size_t size;         // mapped bytes
    size_t smallPages;   // bytes of its small-page part kept as they were (not marked free)
  };
  std::vector<Block> blocks;
  size_t bytes = 0;
  size_t smallPageBytes = 0;  // the sum of the blocks' `smallPages`
};

// The bytes of a block mapped in small pages: all of a block under a huge page, else the end past
// its last whole huge page (blocks start on a huge-page boundary).
size_t smallPageBytes(size_t size) { return size < kHugePage ? size : size % kHugePage; }

KeptBlocks& keptBlocks() {
  // Never destroyed: stores may be released during static destruction.
  static KeptBlocks* kept = new KeptBlocks;
  return *kept;
}

void* takeKeptBlock(size_t size) {
  KeptBlocks& kept = keptBlocks();
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (size_t i = kept.blocks.size(); i-- > 0;) {
    if (kept.blocks[i].size != size) continue;
    void* block = kept.blocks[i].block;
    kept.smallPageBytes -= kept.blocks[i].smallPages;
    kept.blocks.erase(kept.blocks.begin() + static_cast<std::ptrdiff_t>(i));
    kept.bytes -= size;
    return block;
  }
  return nullptr;
}

// With `prepared`, no page of the block is marked free: it was readied for an allocation that
// comes soon, and pages marked free are the first the kernel takes back when it is short of memory
// (the allocation would then fault them in again, which preparing it was to spare).
bool keepBlock(void* block, size_t size, bool prepared) {
  KeptBlocks& kept = keptBlocks();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (kept.bytes + size > kKeptBlockLimit) return false;
  const size_t small = smallPageBytes(size);
  const bool keepSmallPages = kept.smallPageBytes + small <= kKeptSmallPageLimit;
#if defined(MADV_FREE)
  const size_t freed = prepared ? 0 : keepSmallPages ? size - small : size;
  if (freed > 0) madvise(block, freed, MADV_FREE);
#endif
  kept.blocks.push_back({block, size, keepSmallPages ? small : 0});
  kept.bytes += size;
  if (keepSmallPages) kept.smallPageBytes += small;
  return true;
}

}  // namespace

void* allocateHugePageBlock(size_t bytes) {
  const size_t size = hugePageBlockBytes(bytes);
  if (void* kept = takeKeptBlock(size)) {
#if defined(PELMORA_LEAK_CHECKER_ROOTS)
    __lsan_register_root_region(kept, size);
#endif
    return kept;
  }
  // Map a huge page more than needed, then give back what lies before the boundary and after
  // the block.
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = start + size + kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
#if defined(MADV_HUGEPAGE)
  // Advice only, for the whole huge pages of the block; without them the block works the same.
  if (size >= kHugePage) {
    madvise(reinterpret_cast<void*>(aligned), size & ~(kHugePage - 1), MADV_HUGEPAGE);
  }
#endif
#if defined(PELMORA_LEAK_CHECKER_ROOTS)
  __lsan_register_root_region(reinterpret_cast<void*>(aligned), size);
#endif
  return reinterpret_cast<void*>(aligned);
}

namespace {

void releaseBlock(void* block, size_t bytes, bool prepared) {
  if (!block) return;
#if defined(PELMORA_LEAK_CHECKER_ROOTS)
  __lsan_unregister_root_region(block, hugePageBlockBytes(bytes));
#endif
  if (!keepBlock(block, hugePageBlockBytes(bytes), prepared)) munmap(block, hugePageBlockBytes(bytes));
}

}  // namespace

void freeHugePageBlock(void* block, size_t bytes) { releaseBlock(block, bytes, false); }

#else

void* allocateHugePageBlock(size_t bytes) {
  void* block = ::operator new(hugePageBlockBytes(bytes), std::align_val_t(kPage));
  std::memset(block, 0, hugePageBlockBytes(bytes));
  return block;
}

void freeHugePageBlock(void* block, size_t) { ::operator delete(block, std::align_val_t(kPage)); }

namespace {

void releaseBlock(void* block, size_t bytes, bool) { freeHugePageBlock(block, bytes); }

}  // namespace

#endif

void prepareHugePageBlock(size_t bytes, size_t touchedBytes) {
  auto* block = static_cast<volatile unsigned char*>(allocateHugePageBlock(bytes));
  // One write per small page: each faults its page in, or its whole huge page when it has one.
  const size_t end = std::min(touchedBytes, hugePageBlockBytes(bytes));
  for (size_t offset = 0; offset < end; offset += kPage) block[offset] = 0;
  releaseBlock(const_cast<unsigned char*>(block), bytes, true);
}
