#pragma once
// The world that the face-query and terrain-script tests initialise their server terrains in:
// made at first use, one per test binary.

#include <cstdint>
#include <memory>

#include "TestTerrains.h"

namespace terrain_test {

inline constexpr int32_t kSharedWorldSeed = 77;

inline TestTerrainWorld& sharedWorld() {
  static TestTerrainWorld world(kSharedWorldSeed);
  return world;
}

// A server terrain of the shared world's seed, initialised at world time 0 and not yet updated.
inline std::unique_ptr<TestServerTerrain> makeSharedWorldTerrain(int32_t levels = 22) {
  auto terrain = std::make_unique<TestServerTerrain>(kSharedWorldSeed, levels);
  sharedWorld().init(*terrain);
  return terrain;
}

}  // namespace terrain_test
