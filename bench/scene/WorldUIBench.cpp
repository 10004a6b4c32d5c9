// The world-space interface's per-frame costs beside their raw floors, measured in the same run:
// - updateViewTransforms over 1,000 world views (placement, sort, facing test, scale and each
//   tree's transform), beside std::sort of their distances plus the same matrix products in a
//   plain loop (aim: within 2x);
// - the outlines of 1,000 terrain vertex cells, beside a plain loop computing the same points from
//   the same face copies with the neighbouring faces known in advance (aim: within 1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render/RenderBenchSupport.h"
#include "render/ScreenInfo.h"
#include "render/VXCache.h"
#include "scene/TerrainCellOutline.h"
#include "scene/WorldUIViewManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"
#include "ui/ViewLua.h"

namespace {

constexpr int kViews = 1000;
constexpr int kCells = 1000;
constexpr double kModelUnits = 8388608.0;

const glm::dvec3 kViewer(0.0, 0.0, 1.0);
const glm::dvec3 kForward(1.0, 0.0, 0.0);
const glm::dvec3 kWorldUp(0.0, 0.0, 1.0);

// View places ahead of the viewer, spread so that all of them pass the facing test.
glm::dvec3 viewPlace(int i) {
  const double a = 0.9 * std::sin(i * 0.7);
  const double d = 1e-5 * (1.0 + (i * 37 % 101));
  return kViewer + d * glm::dvec3(std::cos(a * 0.5), std::sin(a * 0.5) * 0.6, 0.1 * std::cos(i * 1.3));
}

struct ViewBench {
  ViewBench() {
    VXLuaEnvironment& environment = *cache.environment;
    registerViewClasses(environment);
    VXCache::registerLuaClasses(cache.cache.get(), &environment);
    screen.setWindowSize(1280, 720);
    screen.setRenderSize(1280, 720);
    manager = std::make_unique<WorldUIViewManager>(&environment, &screen, nullptr, nullptr, nullptr);
    manager->registerLua();
    vxbind::setGlobal(environment.state(), "benchViews", manager.get());
    environment.runString("local vxm = vxrequire('common/vxm') benchVec3 = vxm.vec3");
    for (int i = 0; i < kViews; ++i) {
      const glm::dvec3 p = viewPlace(i);
      environment.runString("benchViews:addView(benchVec3(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " +
                            std::to_string(p.z) + "), 0, {startScalingDistance = 0.00001})");
    }
    // Two updates: the first finds the views in front, then they count as visible.
    manager->updateViewTransforms(kViewer, kViewer, kForward, kForward, kWorldUp, kViewer);
    for (WorldViewRecord* record : manager->sortedViews) record->visible = record->inFront;
  }
  render_bench::BenchCache cache;
  ScreenInfo screen;
  std::unique_ptr<WorldUIViewManager> manager;
};

ViewBench& viewBench() {
  static ViewBench bench;
  return bench;
}

void BM_UpdateViewTransforms(benchmark::State& state) {
  ViewBench& bench = viewBench();
  for (auto _ : state) {
    bench.manager->updateViewTransforms(kViewer, kViewer, kForward, kForward, kWorldUp, kViewer);
    benchmark::DoNotOptimize(bench.manager->sortedViews.front()->renderedScale);
  }
  state.SetItemsProcessed(state.iterations() * kViews);
}
BENCHMARK(BM_UpdateViewTransforms);

void BM_RawSortAndMatrixProducts(benchmark::State& state) {
  std::vector<glm::dvec3> places;
  for (int i = 0; i < kViews; ++i) places.push_back(viewPlace(i));
  std::vector<double> distances(kViews);
  std::vector<glm::dmat4> transforms(kViews);
  const double t = 0.00001 * kModelUnits;
  for (auto _ : state) {
    for (int i = 0; i < kViews; ++i) {
      const glm::dvec3 d = places[size_t(i)] - kViewer;
      distances[size_t(i)] = glm::dot(d, d);
    }
    std::sort(distances.begin(), distances.end());
    const glm::dvec3 eye(0.0);
    const glm::dmat4 view = glm::lookAt(eye, eye + kForward, kWorldUp);
    const glm::dvec3 b = -kForward;
    const glm::dvec3 x = glm::normalize(glm::cross(kWorldUp, b));
    const glm::dmat3 facing(x, glm::normalize(glm::cross(b, x)), b);
    for (int i = 0; i < kViews; ++i) {
      const glm::dvec3 offset = places[size_t(i)] - kViewer;
      const double depth = glm::dot(offset, kForward) * kModelUnits;
      const double s = depth > t ? depth / t : 1.0;
      glm::dmat4 m = glm::translate(view, offset * kModelUnits);
      m = glm::scale(m, glm::dvec3(s));
      transforms[size_t(i)] = m * glm::dmat4(facing);
    }
    benchmark::DoNotOptimize(transforms.data());
    benchmark::DoNotOptimize(distances.data());
  }
  state.SetItemsProcessed(state.iterations() * kViews);
}
BENCHMARK(BM_RawSortAndMatrixProducts);

// 1,000 cells of six faces each: a centre vertex and a ring, faces (centre, ring i, ring i + 1).
struct CellFaces {
  VertID centre;
  std::vector<OutlineFace> faces;
};
const std::vector<CellFaces>& cellFaces() {
  static const std::vector<CellFaces> cells = [] {
    std::vector<CellFaces> made;
    for (int c = 0; c < kCells; ++c) {
      CellFaces cell;
      cell.centre = VertID(c) * 100;
      const glm::dvec3 centre(1.0, 1e-4 * c, 0.0);
      glm::dvec3 ring[6];
      for (int i = 0; i < 6; ++i) {
        const double a = M_PI / 3.0 * i;
        ring[i] = centre + 2e-6 * glm::dvec3(0.0, std::cos(a), std::sin(a));
      }
      for (int i = 0; i < 6; ++i) {
        OutlineFace face;
        face.faceID = FaceID(c) * 100 + FaceID(i);
        face.level = 21;
        face.vertIDs = {cell.centre, cell.centre + 1 + VertID(i), cell.centre + 1 + VertID((i + 1) % 6)};
        face.positions = {centre, ring[i], ring[(i + 1) % 6]};
        cell.faces.push_back(face);
      }
      made.push_back(cell);
    }
    return made;
  }();
  return cells;
}

void BM_CellOutlines(benchmark::State& state) {
  const auto& cells = cellFaces();
  const glm::dvec3 origin(1.0, 0.0, 0.0);
  CellOutline outline;
  for (auto _ : state) {
    for (const CellFaces& cell : cells) {
      buildCellOutline(cell.centre, cell.faces, origin, outline);
      benchmark::DoNotOptimize(outline.vertices.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_CellOutlines);

void BM_RawOutlinePoints(benchmark::State& state) {
  const auto& cells = cellFaces();
  const glm::dvec3 origin(1.0, 0.0, 0.0);
  std::vector<float> vertices(144);
  auto put = [&](float*& out, const glm::dvec3& p) {
    const glm::dvec3 local = (p - origin) * 100000.0;
    *out++ = float(local.x);
    *out++ = float(local.y);
    *out++ = float(local.z);
  };
  for (auto _ : state) {
    for (const CellFaces& cell : cells) {
      float* out = vertices.data();
      const size_t n = cell.faces.size();
      for (size_t d = 0; d < n; ++d) {
        // The same corner each face hands on, and the neighbour known in advance.
        const OutlineFace& faceD = cell.faces[d];
        const OutlineFace& faceJ = cell.faces[(d + 1) % n];
        const glm::dvec3 u = faceD.positions[0];
        const glm::dvec3 cD = (faceD.positions[0] + faceD.positions[1] + faceD.positions[2]) / 3.0;
        const glm::dvec3 cJ = (faceJ.positions[0] + faceJ.positions[1] + faceJ.positions[2]) / 3.0;
        const glm::dvec3 m = (u + faceD.positions[2]) * 0.5;
        put(out, cD);
        put(out, m);
        put(out, m);
        put(out, cJ);
        put(out, 0.98 * u + 0.02 * cD);
        put(out, 0.98 * u + 0.02 * m);
        put(out, 0.98 * u + 0.02 * m);
        put(out, 0.98 * u + 0.02 * cJ);
      }
      benchmark::DoNotOptimize(vertices.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_RawOutlinePoints);

}  // namespace
