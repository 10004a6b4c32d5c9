#pragma once
// One record of a world's "terrainPreGenCache" file: the coarse climate of one vertex of the
// level-5 sphere. The file is exactly 10242 of these, in ascending ID order, little-endian.

#include <cstddef>
#include <cstdint>

struct TerrainPreGenVert {
  uint64_t id;                // 0: vertex ID
  double height;              // 8: planet radii above the sphere; above 0 is land
  float windX[2];             // 16, 20: wind x, season 0 and 1
  float windY[2];             // 24, 28: wind y, season 0 and 1
  float rainfall[2];          // 32, 36
  float baseTemperature[2];   // 40, 44
  float pressure[2];          // 48, 52
};

static_assert(sizeof(TerrainPreGenVert) == 56, "a pre-generation record is 56 bytes");
static_assert(offsetof(TerrainPreGenVert, height) == 8, "layout");
static_assert(offsetof(TerrainPreGenVert, windX) == 16, "layout");
static_assert(offsetof(TerrainPreGenVert, windY) == 24, "layout");
static_assert(offsetof(TerrainPreGenVert, rainfall) == 32, "layout");
static_assert(offsetof(TerrainPreGenVert, baseTemperature) == 40, "layout");
static_assert(offsetof(TerrainPreGenVert, pressure) == 48, "layout");

inline constexpr uint32_t kPreGenVertCount = 10 * 1024 + 2;  // the vertices of level 5
inline constexpr size_t kPreGenCacheSize = kPreGenVertCount * sizeof(TerrainPreGenVert);
