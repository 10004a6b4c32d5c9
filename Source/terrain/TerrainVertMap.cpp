/*
 * A sorted map from VertID to vertex records, whose records never move once made. Each record sits
 * in a fixed-size chunk taken from huge-page blocks, and slots freed by erase are reused first.
 * Lookup keeps sorted runs of IDs, each with parallel pointers to the records, plus each run's
 * first ID, so a find does two binary searches. Splitting and merging runs moves only IDs and
 * pointers. Iterators name a run and a position in it, so they last only until the next insert or
 * erase.
 */
#include "terrain/TerrainVertMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "terrain/HugePageBlocks.h"

TerrainVertMap::~TerrainVertMap() { clear(); }

// Frees with the same size passed to allocateHugePageBlock, so each chunk goes back as one whole
// block.
void TerrainVertMap::ChunkRelease::operator()(Entry* chunk) const {
  freeHugePageBlock(chunk, sizeof(Entry) * kChunkEntries);
}

size_t TerrainVertMap::mappedBytes() const {
  return chunks_.size() * hugePageBlockBytes(sizeof(Entry) * kChunkEntries);
}

// The slot comes from the free list, newest first, or else from the next unused place in the last
// chunk. Because clear sets usedInLastChunk_ to kChunkEntries, the first insert after it opens a
// new chunk.
TerrainVertMap::Entry* TerrainVertMap::newEntry(VertID id) {
  Entry* slot;
  if (!freeEntries_.empty()) {
    slot = freeEntries_.back();
    freeEntries_.pop_back();
  } else {
    if (usedInLastChunk_ == kChunkEntries) {
      void* storage = allocateHugePageBlock(sizeof(Entry) * kChunkEntries);
      chunks_.emplace_back(static_cast<Entry*>(storage));
      usedInLastChunk_ = 0;
    }
    slot = chunks_.back().get() + usedInLastChunk_++;
  }
  prefetchNextEntry();
  return new (slot) Entry{id, TerrainFaceVert{}};
}

void TerrainVertMap::prefetchNextEntry() const {
  // The record the next insert will write (vertices are made microseconds apart).
  const Entry* next = nullptr;
  if (!freeEntries_.empty()) {
    next = freeEntries_.back();
  } else if (usedInLastChunk_ < kChunkEntries) {
    next = chunks_.back().get() + usedInLastChunk_;
  }
  if (next) prefetchRecordForWriting(next, sizeof(Entry));
}

void TerrainVertMap::deleteEntry(Entry* entry) {
  entry->~Entry();
  freeEntries_.push_back(entry);
}

// For example, with first IDs {10, 50}, ID 30 and ID 5 both map to run 0, and ID 70 maps to run 1.
size_t TerrainVertMap::runFor(VertID id) const {
  // The last run whose first ID is not above `id` (the first run for smaller IDs).
  const auto after = std::upper_bound(runFirstIDs_.begin(), runFirstIDs_.end(), id);
  return after == runFirstIDs_.begin() ? 0 : static_cast<size_t>(after - runFirstIDs_.begin()) - 1;
}

// The insertion point: equal to run.count when every ID in the run is smaller.
uint32_t TerrainVertMap::positionIn(const Run& run, VertID id) {
  return static_cast<uint32_t>(std::lower_bound(run.ids, run.ids + run.count, id) - run.ids);
}

TerrainVertMap::iterator TerrainVertMap::find(VertID id) {
  if (runs_.empty()) return end();
  const size_t r = runFor(id);
  const Run& run = *runs_[r];
  const uint32_t p = positionIn(run, id);
  return p < run.count && run.ids[p] == id ? iterator(this, r, p) : end();
}

// The first insert makes an empty run starting at its own ID, so runFor always has a run to
// return.
std::pair<TerrainVertMap::iterator, bool> TerrainVertMap::try_emplace(VertID id) {
  if (runs_.empty()) {
    runs_.push_back(std::make_unique<Run>());
    runFirstIDs_.push_back(id);
  }
  size_t r = runFor(id);
  uint32_t p = positionIn(*runs_[r], id);
  if (p < runs_[r]->count && runs_[r]->ids[p] == id) return {iterator(this, r, p), false};

  if (runs_[r]->count == kRunCapacity) {
    // Split the full run in halves and go on in the half the ID belongs to.
    Run& full = *runs_[r];
    auto upper = std::make_unique<Run>();
    constexpr uint32_t kHalf = kRunCapacity / 2;
    upper->count = kRunCapacity - kHalf;
    std::memcpy(upper->ids, full.ids + kHalf, upper->count * sizeof(VertID));
    std::memcpy(upper->entries, full.entries + kHalf, upper->count * sizeof(Entry*));
    full.count = kHalf;
    runFirstIDs_.insert(runFirstIDs_.begin() + static_cast<std::ptrdiff_t>(r + 1), upper->ids[0]);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(upper));
    // When p equals kHalf, the ID comes after the lower half's last ID and before upper->ids[0],
    // so adding it to the end of the lower run keeps the order.
    if (p > kHalf) {
      ++r;
      p -= kHalf;
    }
  }

  Run& run = *runs_[r];
  std::memmove(run.ids + p + 1, run.ids + p, (run.count - p) * sizeof(VertID));
  std::memmove(run.entries + p + 1, run.entries + p, (run.count - p) * sizeof(Entry*));
  run.ids[p] = id;
  run.entries[p] = newEntry(id);
  ++run.count;
  // runFor compares against the first IDs, so a new smallest ID must become its run's key.
  if (p == 0) runFirstIDs_[r] = id;
  ++size_;
  return {iterator(this, r, p), true};
}

size_t TerrainVertMap::erase(VertID id) {
  if (runs_.empty()) return 0;
  const size_t r = runFor(id);
  Run& run = *runs_[r];
  const uint32_t p = positionIn(run, id);
  if (p >= run.count || run.ids[p] != id) return 0;
  deleteEntry(run.entries[p]);
  --run.count;
  std::memmove(run.ids + p, run.ids + p + 1, (run.count - p) * sizeof(VertID));
  std::memmove(run.entries + p, run.entries + p + 1, (run.count - p) * sizeof(Entry*));
  if (p == 0 && run.count > 0) runFirstIDs_[r] = run.ids[0];
  // A run that has thinned out joins a neighbour, so purges leave no trail of near-empty runs.
  if (run.count < kRunCapacity / 4) {
    if (r + 1 < runs_.size() && run.count + runs_[r + 1]->count <= kRunCapacity / 2) {
      mergeWithNext(r);
    } else if (r > 0 && runs_[r - 1]->count + run.count <= kRunCapacity / 2) {
      mergeWithNext(r - 1);
    } else if (run.count == 0) {
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
      runFirstIDs_.erase(runFirstIDs_.begin() + static_cast<std::ptrdiff_t>(r));
    }
  }
  --size_;
  return 1;
}

// The caller checks that both runs fit together. The records stay where they are, and only their
// IDs and pointers are copied.
void TerrainVertMap::mergeWithNext(size_t r) {
  Run& run = *runs_[r];
  const Run& next = *runs_[r + 1];
  std::memcpy(run.ids + run.count, next.ids, next.count * sizeof(VertID));
  std::memcpy(run.entries + run.count, next.entries, next.count * sizeof(Entry*));
  run.count += next.count;
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1));
  runFirstIDs_.erase(runFirstIDs_.begin() + static_cast<std::ptrdiff_t>(r + 1));
  if (run.count > 0) runFirstIDs_[r] = run.ids[0];
}

void TerrainVertMap::clear() {
  for (const auto& run : runs_) {
    // Slots on the free list were already destroyed in deleteEntry, so only the records still in
    // runs are destroyed here.
    for (uint32_t i = 0; i < run->count; ++i) run->entries[i]->~Entry();
  }
  runs_.clear();
  runFirstIDs_.clear();
  size_ = 0;
  freeEntries_.clear();
  // Last chunk first, so that the next map takes back the chunks in the order this one used them
  // (the last may be partly untouched).
  while (!chunks_.empty()) chunks_.pop_back();
  usedInLastChunk_ = kChunkEntries;
}
