// The terrain's triangle walk for body-sized boxes on a region loaded to level 21, beside the
// physics library's own BVH triangle mesh holding the same finest faces, queried with the same
// boxes in the same run (the baseline): boxes scattered at random over the region, and boxes of
// bodies moving over it, asked for step by step as a physics world asks.

#include <chrono>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>

#include "BenchTerrainWorld.h"
#include "terrain/Terrain.h"

namespace {

const glm::dvec3 kCentre = glm::normalize(glm::dvec3(-0.62, 0.41, 0.67));
constexpr double kRegionRadius = 3e-5;  // chord around kCentre loaded at level 21
constexpr double kScale = Terrain::kPhysicsScale;
constexpr int kBoxes = 1024;
constexpr int kBodies = 64;  // moving bodies; kBoxes / kBodies steps each
constexpr double kStep = 0.25;  // physics units a body moves per step (15 units/s at 60 Hz)

struct CountingCallback : public btTriangleCallback {
  void processTriangle(btVector3* triangle, int, int index) override {
    count += 1;
    benchmark::DoNotOptimize(triangle[0].x() + index);
  }
  int64_t count = 0;
};

struct Region {
  Region() : terrain(terrain_bench::makeFinestRegionTerrain(kCentre, kRegionRadius)) {
    // The same finest faces in the library's own mesh.
    for (const auto& [id, face] : terrain->facesByLevel[21]) {
      if (face->isSplit()) continue;
      const glm::dvec3& a = face->verts[0]->pos;
      const glm::dvec3& b = face->verts[1]->pos;
      const glm::dvec3& c = face->verts[2]->pos;
      mesh.addTriangle(btVector3(a.x, a.y, a.z) * kScale, btVector3(b.x, b.y, b.z) * kScale,
                       btVector3(c.x, c.y, c.z) * kScale);
    }
    bvh = std::make_unique<btBvhTriangleMeshShape>(&mesh, true);

    // Boxes of bodies one to four units across standing on the terrain in the middle half of the
    // region.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> size(0.5, 2.0);
    while (static_cast<int>(boxes.size()) < kBoxes) {
      const glm::dvec3 d = glm::normalize(kCentre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) *
                                                        (kRegionRadius * 0.25));
      const glm::dvec3 ground = terrain->getLoadedTerrainPointAtPoint(d) * kScale;
      const glm::dvec3 half(size(rng));
      const glm::dvec3 lo = ground - half, hi = ground + half;
      boxes.push_back({btVector3(lo.x, lo.y, lo.z), btVector3(hi.x, hi.y, hi.z)});
    }

    // The same kind of bodies, each moving straight along the ground in a direction of its own;
    // every step asks for each body's box in turn.
    struct Body {
      glm::dvec3 dir, heading;
      double half;
    };
    std::vector<Body> bodies;
    while (static_cast<int>(bodies.size()) < kBodies) {
      const glm::dvec3 d = glm::normalize(kCentre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) *
                                                        (kRegionRadius * 0.25));
      const glm::dvec3 g(gauss(rng), gauss(rng), gauss(rng));
      bodies.push_back({d, glm::normalize(g - d * glm::dot(g, d)), size(rng)});
    }
    for (int step = 0; step < kBoxes / kBodies; ++step) {
      for (const Body& b : bodies) {
        const glm::dvec3 d = glm::normalize(b.dir + b.heading * (step * kStep / kScale));
        const glm::dvec3 ground = terrain->getLoadedTerrainPointAtPoint(d) * kScale;
        const glm::dvec3 lo = ground - glm::dvec3(b.half), hi = ground + glm::dvec3(b.half);
        pathBoxes.push_back({btVector3(lo.x, lo.y, lo.z), btVector3(hi.x, hi.y, hi.z)});
      }
    }
  }

  std::unique_ptr<terrain_test::TestServerTerrain> terrain;
  btTriangleMesh mesh{true, false};
  std::unique_ptr<btBvhTriangleMeshShape> bvh;
  std::vector<std::pair<btVector3, btVector3>> boxes;
  std::vector<std::pair<btVector3, btVector3>> pathBoxes;
};

Region& region() {
  static Region r;
  return r;
}

// Each iteration runs every box through the terrain's walk and then through the BVH mesh.
void runBoxes(benchmark::State& state, const std::vector<std::pair<btVector3, btVector3>>& boxes) {
  Region& r = region();
  double terrainSeconds = 0.0, bvhSeconds = 0.0;
  int64_t terrainTriangles = 0, bvhTriangles = 0;
  for (auto _ : state) {
    CountingCallback walk, baseline;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& [lo, hi] : boxes) r.terrain->processAllTriangles(&walk, lo, hi);
    auto t1 = std::chrono::steady_clock::now();
    for (const auto& [lo, hi] : boxes) r.bvh->processAllTriangles(&baseline, lo, hi);
    auto t2 = std::chrono::steady_clock::now();
    terrainSeconds += std::chrono::duration<double>(t1 - t0).count();
    bvhSeconds += std::chrono::duration<double>(t2 - t1).count();
    terrainTriangles += walk.count;
    bvhTriangles += baseline.count;
  }
  const double queries = static_cast<double>(state.iterations()) * static_cast<double>(boxes.size());
  state.counters["terrainNsPerBox"] = terrainSeconds * 1e9 / queries;
  state.counters["bvhNsPerBox"] = bvhSeconds * 1e9 / queries;
  state.counters["ratioToBvh"] = terrainSeconds / bvhSeconds;
  state.counters["terrainTrianglesPerBox"] = static_cast<double>(terrainTriangles) / queries;
  state.counters["bvhTrianglesPerBox"] = static_cast<double>(bvhTriangles) / queries;
  state.counters["finestFaces"] = static_cast<double>(r.mesh.getNumTriangles());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(boxes.size()));
}

void BM_TerrainTrianglesForBoxLevel21(benchmark::State& state) { runBoxes(state, region().boxes); }
BENCHMARK(BM_TerrainTrianglesForBoxLevel21)->Unit(benchmark::kMicrosecond);

void BM_TerrainTrianglesForMovingBodiesLevel21(benchmark::State& state) {
  runBoxes(state, region().pathBoxes);
}
BENCHMARK(BM_TerrainTrianglesForMovingBodiesLevel21)->Unit(benchmark::kMicrosecond);

}  // namespace
