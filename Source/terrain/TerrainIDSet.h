#pragma once
// A set of face or vertex identifiers for the scratch bookkeeping of one query: open addressing
// over one array, no allocation per entry. Identifiers never use all 64 bits (faces stop at bit
// 53, vertices below it), so the all-ones value marks an empty slot.

#include <cstdint>
#include <vector>

class TerrainIDSet {
 public:
  explicit TerrainIDSet(size_t expected = 64) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, kEmpty);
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

  bool insertInto(std::vector<uint64_t>& slots, uint64_t id) {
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
    std::vector<uint64_t> bigger(slots_.size() * 2, kEmpty);
    count_ = 0;
    for (uint64_t id : slots_) {
      if (id != kEmpty) insertInto(bigger, id);
    }
    slots_.swap(bigger);
  }

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};
