#pragma once
// The world the terrain benchmarks initialise their test terrains in, and a
// terrain loaded to the finest level around a point in it.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <glm/vec3.hpp>

#include "TestTerrains.h"

namespace terrain_bench {

inline constexpr int32_t kSeed = 2024;

// Made once; its pre-generation cache goes to a save folder of this run's own.
inline terrain_test::TestTerrainWorld& world() {
  static terrain_test::TestTerrainWorld* instance = [] {
    char folder[] = "/tmp/pelmora-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("XDG_DATA_HOME", folder, 1);
    return new terrain_test::TestTerrainWorld(kSeed);
  }();
  return *instance;
}

// A server terrain of the world loaded to level 21 within `radius` (a chord on the unit sphere) of
// the direction, and to the coarsest pass level (5) elsewhere.
inline std::unique_ptr<terrain_test::TestServerTerrain> makeFinestRegionTerrain(
    const glm::dvec3& direction, double radius) {
  auto terrain = std::make_unique<terrain_test::TestServerTerrain>(kSeed);
  world().init(*terrain);
  terrain_test::subdivideAroundPoint(*terrain, direction, 21, radius);
  return terrain;
}

}  // namespace terrain_bench
