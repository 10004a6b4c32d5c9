#pragma once
// An index by FaceID of the face copy of one snapshot buffer (PhysicsSnapshot::readFaces), for the
// queries' many face lookups: open addressing over one array of slots that hold the identifier and
// the face record itself (its corner references and level), so that a lookup costs one probe or
// two instead of a walk down a tree of tens of thousands of faces.
//
// The physics queries build it on the main thread the first time they need faces after taking a
// snapshot, and keep it until the next one is taken; the faces it points to stay unchanged that
// long. Main thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "logic/PhysicsSnapshot.h"

class SnapshotFaceIndex {
 public:
  void build(const std::map<FaceID, SnapshotFace>& faces);
  // The face of the identifier (the index's own copy of the record), or null when the buffer's
  // copy lacks it.
  const SnapshotFace* find(FaceID id) const {
    const Slot* slot = slotOf(id);
    return slot ? &slot->face : nullptr;
  }
  // The record in the buffer's face copy itself, or null.
  const SnapshotFace* original(FaceID id) const {
    const Slot* slot = slotOf(id);
    return slot ? slot->original : nullptr;
  }

 private:
  struct Slot {
    FaceID id = 0;
    const SnapshotFace* original = nullptr;  // null: an empty slot
    SnapshotFace face;
  };
  const Slot* slotOf(FaceID id) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = slotFor(id);; i = (i + 1) & mask_) {
      if (slots_[i].id == id && slots_[i].original) return &slots_[i];
      if (!slots_[i].original) return nullptr;
    }
  }
  // Fibonacci hashing: the product's high bits mix every bit of the identifier.
  size_t slotFor(FaceID id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift_); }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
};
