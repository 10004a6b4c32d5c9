// The view tree's hot paths beside plain baselines, each pair measured in one run:
// - a size change of a root with 1,000 subviews laid out against it, beside a loop computing the
//   same matrices from prepared inputs;
// - a pointer move over 1,000 masking siblings, beside a loop that inverts each view's
//   finalTransform and intersects the same ray with its plane.
// Run under Xvfb with lavapipe (see tools/test.sh for the environment); compare the pairs as
// ratios.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "render/RenderBenchSupport.h"
#include "render/ScreenInfo.h"
#include "ui/VXView.h"

namespace {

constexpr int kSubviews = 1000;

struct Tree {
  ScreenInfo screen;
  std::unique_ptr<VXView> root;
};

// A screen root of 1600 x 1200 with 1,000 small subviews laid out against it, spread over it by
// their offsets, with every position code in turn; all mask events.
Tree& tree() {
  static Tree* shared = [] {
    static render_bench::BenchCache bench;
    VXCache::registerLuaClasses(bench.cache.get(), bench.environment.get());
    auto* t = new Tree;
    t->screen.setWindowSize(1600, 1200);
    t->screen.setRenderSize(1600, 1200);
    t->root = std::make_unique<VXView>(bench.environment->state(), &t->screen);
    t->root->setSize(glm::dvec2(1600, 1200));
    for (int i = 0; i < kSubviews; ++i) {
      auto* view = new VXView(bench.environment->state(), &t->screen);
      t->root->addSubview(view);
      view->setSize(glm::dvec2(10 + i % 7, 8 + i % 5));
      view->setRelativePosition(VXViewPosition(i % 5, i % 3 == 0 ? VXPositionCenter : 5 + i % 4));
      view->setBaseOffset(glm::dvec3(i % 40 * 35.0 - 700.0, i / 40 * 40.0 - 500.0, 0.0));
      view->setAdditionalOffset(glm::dvec3(0.5, -0.25, 0.0));
      view->masksEvents = true;
    }
    if (t->root->dependents.size() != size_t(kSubviews)) throw std::runtime_error("subviews not laid out");
    return t;
  }();
  return *shared;
}

glm::dmat4 translation(const glm::dvec3& v) { return glm::translate(glm::dmat4(1.0), v); }

void BM_RootSizeChangeLaysOutDependents(benchmark::State& state) {
  VXView& root = *tree().root;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    root.setSize(flip ? glm::dvec2(1601, 1200) : glm::dvec2(1600, 1200));
    benchmark::DoNotOptimize(root.subviews.back()->finalTransform[3][0]);
  }
}
BENCHMARK(BM_RootSizeChangeLaysOutDependents);

// The same matrix products (the root's frame, and each subview's anchor, tree and final
// transforms) from inputs prepared once: window placement, anchor, pivot, rotation and offset.
void BM_PlainLayoutLoop(benchmark::State& state) {
  VXView& root = *tree().root;
  struct Inputs {
    glm::dvec3 windowPosition;
    glm::dmat3 windowRotation;
    glm::dvec3 p, q;
    glm::dmat3 rotation;
    glm::dvec3 additional;
  };
  std::vector<Inputs> inputs;
  // Anchor and pivot as the layout derives them for (Center, Center); the products are what is
  // measured.
  for (VXView* view : root.subviews) {
    const glm::dvec3 half(view->size * view->effectiveScale * 0.5, 0.0);
    inputs.push_back({view->windowPosition, view->windowRotation, view->baseOffset + glm::dvec3(800, 600, 0), -half,
                      view->rotation, view->additionalOffset});
  }
  std::vector<glm::dmat4> anchors(inputs.size()), trees(inputs.size()), finals(inputs.size());
  const glm::dvec3 rootPivot(-800, -600, 0);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const glm::dmat4 rootTree = translation(glm::dvec3(0.0)) * glm::dmat4(glm::dmat3(1.0)) *
                                translation(glm::dvec3(0.0)) * glm::dmat4(glm::dmat3(1.0)) *
                                translation(rootPivot + glm::dvec3(flip ? -0.5 : 0.0, 0, 0));
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Inputs& in = inputs[i];
      const glm::dmat4 m = rootTree * translation(in.windowPosition) * glm::dmat4(in.windowRotation);
      anchors[i] = m * translation(in.p) * glm::dmat4(in.rotation) * translation(in.q);
      trees[i] = anchors[i] * translation(in.additional);
      finals[i] = trees[i];
    }
    benchmark::DoNotOptimize(finals.back()[3][0]);
  }
}
BENCHMARK(BM_PlainLayoutLoop);

void BM_PointerMovedOverMaskingSiblings(benchmark::State& state) {
  VXView& root = *tree().root;
  const glm::dvec3 origin(3.0, 7.0, 100.0);
  const glm::dvec3 direction(0.0, 0.0, -1.0);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(root.pointerMoved(origin + glm::dvec3(flip ? 0.5 : 0.0, 0, 0), direction, false, false));
  }
}
BENCHMARK(BM_PointerMovedOverMaskingSiblings);

// Inverting each view's finalTransform and intersecting the ray with its plane in single
// precision, as the views' hit test does, and testing the rectangle.
void BM_PlainInvertAndIntersectLoop(benchmark::State& state) {
  VXView& root = *tree().root;
  std::vector<glm::dmat4> finals;
  std::vector<glm::dvec2> sizes;
  for (VXView* view : root.subviews) {
    finals.push_back(view->finalTransform);
    sizes.push_back(view->size * view->effectiveScale);
  }
  const glm::dvec3 origin(3.0, 7.0, 100.0);
  const glm::dvec3 direction(0.0, 0.0, -1.0);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const glm::dvec3 o = origin + glm::dvec3(flip ? 0.5 : 0.0, 0, 0);
    int inside = 0;
    for (size_t i = 0; i < finals.size(); ++i) {
      const glm::mat4 inverse(glm::inverse(finals[i]));
      const glm::vec4 p0 = inverse * glm::vec4(glm::vec3(o), 1.0f);
      const glm::vec4 p1 = inverse * glm::vec4(glm::vec3(o + direction * 10000.0), 1.0f);
      const float t = p1.z == p0.z ? 0.0f : (0.0f - p0.z) / (p1.z - p0.z);
      const double x = p0.x + (p1.x - p0.x) * t;
      const double y = p0.y + (p1.y - p0.y) * t;
      inside += 0.0 < x && x < sizes[i].x && 0.0 < y && y < sizes[i].y ? 1 : 0;
    }
    benchmark::DoNotOptimize(inside);
  }
}
BENCHMARK(BM_PlainInvertAndIntersectLoop);

}  // namespace
