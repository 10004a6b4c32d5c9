// The game-object manager, each measurement beside a baseline in the same run:
// - a radius query below the small-radius threshold (it looks only in the faces near the point)
//   among 100,000 objects, against the same query at the threshold, which scans every object;
// - an update that fires 10,000 script timers, against the same callbacks fired from a
//   std::multimap of world times.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>

#include "GOMTestSupport.h"
#include "scripting/VXLuaRef.h"
#include "terrain/BenchTerrainWorld.h"
#include "terrain/TerrainGenerator.h"

namespace {

constexpr double kModelUnit = 1.0 / 8388608.0;

// A region of the ocean (where the game's spawners place nothing) loaded to level 21, whose leaf
// faces are some 4 model units across.
gom_test::GOMTestWorld& world() {
  static gom_test::GOMTestWorld* instance = [] {
    auto* made = new gom_test::GOMTestWorld(terrain_bench::world());
    const glm::dvec3 direction = gom_test::directionWithBiomeTag(*made->terrain, "ocean");
    terrain_test::subdivideAroundPoint(*made->terrain, direction, 21, 6e-5);
    return made;
  }();
  return *instance;
}

uint64_t nextRandom(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 11;
}
double unitRandom(uint64_t& state) { return static_cast<double>(nextRandom(state)) / 9007199254740992.0; }

// 100,000 objects spread at random over the leaf faces of the region, each listed on its face, and
// query points at random face centres.
struct QueryWorld {
  QueryWorld() {
    gom_test::GOMTestWorld& w = world();
    std::vector<TerrainFace*> leaves;
    for (const auto& [id, face] : w.terrain->facesByLevel[21]) leaves.push_back(face);
    uint64_t random = 12345;
    for (uint64_t i = 0; i < 100000; ++i) {
      TerrainFace* face = leaves[nextRandom(random) % leaves.size()];
      double a = unitRandom(random), b = unitRandom(random);
      if (a + b > 1.0) a = 1.0 - a, b = 1.0 - b;
      const glm::dvec3 pos = face->verts[0]->pos + (face->verts[1]->pos - face->verts[0]->pos) * a +
                             (face->verts[2]->pos - face->verts[0]->pos) * b;
      const uint64_t id = i * 32 + 21;
      w.gom->loadObject(id, face, face, true, nullptr, nullptr, 0, false, 1, 4, pos, glm::dmat3(1.0),
                        glm::dvec3(0.0), 1.0f);
      face->objectIDs->insert(id);
    }
    for (int i = 0; i < 1000; ++i) points.push_back(leaves[nextRandom(random) % leaves.size()]->center);
  }
  std::vector<glm::dvec3> points;
};

QueryWorld& queryWorld() {
  static QueryWorld* instance = new QueryWorld();
  return *instance;
}

void radiusQuery(benchmark::State& state, double radius) {
  QueryWorld& queries = queryWorld();
  GOM& gom = *world().gom;
  size_t next = 0;
  size_t found = 0;
  for (auto _ : state) {
    const auto result = gom.getAllGameObjectsWithinRadiusOfPos(queries.points[next++ % queries.points.size()], radius);
    found += result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["objects"] = static_cast<double>(gom.objects.size());
  state.counters["leafFaces"] = static_cast<double>(world().terrain->facesByLevel[21].size());
  state.counters["foundPerQuery"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_RadiusQueryInNearFacesAmong100000Objects(benchmark::State& state) {
  radiusQuery(state, 20.0 * kModelUnit);
}
void BM_RadiusQueryScanningAll100000Objects(benchmark::State& state) {
  radiusQuery(state, GOM::kSmallRadiusThreshold);
}
BENCHMARK(BM_RadiusQueryInNearFacesAmong100000Objects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RadiusQueryScanningAll100000Objects)->Unit(benchmark::kMicrosecond);

// ---- Timers ------------------------------------------------------------------------------------

constexpr int kTimers = 10000;

struct TimerWorld {
  TimerWorld() {
    gom_test::GOMTestWorld& w = world();
    TerrainFace* face = w.terrain->facesByLevel[21].begin()->second;
    for (int i = 0; i < kTimers; ++i) {
      const uint64_t id = static_cast<uint64_t>(i) * 32 + 22;
      w.gom->loadObject(id, face, face, false, nullptr, nullptr, 0, false, 1, 4, face->center,
                        glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
      ids.push_back(id);
    }
    function = w.run("fired = 0 return function(id) fired = fired + 1 end");
  }
  std::vector<uint64_t> ids;
  LuaRef function{world().environment().state()};
};

TimerWorld& timerWorld() {
  static TimerWorld* instance = new TimerWorld();
  return *instance;
}

// Each iteration's timers fall due within one second of world time.
void BM_UpdateFiring10000Timers(benchmark::State& state) {
  TimerWorld& timers = timerWorld();
  GOM& gom = *world().gom;
  double worldTime = 10.0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i) {
      gom.addObjectCallbackTimerForWorldTime(timers.ids[i], worldTime + i / double(kTimers), timers.function);
    }
    worldTime += 2.0;
    state.ResumeTiming();
    gom.update(1.0 / 60.0, worldTime, 1.0);
  }
  state.counters["timersLeft"] = static_cast<double>(gom.timers.size());
}

// The same calls, held in a multimap from world time to (object, function), each released once
// called.
void BM_MultimapFiring10000Timers(benchmark::State& state) {
  TimerWorld& timers = timerWorld();
  gom_test::TestGOM& gom = *world().gom;
  double worldTime = 10.0;
  std::vector<std::unique_ptr<VXLuaRef>> functions(kTimers);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTimers; ++i) functions[i] = std::make_unique<VXLuaRef>(timers.function);
    state.ResumeTiming();
    std::multimap<double, std::pair<uint64_t, std::unique_ptr<VXLuaRef>>> due;
    for (int i = 0; i < kTimers; ++i) {
      due.emplace(worldTime + i / double(kTimers), std::make_pair(timers.ids[i], std::move(functions[i])));
    }
    worldTime += 2.0;
    for (auto& [time, entry] : due) {
      if (time > worldTime) break;
      gom.callObjectCallbackTimer(entry.first, *entry.second);
      entry.second.reset();
    }
  }
}
BENCHMARK(BM_UpdateFiring10000Timers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapFiring10000Timers)->Unit(benchmark::kMillisecond);

}  // namespace
