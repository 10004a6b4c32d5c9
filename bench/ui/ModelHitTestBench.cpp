// The model view's hit test against a model of 1,000 triangles (the ray's way into the model's
// frame, the facing test and the triangle test of every face), beside a plain loop of
// rayTriangleIntersectFloat over the same triangles with the ray already in the model's frame
// (aim: within 1.5x). The ray misses every triangle, so both walk the whole list.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "objects/Model.h"
#include "objects/RayTriangleIntersect.h"
#include "render/ScreenInfo.h"
#include "ui/UIBenchSupport.h"
#include "ui/VXModelView.h"

namespace {

constexpr int kTriangles = 1000;

// A strip of 1,000 small triangles facing +z in the plane z = 0, spread over x in [-10, 10].
Model& stripModel() {
  static Model* model = [] {
    auto* m = new Model;
    for (int i = 0; i < kTriangles; ++i) {
      ModelFace face{};
      const float x = -10.0f + 20.0f * float(i) / kTriangles;
      face.positions[0] = glm::vec3(x, 0.0f, 0.0f);
      face.positions[1] = glm::vec3(x + 0.01f, 0.0f, 0.0f);
      face.positions[2] = glm::vec3(x, 0.01f, 0.0f);
      face.faceNormal = glm::vec3(0.0f, 0.0f, 1.0f);
      m->faces.push_back(face);
    }
    return m;
  }();
  return *model;
}

struct HitTestView {
  ScreenInfo screen;
  std::unique_ptr<VXModelView> view;
};

HitTestView& hitTestView() {
  static HitTestView* shared = [] {
    auto* h = new HitTestView;
    h->view = std::make_unique<VXModelView>(ui_bench::benchCache().environment->state(), &h->screen);
    h->view->setSize(glm::dvec2(100.0, 100.0));
    h->view->scale3D = glm::dvec3(4.0);
    h->view->model = &stripModel();
    h->view->setUsesModelHitTest(true);
    return h;
  }();
  return *shared;
}

// A ray towards -z that passes above the strip (y = 0.5 in the model's frame).
glm::dvec3 rayOrigin(const VXModelView& view) {
  return glm::dvec3(view.finalTransform * glm::dvec4(50.0, 50.0 + 0.5 * 4.0, 100.0, 1.0));
}

void BM_ModelViewHitTest(benchmark::State& state) {
  HitTestView& h = hitTestView();
  const glm::dvec3 origin = rayOrigin(*h.view);
  const glm::dvec3 direction(0.0, 0.0, -1.0);
  for (auto _ : state) benchmark::DoNotOptimize(h.view->containsRay(origin, direction));
}
BENCHMARK(BM_ModelViewHitTest);

void BM_PlainTriangleLoop(benchmark::State& state) {
  const Model& model = stripModel();
  const glm::vec3 origin(0.0f, 0.5f, 25.0f);
  const glm::vec3 direction(0.0f, 0.0f, -1.0f);
  for (auto _ : state) {
    bool hit = false;
    for (const ModelFace& face : model.faces) {
      glm::vec2 barycentric;
      float t;
      if (rayTriangleIntersectFloat(origin, direction, face.positions[0], face.positions[1], face.positions[2],
                                    barycentric, t) &&
          t > 0.0f) {
        hit = true;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PlainTriangleLoop);

}  // namespace
