/*
 * The table is sized to a power of two, at least 16 and at least twice the face count; for
 * example, 20 faces give 64 slots and 6 bits. Faces are then inserted by linear probing.
 */
#include "services/SnapshotFaceIndex.h"

void SnapshotFaceIndex::build(const std::map<FaceID, SnapshotFace>& faces) {
  // At most half full.
  size_t capacity = 16;
  int bits = 4;
  while (capacity < faces.size() * 2) {
    capacity *= 2;
    ++bits;
  }
  slots_.assign(capacity, Slot());
  mask_ = capacity - 1;
  shift_ = 64 - bits;
  for (const auto& [id, face] : faces) {
    size_t i = slotFor(id);
    while (slots_[i].original) i = (i + 1) & mask_;
    slots_[i] = Slot{id, &face, face};
  }
}
