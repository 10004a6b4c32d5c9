#include "foundation/LargeBlockAllocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace large_block {
namespace {

struct Block {
  void* address;
  size_t bytes;
};

struct Pool {
  std::mutex lock;
  std::vector<Block> kept;                     // oldest first
  size_t keptBytes = 0;
  std::unordered_map<void*, size_t> handedOut;  // kept blocks handed out for a smaller request
};

Pool& pool() {
  static Pool* shared = new Pool;  // never destroyed: lists may be freed during exit
  return *shared;
}

size_t roundedSize(size_t bytes) { return (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize; }

}  // namespace

void* allocate(size_t bytes) {
  if (bytes < kSmallestLargeBlock) return ::operator new(bytes);
  const size_t rounded = roundedSize(bytes);
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    // The smallest kept block that holds the request and wastes at most half of it.
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
      const bool fits = it->bytes >= rounded && it->bytes <= rounded + rounded / 2;
      if (fits && (best == p.kept.end() || it->bytes < best->bytes)) {
        best = it;
      }
    }
    if (best != p.kept.end()) {
      const Block block = *best;
      if (block.bytes != rounded) p.handedOut[block.address] = block.bytes;
      p.kept.erase(best);
      p.keptBytes -= block.bytes;
      return block.address;
    }
  }
  void* block = std::aligned_alloc(kHugePageSize, rounded);
  if (!block) throw std::bad_alloc();
  madvise(block, rounded, MADV_HUGEPAGE);  // a hint: without huge pages the block is ordinary memory
  return block;
}

void release(void* block, size_t bytes) noexcept {
  if (bytes < kSmallestLargeBlock) {
    ::operator delete(block);
    return;
  }
  size_t size = roundedSize(bytes);
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  auto handed = p.handedOut.find(block);
  if (handed != p.handedOut.end()) {
    size = handed->second;
    p.handedOut.erase(handed);
  }
  try {
    if (size > kRetainedBytes) throw std::bad_alloc();
    p.kept.push_back({block, size});
  } catch (const std::bad_alloc&) {
    std::free(block);  // too large to keep, or no room to note it
    return;
  }
  p.keptBytes += size;
  while (p.keptBytes > kRetainedBytes) {
    std::free(p.kept.front().address);
    p.keptBytes -= p.kept.front().bytes;
    p.kept.erase(p.kept.begin());
  }
}

void releaseRetained() noexcept {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  for (const Block& block : p.kept) std::free(block.address);
  p.kept.clear();
  p.keptBytes = 0;
}

size_t retainedBytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return p.keptBytes;
}

}  // namespace large_block
