// The path creator beside the work it is made of: applyGraphChanges after a region of 20,480
// finest faces was subdivided (faces per second); an exchange after 1% of the nodes changed beside
// copying every live table into a graph copy (aim: below a twentieth); cylinderBlocked against 50
// registered objects beside a plain loop of rayIntersectsOrientedBox over the same inflated boxes
// (aim: within 1.3x). One path request's cost on the server thread ("getPath" and its share of
// the two updates that hand it out and deliver its answer) beside the search thread's time for it
// (reported as a ratio).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <glm/geometric.hpp>

#include "BenchServerTerrain.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "objects/RayIntersectsOrientedBox.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "server/PathCreator.h"
#include "terrain/IcoFaceLookup.h"

namespace {

using server_bench::BenchTerrain;

const glm::dvec3 kPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));
using pathunits::u;

class BenchObject : public GameObject {
 public:
  BenchObject() : GameObject(nullptr) {}
  LuaRef pushLuaTable() override { return LuaRef(nullptr); }
};

// An object manager without objects.
class NoObjects : public PathObjectManager {
 public:
  GameObject* getGameObjectIfNotRemoved(uint64_t) override { return nullptr; }
  void forEachLoadedObject(const std::function<void(GameObject*)>&) override {}
  void setPathCreator(PathCreator*) override {}
};

// A path creator over the benchmark terrain, which holds (when `hold`) twenty level-16 faces
// around kPlace at the finest level: 20 x 1024 finest faces.
struct PathBench {
  PathBench() {
    std::set<FaceID> chosen;
    for (int ring = 0; chosen.size() < 20; ++ring) {
      for (int k = 0; k < 8 * ring + 1 && chosen.size() < 20; ++k) {
        const double angle = 6.283185307179586 * k / (8 * ring + 1);
        const glm::dvec3 offset(std::cos(angle), std::sin(angle), -std::cos(angle) - std::sin(angle));
        chosen.insert(faceIDForDirectionAtLevel(glm::normalize(kPlace + offset * (ring * 1.5e-5)), 16));
      }
    }
    region.assign(chosen.begin(), chosen.end());
    creator = std::make_unique<PathCreator>(terrain_bench::world().world.environment.get(), "/tmp",
                                            bench.terrain.get(), &objects, &physics);
    creator->applyGraphChanges();
    creator->applyGraphChanges();
  }
  void hold() {
    for (size_t i = 0; i < region.size(); ++i) {
      TerrainAnchor anchor;
      anchor.faceID = region[i];
      anchor.type = 1;
      anchor.subdivisionLevel = 21;
      bench.terrain->applyAnchor(0x1000 + i, anchor);
    }
  }
  void release() {
    for (size_t i = 0; i < region.size(); ++i) bench.terrain->releaseAnchor(0x1000 + i);
    bench.terrain->update(1.0f / 60.0f, 0.0, 1.0);
  }
  size_t finestFaces() const { return bench.terrain->facesByLevel[21].size(); }

  BenchTerrain bench;
  ServerPhysics physics;
  NoObjects objects;
  std::vector<FaceID> region;
  std::unique_ptr<PathCreator> creator;
};

void BM_ApplyGraphChangesAfterSubdivision(benchmark::State& state) {
  PathBench bench;
  size_t faces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.hold();
    faces += bench.finestFaces();
    state.ResumeTiming();
    bench.creator->applyGraphChanges();
    state.PauseTiming();
    bench.creator->applyGraphChanges();
    bench.release();
    bench.creator->applyGraphChanges();
    bench.creator->applyGraphChanges();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(faces));
  state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ApplyGraphChangesAfterSubdivision)->Unit(benchmark::kMillisecond);

// The region held, the graph built and both copies current.
struct BuiltPathBench : PathBench {
  BuiltPathBench() {
    hold();
    creator->applyGraphChanges();
    creator->applyGraphChanges();
    for (const auto& [id, face] : bench.terrain->facesByLevel[21]) faces.push_back(face);
    std::set<TerrainFaceVert*> corners;
    for (TerrainFace* face : faces) corners.insert(face->verts, face->verts + 3);
    verts.assign(corners.begin(), corners.end());
  }
  std::vector<TerrainFace*> faces;
  std::vector<TerrainFaceVert*> verts;
};

void BM_ExchangeAfterOnePercentChanged(benchmark::State& state) {
  BuiltPathBench bench;
  size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // One node in a hundred, as the hooks note them.
    for (PathGraphChanges& record : bench.creator->graphChanges) {
      for (size_t i = next % 100; i < bench.faces.size(); i += 100) record.changedFaces.insert(bench.faces[i]);
      for (size_t i = next % 100; i < bench.verts.size(); i += 100) record.changedVerts.insert(bench.verts[i]);
      record.dirty = true;
    }
    ++next;
    state.ResumeTiming();
    bench.creator->applyGraphChanges();
  }
  state.counters["nodes"] = static_cast<double>(bench.faces.size() + bench.verts.size());
}
BENCHMARK(BM_ExchangeAfterOnePercentChanged)->Unit(benchmark::kMicrosecond);

void BM_CopyAllLiveTablesIntoAGraph(benchmark::State& state) {
  BuiltPathBench bench;
  const PathCreator& creator = *bench.creator;
  for (auto _ : state) {
    ::PathGraph copy;
    for (const auto& [id, connections] : creator.vertConnections) copy.verts[id] = PathTerrainNode{id, 0, connections};
    for (const auto& [id, connections] : creator.faceConnections) copy.faces[id] = PathTerrainNode{id, 0, connections};
    for (const auto& [id, nodes] : creator.objectConnections) copy.objects[id] = PathObjectNodes{id, nodes};
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyAllLiveTablesIntoAGraph)->Unit(benchmark::kMicrosecond);

// ---- Path requests -----------------------------------------------------------------------------------

// A request 60 units long across the held region, with a callback that does nothing.
struct RequestBench : BuiltPathBench {
  RequestBench() {
    VXLuaEnvironment& environment = *terrain_bench::world().world.environment;
    environment.runString("pathBenchCallback = function(path) end");
    const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0.0, 1.0, 0.0), kPlace));
    start = bench.terrain->getLoadedTerrainPointAtPoint(glm::normalize(kPlace - east * (30.0 * u)));
    goal = bench.terrain->getLoadedTerrainPointAtPoint(glm::normalize(kPlace + east * (30.0 * u)));
  }
  std::unique_ptr<VXLuaRef> callback() {
    lua_State* L = terrain_bench::world().world.environment->state();
    return std::make_unique<VXLuaRef>(LuaRef::getGlobal(L, "pathBenchCallback"));
  }
  glm::dvec3 start{0.0}, goal{0.0};
};

void BM_RequestOnTheServerThread(benchmark::State& state) {
  RequestBench bench;
  PathCreator& creator = *bench.creator;
  for (auto _ : state) {
    creator.getPath(0x55, 0, bench.start, bench.goal, 0, 0.0, bench.callback());
    creator.update();  // hands it out
    state.PauseTiming();
    int worker = 0;
    for (int w = 0; w < PathCreator::kWorkerCount; ++w) {
      if (!creator.pendingRequestIds[static_cast<size_t>(w)].empty()) worker = w;
    }
    while (creator.workers[static_cast<size_t>(worker)]->outputQueue.empty()) std::this_thread::yield();
    state.ResumeTiming();
    creator.update();  // delivers the answer
  }
}
BENCHMARK(BM_RequestOnTheServerThread)->Unit(benchmark::kMicrosecond);

void BM_RequestSearchOnItsThread(benchmark::State& state) {
  RequestBench bench;
  PathCreator& creator = *bench.creator;
  creator.getPath(0x55, 0, bench.start, bench.goal, 0, 0.0, bench.callback());
  const PathRequest& request = creator.requestTable.at(0x55);
  const ::PathGraph& graph = *creator.graphs[static_cast<size_t>(creator.currentGraphIndex)];
  size_t nodes = 0;
  for (auto _ : state) {
    Path path = creator.workers[0]->findPath(request, graph);
    nodes = path.nodes.size();
    if (!path.complete) state.SkipWithError("the search did not reach the goal");
    benchmark::DoNotOptimize(path);
  }
  state.counters["pathNodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_RequestSearchOnItsThread)->Unit(benchmark::kMicrosecond);

// ---- Cylinder tests ----------------------------------------------------------------------------------

constexpr int kObjects = 50;

// Fifty one-box objects in two rows beside a sweep of 20 units along the local east, none in its
// way, so that every box is tested. The rows stand `side` units to either side of the sweep: at
// 1.5 units, as most objects registered near a face, far enough for a cheap test to set the box
// aside; at 0.9 units, near misses that only the exact test of the box tells apart.
struct CylinderBench {
  explicit CylinderBench(double sideUnits) {
    const glm::dvec3 up = kPlace;
    east = glm::normalize(glm::cross(glm::dvec3(0.0, 1.0, 0.0), up));
    const glm::dvec3 north = glm::cross(east, up);
    const glm::dmat3 rotation(east, up, north);
    for (int i = 0; i < kObjects; ++i) {
      auto model = std::make_unique<Model>();
      ColliderBox box;
      box.centre = glm::vec3(0.0f, 0.8f, 0.0f);
      box.halfExtents = glm::vec3(0.4f, 0.8f, 0.3f);
      model->pathColliderBoxes.push_back(box);
      auto object = std::make_unique<BenchObject>();
      object->uniqueID = 0x35 + 32 * static_cast<uint64_t>(i);
      object->model = model.get();
      object->rotation = rotation;
      const double side = (i % 2 ? sideUnits : -sideUnits) * u;
      object->pos = kPlace + east * ((-10.0 + 0.4 * i) * u) + north * side;
      auto record = std::make_unique<PathObject>();
      record->object = object.get();
      near.insert(record.get());

      // The same box, inflated by the cylinder's radius, for the plain loop.
      const glm::dvec3 centre = object->pos + rotation * (glm::dvec3(box.centre) * u);
      inflated.push_back(glm::dvec3(box.halfExtents) * u + 0.2 * u);
      transforms.emplace_back(btMatrix3x3(east.x, east.y, east.z, up.x, up.y, up.z, north.x, north.y, north.z),
                              btVector3(centre.x, centre.y, centre.z));
      models.push_back(std::move(model));
      objects.push_back(std::move(object));
      records.push_back(std::move(record));
    }
    from = kPlace + east * (-10.0 * u);
    to = kPlace + east * (10.0 * u);
  }

  PathBench paths;
  glm::dvec3 east{0.0}, from{0.0}, to{0.0};
  std::vector<std::unique_ptr<Model>> models;
  std::vector<std::unique_ptr<BenchObject>> objects;
  std::vector<std::unique_ptr<PathObject>> records;
  PathObjectSet near;
  std::vector<glm::dvec3> inflated;
  std::vector<btTransform> transforms;
};

// The benchmarks' argument: the rows' distance from the sweep in hundredths of a unit.
double sideOf(const benchmark::State& state) { return static_cast<double>(state.range(0)) / 100.0; }

// The timed loop of both cylinder benchmarks: the sweep past the rows, which must stay clear.
void sweepPastTheRows(benchmark::State& state, CylinderBench& bench) {
  PathCreator& creator = *bench.paths.creator;
  for (auto _ : state) {
    uint8_t difficulty = 0;
    const bool blocked = creator.cylinderBlocked(creator.standardPathCylinder, bench.from, bench.to, kPlace,
                                                 &bench.near, false, 0, difficulty);
    if (blocked) state.SkipWithError("a box is in the way");
    benchmark::DoNotOptimize(difficulty);
  }
}

void BM_CylinderBlockedAmongFiftyObjects(benchmark::State& state) {
  CylinderBench bench(sideOf(state));
  sweepPastTheRows(state, bench);
}
BENCHMARK(BM_CylinderBlockedAmongFiftyObjects)->Arg(150)->Arg(90);

// The same inside a rebuild (a placement round), where each object's placement is checked once.
void BM_CylinderBlockedAmongFiftyObjectsInARebuild(benchmark::State& state) {
  CylinderBench bench(sideOf(state));
  const PathCreator::PlacementRound round(*bench.paths.creator);
  sweepPastTheRows(state, bench);
}
BENCHMARK(BM_CylinderBlockedAmongFiftyObjectsInARebuild)->Arg(150)->Arg(90);

void BM_RayAgainstFiftyInflatedBoxes(benchmark::State& state) {
  CylinderBench bench(sideOf(state));
  const glm::dvec3 start = bench.from + kPlace * (0.8 * u);
  const glm::dvec3 d = bench.to - bench.from;
  const double length = glm::length(d);
  const glm::dvec3 dir = d / length;
  for (auto _ : state) {
    bool blocked = false;
    for (size_t i = 0; i < bench.transforms.size(); ++i) {
      double t = 0.0;
      glm::dvec3 normal(0.0);
      blocked |= rayIntersectsOrientedBox(start, dir, -bench.inflated[i], bench.inflated[i], bench.transforms[i], t,
                                          normal) &&
                 t < length - 0.1 * u;
    }
    if (blocked) state.SkipWithError("a box is in the way");
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_RayAgainstFiftyInflatedBoxes)->Arg(150)->Arg(90);

}  // namespace
