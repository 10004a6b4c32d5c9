#pragma once
// An allocator for large tables read at random (a whole planet's river network, say): each
// allocation is a block of its own from allocateHugePageBlock, so that its pages are huge where the
// system allows and a look-up costs fewer address translations. Meant for containers sized once.

#include <cstddef>
#include <vector>

#include "terrain/HugePageBlocks.h"

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t count) { return static_cast<T*>(allocateHugePageBlock(count * sizeof(T))); }
  void deallocate(T* block, size_t count) { freeHugePageBlock(block, count * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;
