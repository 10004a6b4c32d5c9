// The main thread's physics queries, each beside a baseline in the same run:
// - 1,000 ray tests over a snapshot of about 20,000 finest faces against the physics library's ray
//   test on a BVH triangle mesh of the same triangles;
// - the terrain altitude under a point against a plain loop over the cell's faces with the
//   barycentric blend;
// - a box test (gathering the test world included) against the test world's box test alone on a
//   world filled beforehand.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "SnapshotTestSupport.h"
#include "objects/PhysicsTestWorld.h"
#include "services/PhysicsQueries.h"
#include "terrain/TriangleMath.h"

namespace {

using namespace services_test;

const glm::dvec3 kPlayer = glm::normalize(glm::dvec3(0.27, -0.83, 0.49));
constexpr int kQuads = 100;        // 100 x 100 quads: 20,000 faces
constexpr double kSpacing = 3.5;   // physics units: 350 units across, inside the raster's 423

double hills(double east, double north) {
  return (2.0 * std::sin(east / 20.0) * std::cos(north / 15.0) + 0.3 * std::sin(north / 3.0)) * kToWorld;
}

// One snapshot with its models, shared by the benchmarks.
struct QueryScene {
  QueryScene()
      : queries(shelf.lookup(), &shelf.environment(), &world, &renderer, nullptr), writer(queries) {
    frame = addGrid(writer, kPlayer, kQuads, kSpacing, hills);
    // Crates on a 10-unit grid around the middle.
    const int32_t crate = shelf.indexOf("crate");
    const glm::dmat3 upright(frame.east, frame.up, frame.north);
    uint64_t id = 1;
    for (int i = -10; i <= 10; ++i) {
      for (int j = -10; j <= 10; ++j) {
        const double east = i * 10.0 + 3.0, north = j * 10.0 + 3.0;
        const glm::dvec3 pos = frame.point(east, north, hills(east, north));
        writer.addObject(id++, 4, pos, 0.9 * kToWorld, crate, 1.0, glm::quat_cast(upright)).centre =
            pos + frame.up * (0.5 * kToWorld);
      }
    }
    writer.fill(kPlayer);
    // Rays from 6 units above the ground to 6 units below it, up to 20 units aside.
    uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) / 16777216.0;
    };
    for (int k = 0; k < 1000; ++k) {
      const double east = (next() - 0.5) * 300.0, north = (next() - 0.5) * 300.0;
      const double east2 = east + (next() - 0.5) * 40.0, north2 = north + (next() - 0.5) * 40.0;
      rays.push_back({frame.point(east, north, hills(east, north) + 6.0 * kToWorld),
                      frame.point(east2, north2, hills(east2, north2) - 6.0 * kToWorld)});
      points.push_back(frame.point(east, north, 0.0));
    }
  }
  ModelShelf shelf;
  TestWorldSource world;
  TestRendererSource renderer;
  PhysicsQueries queries;
  SnapshotWriter writer;
  TangentFrame frame;
  std::vector<std::pair<glm::dvec3, glm::dvec3>> rays;
  std::vector<glm::dvec3> points;
};

QueryScene& queryScene() {
  static QueryScene* s = new QueryScene();
  return *s;
}

// The box of the box-test benchmarks: 1.5 units' half extents over a crate, upright.
struct BenchBox {
  explicit BenchBox(const QueryScene& s)
      : centre(s.frame.point(3.0, 3.0, hills(3.0, 3.0) + 0.5 * kToWorld)),
        rotation(s.frame.east, s.frame.up, s.frame.north) {}
  glm::dvec3 centre;
  glm::dmat3 rotation;
  glm::dvec3 halfExtents{1.5};
};

void BM_RayTest1000(benchmark::State& state) {
  QueryScene& s = queryScene();
  int hits = 0;
  for (auto _ : state) {
    for (const auto& [start, end] : s.rays) {
      hits += s.queries.rayTest(start, end, "", std::nullopt, false).hasHitTerrain ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hitShare"] = static_cast<double>(hits) / (1000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RayTest1000)->Unit(benchmark::kMillisecond);

// Baseline: the same triangles in a BVH triangle mesh, physics units.
void BM_BulletMeshRayTest1000(benchmark::State& state) {
  QueryScene& s = queryScene();
  btTriangleMesh mesh(true, false);
  for (const auto& [id, face] : s.queries.liveFaces) {
    btVector3 corners[3];
    for (int k = 0; k < 3; ++k) {
      const glm::dvec3 p = face.verts[k]->position * kPhysicsScale;
      corners[k] = btVector3(p.x, p.y, p.z);
    }
    mesh.addTriangle(corners[0], corners[1], corners[2], false);
  }
  btBvhTriangleMeshShape shape(&mesh, true, true);
  btCollisionObject body;
  body.setCollisionShape(&shape);
  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher(&configuration);
  btDbvtBroadphase broadphase;
  btCollisionWorld world(&dispatcher, &broadphase, &configuration);
  world.addCollisionObject(&body);
  world.updateAabbs();
  int hits = 0;
  for (auto _ : state) {
    for (const auto& [start, end] : s.rays) {
      const btVector3 from(start.x * kPhysicsScale, start.y * kPhysicsScale, start.z * kPhysicsScale);
      const btVector3 to(end.x * kPhysicsScale, end.y * kPhysicsScale, end.z * kPhysicsScale);
      btCollisionWorld::ClosestRayResultCallback callback(from, to);
      world.rayTest(from, to, callback);
      hits += callback.hasHit() ? 1 : 0;
    }
  }
  world.removeCollisionObject(&body);
  benchmark::DoNotOptimize(hits);
  state.counters["hitShare"] = static_cast<double>(hits) / (1000.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BulletMeshRayTest1000)->Unit(benchmark::kMillisecond);

void BM_TerrainAltitude1000(benchmark::State& state) {
  QueryScene& s = queryScene();
  double sum = 0.0;
  for (auto _ : state) {
    for (const glm::dvec3& point : s.points) {
      const AltitudeResult result = s.queries.getMainThreadTerrainAltitude(point);
      if (result.found) sum += result.altitude;
    }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TerrainAltitude1000)->Unit(benchmark::kMicrosecond);

// Baseline: the cell of the point, its faces, the edge tests and the blend, written out.
void BM_PlainCellLoopAltitude1000(benchmark::State& state) {
  QueryScene& s = queryScene();
  PhysicsQueries& q = s.queries;
  double sum = 0.0;
  for (auto _ : state) {
    for (const glm::dvec3& point : s.points) {
      const glm::dvec3 d = glm::normalize(point);
      const glm::dvec4 p = q.rasterViewMatrix[q.readIndex] * glm::dvec4(d, 1.0);
      const int32_t cell = rasterCellIndex(static_cast<int32_t>(std::floor(static_cast<float>(p.x))),
                                           static_cast<int32_t>(std::floor(static_cast<float>(p.z))));
      const FaceID* ids = q.cellFaces(q.readIndex, cell);
      for (uint8_t slot = 0; slot < q.faceCount(q.readIndex, cell); ++slot) {
        const SnapshotFace& face = q.readFaces[q.readIndex].find(ids[slot])->second;
        const glm::dvec3& u = face.verts[0]->direction;
        const glm::dvec3& v = face.verts[1]->direction;
        const glm::dvec3& w = face.verts[2]->direction;
        if (glm::dot(d, glm::cross(u, v)) < 0.0 && glm::dot(d, glm::cross(v, w)) < 0.0 &&
            glm::dot(d, glm::cross(w, u)) < 0.0) {
          const std::array<double, 3> weights = barycentricWeightsForPointInTriangle(d, u, v, w);
          sum += weights[0] * face.verts[0]->altitude + weights[1] * face.verts[1]->altitude +
                 weights[2] * face.verts[2]->altitude;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PlainCellLoopAltitude1000)->Unit(benchmark::kMicrosecond);

// The query gathers the test world every time.
void BM_QueryBoxTest(benchmark::State& state) {
  QueryScene& s = queryScene();
  const BenchBox box(s);
  int hits = 0;
  for (auto _ : state) {
    hits += s.queries.boxTest(box.centre, box.rotation, box.halfExtents, false, std::nullopt, "").hitObject ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_QueryBoxTest)->Unit(benchmark::kMicrosecond);

// Baseline: the same box against the test world filled once.
void BM_PrebuiltTestWorldBoxTest(benchmark::State& state) {
  QueryScene& s = queryScene();
  const BenchBox box(s);
  s.queries.gatherObjectsInBox(box.centre, glm::length(box.halfExtents) * kToWorld, true, false, std::nullopt, "");
  int hits = 0;
  for (auto _ : state) {
    hits += s.queries.testWorld->boxTest(box.centre, box.rotation, box.halfExtents).hitObject ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_PrebuiltTestWorldBoxTest)->Unit(benchmark::kMicrosecond);

}  // namespace
