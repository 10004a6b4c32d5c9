// The physics world, each measurement beside a baseline in the same run:
// - an update with 20 boxes falling onto a region loaded to level 21, with 10,000 static collider
//   bodies beside them against the same world without them (static bodies should cost nothing);
// - a ray query (Physics::rayTest) among 1,000 objects against the physics library's own
//   all-hits ray callback in the same world;
// - adding static collider bodies near one place, face after face and scattered in each face as
//   the object manager adds them: the last thousand of 10,000 against the first thousand.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <glm/geometric.hpp>

#include "objects/GOM.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "objects/PhysicsShapes.h"
#include "scripting/VXLuaModule.h"
#include "terrain/BenchTerrainWorld.h"

namespace {

constexpr double kScale = Terrain::kPhysicsScale;
const glm::dvec3 kCentre = glm::normalize(glm::dvec3(0.27, -0.83, 0.49));
constexpr double kRegionRadius = 6e-6;

terrain_test::TestServerTerrain& regionTerrain() {
  static auto* terrain = terrain_bench::makeFinestRegionTerrain(kCentre, kRegionRadius).release();
  return *terrain;
}

VXLuaEnvironment& environment() { return *terrain_bench::world().world.environment; }

// The manager's part: every move is taken, models come from the scripts' list.
class BenchGOM : public GOM {
 public:
  void removeObjectFromWorld(GameObject*) override {}
  void addObjectToWorld(GameObject*) override {}
  void objectTransformChanged(GameObject*) override {}
  bool updateTriOwnerForObject(GameObject*) override { return true; }
  void subModelChangedForObject(uint64_t, const std::string&, bool) override {}
  const Model* getModel(int32_t index) override {
    auto& model = models[index];
    if (!model) {
      model = std::make_unique<Model>(index, environment(), terrain_bench::world().world.materials,
                                      std::map<std::string, std::string>());
    }
    return model.get();
  }
  void applyObjectTransformToWorld(GameObject*) override {}
  bool dynamicObjectMoved(uint64_t, const glm::dvec3&, const glm::dvec3&, const glm::dmat3&,
                          bool) override {
    ++moves;
    return true;
  }
  void dynamicObjectSettled(uint64_t) override {}

  int64_t moves = 0;
  std::map<int32_t, std::unique_ptr<Model>> models;
};

// A frame on the surface at the region centre: x east, y up, z north.
struct Site {
  Site() {
    surface = regionTerrain().getLoadedTerrainPointAtPoint(kCentre);
    const glm::dvec3 y = glm::normalize(surface);
    const glm::dvec3 x = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), y));
    frame = glm::dmat3(x, y, glm::cross(x, y));
  }
  // `up`, `east` and `north` physics units from the surface point.
  glm::dvec3 at(double up, double east, double north) const {
    return surface + frame * glm::dvec3(east, up, north) / kScale;
  }
  glm::dvec3 surface;
  glm::dmat3 frame;
};

const Site& site() {
  static const Site instance;
  return instance;
}

const Model& crate(BenchGOM& gom) {
  LuaRef index = environment().getModule("common/model")->callFunction("modelIndexForName", "crate");
  return *gom.getModel(index.cast<int32_t>());
}

// A physics world on the terrain, stepped by a clock that advances 1/60 s per update.
struct World {
  World() : physics(std::make_unique<ServerPhysics>([this] { return now; })) {
    physics->gom = &gom;
    physics->init(&environment());
    physics->setTerrain(&regionTerrain());
  }
  // Static crates `first` to `first + count` of 10,000 placed as the object manager adds them:
  // face after face (cells of 20 x 20 units in a 10 x 10 square starting `offsetEast` units east
  // of the site), a hundred at seeded random points of each.
  void addStaticCrates(int first, int count, double offsetEast) {
    const Model& model = crate(gom);
    for (int i = first; i < first + count; ++i) {
      const int cell = i / 100;
      const uint64_t hash = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull;
      const double u = static_cast<double>(hash >> 40) / 16777216.0;
      const double v = static_cast<double>((hash >> 16) & 0xFFFFFF) / 16777216.0;
      const glm::dvec3 pos = site().at(0.0, offsetEast + 20.0 * (cell % 10 + u), 20.0 * (cell / 10 + v) - 100.0);
      physics->addModelColliders(1000 + static_cast<uint64_t>(i), 1, 1.0, pos, site().frame, model);
    }
  }
  void dropBoxes() {
    for (int i = 0; i < 20; ++i) {
      physics->removeObject(static_cast<uint64_t>(i + 1));
      physics->addDynamicObject(static_cast<uint64_t>(i + 1), 0, glm::dvec3(0.5),
                                site().at(2.0 + 0.3 * i, 3.0 * (i % 5) - 6.0, 3.0 * (i / 5) - 4.5),
                                glm::dvec3(0.0), site().frame);
    }
  }
  void update() {
    now += 16'666'667;
    physics->update();
  }

  int64_t now = 0;
  BenchGOM gom;
  std::unique_ptr<ServerPhysics> physics;
};

// 20 boxes dropped from 2 to 8 units onto the ground, then one second (60 updates) of their fall.
void fallingBoxes(benchmark::State& state, bool withStaticBodies) {
  World world;
  if (withStaticBodies) world.addStaticCrates(0, 10000, 20.0);
  for (auto _ : state) {
    state.PauseTiming();
    world.dropBoxes();
    state.ResumeTiming();
    for (int i = 0; i < 60; ++i) world.update();
  }
  state.counters["moves"] = static_cast<double>(world.gom.moves);
}

void BM_UpdateFallingBoxes(benchmark::State& state) { fallingBoxes(state, false); }
void BM_UpdateFallingBoxesBeside10000StaticBodies(benchmark::State& state) { fallingBoxes(state, true); }
BENCHMARK(BM_UpdateFallingBoxes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFallingBoxesBeside10000StaticBodies)->Unit(benchmark::kMillisecond);

// 1,000 crates in a 40 x 25 grid, and rays through its rows, along its columns and down onto the
// ground.
struct RayWorld {
  RayWorld() {
    const Model& model = crate(world.gom);
    for (int i = 0; i < 1000; ++i) {
      world.physics->addModelColliders(static_cast<uint64_t>(i + 1), 1, 1.0,
                                       site().at(0.0, 2.0 * (i % 40) - 40.0, 2.0 * (i / 40) - 25.0),
                                       site().frame, model);
    }
    for (int i = 0; i < 25; ++i) {
      const double north = 2.0 * i - 25.0;
      rays.push_back({site().at(0.5, -45.0, north), site().at(0.5, 45.0, north)});
      rays.push_back({site().at(0.7, 2.0 * i - 40.0, -30.0), site().at(0.7, 2.0 * i - 40.0, 30.0)});
      rays.push_back({site().at(5.0, 2.0 * i - 39.0, north + 1.0), site().at(-5.0, 2.0 * i - 39.0, north + 1.0)});
    }
  }
  World world;
  std::vector<std::pair<glm::dvec3, glm::dvec3>> rays;
};

RayWorld& rayWorld() {
  static RayWorld* instance = new RayWorld();
  return *instance;
}

void BM_RayTestAmong1000Objects(benchmark::State& state) {
  RayWorld& rays = rayWorld();
  size_t next = 0;
  for (auto _ : state) {
    const auto& [from, to] = rays.rays[next++ % rays.rays.size()];
    benchmark::DoNotOptimize(rays.world.physics->rayTest(from, to, std::nullopt, 0));
  }
}

void BM_AllHitsRayCallbackAmong1000Objects(benchmark::State& state) {
  RayWorld& rays = rayWorld();
  size_t next = 0;
  for (auto _ : state) {
    const auto& [from, to] = rays.rays[next++ % rays.rays.size()];
    const btVector3 a = toBtVector(from * kScale), b = toBtVector(to * kScale);
    btCollisionWorld::AllHitsRayResultCallback callback(a, b);
    // The query's own filter: every body the ray crosses.
    callback.m_collisionFilterGroup = -1;
    callback.m_collisionFilterMask = -1;
    rays.world.physics->dynamicsWorld->rayTest(a, b, callback);
    benchmark::DoNotOptimize(callback.m_hitFractions.size());
  }
}
BENCHMARK(BM_RayTestAmong1000Objects);
BENCHMARK(BM_AllHitsRayCallbackAmong1000Objects);

// Adding a thousand static collider bodies to a world that already holds `before` of them, all
// near one place.
void addingThousand(benchmark::State& state, int before) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>();
    world->addStaticCrates(0, before, 20.0);
    state.ResumeTiming();
    world->addStaticCrates(before, 1000, 20.0);
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
}

void BM_AddFirstThousandStaticBodies(benchmark::State& state) { addingThousand(state, 0); }
void BM_AddLastThousandOf10000StaticBodies(benchmark::State& state) { addingThousand(state, 9000); }
BENCHMARK(BM_AddFirstThousandStaticBodies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddLastThousandOf10000StaticBodies)->Unit(benchmark::kMillisecond);

}  // namespace
