#pragma once
// The terrain's vertex map: every vertex record by its VertID, iterated in ascending ID order, in
// the manner of an ordered map whose entries (`first` the ID, `second` the record) never move
// while they exist.
//
// The records live in chunks and are reused after an erase; the order is kept by an index of
// short sorted runs of (ID, record) pairs, found by a binary search over the runs' first IDs and
// then within the run. A lookup touches a few contiguous arrays instead of one tree node per level,
// and a vertex costs no allocation of its own. Inserting or erasing invalidates iterators (not
// entries); nothing may iterate the map while vertices come or go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "terrain/TerrainFace.h"

class TerrainVertMap {
 public:
  struct Entry {
    VertID first;
    TerrainFaceVert second;
  };

  template <bool Const>
  class Iterator {
   public:
    using Map = std::conditional_t<Const, const TerrainVertMap, TerrainVertMap>;
    using Value = std::conditional_t<Const, const Entry, Entry>;

    Iterator() = default;
    Iterator(Map* map, size_t run, uint32_t position) : map_(map), run_(run), position_(position) {}
    // A mutable iterator converts to a const one.
    operator Iterator<true>() const { return Iterator<true>(map_, run_, position_); }

    Value& operator*() const { return *map_->runs_[run_]->entries[position_]; }
    Value* operator->() const { return map_->runs_[run_]->entries[position_]; }
    Iterator& operator++() {
      if (++position_ == map_->runs_[run_]->count) {
        ++run_;
        position_ = 0;
      }
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return run_ == other.run_ && position_ == other.position_;
    }

   private:
    Map* map_ = nullptr;
    size_t run_ = 0;
    uint32_t position_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  TerrainVertMap() = default;
  ~TerrainVertMap();
  TerrainVertMap(const TerrainVertMap&) = delete;
  TerrainVertMap& operator=(const TerrainVertMap&) = delete;

  iterator begin() { return iterator(this, 0, 0); }
  iterator end() { return iterator(this, runs_.size(), 0); }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, runs_.size(), 0); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator find(VertID id);
  const_iterator find(VertID id) const { return const_cast<TerrainVertMap*>(this)->find(id); }
  size_t count(VertID id) const { return find(id) != end() ? 1 : 0; }
  // The entry of `id`, made with a default record when absent; true when it was made.
  std::pair<iterator, bool> try_emplace(VertID id);
  // Destroys the entry of `id`; 1 when there was one.
  size_t erase(VertID id);
  void clear();

  // The bytes of the record chunks (mapped apart from the heap, in huge pages).
  size_t mappedBytes() const;
  // The bytes of one chunk of records, as allocateHugePageBlock is asked for it.
  static constexpr size_t chunkBytes() { return sizeof(Entry) * kChunkEntries; }

 private:
  static constexpr uint32_t kRunCapacity = 64;
  // As many records as fill three huge pages: a chunk that ended part-way into a huge page would
  // have its last part mapped in small pages, each first touch a fault of its own.
  static constexpr size_t kChunkEntries = (size_t(6) << 20) / sizeof(Entry);

  struct Run {
    VertID ids[kRunCapacity];
    Entry* entries[kRunCapacity];
    uint32_t count = 0;
  };

  // The run that holds `id` or would take it (runs_ must not be empty).
  size_t runFor(VertID id) const;
  static uint32_t positionIn(const Run& run, VertID id);
  void mergeWithNext(size_t r);
  Entry* newEntry(VertID id);
  void prefetchNextEntry() const;
  void deleteEntry(Entry* entry);

  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<VertID> runFirstIDs_;  // runs_[i]->ids[0], for the binary search over runs
  size_t size_ = 0;

  struct ChunkRelease {
    void operator()(Entry* chunk) const;
  };
  std::vector<std::unique_ptr<Entry, ChunkRelease>> chunks_;
  size_t usedInLastChunk_ = kChunkEntries;
  std::vector<Entry*> freeEntries_;
};
