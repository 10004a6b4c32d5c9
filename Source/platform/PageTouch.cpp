#include "platform/PageTouch.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace platform {

void touchPages(void* data, size_t size, const std::atomic<bool>* stop) {
  if (!data || size == 0) return;
  size_t pageSize = 4096;
#if defined(__linux__)
  const long systemPage = sysconf(_SC_PAGESIZE);
  if (systemPage > 0) pageSize = size_t(systemPage);
  // madvise wants a page-aligned start; the pages the range only partly covers are touched below.
  const uintptr_t start = (uintptr_t(data) + pageSize - 1) & ~uintptr_t(pageSize - 1);
  const uintptr_t end = (uintptr_t(data) + size) & ~uintptr_t(pageSize - 1);
#if defined(MADV_HUGEPAGE)
  // Only advice: where the system declines it, the pages come one by one as before.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
#endif
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  constexpr size_t kPagesPerRun = 256;
  // The first byte, then the first byte of every later page, then the last byte.
  if (stopped()) return;
  const size_t firstPageEnd = pageSize - (uintptr_t(data) & (pageSize - 1));
  bytes[0] = bytes[0];
  size_t pagesInRun = 0;
  for (size_t offset = firstPageEnd; offset < size; offset += pageSize) {
    if (++pagesInRun == kPagesPerRun) {
      pagesInRun = 0;
      if (stopped()) return;
    }
    bytes[offset] = bytes[offset];
  }
  bytes[size - 1] = bytes[size - 1];
}

}  // namespace platform
