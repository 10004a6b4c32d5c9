#pragma once
// The generator's memory of every vertex it has generated, by vertex ID: an open-addressing table
// of one cache line per entry (the ID beside its values), probed linearly from a multiplicative
// hash of the ID. A lookup costs one line in the common case and an insert no allocation of its
// own; the table doubles when three quarters full. ID 0 is never stored (it marks a free slot).
// Entries are only added, never removed or iterated. The tables are blocks of the terrain's record
// memory, so a new generator's table takes the pages of the last one released.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "terrain/HugePageBlocks.h"

struct GeneratedVertCacheEntry {
  double height;
  double nativeHeightData[3];
  float rainfall[2];
  float temperatureNoise[2];
  float steepness;
  uint8_t seasonTransitionThreshold;
};

class GeneratedVertCache {
 public:
  GeneratedVertCache() : slots_(newTable(kInitialSlots)), capacity_(kInitialSlots) {}
  ~GeneratedVertCache() { freeHugePageBlock(slots_, capacity_ * sizeof(Slot)); }
  GeneratedVertCache(const GeneratedVertCache&) = delete;
  GeneratedVertCache& operator=(const GeneratedVertCache&) = delete;

  // The entry of `id`, or null (always null for ID 0).
  const GeneratedVertCacheEntry* find(uint64_t id) const {
    if (id == 0) return nullptr;
    for (size_t i = slotFor(id);; i = (i + 1) & (capacity_ - 1)) {
      const Slot& slot = slots_[i];
      if (slot.id == id) return &slot.entry;
      if (slot.id == 0) return nullptr;
    }
  }
  bool contains(uint64_t id) const { return find(id) != nullptr; }
  // Fetches the line a find or insert of `id` reads first.
  void prefetch(uint64_t id) const { __builtin_prefetch(&slots_[slotFor(id)]); }
  // Adds the entry of `id` (not 0) unless it has one already; true when added.
  bool insert(uint64_t id, const GeneratedVertCacheEntry& entry) {
    if (id == 0) return false;
    if ((size_ + 1) * 4 > capacity_ * 3) grow();
    size_t i = slotFor(id);
    while (slots_[i].id != 0) {
      if (slots_[i].id == id) return false;
      i = (i + 1) & (capacity_ - 1);
    }
    slots_[i].id = id;
    slots_[i].entry = entry;
    ++size_;
    return true;
  }
  size_t size() const { return size_; }
  size_t mappedBytes() const { return hugePageBlockBytes(capacity_ * sizeof(Slot)); }

 private:
  static constexpr size_t kInitialSlots = 1024;

  struct alignas(64) Slot {
    uint64_t id;
    GeneratedVertCacheEntry entry;
  };

  // A table of `count` free slots (a block's memory holds what its last owner left there).
  static Slot* newTable(size_t count) {
    void* block = allocateHugePageBlock(count * sizeof(Slot));
    std::memset(block, 0, count * sizeof(Slot));
    return static_cast<Slot*>(block);
  }
  size_t slotFor(uint64_t id) const {
    // Fibonacci hashing: the top bits of the product mix every bit of the ID.
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1);
  }
  void grow() {
    Slot* old = slots_;
    const size_t oldCapacity = capacity_;
    slots_ = newTable(oldCapacity * 2);
    capacity_ = oldCapacity * 2;
    for (size_t k = 0; k < oldCapacity; ++k) {
      if (old[k].id == 0) continue;
      size_t i = slotFor(old[k].id);
      while (slots_[i].id != 0) i = (i + 1) & (capacity_ - 1);
      slots_[i] = old[k];
    }
    freeHugePageBlock(old, oldCapacity * sizeof(Slot));
  }

  Slot* slots_;
  size_t capacity_;
  size_t size_ = 0;
};
