// Face queries on a region loaded down to level 21 around a point: the faces within a radius by
// the terrain's flood beside a scan of every loaded leaf face that finds the same faces (its
// baseline, in the same run), and the nearest corner under a position.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <lua.hpp>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/MaterialTable.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainPreGenerator.h"
#include "terrain/TerrainRiverGen.h"

namespace {

constexpr int32_t kSeed = 2024;
const glm::dvec3 kCentre = glm::normalize(glm::dvec3(0.35, 0.8, -0.45));
constexpr double kRegionRadius = 6e-5;  // chord around kCentre loaded at level 21

// Loads faces within kRegionRadius of kCentre down to the finest level; level 5 elsewhere.
class RegionTerrain : public Terrain {
 public:
  using Terrain::Terrain;
  int32_t getFillOffsetForVert(VertID) override { return 0; }
  void updateTargetLevelForFace(TerrainFace* face) override {
    // A face is refined while the region reaches into its bounds' sphere.
    const double reach = glm::length(face->boundsMax - face->boundsMin) / 2.0 + kRegionRadius;
    const bool near = glm::length(face->centerNormalized - kCentre) < reach;
    face->targetLevel = static_cast<uint8_t>(near ? levels - 1 : 5);
  }
  bool levelNeedsUpdate(int) override { return true; }
  void seasonTransitionStep(int) override {}
};

struct Region {
  Region() {
    // Our own save folder, so that the cache file lands in a temporary place.
    char folder[] = "/tmp/pelmora-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("XDG_DATA_HOME", folder, 1);
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Bench");
    library = std::make_unique<DynamicLibrary>(getResourcePath("mods/ZORidezud"));
    LuaRef list = environment->getModule("common/material")->callFunction("materials");
    list.push();
    materials.buildFromLuaArray(environment->state(), -1);
    lua_pop(environment->state(), 1);
    rivers = std::make_unique<TerrainRiverGen>(22, kSeed, 0.5);
    TerrainPreGenerator pre({library.get()}, rivers.get(), kSeed, 22, nullptr);
    const std::string world = "be4c40000000000000000000000000000000cafe";
    const std::string path = getPlayerWorldPath("bench", world, "terrainPreGenCache");
    createDirectoriesIfNeededForFilePath(path);
    pre.writeCache(path);
    terrain = std::make_unique<RegionTerrain>(kSeed, 22);
    terrain->init(environment.get(), {library.get()}, &materials, &table, "bench", world,
                  rivers.get(), nullptr, 0.0, 0.0);
    terrain->update(0.0, 0.0);
  }

  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<DynamicLibrary> library;
  MaterialTable materials;
  NativeCallbackTable table{};
  std::unique_ptr<TerrainRiverGen> rivers;
  std::unique_ptr<RegionTerrain> terrain;
};

Region& region() {
  static Region r;
  return r;
}

// Query centres inside the loaded region.
std::vector<glm::dvec3> queryPoints() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0, 0, 1), kCentre));
  const glm::dvec3 north = glm::cross(kCentre, east);
  std::vector<glm::dvec3> points;
  for (int i = 0; i < 64; ++i) {
    points.push_back(glm::normalize(kCentre + 0.3 * kRegionRadius * (unit(random) * east +
                                                                     unit(random) * north)));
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

void BM_FacesWithinRadiusLevel21(benchmark::State& state) {
  Terrain& terrain = *region().terrain;
  const std::vector<glm::dvec3> points = queryPoints();
  const double radius = radiusForArg(state.range(0));
  size_t faces = 0, i = 0;
  for (auto _ : state) {
    const std::vector<TerrainFace*> found =
        terrain.getFacesWithinRadius(points[i++ % points.size()], radius, 99);
    faces += found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["facesPerQuery"] =
      benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kAvgIterations);
  state.counters["loadedFaces"] = static_cast<double>(terrain.facesUsed);
  state.SetItemsProcessed(static_cast<int64_t>(faces));
}
BENCHMARK(BM_FacesWithinRadiusLevel21)->Arg(2)->Arg(8)->Arg(32);

// The baseline: every loaded leaf looked at once per query.
void BM_FacesWithinRadiusLevel21ByScan(benchmark::State& state) {
  Terrain& terrain = *region().terrain;
  const std::vector<glm::dvec3> points = queryPoints();
  const double radius = radiusForArg(state.range(0));
  size_t faces = 0, i = 0;
  for (auto _ : state) {
    faces += scanFacesWithinRadius(terrain, points[i++ % points.size()], radius);
  }
  state.counters["facesPerQuery"] =
      benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(faces));
}
BENCHMARK(BM_FacesWithinRadiusLevel21ByScan)->Arg(8);

void BM_ClosestVertLevel21(benchmark::State& state) {
  Terrain& terrain = *region().terrain;
  const std::vector<glm::dvec3> points = queryPoints();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(terrain.getClosestVertToPos(points[i++ % points.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClosestVertLevel21);

}  // namespace
