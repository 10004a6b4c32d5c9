#pragma once
// A set of face or vertex identifiers for the scratch bookkeeping of one query: open addressing
// over one array, no allocation per entry, and the first slots inside the object, so that a small
// query allocates nothing. Identifiers never use all 64 bits (faces stop at bit 53, vertices below
// it), so the all-ones value marks an empty slot.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "terrain/SmallContainers.h"

class TerrainIDSet {
 public:
  explicit TerrainIDSet(size_t expected = 32) {
    uint32_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity, kEmpty);
  }

  // Adds the identifier; false when it was there already.
  bool insert(uint64_t id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    return insertInto(slots_, id);
  }

  bool contains(uint64_t id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotFor(id, mask);; i = (i + 1) & mask) {
      if (slots_[i] == id) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }

  size_t size() const { return count_; }

 private:
  using Slots = SmallVector<uint64_t, 64>;
  static constexpr uint64_t kEmpty = ~0ULL;

  // A full 64-bit mix, so that every bit of the identifier counts (the identifiers of one small
  // region differ mostly in their high bits).
  static size_t slotFor(uint64_t id, size_t mask) {
    uint64_t h = id;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<size_t>(h) & mask;
  }

  bool insertInto(Slots& slots, uint64_t id) {
    const size_t mask = slots.size() - 1;
    for (size_t i = slotFor(id, mask);; i = (i + 1) & mask) {
      if (slots[i] == id) return false;
      if (slots[i] == kEmpty) {
        slots[i] = id;
        ++count_;
        return true;
      }
    }
  }

  void grow() {
    Slots bigger;
    bigger.resize(slots_.size() * 2, kEmpty);
    count_ = 0;
    for (uint64_t id : slots_) {
      if (id != kEmpty) insertInto(bigger, id);
    }
    slots_ = std::move(bigger);
  }

  Slots slots_;
  size_t count_ = 0;
};
