#pragma once
// The terrain's vertices by season-change step: for each step 0-255 the set of vertices whose
// types change at that step, walked in ascending address order (the order of an ordered set of
// pointers).
//
// A set is a plain array that is sorted when it is next walked: splits add and remove vertices by
// the hundred thousand and the walks come rarely (one step set at a time during a season change).
// Each vertex records which set holds it and where, so adding and removing cost no search; a
// vertex is in at most one set (that of its step), and adding it to another moves it there.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "terrain/TerrainFace.h"

class TerrainVertStepSets;

class TerrainVertStepSet {
 public:
  using iterator = TerrainFaceVert* const*;
  using const_iterator = TerrainFaceVert* const*;

  // A set of its own; the sets of a terrain are those of its TerrainVertStepSets.
  TerrainVertStepSet() = default;
  TerrainVertStepSet(const TerrainVertStepSet&) = delete;
  TerrainVertStepSet& operator=(const TerrainVertStepSet&) = delete;

  // The walk; inserting or erasing invalidates its iterators.
  const_iterator begin() const {
    sortIfNeeded();
    return members_.data();
  }
  const_iterator end() const { return members_.data() + members_.size(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  bool contains(const TerrainFaceVert* vert) const {
    return vert->inStepSet && vert->stepSetStep == step_ && vert->stepSetSlot < members_.size() &&
           members_[vert->stepSetSlot] == vert;
  }
  size_t count(const TerrainFaceVert* vert) const { return contains(vert) ? 1 : 0; }

  // Adds the vertex (taking it out of another step's set); false when it was here already.
  bool insert(TerrainFaceVert* vert);
  // Removes the vertex; 1 when it was here.
  size_t erase(TerrainFaceVert* vert) {
    if (!contains(vert)) return 0;
    const uint32_t slot = vert->stepSetSlot;
    TerrainFaceVert* last = members_.back();
    members_[slot] = last;
    last->stepSetSlot = slot;
    members_.pop_back();
    vert->inStepSet = false;
    // Moving the last vertex forward breaks the order unless it was the one removed.
    if (slot < members_.size()) sorted_ = false;
    return 1;
  }
  void clear() {
    for (TerrainFaceVert* vert : members_) vert->inStepSet = false;
    members_.clear();
    sorted_ = true;
  }

 private:
  friend class TerrainVertStepSets;

  void sortIfNeeded() const {
    if (sorted_) return;
    std::sort(members_.begin(), members_.end(), std::less<TerrainFaceVert*>());
    for (size_t i = 0; i < members_.size(); ++i) {
      members_[i]->stepSetSlot = static_cast<uint32_t>(i);
    }
    sorted_ = true;
  }

  TerrainVertStepSets* sets_ = nullptr;
  uint8_t step_ = 0;
  mutable bool sorted_ = true;
  mutable std::vector<TerrainFaceVert*> members_;
};

class TerrainVertStepSets {
 public:
  TerrainVertStepSets() {
    for (size_t step = 0; step < sets_.size(); ++step) {
      sets_[step].sets_ = this;
      sets_[step].step_ = static_cast<uint8_t>(step);
    }
  }
  TerrainVertStepSets(const TerrainVertStepSets&) = delete;
  TerrainVertStepSets& operator=(const TerrainVertStepSets&) = delete;

  TerrainVertStepSet& operator[](size_t step) { return sets_[step]; }
  const TerrainVertStepSet& operator[](size_t step) const { return sets_[step]; }
  auto begin() { return sets_.begin(); }
  auto end() { return sets_.end(); }
  auto begin() const { return sets_.begin(); }
  auto end() const { return sets_.end(); }
  static constexpr size_t size() { return 256; }

 private:
  std::array<TerrainVertStepSet, 256> sets_;
};

inline bool TerrainVertStepSet::insert(TerrainFaceVert* vert) {
  if (contains(vert)) return false;
  if (vert->inStepSet) (*sets_)[vert->stepSetStep].erase(vert);
  if (sorted_ && !members_.empty() && !std::less<TerrainFaceVert*>()(members_.back(), vert)) {
    sorted_ = false;
  }
  vert->inStepSet = true;
  vert->stepSetStep = step_;
  vert->stepSetSlot = static_cast<uint32_t>(members_.size());
  members_.push_back(vert);
  return true;
}
