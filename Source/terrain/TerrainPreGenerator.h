#pragma once
// The pre-generation: the coarse climate of a whole planet on the level-5 sphere (10242 vertices,
// 20480 faces). For every vertex the native height chain's height and, for two seasons, a base
// temperature, a pressure value, a wind vector and a rainfall value. A server writes the records
// to the world's "terrainPreGenCache"; the globe preview hands them to its generator directly.
//
// Construction runs the whole computation. The native libraries and ZIDuzidu are called on the
// calling thread only; the engine's own work (river lookups, pressure, wind and rainfall traces)
// is shared with worker threads in pieces whose results do not depend on how it was split, so
// every thread count gives the same bytes. A run that cannot compute the climate (no ZIDuzidu
// library, no noise) logs an "ERROR:" line and holds no records; complete() tells the caller, and
// writeCache then refuses to write anything.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "WorldGenOptions.h"
#include "terrain/TerrainPreGenVert.h"

class DynamicLibrary;
class TerrainRiverGen;
class VXLuaRef;

class TerrainPreGenerator {
 public:
  // `nativeLibraries` in load order, base library first; `options` may be null. `threads` in
  // all, the calling thread included: 0 for one per hardware thread, 1 for the calling thread
  // alone.
  TerrainPreGenerator(const std::vector<DynamicLibrary*>& nativeLibraries,
                      TerrainRiverGen* riverGen, uint32_t seed, int levels,
                      const VXLuaRef* options, unsigned threads = 0);
  ~TerrainPreGenerator();
  TerrainPreGenerator(const TerrainPreGenerator&) = delete;
  TerrainPreGenerator& operator=(const TerrainPreGenerator&) = delete;

  // True when every record was computed; false after a failure (and then records() is empty).
  bool complete() const { return !records_.empty(); }
  const std::vector<TerrainPreGenVert>& records() const { return records_; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(records_.data()),
            records_.size() * sizeof(TerrainPreGenVert)};
  }

  // Writes the records straight to the file at `path` (truncating it) and logs
  // "%lu verts totalsize:%lu (%.2fKB)". A file that cannot be written logs an "ERROR:" line and
  // returns false; so does a run that is not complete(), which neither creates nor touches the
  // file (an empty cache would be taken for a planet).
  bool writeCache(const std::string& path) const;

  // Seconds the height chain took during this run (the baseline of the benchmarks).
  double heightChainSeconds() const { return heightChainSeconds_; }

 private:
  std::vector<TerrainPreGenVert> records_;
  WorldGenOptions options_{};
  double heightChainSeconds_ = 0.0;
};
