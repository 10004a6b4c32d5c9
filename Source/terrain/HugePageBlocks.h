#pragma once
// Memory for the terrain's pools of records (face blocks, vertex chunks): blocks of several
// megabytes whose records are first touched one after another as the tree grows. A block is mapped
// on its own, on a 2 MiB boundary, with huge pages advised, so that first touch costs one fault per
// 2 MiB instead of one per 4 KiB. A released block is kept for reuse by the next allocation of
// the same size (up to a limit), so a block's memory holds whatever its last owner left there: the
// records are constructed in it.

#include <cstddef>

// The bytes a block of `bytes` takes (rounded up to whole pages).
size_t hugePageBlockBytes(size_t bytes);
// A block of at least `bytes`; throws std::bad_alloc when the memory cannot be mapped.
void* allocateHugePageBlock(size_t bytes);
// Releases a block made by allocateHugePageBlock with the same `bytes`.
void freeHugePageBlock(void* block, size_t bytes);
// Readies a block of `bytes` for the next allocation of that size: its first `touchedBytes` are
// written (faulted in and zeroed by the kernel) on the calling thread, and the block is kept as a
// released one is, but with none of its pages marked free (the kernel short of memory would take
// those back first). Whoever allocates that size next, on any thread, finds those pages in place.
void prepareHugePageBlock(size_t bytes, size_t touchedBytes);
// Fetches every cache line of a record for writing: the record a pool hands out next, while the
// caller fills the one it has, so that the next record's lines do not come from memory one by one
// as it is constructed.
inline void prefetchRecordForWriting(const void* record, size_t bytes) {
  const char* at = static_cast<const char*>(record);
  for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset, 1);
  __builtin_prefetch(at + bytes - 1, 1);
}
