// Freed memory going back to the system: what a thread that has ended freed, and the C library
// still held in that thread's heap, leaves the resident set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/FreedMemory.h"

namespace {

// The process's resident bytes (/proc/self/statm).
size_t residentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  return read == 2 ? resident * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(FreedMemory, WhatAnEndedThreadFreedLeavesTheResidentSet) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the C library here keeps no per-thread heaps to give back";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heaps, and keeps what is freed";
#endif
  // Blocks below the size the C library maps on its own, all in the thread's heap; the last one
  // stays, so what is freed below it cannot simply be cut off the heap's end.
  constexpr size_t kBlock = 32 * 1024;
  constexpr size_t kBlocks = 4096;  // 128 MiB
  void* kept = nullptr;
  std::thread([&] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      void* block = std::malloc(kBlock);
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x5A, kBlock);
      blocks.push_back(block);
    }
    kept = blocks.back();
    blocks.pop_back();
    for (void* block : blocks) std::free(block);
  }).join();
  const size_t held = residentBytes();
  platform::releaseFreedMemory();
  const size_t after = residentBytes();
  std::free(kept);
  EXPECT_LT(after + kBlock * kBlocks / 2, held) << "resident " << held << " bytes before, " << after << " after";
}

}  // namespace
