// The drawing views' per-frame and per-change work beside plain baselines, each pair measured in
// one run:
// - updateTransforms of a screen root over 1,000 colour views, beside a loop that writes the same
//   208-byte blocks from matrices prepared once into the same mapped buffers (aim: within 2x);
// - a text view's rebuild of 1,000 characters (layout, upload, the old buffer to the deferred
//   release), beside layoutText of the same runs and one createDeviceLocalBuffer of its bytes,
//   whose previous buffer is released the same way (aim: within 1.3x);
// - a frame of 100 still game-object views (their quad blocks), beside writing the same 100
//   quad blocks from data prepared once into the same mapped buffers (aim: within 2x).
// Run under Xvfb with lavapipe (see tools/test.sh for the environment); compare the pairs as
// ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/FrameCommandBuffers.h"
#include "render/ScreenInfo.h"
#include "ui/UIBenchSupport.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "ui/VXColorView.h"
#include "ui/VXGameObjectView.h"
#include "ui/VXTextView.h"
#include "ui/ViewDrawing.h"

namespace {

constexpr int kColorViews = 1000;
constexpr int kTextLength = 1000;

VulkanContext& context() { return render_bench::context(); }
lua_State* luaState() { return ui_bench::benchCache().environment->state(); }

// ---- Colour views ----

struct ColorTree {
  ScreenInfo screen;
  std::unique_ptr<VXView> root;
  std::vector<VXColorView*> views;
};

// A 1600 x 1200 screen root with 1,000 colour views spread over it, their drawables built.
ColorTree& colorTree() {
  static ColorTree* shared = [] {
    auto* t = new ColorTree;
    t->screen.setWindowSize(1600, 1200);
    t->screen.setRenderSize(1600, 1200);
    t->root = std::make_unique<VXView>(luaState(), &t->screen);
    t->root->setSize(glm::dvec2(1600, 1200));
    for (int i = 0; i < kColorViews; ++i) {
      auto* view = new VXColorView(luaState(), &t->screen);
      t->root->addSubview(view);
      view->setSize(glm::dvec2(10 + i % 7, 8 + i % 5));
      view->setBaseOffset(glm::dvec3(i % 40 * 35.0 - 700.0, i / 40 * 40.0 - 500.0, 0.0));
      view->color = glm::dvec4(i % 3 / 2.0, 0.5, 1.0, 1.0);
      t->views.push_back(view);
    }
    t->root->prepareFrame(nullptr, context().mainRenderPassInfo, 0, 1.0 / 60.0, 0.0, 1.0);
    for (VXColorView* view : t->views) {
      if (!view->drawable || !mappedBlock(*view->drawable, "v0")) throw std::runtime_error("no colour view block");
    }
    return t;
  }();
  return *shared;
}

void BM_ColorViewsUpdateTransforms(benchmark::State& state) {
  VXView& root = *colorTree().root;
  for (auto _ : state) {
    root.updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ColorViewsUpdateTransforms);

// The same blocks from data prepared once: the render-scaled model matrix, colour, size, time
// and parameters, copied into each view's mapped buffer.
void BM_PlainBlockWrites(benchmark::State& state) {
  struct Prepared {
    void* mapped;
    glm::mat4 model;
    glm::vec4 colour;
    glm::vec4 size;
    float time;
    glm::vec4 a, b;
  };
  std::vector<Prepared> prepared;
  for (VXColorView* view : colorTree().views) {
    prepared.push_back({mappedBlock(*view->drawable, "v0"), renderModelMatrix(view->finalTransform),
                        glm::vec4(view->color), glm::vec4(glm::vec2(view->size), 0, 1), float(view->time),
                        glm::vec4(view->shaderUniformA), glm::vec4(view->shaderUniformB)});
  }
  for (auto _ : state) {
    for (const Prepared& p : prepared) {
      float block[kShaderRectBlockSize / sizeof(float)] = {};
      std::memcpy(block, &p.model[0][0], 64);
      std::memcpy(block + 16, &p.colour[0], 16);
      std::memcpy(block + 20, &p.size[0], 16);
      block[24] = p.time;
      std::memcpy(block + 28, &p.a[0], 16);
      std::memcpy(block + 32, &p.b[0], 16);
      std::memcpy(p.mapped, block, sizeof(block));
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainBlockWrites);

// ---- Text ----

// Work recorded into one frame's command buffer at a time: every kBatch iterations the frame is
// submitted and presented and the deferred releases are let through (outside the timing).
class FrameBatches {
 public:
  static constexpr int kBatch = 16;
  FrameBatches() { begin(); }
  ~FrameBatches() { finish(); }
  FrameCommandBuffers& frame() { return *context().frameCommandBuffers; }
  void next(benchmark::State& state) {
    if (++count_ % kBatch != 0) return;
    state.PauseTiming();
    finish();
    begin();
    state.ResumeTiming();
  }

 private:
  void begin() {
    while (!context().beginFrame()) {
    }
  }
  void finish() {
    VulkanContext& ctx = context();
    ctx.frameCommandBuffers->beginOutputRenderPass();
    ctx.frameCommandBuffers->endRenderPass();
    ctx.submitFrame();
    ctx.presentFrame();
    vkDeviceWaitIdle(ctx.device);
    for (int i = 0; i < ctx.releaseWait() + 1; ++i) render_bench::presentClearFrame(ctx);
  }
  int count_ = 0;
};

std::string longText() {
  std::string text;
  const char* words[] = {"planet ", "terrain ", "views ", "glyph ", "Pelmora, "};
  for (int i = 0; int(text.size()) < kTextLength; ++i) text += words[i % 5];
  text.resize(kTextLength);
  return text;
}

struct TextSetup {
  ScreenInfo screen;
  std::unique_ptr<VXView> root;
  VXTextView* view = nullptr;
  TextSetup() {
    screen.setWindowSize(1600, 1200);
    screen.setRenderSize(1600, 1200);
    root = std::make_unique<VXView>(luaState(), &screen);
    root->setSize(glm::dvec2(1600, 1200));
    view = new VXTextView(luaState(), &screen);
    root->addSubview(view);
    view->setFont(FontNameAndSize("DejaVuSans", 20));
    view->setWrapWidth(600);
    view->setText(longText());
    if (!view->bitmapFont || view->runs.empty()) throw std::runtime_error("no text");
  }
};

void BM_TextViewRebuild(benchmark::State& state) {
  TextSetup setup;
  const RenderPassInfo& target = context().mainRenderPassInfo;
  FrameBatches batches;
  for (auto _ : state) {
    setup.view->needsRebuild = true;
    setup.root->prepareFrame(&batches.frame(), target, 0, 1.0 / 60.0, 0.0, 1.0);
    benchmark::DoNotOptimize(setup.view->vertexBuffer.buffer);
    batches.next(state);
  }
  state.counters["vertices"] = double(setup.view->vertices.size());
}
BENCHMARK(BM_TextViewRebuild)->UseRealTime();

void BM_PlainLayoutAndUpload(benchmark::State& state) {
  TextSetup setup;
  const BitmapFont& font = *setup.view->bitmapFont;
  VulkanContext& ctx = context();
  FrameBatches batches;
  VMABuffer buffer;
  size_t vertices = 0;
  for (auto _ : state) {
    if (buffer.buffer) ctx.destroySingleBuffer(buffer);
    const std::vector<ColoredGlyphVertex> geometry =
        font.layoutText(setup.view->runs, 0, 600, nullptr, 1.0f).coloredVertices;
    ctx.createDeviceLocalBuffer(batches.frame().current(), buffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                geometry.size() * sizeof(ColoredGlyphVertex), geometry.data(), "bench");
    vertices = geometry.size();
    batches.next(state);
  }
  if (buffer.buffer) ctx.destroySingleBuffer(buffer);
  state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_PlainLayoutAndUpload)->UseRealTime();


// ---- Game-object views ----

constexpr int kGameObjectViews = 100;

struct GameObjectTree {
  ScreenInfo screen;
  std::unique_ptr<VXView> root;
  std::vector<VXGameObjectView*> views;
};

// 100 still game-object views of the rock on a 1600 x 1200 screen root, their targets made and
// rendered and their quads built in one frame.
GameObjectTree& gameObjectTree() {
  static GameObjectTree* shared = [] {
    auto* t = new GameObjectTree;
    t->screen.setWindowSize(1600, 1200);
    t->screen.setRenderSize(1600, 1200);
    t->root = std::make_unique<VXView>(luaState(), &t->screen);
    t->root->setSize(glm::dvec2(1600, 1200));
    const int32_t rock =
        int32_t(ui_bench::benchCache().environment->getModule("common/model")->callFunction(
                                                      "modelIndexForName", std::string("rock"))
                    .cast<double>());
    for (int i = 0; i < kGameObjectViews; ++i) {
      auto* view = new VXGameObjectView(luaState(), &t->screen, glm::dvec2(32.0, 32.0));
      t->root->addSubview(view);
      view->setSize(glm::dvec2(32.0, 32.0));
      view->setBaseOffset(glm::dvec3(i % 10 * 40.0 - 200.0, i / 10 * 40.0 - 200.0, 0.0));
      view->setModel(rock, vxbind::LuaRef(luaState()), vxbind::LuaRef(luaState()));
      t->views.push_back(view);
    }
    {
      FrameBatches batch;
      t->root->prepareFrame(&batch.frame(), context().mainRenderPassInfo, 0, 1.0 / 60.0, 0.0, 1.0);
    }
    for (VXGameObjectView* view : t->views) {
      if (!view->quadDrawable || !mappedBlock(*view->quadDrawable, "v0")) {
        throw std::runtime_error("no game-object view quad");
      }
    }
    return t;
  }();
  return *shared;
}

// The per-frame work of still views: the quad block of each, from the tree's walk.
void BM_GameObjectViewsFrame(benchmark::State& state) {
  VXView& root = *gameObjectTree().root;
  for (auto _ : state) {
    root.updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GameObjectViewsFrame);

// The same 100 quad blocks from data prepared once, into the same mapped buffers.
void BM_PlainQuadBlockWrites(benchmark::State& state) {
  struct Prepared {
    void* mapped;
    glm::mat4 model;
    glm::vec4 colour;
    glm::vec4 size;
  };
  std::vector<Prepared> prepared;
  for (VXGameObjectView* view : gameObjectTree().views) {
    prepared.push_back({mappedBlock(*view->quadDrawable, "v0"), renderModelMatrix(view->finalTransform),
                        glm::vec4(view->color), glm::vec4(glm::vec2(view->size), 0, 1)});
  }
  for (auto _ : state) {
    for (const Prepared& p : prepared) {
      float block[VXGameObjectView::kQuadBlockSize / sizeof(float)];
      std::memcpy(block, &p.model[0][0], 64);
      std::memcpy(block + 16, &p.colour[0], 16);
      std::memcpy(block + 20, &p.size[0], 16);
      block[24] = 0.0f;
      block[25] = 1.0f;
      block[26] = 1.0f;
      block[27] = -1.0f;
      std::memcpy(p.mapped, block, sizeof(block));
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainQuadBlockWrites);

}  // namespace
