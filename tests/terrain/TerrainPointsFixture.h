#pragma once
// Terrains for the point, height and collision tests: server test terrains initialised in one
// world per process, and one terrain with a small region loaded down to the finest level.

#include <memory>
#include <vector>

#include <glm/geometric.hpp>

#include "SharedTestWorld.h"
#include "TestTerrains.h"

namespace points_test {

inline constexpr int32_t kSeed = terrain_test::kSharedWorldSeed;

// The world every terrain of these tests is initialised in: the one the query and script tests use.
inline terrain_test::TestTerrainWorld& world() { return terrain_test::sharedWorld(); }

// A server terrain initialised at world time 0, no season change running, not yet updated.
inline std::unique_ptr<terrain_test::TestServerTerrain> makeTerrain() {
  auto terrain = std::make_unique<terrain_test::TestServerTerrain>(kSeed);
  world().init(*terrain);
  terrain->transitionActive = false;
  terrain->transitionStep = 0;
  return terrain;
}

// Where the finest region lies, and its reach (a chord on the unit sphere).
inline const glm::dvec3 kRegionCentre = glm::normalize(glm::dvec3(0.31, -0.74, 0.52));
inline constexpr double kRegionRadius = 4e-6;

// A terrain loaded to level 5 everywhere and to level 21 within kRegionRadius of kRegionCentre.
// Shared by the tests, which must leave its tree as they found it. Made after the world it is
// initialised in, so it is destroyed before that world at exit.
inline terrain_test::TestServerTerrain& regionTerrain() {
  static const std::unique_ptr<terrain_test::TestServerTerrain> terrain = [] {
    auto t = makeTerrain();
    terrain_test::subdivideAroundPoint(*t, kRegionCentre, 21, kRegionRadius);
    return t;
  }();
  return *terrain;
}

// Directions at a leaf's corners, on its edges' midpoints and a few coordinate steps to either side
// of each edge (from 1e-16 to 1e-9 across it): where a point lookup must choose between faces.
inline void appendEdgeDirections(const TerrainFace& leaf, std::vector<glm::dvec3>& directions) {
  for (int e = 0; e < 3; ++e) {
    const glm::dvec3& a = leaf.verts[e]->normalizedVert;
    const glm::dvec3& b = leaf.verts[(e + 1) % 3]->normalizedVert;
    const glm::dvec3 onEdge = glm::normalize(a + b);
    const glm::dvec3 across = glm::normalize(glm::cross(a, b));
    directions.push_back(a);
    directions.push_back(onEdge);
    for (double step : {1e-16, 1e-15, 1e-14, 1e-12, 1e-9}) {
      directions.push_back(glm::normalize(onEdge + across * step));
      directions.push_back(glm::normalize(onEdge - across * step));
    }
  }
}

}  // namespace points_test
