// Face queries on a region loaded down to level 21 around a point: the faces within a radius by
// the terrain's flood beside a scan of every loaded leaf face that finds the same faces (its
// baseline, in the same run), and the nearest corner under a position.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>

#include "BenchTerrainWorld.h"
#include "terrain/Terrain.h"

namespace {

const glm::dvec3 kQueryCentre = glm::normalize(glm::dvec3(0.35, 0.8, -0.45));
constexpr double kQueryRegionRadius = 6e-5;  // chord around kQueryCentre loaded at level 21

Terrain& regionTerrain() {
  static Terrain* terrain =
      terrain_bench::makeFinestRegionTerrain(kQueryCentre, kQueryRegionRadius).release();
  return *terrain;
}

// Query centres inside the loaded region.
std::vector<glm::dvec3> queryPoints() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0, 0, 1), kQueryCentre));
  const glm::dvec3 north = glm::cross(kQueryCentre, east);
  std::vector<glm::dvec3> points;
  for (int i = 0; i < 64; ++i) {
    points.push_back(glm::normalize(kQueryCentre + 0.3 * kQueryRegionRadius *
                                                  (unit(random) * east + unit(random) * north)));
  }
  return points;
}

// The same faces as the flood, by looking at every loaded leaf.
size_t scanFacesWithinRadius(const Terrain& terrain, const glm::dvec3& point, double radius) {
  const glm::dvec3 n = glm::normalize(point);
  const double r2 = radius * radius;
  size_t count = 0;
  for (const auto& level : terrain.facesByLevel) {
    for (const auto& [id, face] : level) {
      if (face->isSplit()) continue;
      for (const TerrainFaceVert* corner : face->verts) {
        const glm::dvec3 d = corner->normalizedVert - n;
        if (glm::dot(d, d) < r2) {
          ++count;
          break;
        }
      }
    }
  }
  return count;
}

// Arg: the radius in level-21 edge lengths (about 5.3e-7 planet radii).
double radiusForArg(int64_t edges) { return static_cast<double>(edges) * 5.3e-7; }

// One query per iteration, cycling through the query points; `find` gives the faces it found.
template <typename Find>
void measureFacesWithinRadius(benchmark::State& state, Find find) {
  const std::vector<glm::dvec3> points = queryPoints();
  const double radius = radiusForArg(state.range(0));
  size_t faces = 0, i = 0;
  for (auto _ : state) faces += find(points[i++ % points.size()], radius);
  state.counters["facesPerQuery"] =
      benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(faces));
}

void BM_FacesWithinRadiusLevel21(benchmark::State& state) {
  Terrain& terrain = regionTerrain();
  measureFacesWithinRadius(state, [&](const glm::dvec3& point, double radius) {
    const std::vector<TerrainFace*> found = terrain.getFacesWithinRadius(point, radius, 99);
    benchmark::DoNotOptimize(found.data());
    return found.size();
  });
  state.counters["loadedFaces"] = static_cast<double>(terrain.facesUsed);
}
BENCHMARK(BM_FacesWithinRadiusLevel21)->Arg(2)->Arg(8)->Arg(32);

// The baseline: every loaded leaf looked at once per query.
void BM_FacesWithinRadiusLevel21ByScan(benchmark::State& state) {
  Terrain& terrain = regionTerrain();
  measureFacesWithinRadius(state, [&](const glm::dvec3& point, double radius) {
    return scanFacesWithinRadius(terrain, point, radius);
  });
}
BENCHMARK(BM_FacesWithinRadiusLevel21ByScan)->Arg(8);

void BM_ClosestVertLevel21(benchmark::State& state) {
  Terrain& terrain = regionTerrain();
  const std::vector<glm::dvec3> points = queryPoints();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(terrain.getClosestVertToPos(points[i++ % points.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClosestVertLevel21);

}  // namespace
