// The game-object renderer: batch intake, snapshots, slots, uniform blocks, drawables and pixels,
// over the shared validated window context, a real lighting manager and the project's models.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <lua.hpp>

#include "ObjectBatchProducer.h"
#include "SceneTestSupport.h"
#include "objects/Model.h"
#include "render/CacheTestSupport.h"
#include "render/FrameHarness.h"
#include "render/LightingTargets.h"
#include "render/PostPasses.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/TerrainRenderer.h"
#include "scene/World.h"
#include "services/AnimationManager.h"

namespace {

using scene_test::BatchUploads;
using scene_test::instanceRecord;
using scene_test::renderUnitVertices;

constexpr double kModelUnit = 1.0 / 8388608.0;

// A point on the planet's surface and a camera frame there (world units).
const glm::dvec3 kSurface(0.0, 1.0, 0.0);

// Runs a Lua chunk in the cache's Lua state that asks the common model module for the index of
// `name`. On a Lua error it reports a non-fatal test failure with the error text, pops the message
// and returns -1, so a test can still set up and fail at its own checks.
int32_t modelIndex(VXCache& cache, const std::string& name) {
  lua_State* L = cache.luaEnvironment->state();
  const std::string code = "return vxrequire('common/model'):modelIndexForName('" + name + "')";
  // luaL_dostring leaves either the error message or the single returned value on top of the
  // stack; each branch pops exactly that one value, keeping the shared Lua stack balanced across
  // tests.
  if (luaL_dostring(L, code.c_str()) != 0) {
    ADD_FAILURE() << lua_tostring(L, -1);
    lua_pop(L, 1);
    return -1;
  }
  const int32_t index = int32_t(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return index;
}

// Reads a value of type T at byte `offset` in the mapped uniform buffer named `name`, for one
// instance slot and the frame image currently being recorded. The block must be persistently
// mapped (pMappedData), and `instance` must be a slot the renderer allocated; `at` throws on an
// unknown block name.
template <class T>
T blockValue(VXDrawable* drawable, const char* name, int32_t instance, size_t offset) {
  const VMABuffer& buffer =
      drawable->dynamicUBOs.at(name)[size_t(instance)][drawable->context->frameCommandBuffers->currentImageIndex];
  T value;
  // memcpy rather than a cast, so T may sit at any byte offset without alignment or aliasing
  // trouble.
  std::memcpy(&value, static_cast<const unsigned char*>(buffer.allocInfo.pMappedData) + offset, sizeof(T));
  return value;
}

// Compares a float matrix from a uniform block with a double reference, element by element. The
// tolerance is relative: 1e-5 × (1 + |want|), e.g. an element of 1000 may differ by about 0.01,
// one near 0 by about 1e-5.
void expectMat(const glm::mat4& got, const glm::dmat4& want) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(got[c][r], float(want[c][r]), 1e-5f * (1.0f + std::abs(float(want[c][r]))));
}

// A mesh's triangles as edge-decal quads over the opaque middle of one stroke of the decal image.
std::vector<ObjectDecalVertex> decalQuads(const std::vector<ObjectVertex>& vertices) {
  std::vector<ObjectDecalVertex> quads;
  for (const ObjectVertex& v : vertices) {
    // Each mesh vertex becomes one decal vertex in the same place, so the decal triangles lie
    // exactly on the mesh's faces and pass the depth test wherever the mesh itself is drawn.
    ObjectDecalVertex d{};
    d.position = v.position;
    // A fixed texture coordinate for every vertex, so the whole quad samples one point of the
    // decal image instead of following the mesh's layout.
    d.uvSide = glm::vec3(0.0625f, 0.5f, 0.0f);
    d.edgeCentre = v.position;
    std::memcpy(d.normal, v.normal, 4);
    d.edgeVector[0] = 127;
    std::memcpy(d.materialA, v.materialA, 4);
    // Both material slots take the mesh's first material, so the decal is tinted like the face it
    // lies on.
    std::memcpy(d.materialB, v.materialA, 4);
    quads.push_back(d);
  }
  return quads;
}

// Occlusion queries around draws: the samples that what a target's passes record lets through. A
// multiview pass (cube faces, shadow cascades) uses one query per view, a target drawn one pass per
// layer one query per pass; their counts are summed.
class SampleCounter {
 public:
  static constexpr uint32_t kStride = 8;  // queries per measured pass: room for every view
  static constexpr uint32_t kPasses = 32;

  // Creates one occlusion query pool with kStride × kPasses = 256 queries. A failed creation is
  // reported as a test failure, and the pool handle then stays VK_NULL_HANDLE.
  explicit SampleCounter(VulkanContext& context_) : context(context_) {
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_OCCLUSION;
    info.queryCount = kStride * kPasses;
    EXPECT_EQ(vkCreateQueryPool(context.device, &info, nullptr, &pool), VK_SUCCESS);
  }
  ~SampleCounter() { vkDestroyQueryPool(context.device, pool, nullptr); }

  // Outside any render pass, before the first measure of a frame.
  void reset(VkCommandBuffer commandBuffer) {
    // Every query must be reset before it is begun again; resetting the whole pool also makes the
    // slots a measurement leaves unused read as unavailable, and samples() skips those.
    vkCmdResetQueryPool(commandBuffer, pool, 0, kStride * kPasses);
    used = 0;
  }
  // Records a target's passes with `passes`, which calls its argument inside each pass: there
  // `draws` are recorded inside a query. Returns the index of the measurement for samples().
  uint32_t measure(FrameCommandBuffers& frame,
                   const std::function<void(const std::function<void()>&)>& passes,
                   const std::function<void()>& draws) {
    // Measurements are numbered in the order they are made; the EXPECT catches more than kPasses
    // measurements in one frame, which would index past the pool.
    const uint32_t index = used++;
    EXPECT_LT(index, kPasses);
    uint32_t pass = 0;
    passes([&] {
      // Each pass of the target gets the next query of this measurement's block of kStride. A
      // multiview pass also fills the queries that follow the one begun, one per view, so the
      // stride leaves room for them.
      const uint32_t query = index * kStride + pass++;
      vkCmdBeginQuery(frame.current(), pool, query, 0);
      draws();
      vkCmdEndQuery(frame.current(), pool, query);
    });
    // More passes than kStride would spill into the next measurement's queries.
    EXPECT_LE(pass, kStride);
    return index;
  }
  // After the frame has run: the samples of each measurement, in order.
  std::vector<uint64_t> samples() {
    // Waits for the device, so the frame that recorded the queries has finished before its results
    // are read.
    vkDeviceWaitIdle(context.device);
    // Two 64-bit values per query, the sample count and its availability word, matching the stride
    // of 2 × sizeof(uint64_t) and the WITH_AVAILABILITY flag given below.
    std::vector<uint64_t> values(size_t(kStride) * kPasses * 2, 0);
    vkGetQueryPoolResults(context.device, pool, 0, kStride * kPasses, values.size() * sizeof(uint64_t), values.data(),
                          2 * sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    std::vector<uint64_t> sums(used, 0);
    for (uint32_t i = 0; i < used; ++i) {
      for (uint32_t v = 0; v < kStride; ++v) {
        const size_t q = size_t(i) * kStride + v;
        // Only queries that were actually begun are available; reset but unused slots of a
        // measurement's block report availability 0 and add nothing. For example a cube target
        // drawn in six passes sums six counts and skips the other two slots.
        if (values[2 * q + 1] != 0) sums[i] += values[2 * q];
      }
    }
    return sums;
  }

  VulkanContext& context;
  VkQueryPool pool = VK_NULL_HANDLE;
  uint32_t used = 0;
};

// ---- Which pass draws what ----

// The passes a draw is measured in, each begun on its own target as the world and the lighting
// manager begin it.
enum class Target { main, cube, reflection, shadow, ssao };

struct PassDraw {
  const char* name;
  Target target;
  std::function<void(GameObjectRenderer&, FrameCommandBuffers&)> draw;
};

// The draw calls under test, each with the target its pass is begun on. The second argument of
// drawInstancedObjects and drawObjects picks the pass (0 main, 1 cube, 2 reflection, 3 depth
// pre-pass, as the names show), and the boolean of the instanced and decal draws picks transparent
// groups. The table is built once and shared by every test.
const std::vector<PassDraw>& passDraws() {
  static const std::vector<PassDraw> draws = {
      {"main opaque", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawInstancedObjects(f, 0, false, 0, 0); }},
      {"main transparent", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawInstancedObjects(f, 0, true, 0, 0); }},
      {"environment cube", Target::cube, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawInstancedObjects(f, 1, false, 0, 0); }},
      {"reflection", Target::reflection, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawInstancedObjects(f, 2, false, 0, 0); }},
      {"depth pre-pass", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawInstancedObjects(f, 3, false, 0, 0); }},
      {"shadow", Target::shadow, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawShadows(f); }},
      {"ambient occlusion", Target::ssao, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawSSAO(f); }},
      {"decals", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawDecals(f, 0, false, 0); }},
      {"depth decals", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawDecals(f, 3, false, 0); }},
      {"transparent decals", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawDecals(f, 0, true, 0); }},
      {"records main", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawObjects(f, 0, 0); }},
      {"records cube", Target::cube, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawObjects(f, 1, 0); }},
      {"records reflection", Target::reflection, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawObjects(f, 2, 0); }},
      {"records depth", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawObjects(f, 3, 0); }},
  };
  return draws;
}

class GameObjectRendererTest : public render_test::ValidatedTest, public render_test::FrameLayer {
 protected:
  // Builds the scene in dependency order: world first, then the lighting and animation managers
  // the world owns, then the renderer, whose constructor takes pointers to both. The model indices
  // are looked up last, through the cache's Lua state.
  void SetUp() override {
    ValidatedTest::SetUp();
    cache = render_test::sharedCache().cache.get();
    context = cache->context;
    parts = std::make_unique<scene_test::WorldParts>(true);
    world = parts->makeWorld();
    world->worldSeed = 1234;
    world->sunDirection = glm::normalize(glm::dvec3(0.2, 1.0, 0.1));
    // The shadow centre is the surface point the camera stands at, so the shadow cascades cover
    // where the tests put their objects.
    world->shadowCentre = kSurface;
    world->shadowCentreDirection = glm::dvec3(0.0, 1.0, 0.0);
    world->shadowLightDirection = world->sunDirection;
    world->updateProjectionMatrix();
    // Projection and shadow matrices are computed once here; tests that change the sun or the
    // camera rely on later frames (the lighting passes) to bring the shadow state up to date.
    world->updateShadowMatrices(0.0);
    world->mapMode = 0;
    harness = std::make_unique<render_test::FrameHarness>(*context, *cache);
    // The harness calls back into this fixture's FrameLayer hooks (prepare, draw, updateUniforms)
    // while it records each frame.
    harness->layer = this;
    // The harness projects with the world's projection, narrowed to float; projected() below uses
    // the same matrix, so its pixel positions agree with what is drawn.
    harness->cameraProjection = glm::mat4(world->projectionMatrix);
    // The world owns them as its staged load makes them: the lighting passes reach the object
    // renderer through the world.
    world->lightingManager = std::make_unique<LightingManager>(context, world.get(), kSurface, cache->atmosphere.get(),
                                                               cache->randomDirectionTexture);
    world->animationManager = std::make_unique<AnimationManager>(cache->luaEnvironment, cache);
    lighting = world->lightingManager.get();
    // Must come after the lighting and animation managers exist: the renderer keeps the pointers
    // it is given here.
    makeRenderer();
    crate = modelIndex(*cache, "crate");
    rock = modelIndex(*cache, "rock");
    barrel = modelIndex(*cache, "barrel");
  }
  void TearDown() override {
    // Waits until the GPU is done with every buffer before any owner lets go of one. The producer
    // goes first, since it holds a pointer to the renderer's batch queue, which the world owns.
    vkDeviceWaitIdle(context->device);
    producer.reset();
    world.reset();
    harness.reset();
    parts.reset();
    ValidatedTest::TearDown();
  }

  // The renderer is owned by the world, where the lighting passes find it; `renderer` is only a
  // borrowed pointer to it.
  void makeRenderer() {
    world->gameObjectRenderer = std::make_unique<GameObjectRenderer>(
        world.get(), world->luaEnvironment, kSurface, lighting, cache->atmosphere.get(), world->animationManager.get());
    renderer = world->gameObjectRenderer.get();
  }

  // FrameLayer: the batch intake and uniform blocks in every frame, the test's draws.
  void prepare(FrameCommandBuffers& frame, const RenderPassInfo&) override {
    // Once a test has destroyed the renderer, every hook does nothing, so later frames and
    // TearDown stay valid.
    if (!renderer) return;
    // Reflection targets and the reflection pipelines are brought up to date before the intake, so
    // a frame in which highQualityWater changes already draws with matching drawables.
    lighting->ensureReflectionTargets();
    renderer->updateReflectionPipelines();
    // The batch intake: every queued batch is applied at the fixture's camera, with the fixture's
    // time step and speed multiplier. produce() clears `intake` to keep a batch queued.
    if (intake) renderer->applyLogicBatches(frame, camera, view, 0.0, timeStep, speedMultiplier);
    // The lighting passes (cube capture, shadow, ambient occlusion) run after the intake, so they
    // already see this frame's records.
    if (lightingPasses) lighting->render(frame, camera, view, glm::normalize(camera), world->sunDirection);
    // A test's own pre-main recording, e.g. the measured passes; it runs after the intake and the
    // lighting passes, and outside the main pass.
    if (beforeMain) beforeMain(frame);
  }
  void draw(FrameCommandBuffers& frame) override {
    if (renderer && mainDraws) mainDraws(frame);
  }
  void updateUniforms() override {
    if (renderer) renderer->updateUniformBuffers(camera, view, up);
  }

  // Fails the test at once if the frame cannot be recorded or submitted; the clear colour is
  // opaque black, which the pixel tests read as "nothing drawn".
  void runFrame() { ASSERT_TRUE(harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f})); }

  // Pushes `batch` and applies it in one frame.
  void apply(ClientGOMRenderData batch) {
    // The batch waits in the queue until the next frame's prepare applies it, so apply() costs
    // exactly one frame.
    renderer->batchQueue->push(std::move(batch));
    runFrame();
  }

  using BuildBatch = scene_test::ObjectBatchProducer::Build;
  // Builds the batch on the producer thread over real buffers and applies it.
  void produce(BuildBatch build) {
    // The producer is made on first use and then kept, so buffers it uploaded outlive the
    // produce() call that made them.
    if (!producer) producer = std::make_unique<scene_test::ObjectBatchProducer>(context, renderer->batchQueue.get());
    const bool savedIntake = intake;
    // Without this, a frame run while waiting could apply the batch part way through the test's
    // sequence. With intake off the pushed batch stays queued, and the frame after the wait
    // applies it.
    intake = false;  // the batch stays queued until the producer has pushed it
    producer->produce(std::move(build));
    // waitPushed runs frames while it waits, so the device keeps working through the producer's
    // uploads.
    ASSERT_TRUE(producer->waitPushed([this] { runFrame(); }));
    intake = savedIntake;
    runFrame();
  }

  // Sets `filled` so that the batch's object updates are applied, and passes the renderer's
  // current origin so that the batch does not shift it.
  ClientGOMRenderData filledBatch() {
    ClientGOMRenderData batch;
    batch.filled = 1;
    batch.origin = renderer->origin;
    return batch;
  }
  // Every test object is a crate by default; a record with no vertices uploaded is kept but has no
  // mesh of its own.
  DynamicObjectRenderRecord dynamicObject(const glm::dvec3& pos, double time = 0.0) {
    DynamicObjectRenderRecord object;
    object.pos = pos;
    object.time = time;
    object.modelIndex = crate;
    return object;
  }

  // The pixel of the main target where a render-space point lands.
  glm::ivec2 projected(const glm::dvec3& worldPoint) {
    // The same conversion to render units the renderer uses: world offsets from the origin times
    // 100000. The camera 10 model units from kSurface thus sits 10 × 100000 / 8388608 ≈ 0.119
    // render units from the origin.
    const glm::dvec3 eye = (camera - renderer->origin) * 100000.0;
    const glm::dvec3 p = (worldPoint - renderer->origin) * 100000.0;
    const glm::dvec4 clip = world->projectionMatrix * glm::lookAt(eye, eye + view, up) * glm::dvec4(p, 1.0);
    const glm::dvec2 ndc = glm::dvec2(clip) / clip.w;
    const RenderTarget& target = *context->mainRenderTarget;
    // Maps NDC -1…1 to 0…width and 0…height without flipping y, so a point on the view axis lands
    // in the middle of the target.
    return glm::ivec2(int((ndc.x * 0.5 + 0.5) * target.width), int((ndc.y * 0.5 + 0.5) * target.height));
  }
  glm::vec4 pixel(const std::vector<float>& texels, glm::ivec2 at) {
    const int width = context->mainRenderTarget->width;
    // The read-back texels are rows of RGBA floats, four per texel; `at` must lie inside the
    // target.
    const float* t = &texels[(size_t(at.y) * width + at.x) * 4];
    return glm::vec4(t[0], t[1], t[2], t[3]);
  }
  std::vector<float> readMain() {
    // Waits until the frame that drew the target is done before copying its colour view.
    vkDeviceWaitIdle(context->device);
    render_test::TextureReader reader(*context);
    return reader.readView(context->mainRenderTarget->colorView, context->mainRenderTarget->width,
                           context->mainRenderTarget->height);
  }

  // Records the passes of `target` with `inside` recorded in each.
  void inTargetPasses(FrameCommandBuffers& frame, Target target, const std::function<void()>& inside) {
    // Main, reflection and ambient-occlusion targets take one pass here, with `inside` recorded
    // once. Cube and shadow targets begin their own passes (per face or layer, or multiview) and
    // call `inside` themselves, so those cases return before the shared inside and end below.
    switch (target) {
      case Target::main: context->mainRenderTarget->beginRenderPass(frame, {0.0f, 0.0f, 0.0f, 1.0f}); break;
      case Target::cube: lighting->environmentCapture->recordPasses(frame, inside); return;
      case Target::reflection: lighting->reflectionTargets[0]->beginRenderPass(frame, {0.0f, 0.0f, 0.0f, 1.0f}); break;
      case Target::shadow: lighting->shadowMap->recordPasses(frame, inside); return;
      case Target::ssao: {
        DepthRenderTarget& depth = *lighting->ssaoPass->depthTarget;
        // The ambient-occlusion depth target has a single depth attachment, cleared to zero.
        VkClearValue clear{};
        beginTargetRenderPass(frame, depth.renderPassInfo.renderPass, depth.framebuffer, depth.width, depth.height,
                              &clear, 1);
        break;
      }
    }
    inside();
    frame.endRenderPass();
  }
  // One frame in which each draw is recorded alone in its own pass, after the batch intake and
  // the lighting passes: the samples each let through, by name.
  std::map<std::string, uint64_t> measure(const std::vector<PassDraw>& draws) {
    // The counter lives only for this call, but samples() waits for the device before the pool is
    // read and destroyed.
    SampleCounter counter(*context);
    // Captures by reference: `counter` and `draws` outlive the frame, since runFrame records and
    // submits before measure returns.
    beforeMain = [&](FrameCommandBuffers& frame) {
      counter.reset(frame.current());
      // Each draw gets its own pass, so one draw's samples never mix with another's; a draw that
      // records nothing leaves its count at zero.
      for (const PassDraw& d : draws) {
        counter.measure(
            frame, [&](const std::function<void()>& inside) { inTargetPasses(frame, d.target, inside); },
            [&] { d.draw(*renderer, frame); });
      }
    };
    runFrame();
    // Cleared so that later frames do not record into a counter that is gone.
    beforeMain = nullptr;
    const std::vector<uint64_t> samples = counter.samples();
    std::map<std::string, uint64_t> byName;
    // Names are the keys, so two draws with one name would keep only the later count.
    for (size_t i = 0; i < draws.size() && i < samples.size(); ++i) byName[draws[i].name] = samples[i];
    return byName;
  }

  VXCache* cache = nullptr;
  VulkanContext* context = nullptr;
  std::unique_ptr<scene_test::WorldParts> parts;
  std::unique_ptr<World> world;
  std::unique_ptr<render_test::FrameHarness> harness;
  LightingManager* lighting = nullptr;
  GameObjectRenderer* renderer = nullptr;
  std::unique_ptr<scene_test::ObjectBatchProducer> producer;
  int32_t crate = -1, rock = -1, barrel = -1;

  // State the frame hooks read each frame; a test changes it before calling runFrame.
  bool intake = true;
  bool lightingPasses = true;
  double timeStep = 1.0 / 60.0;
  double speedMultiplier = 1.0;
  // The camera stands 10 model units along +z from the surface point and looks along -z, towards
  // it; objects placed at camera + view × n model units lie n units in front.
  glm::dvec3 camera = kSurface + glm::dvec3(0.0, 0.0, 10.0 * kModelUnit);
  glm::dvec3 view{0.0, 0.0, -1.0};
  glm::dvec3 up{0.0, 1.0, 0.0};
  // mainDraws is recorded inside the main pass each frame; beforeMain is recorded before it.
  std::function<void(FrameCommandBuffers&)> mainDraws;
  std::function<void(FrameCommandBuffers&)> beforeMain;
};

// ---- Batch intake ----

TEST_F(GameObjectRendererTest, AnObjectUpdatedAndRemovedInOneBatchLeavesNoRecord) {
  // 0x10 is both made and removed in this batch, 0x11 is only made, 0x99 is removed without ever
  // having been made, and 0x1f gets a sub-model without having been made.
  ClientGOMRenderData batch = filledBatch();
  batch.dynamicObjects[0x10] = dynamicObject(kSurface);
  batch.dynamicObjects[0x11] = dynamicObject(kSurface);
  // The removal runs after the batch's updates, so 0x10 is made and then dropped; an unknown ID in
  // the list is ignored.
  batch.removedDynamicObjects = {0x10, 0x99};  // 0x99 was never announced
  batch.dynamicObjectAssignSubModels[0x1f]["hat"] = SubModelRenderRecord{};
  batch.dynamicObjectAssignSubModels[0x11]["hat"] = SubModelRenderRecord{.placeholderName = "top", .scale = 2.0};
  apply(std::move(batch));
  EXPECT_FALSE(renderer->dynamicRecords.count(0x10));
  ASSERT_TRUE(renderer->dynamicRecords.count(0x11));
  // The failing sub-model assignment for 0x1f neither stops the batch nor makes a record; 0x11
  // still gets its sub-model with scale 2.
  EXPECT_EQ(renderer->dynamicRecords.at(0x11).subModels.at("hat").scale, 2.0) << "the rest of the batch applies";
  EXPECT_TRUE(render_test::mainLogContains(
      "ERROR:got dynamicObjectAssignSubModels but no dynamicRenderBuffers for object:1f"));
}

TEST_F(GameObjectRendererTest, ABatchWithoutObjectChangesStillAppliesBuffersOriginAttachmentsAndTransforms) {
  // A filled batch first makes objects 0x20 and 0x21, which the unfilled batch below attaches to
  // each other and moves.
  ClientGOMRenderData first = filledBatch();
  first.dynamicObjects[0x20] = dynamicObject(kSurface);
  first.dynamicObjects[0x21] = dynamicObject(kSurface);
  apply(std::move(first));

  // Real buffers of the producer, released by the unfilled batch.
  produce([&](BatchUploads& uploads) {
    uploads.mesh(renderUnitVertices(*cache->getModel(crate), 1.0), "released mesh");
    return filledBatch();
  });
  const std::vector<VMABuffer> given = producer->takeBuffers();
  std::set<VkBuffer> watched;
  for (const VMABuffer& buffer : given) watched.insert(buffer.buffer);

  // An unfilled batch: its dynamicObjects are skipped, but origin, attachments, transforms and
  // released buffers still apply.
  ClientGOMRenderData batch;  // filled 0
  // An origin shift of 1e-6, far beyond the tolerance in TheOriginMovesOnlyBeyondItsTolerance, so
  // it is logged once.
  batch.origin = kSurface + glm::dvec3(1e-6, 0.0, 0.0);
  batch.dynamicObjects[0x22] = dynamicObject(kSurface);  // ignored without the flag
  batch.childAttachments[0x21] = ChildAttachmentRecord{.parentID = 0x20, .key = "hatPoint"};
  batch.transforms.set(0x20, ObjectTransformRecord{.pos = kSurface + glm::dvec3(0.0, 1e-7, 0.0), .time = 0.5});
  batch.releasedBuffers = given;
  const int shiftsBefore = render_test::mainLogCount("origin shift on main thread GOR:");
  // buffersReleasedBy reports which of the watched buffers the renderer frees while the batch is
  // applied; all of them must go.
  EXPECT_EQ(render_test::buffersReleasedBy(*context, watched, [&] { apply(std::move(batch)); }), watched);
  EXPECT_FALSE(renderer->dynamicRecords.count(0x22));
  EXPECT_EQ(renderer->origin, kSurface + glm::dvec3(1e-6, 0.0, 0.0));
  EXPECT_EQ(render_test::mainLogCount("origin shift on main thread GOR:"), shiftsBefore + 1);
  EXPECT_EQ(renderer->dynamicRecords.at(0x20).attachedChildren.at(0x21).placeholderName, "hatPoint");
  EXPECT_EQ(renderer->dynamicRecords.at(0x20).position, kSurface + glm::dvec3(0.0, 1e-7, 0.0));
}

TEST_F(GameObjectRendererTest, TransformsGivenOutOfIDOrderMoveEveryObjectToItsLatestPlace) {
  ClientGOMRenderData first = filledBatch();
  // All three objects exist before their transforms arrive; transforms for unknown IDs would have
  // no record to move.
  for (uint64_t id : {0x50u, 0x51u, 0x52u}) first.dynamicObjects[id] = dynamicObject(kSurface);
  apply(std::move(first));

  // A producer that did not order its list: the renderer orders it before walking its records.
  ClientGOMRenderData batch;
  batch.origin = renderer->origin;
  auto place = [](double east) { return kSurface + glm::dvec3(east * 1e-7, 0.0, 0.0); };
  // 0x52 is given twice, first at east 1 and then at east 3; the later entry must win, even though
  // 0x50 stands between them in the list.
  batch.transforms.set(0x52, ObjectTransformRecord{.pos = place(1.0), .time = 0.5});
  batch.transforms.set(0x50, ObjectTransformRecord{.pos = place(2.0), .time = 0.5});
  batch.transforms.set(0x52, ObjectTransformRecord{.pos = place(3.0), .time = 0.5});
  batch.transforms.set(0x51, ObjectTransformRecord{.pos = place(4.0), .time = 0.5});
  apply(std::move(batch));
  EXPECT_EQ(renderer->dynamicRecords.at(0x50).position, place(2.0));
  EXPECT_EQ(renderer->dynamicRecords.at(0x51).position, place(4.0));
  // Expected places: 0x50 at 2, 0x51 at 4 and 0x52 at 3, its latest entry.
  EXPECT_EQ(renderer->dynamicRecords.at(0x52).position, place(3.0));
}

TEST_F(GameObjectRendererTest, RecordsMadeAndDroppedAroundAnotherLeaveItInPlaceAndTheRestInIDOrder) {
  auto drawnObject = [&] {
    DynamicObjectRenderRecord object = dynamicObject(kSurface);
    // A vertex count makes the record count as drawn, so it takes a slot, while no buffer is ever
    // bound or drawn from.
    object.vertices.count = 3;  // slotted (never drawn here)
    return object;
  };
  ClientGOMRenderData first = filledBatch();
  for (uint64_t id : {0x20u, 0x40u, 0x60u}) first.dynamicObjects[id] = drawnObject();
  apply(std::move(first));
  // The pointer stays valid only if the record map does not move existing records when others are
  // added or removed.
  const ObjectRenderRecord* held = &renderer->dynamicRecords.at(0x40);  // as the world-space UI holds it

  // New objects on both sides of it, two of its neighbours dropped, and a move of its own.
  ClientGOMRenderData batch = filledBatch();
  // Added out of order, on both sides of 0x40: 0x10 and 0x30 below it, 0x50 and 0x70 above it.
  for (uint64_t id : {0x70u, 0x10u, 0x50u, 0x30u}) batch.dynamicObjects[id] = drawnObject();
  batch.removedDynamicObjects = {0x20, 0x60};
  const glm::dvec3 moved = kSurface + glm::dvec3(0.0, 2e-7, 0.0);
  batch.transforms.set(0x40, ObjectTransformRecord{.pos = moved, .time = 0.5});
  apply(std::move(batch));

  EXPECT_EQ(&renderer->dynamicRecords.at(0x40), held) << "the record stayed where it was made";
  EXPECT_EQ(held->position, moved);
  std::vector<uint64_t> ids;
  std::vector<int32_t> slots;
  // drawnRecords is expected to list the records by ascending ID, and each record's uniqueID must
  // match its key.
  for (const auto& [id, record] : renderer->drawnRecords()) {
    EXPECT_EQ(record->uniqueID, id);
    ids.push_back(id);
    slots.push_back(record->descriptorSlots[0]);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{0x10, 0x30, 0x40, 0x50, 0x70}));
  // Five records in ID order take plain slots 0 to 4, whatever order they were made in.
  EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2, 3, 4})) << "slots follow the ID order";
}

TEST_F(GameObjectRendererTest, TheOriginMovesOnlyBeyondItsTolerance) {
  struct Case {
    double shift;
    bool logged;
  };
  // Shifts of 0 and 5e-16 are ignored and leave the origin as it was; 1e-14 moves it and logs
  // once. The tolerance therefore lies between 5e-16 and 1e-14.
  for (const Case& c : {Case{5e-16, false}, Case{0.0, false}, Case{1e-14, true}}) {
    SCOPED_TRACE(c.shift);
    const int before = render_test::mainLogCount("origin shift on main thread GOR:");
    const glm::dvec3 start = renderer->origin;
    // Unfilled batches: only the origin (and nothing else) changes.
    ClientGOMRenderData batch;
    batch.origin = start + glm::dvec3(0.0, 0.0, c.shift);
    apply(std::move(batch));
    EXPECT_EQ(render_test::mainLogCount("origin shift on main thread GOR:"), before + (c.logged ? 1 : 0));
    EXPECT_EQ(renderer->origin, c.logged ? start + glm::dvec3(0.0, 0.0, c.shift) : start);
  }
}

TEST_F(GameObjectRendererTest, AModelSeenTwiceKeepsItsBuffersAndEmptiedGroupsGo) {
  // Batch one: a crate group in category 0 and a rock group in category 4, one instance each; both
  // models get vertex buffers on first sight.
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    batch.instanceBufferBindings[0][uint32_t(crate)] =
        uploads.instances(0, uint32_t(crate), {instanceRecord(kSurface, kSurface, 1.0)}, kSurface);
    batch.instanceBufferBindings[4][uint32_t(rock)] =
        uploads.instances(4, uint32_t(rock), {instanceRecord(kSurface, kSurface, 1.0)}, kSurface);
    return batch;
  });
  ASSERT_TRUE(renderer->modelVertexBuffers.count(crate));
  const VkBuffer crateBuffer = renderer->modelVertexBuffers.at(crate).buffer;
  const Model& crateModel = *cache->getModel(crate);
  const Model& rockModel = *cache->getModel(rock);
  // Three vertices per face: a model of F faces gives a vertex count of 3F.
  EXPECT_EQ(renderer->modelVertexCounts.at(crate), int32_t(crateModel.faces.size()) * 3);
  // The crate has a shadow volume of its own; the rock's shadow buffer is its vertex buffer.
  ASSERT_FALSE(crateModel.shadowVolumeFaces.empty());
  EXPECT_TRUE(renderer->modelsWithOwnShadowBuffer.count(crate));
  EXPECT_EQ(renderer->modelShadowVertexCounts.at(crate), int32_t(crateModel.shadowVolumeFaces.size()) * 3);
  EXPECT_FALSE(renderer->modelsWithOwnShadowBuffer.count(rock));
  // A model without shadow-volume faces shares its vertex buffer as its shadow buffer, so the
  // buffer is not owned twice.
  EXPECT_EQ(renderer->modelShadowBuffers.at(rock).buffer, renderer->modelVertexBuffers.at(rock).buffer);
  // The push constants of a model are its two wind-strength components.
  EXPECT_EQ(renderer->modelPushConstants.at(rock), std::make_pair(rockModel.windStrength.x, rockModel.windStrength.y));

  // Batch two names the crate in category 1 with two instances and gives the rock an empty
  // binding.
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    batch.instanceBufferBindings[1][uint32_t(crate)] = uploads.instances(
        1, uint32_t(crate), {instanceRecord(kSurface, kSurface, 1.0), instanceRecord(kSurface, kSurface, 2.0)}, kSurface);
    batch.instanceBufferBindings[4][uint32_t(rock)] = InstanceBufferBinding{};  // count 0: dropped
    return batch;
  });
  // The crate's vertex buffer is the same VkBuffer as before: a model seen again is not uploaded
  // again.
  EXPECT_EQ(renderer->modelVertexBuffers.at(crate).buffer, crateBuffer);
  // Category 0 is absent from the second batch, and category 4's rock binding has count 0; both
  // categories are expected to be empty afterwards.
  EXPECT_TRUE(renderer->instanceCategories[0].empty());
  EXPECT_TRUE(renderer->instanceCategories[4].empty());
  ASSERT_TRUE(renderer->instanceCategories[1].count(crate));
  EXPECT_EQ(renderer->instanceCategories[1].at(crate).instanceCount, 2);
}

TEST_F(GameObjectRendererTest, AGroupOfAModelThatCannotBeLoadedGetsNoBuffersAndAsksAgain) {
  // An index no model has, so the model load fails, and the failure log line carries the index.
  constexpr int32_t kUnknown = 654321;
  const std::string failure = ":ERROR:Failed to load model with index:654321";
  const int before = render_test::mainLogCount(failure);
  for (int batchNumber = 1; batchNumber <= 2; ++batchNumber) {
    produce([&](BatchUploads& uploads) {
      ClientGOMRenderData batch = filledBatch();
      batch.instanceBufferBindings[0][uint32_t(kUnknown)] =
          uploads.instances(0, uint32_t(kUnknown), {instanceRecord(kSurface, kSurface, 1.0)}, kSurface);
      return batch;
    });
    // The failure is logged once per batch that names the model, so a failed load is not
    // remembered as final.
    EXPECT_EQ(render_test::mainLogCount(failure), before + batchNumber) << "each batch that names it asks again";
  }
  // The group stays in its category, but without vertex buffer, count or push constants it is
  // skipped when drawing.
  EXPECT_TRUE(renderer->instanceCategories[0].count(kUnknown));
  EXPECT_FALSE(renderer->modelVertexBuffers.count(kUnknown));
  EXPECT_FALSE(renderer->modelVertexCounts.count(kUnknown)) << "its group is never drawn";
  EXPECT_FALSE(renderer->modelPushConstants.count(kUnknown));
}

// ---- Snapshots ----

// A moving object is drawn a tenth of a second behind its newest snapshot, whether it was
// detached from a carrier first or was never carried (a creature walking by itself); an object
// that a record carries keeps the place it was given.
TEST_F(GameObjectRendererTest, AMovingObjectIsDrawnATenthOfASecondBehindItsNewestSnapshot) {
  enum class Start { detached, neverCarried, carried };
  for (const Start start : {Start::detached, Start::neverCarried, Start::carried}) {
    SCOPED_TRACE(int(start));
    // Each start begins from empty records, so that 0x30 and 0x31 are made afresh.
    renderer->dynamicRecords.clear();
    ClientGOMRenderData first = filledBatch();
    first.dynamicObjects[0x30] = dynamicObject(kSurface, 0.0);
    first.dynamicObjects[0x31] = dynamicObject(kSurface, 0.0);
    apply(std::move(first));
    ClientGOMRenderData change;
    change.origin = renderer->origin;
    // Detaching 0x30 from 0x31 marks it detached; attaching gives it a carrier; neverCarried
    // leaves it as made.
    if (start == Start::detached) change.childDetachments[0x30] = 0x31;
    if (start == Start::carried) change.childAttachments[0x30] = ChildAttachmentRecord{.parentID = 0x31, .key = "hatPoint"};
    apply(std::move(change));
    ObjectRenderRecord& record = renderer->dynamicRecords.at(0x30);
    EXPECT_EQ(record.detached, start == Start::detached);

    // One snapshot per frame, moving along x at 1e-6 per second on the logic clock.
    const double step = 1.0 / 60.0;
    // The shown clock (render time plus the record's offset) plus 0.1 s, so each transform arrives
    // ahead of what is shown, as the logic clock runs ahead of the render clock.
    const double clockAtStart = renderer->renderTime + record.renderClockOffset + 0.1;
    for (int i = 1; i <= 40; ++i) {
      const double time = clockAtStart + i * step;
      ClientGOMRenderData batch;
      batch.origin = renderer->origin;
      batch.transforms.set(0x30, ObjectTransformRecord{.pos = kSurface + glm::dvec3(time * 1e-6, 0.0, 0.0), .time = time});
      apply(std::move(batch));
      // The ring never holds more than kMaxSnapshots, however many frames feed it.
      ASSERT_LE(record.snapshotCount, ObjectRenderRecord::kMaxSnapshots);
    }
    // position holds the newest transform at once; only renderPos is delayed.
    EXPECT_EQ(record.position.x, kSurface.x + (clockAtStart + 40 * step) * 1e-6) << "the latest position is kept";
    if (start == Start::carried) {
      EXPECT_FALSE(record.detached);
      // A carried object's renderPos stays where it was made; the transforms update its position
      // but not where it is drawn.
      EXPECT_EQ(record.renderPos, kSurface) << "a carried object is placed by its carrier";
      continue;
    }
    EXPECT_TRUE(record.detached);
    const double newest = record.snapshot(size_t(record.snapshotCount - 1)).time;
    // Motion is linear at 1e-6 per second, so being drawn 0.1 s behind the newest snapshot puts
    // renderPos at (newest - 0.1) × 1e-6 east of the start, to within 1e-12.
    EXPECT_NEAR(record.renderPos.x - kSurface.x, (newest - 0.1) * 1e-6, 1e-12);

    // A jump of the logic clock beyond 0.05 s resynchronises the offset.
    const double jumped = newest + 0.5;
    ClientGOMRenderData late;
    late.origin = renderer->origin;
    late.transforms.set(0x30, ObjectTransformRecord{.pos = kSurface + glm::dvec3(jumped * 1e-6, 0.0, 0.0), .time = jumped});
    apply(std::move(late));
    EXPECT_NEAR(record.renderClockOffset, jumped - renderer->renderTime - 0.1, 1e-12);
  }
}

TEST_F(GameObjectRendererTest, TheSeventeenthSnapshotReplacesTheOldest) {
  ClientGOMRenderData first = filledBatch();
  first.dynamicObjects[0x40] = dynamicObject(kSurface, 100.0);
  // Detaching at the start gives one snapshot at 100.0, so the record holds snapshots from the
  // start.
  first.childDetachments[0x40] = 0x41;
  apply(std::move(first));
  ObjectRenderRecord& record = renderer->dynamicRecords.at(0x40);
  // Seventeen batches taken in one frame.
  for (int i = 1; i <= 17; ++i) {
    ClientGOMRenderData batch;
    batch.origin = renderer->origin;
    batch.transforms.set(0x40, ObjectTransformRecord{.pos = kSurface, .time = 100.0 + i * 0.01});
    renderer->batchQueue->push(std::move(batch));
  }
  runFrame();
  // The detach snapshot and the first transform dropped out, the others moved down.
  EXPECT_EQ(record.snapshotCount, ObjectRenderRecord::kMaxSnapshots);
  // Eighteen snapshots (the detach at 100.00 and transforms at 100.01 to 100.17) go into a ring of
  // 16: the two oldest fall out, so the oldest kept is 100.02 and the newest at index 15 is
  // 100.17.
  EXPECT_NEAR(record.snapshot(0).time, 100.02, 1e-12);
  EXPECT_NEAR(record.snapshot(15).time, 100.17, 1e-12);
}

// Many moving objects fed unevenly for long enough that each one's ring wraps several times:
// frames with one, none, several and a burst of twenty transforms (which fills the ring, so the
// intake drops the oldest), then a pause that the interpolation drains to one snapshot. After
// every frame each record holds, oldest first, exactly the newest of the transforms it was sent,
// and is drawn where its steady motion puts it at the shown time, between its two oldest held.
TEST_F(GameObjectRendererTest, AWrappingSnapshotRingHoldsTheNewestTransformsInOrder) {
  constexpr int kObjects = 24;
  constexpr double kStep = 1.0 / 60.0;
  constexpr double kSpeed = 1e-3;  // world units per second of the logic clock
  const double start = 50.0;
  // Object o stands 1e-4 × o east of the surface and moves east at kSpeed; at time t it is at o ×
  // 1e-4 + (t - 50) × 1e-3.
  auto place = [&](int object, double time) {
    return kSurface + glm::dvec3(object * 1e-4 + (time - start) * kSpeed, 0.0, 0.0);
  };
  // The object update is the first snapshot of each object's motion.
  ClientGOMRenderData first = filledBatch();
  for (int o = 0; o < kObjects; ++o) first.dynamicObjects[uint64_t(0x100 + o)] = dynamicObject(place(o, start), start);
  apply(std::move(first));
  // Only the times are recorded, since place() gives every object's position from its index and
  // the time.
  std::vector<double> sent{start};  // the logic clock of every snapshot sent, oldest first

  std::vector<int> perFrame;
  // 3 × 10 frames sending 10 transforms, a frame sending 20 (more than the ring holds), 10 empty
  // frames, then 2 × 8 frames sending 8. Together with the first update that makes 1 + 30 + 20 +
  // 16 = 67 snapshots sent.
  for (int i = 0; i < 3; ++i) perFrame.insert(perFrame.end(), {1, 1, 0, 2, 1, 0, 1, 3, 0, 1});
  perFrame.push_back(20);
  perFrame.insert(perFrame.end(), 10, 0);
  for (int i = 0; i < 2; ++i) perFrame.insert(perFrame.end(), {2, 1, 1, 0, 1, 2, 0, 1});
  for (size_t frame = 0; frame < perFrame.size(); ++frame) {
    ClientGOMRenderData batch;
    batch.origin = renderer->origin;
    for (int k = 0; k < perFrame[frame]; ++k) {
      // Times step by 1/60 s per transform sent, so they rise monotonically across all frames.
      const double time = start + double(sent.size()) * kStep;
      sent.push_back(time);
      ClientGOMRenderData moved;
      moved.origin = renderer->origin;
      for (int o = 0; o < kObjects; ++o) {
        moved.transforms.set(uint64_t(0x100 + o), ObjectTransformRecord{.pos = place(o, time), .time = time});
      }
      // Each transform gets a batch of its own, so a frame's intake applies several batches in the
      // order they were queued.
      renderer->batchQueue->push(std::move(moved));
    }
    runFrame();
    for (int o = 0; o < kObjects; ++o) {
      SCOPED_TRACE(testing::Message() << "frame " << frame << ", object " << o);
      const ObjectRenderRecord& record = renderer->dynamicRecords.at(uint64_t(0x100 + o));
      const int count = record.snapshotCount;
      ASSERT_GE(count, 1);
      ASSERT_LE(count, ObjectRenderRecord::kMaxSnapshots);
      // The record must hold exactly the newest `count` snapshots sent, oldest first; anything
      // older has been overwritten or drained.
      const size_t oldest = sent.size() - size_t(count);
      for (int i = 0; i < count; ++i) {
        const ObjectRenderRecord::Snapshot& snapshot = record.snapshot(size_t(i));
        ASSERT_EQ(snapshot.time, sent[oldest + size_t(i)]) << "snapshot " << i << " of " << count;
        ASSERT_EQ(snapshot.position, place(o, sent[oldest + size_t(i)])) << "snapshot " << i << " of " << count;
      }
      // With one snapshot left the record rests at it; the blend check needs two.
      if (count < 2) continue;
      const double shown = renderer->renderTime + record.renderClockOffset;
      const double t0 = sent[oldest];
      const double t1 = sent[oldest + 1];
      // Where the shown time falls between the two oldest held, clamped to 0…1. Motion is linear,
      // so the blend of the two places must equal the true place to within 1e-12.
      const double t = std::clamp((shown - t0) / (t1 - t0), 0.0, 1.0);
      EXPECT_NEAR(record.renderPos.x, place(o, t0).x + (place(o, t1).x - place(o, t0).x) * t, 1e-12);
    }
  }
  // 67 sent against 3 × 16 = 48 needed: every ring has wrapped more than three times.
  EXPECT_GE(sent.size(), size_t(3 * ObjectRenderRecord::kMaxSnapshots)) << "the rings wrap several times";
}

TEST_F(GameObjectRendererTest, SnapshotInterpolationFollowsTheRenderClock) {
  // A record outside the renderer: interpolateSnapshots works on it alone, with the renderer's
  // renderTime as the clock.
  ObjectRenderRecord record;
  record.snapshotCount = 3;
  record.snapshot(0) = {glm::dvec3(0.0), glm::dquat(1.0, 0.0, 0.0, 0.0), 1.0};
  record.snapshot(1) = {glm::dvec3(1.0, 0.0, 0.0), glm::dquat(1.0, 0.0, 0.0, 0.0), 1.1};
  record.snapshot(2) = {glm::dvec3(3.0, 0.0, 0.0), glm::dquat(1.0, 0.0, 0.0, 0.0), 1.2};
  renderer->renderTime = 10.0;
  struct Case {
    double shown;  // render time + offset
    int count;
    double x;
  };
  // Shown at 1.05: halfway between the first two; at 1.15 the first drops, halfway to the third.
  for (const Case& c : {Case{1.05, 3, 0.5}, Case{1.15, 2, 2.0}, Case{1.5, 1, 3.0}}) {
    SCOPED_TRACE(c.shown);
    record.renderClockOffset = c.shown - renderer->renderTime;
    renderer->interpolateSnapshots(record);
    EXPECT_EQ(record.snapshotCount, c.count);
    EXPECT_NEAR(record.renderPos.x, c.x, 1e-9);
  }
}

// An object standing still between two snapshots is drawn exactly where they put it, however far
// the clock is between them: a transform blended with itself is that transform. This rotation's
// quaternion is one that slerp's trigonometry rounds when blended with itself; a rotation that
// differs is still blended.
TEST_F(GameObjectRendererTest, SnapshotsOfOnePlaceGiveExactlyThatPlace) {
  const glm::dvec3 place = kSurface + glm::dvec3(3e-7, -1e-7, 2e-7);
  // A rotation about y by `angle`, turned into a quaternion by way of its matrix, as a transform
  // record's rotation is.
  const auto turn = [](double angle) {
    return glm::quat_cast(glm::dmat3(glm::rotate(glm::dmat4(1.0), angle, glm::dvec3(0.0, 1.0, 0.0))));
  };
  const glm::dquat still = turn(0.073);
  const glm::dquat selfBlend = glm::slerp(still, still, 0.5);
  // Guards the test itself: if slerp of this quaternion with itself came back bit-identical, the
  // exact-match cases below would prove nothing.
  ASSERT_NE(std::memcmp(&still, &selfBlend, sizeof still), 0)
      << "the fixture's rotation must be one that a blend with itself rounds";
  struct Case {
    double secondAngle;  // of the second snapshot's rotation
    double shown;        // render time + offset; the snapshots are at 1.0 and 1.1
    double t;            // how far between them
  };
  // Four cases blend `still` with itself at t 0, 0.3, 0.5 and 0.999, where the result must be
  // bit-identical; the last blends it with a different rotation, which must be a true slerp.
  for (const Case& c : {Case{0.073, 1.0, 0.0}, Case{0.073, 1.03, 0.3}, Case{0.073, 1.05, 0.5},
                        Case{0.073, 1.0999, 0.999}, Case{0.2, 1.05, 0.5}}) {
    SCOPED_TRACE(testing::Message() << c.secondAngle << " at " << c.shown);
    ObjectRenderRecord record;
    record.snapshotCount = 3;
    record.snapshot(0) = {place, still, 1.0};
    record.snapshot(1) = {place, turn(c.secondAngle), 1.1};
    // The third snapshot at 1.2 lies beyond the shown time in every case, so all three stay and
    // only the first two are blended.
    record.snapshot(2) = {place + glm::dvec3(1e-7, 0.0, 0.0), still, 1.2};
    renderer->renderTime = 10.0;
    record.renderClockOffset = c.shown - renderer->renderTime;
    renderer->interpolateSnapshots(record);
    ASSERT_EQ(record.snapshotCount, 3);
    // Both snapshots have the same position, so renderPos must equal it bit for bit, not merely be
    // near it.
    EXPECT_EQ(std::memcmp(&record.renderPos, &place, sizeof place), 0);
    if (c.secondAngle == 0.073) {
      EXPECT_EQ(std::memcmp(&record.renderRotation, &still, sizeof still), 0);
    } else {
      const glm::dquat blended = glm::slerp(still, turn(c.secondAngle), c.t);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(record.renderRotation[i], blended[i], 1e-9);
    }
  }
}

// A transform's snapshot holds its rotation as glm converts the matrix, bit for bit, whichever
// of the quaternion's components is the largest.
TEST_F(GameObjectRendererTest, SnapshotsHoldTheRotationAsGlmConvertsTheMatrix) {
  struct Case {
    double angle;
    glm::dvec3 axis;
  };
  // The angle 0.5 about y makes w the largest component. The angle 3 (cos 1.5 ≈ 0.07, sin 1.5 ≈
  // 0.997) makes the axis component largest, in turn x, y and z. The last case has a skew axis.
  for (const Case& c : {Case{0.5, {0.0, 1.0, 0.0}}, Case{3.0, {1.0, 0.0, 0.0}}, Case{3.0, {0.0, 1.0, 0.0}},
                        Case{3.0, {0.0, 0.0, 1.0}}, Case{2.0, glm::normalize(glm::dvec3(1.0, -2.0, 0.5))}}) {
    SCOPED_TRACE(testing::Message() << c.angle << " about " << c.axis.x << ", " << c.axis.y << ", " << c.axis.z);
    renderer->dynamicRecords.clear();
    ClientGOMRenderData first = filledBatch();
    first.dynamicObjects[0x60] = dynamicObject(kSurface);
    apply(std::move(first));
    const glm::dmat3 rotation(glm::rotate(glm::dmat4(1.0), c.angle, c.axis));
    ClientGOMRenderData batch;
    batch.origin = renderer->origin;
    batch.transforms.set(0x60, ObjectTransformRecord{.pos = kSurface, .rotation = rotation, .time = 0.5});
    apply(std::move(batch));
    const ObjectRenderRecord& record = renderer->dynamicRecords.at(0x60);
    // Two snapshots: one from the object update that made the record, and one from the transform.
    ASSERT_EQ(record.snapshotCount, 2);
    const glm::dquat want = glm::quat_cast(rotation);
    // The snapshot must hold glm::quat_cast of the matrix bit for bit, not some other conversion
    // that is only close.
    EXPECT_EQ(std::memcmp(&record.snapshot(1).rotation, &want, sizeof want), 0);
    EXPECT_EQ(record.snapshot(1).position, kSurface);
    EXPECT_EQ(record.snapshot(1).time, 0.5);
  }
}

// ---- Slots, culling, sub-models ----

TEST_F(GameObjectRendererTest, SlotsRunOutAfter512PlainRecordsAndDecalOnlyRecordsGetDecalSlots) {
  std::map<uint64_t, ObjectRenderRecord> externals;
  // 513 plain records, one more than the 512 plain slots.
  for (uint64_t id = 1; id <= 513; ++id) {
    ObjectRenderRecord& record = externals[id];
    record.meshVertexCount = 3;
    // External records are owned by the test and must be removed before they go out of scope; the
    // renderer only holds their addresses.
    renderer->addExternalRecord(id, &record);
  }
  ObjectRenderRecord decalOnly;
  decalOnly.edgeDecalVertexCount = 6;
  ObjectRenderRecord boned;
  boned.animated = true;
  boned.meshVertexCount = 3;
  // An animated record with a sub-model: the record counts among the boned slots, the sub-model
  // among the plain ones.
  boned.subModels["a"].meshVertexCount = 3;
  ObjectRenderRecord shadowOnly;
  shadowOnly.shadowMeshVertexCount = 3;
  renderer->addExternalRecord(0, &boned);
  renderer->addExternalRecord(1000, &decalOnly);
  renderer->addExternalRecord(1001, &shadowOnly);
  // Slot arrays hold one entry per pass (nine), with -1 where a record is not drawn in that pass.
  renderer->assignDescriptorSlots();

  // The boned record takes slot 0 of its own counter, separate from the plain records' 0…511, so
  // it does not use up a plain slot.
  EXPECT_EQ(boned.descriptorSlots, (std::array<int32_t, 9>{0, -1, 0, 0, 0, 0, 0, 0, 0})) << "boned count apart";
  EXPECT_EQ(externals.at(1).descriptorSlots[0], 0);
  // The 512th plain record takes the last plain slot, 511, in every pass it is drawn in; the
  // second entry stays -1 for plain records.
  EXPECT_EQ(externals.at(512).descriptorSlots, (std::array<int32_t, 9>{511, -1, 511, 511, 511, 511, 511, 511, 511}));
  // The 513th record gets -1 in every pass, so it is not drawn.
  EXPECT_EQ(externals.at(513).descriptorSlots, (std::array<int32_t, 9>{-1, -1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(decalOnly.descriptorSlots[0], -1) << "the plain counter ran out";
  // The sub-model is slotted after the plain records, and none are left for it.
  EXPECT_EQ(boned.subModels.at("a").descriptorSlots[0], -1);
  // Removing the 513 records frees the plain slots, so a second assignment slots the remaining
  // ones from 0.
  for (auto& [id, record] : externals) renderer->removeExternalRecord(id);
  renderer->assignDescriptorSlots();
  // The decal-only record takes plain slot 0 in the first and fourth entries only; the shadow-only
  // record takes slot 1 in the first entry and the fourth to eighth.
  EXPECT_EQ(decalOnly.descriptorSlots, (std::array<int32_t, 9>{0, -1, -1, 0, -1, -1, -1, -1, -1}));
  EXPECT_EQ(shadowOnly.descriptorSlots, (std::array<int32_t, 9>{1, -1, -1, 1, 1, 1, 1, 1, -1}));
  // The sub-model follows both remaining records, at plain slot 2.
  EXPECT_EQ(boned.subModels.at("a").descriptorSlots[0], 2) << "sub-models follow every record";
  EXPECT_EQ(boned.subModels.at("a").descriptorSlots[3], 2);
}

TEST_F(GameObjectRendererTest, AnimatedRecordsFarBehindTheCameraAreCulled) {
  // 10 model units from the camera: more than the 4 within which an animated record behind the
  // camera is kept, less than 80.
  const double d = 10.0 * kModelUnit;  // beyond 4 model units, within 80
  struct Case {
    glm::dvec3 offset;
    double speed;
    bool culled;
  };
  // The only record behind the camera and within 4 units is kept at speed 1; at speed 4 every
  // animated record behind the camera is culled, however near. Records in front are never culled,
  // even far ones.
  const Case cases[] = {
      {glm::dvec3(0.0, 0.0, -d), 1.0, false},  // in front, near enough
      {glm::dvec3(0.0, 0.0, d), 1.0, true},    // behind, beyond 4 units
      {glm::dvec3(0.0, 0.0, 2.0 * kModelUnit), 1.0, false},  // behind, within 4 units
      {glm::dvec3(0.0, 0.0, 2.0 * kModelUnit), 4.0, true},   // fast: every animated record behind is far
      {glm::dvec3(0.0, 0.0, -100.0 * kModelUnit), 1.0, false},  // in front, far: animated at a lower rate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.z / kModelUnit);
    speedMultiplier = c.speed;
    ClientGOMRenderData batch = filledBatch();
    DynamicObjectRenderRecord object = dynamicObject(camera + c.offset);
    // Boned with a vertex count, so the record is animated and needs a slot; a culled one gets -1.
    object.boned = 1;
    object.vertices.count = 3;
    batch.dynamicObjects[0x50] = object;
    apply(std::move(batch));
    const ObjectRenderRecord& record = renderer->dynamicRecords.at(0x50);
    EXPECT_EQ(record.culled, c.culled);
    EXPECT_EQ(record.descriptorSlots[0], c.culled ? -1 : 0);
  }
}

// Sub-models take the plain slots after every drawn record's, in draw order (dynamic records, then
// external ones): those of a record without a mesh of its own too, none of a culled record.
TEST_F(GameObjectRendererTest, SubModelsTakeThePlainSlotsAfterEveryRecordInDrawOrder) {
  ClientGOMRenderData batch = filledBatch();
  // The four records are made by the intake, then given meshes and sub-models directly so that
  // only assignDescriptorSlots decides the slots.
  for (uint64_t id : {0x60, 0x61, 0x62, 0x63}) batch.dynamicObjects[id] = dynamicObject(kSurface);
  apply(std::move(batch));
  ObjectRenderRecord& meshed = renderer->dynamicRecords.at(0x60);
  ObjectRenderRecord& bare = renderer->dynamicRecords.at(0x61);
  ObjectRenderRecord& culled = renderer->dynamicRecords.at(0x62);
  ObjectRenderRecord& last = renderer->dynamicRecords.at(0x63);
  meshed.meshVertexCount = 3;
  meshed.subModels["a"].meshVertexCount = 3;
  meshed.subModels["b"].meshVertexCount = 3;
  bare.subModels["c"].meshVertexCount = 3;
  culled.meshVertexCount = 3;
  culled.animated = true;
  culled.culled = true;
  culled.subModels["d"].meshVertexCount = 3;
  last.edgeDecalVertexCount = 3;
  ObjectRenderRecord external;
  external.meshVertexCount = 3;
  external.subModels["e"].meshVertexCount = 3;
  renderer->addExternalRecord(5, &external);
  renderer->assignDescriptorSlots();
  renderer->removeExternalRecord(5);

  struct Case {
    const char* what;
    int32_t slot;
    int32_t want;
  };
  // Draw order: meshed 0, bare none, culled none, decal-only 1, external 2. Then the sub-models
  // continue from 3: a 3 and b 4 (meshed), c 5 (from the record without a mesh), none for d (its
  // record is culled), and e 6 in the fourth pass entry.
  for (const Case& c : {Case{"meshed record", meshed.descriptorSlots[0], 0},
                        Case{"record without a mesh", bare.descriptorSlots[0], -1},
                        Case{"culled record", culled.descriptorSlots[0], -1},
                        Case{"decal-only record", last.descriptorSlots[0], 1},
                        Case{"external record", external.descriptorSlots[0], 2},
                        Case{"a", meshed.subModels.at("a").descriptorSlots[0], 3},
                        Case{"b", meshed.subModels.at("b").descriptorSlots[0], 4},
                        Case{"c (record without a mesh)", bare.subModels.at("c").descriptorSlots[0], 5},
                        Case{"d (culled record)", culled.subModels.at("d").descriptorSlots[0], -1},
                        Case{"e (external record)", external.subModels.at("e").descriptorSlots[3], 6}}) {
    EXPECT_EQ(c.slot, c.want) << c.what;
  }
}

// The intake's own slots and draw list, for plain records on either side (in ID order) of animated
// ones, a culled animated record, records without a mesh or with decals only, an external record,
// and their sub-models: what a slot walk over the records after the animation gives.
TEST_F(GameObjectRendererTest, TheIntakeSlotsRecordsAndSubModelsInDrawOrderAroundAnimatedRecords) {
  lightingPasses = false;
  // Ten model units behind the camera: the animated record there is culled.
  const glm::dvec3 behind = camera + glm::dvec3(0.0, 0.0, 10.0 * kModelUnit);
  ClientGOMRenderData batch = filledBatch();
  for (uint64_t id : {0x80, 0x81, 0x82, 0x83, 0x84, 0x85}) {
    DynamicObjectRenderRecord object = dynamicObject(id == 0x82 ? behind : kSurface);
    object.boned = id == 0x81 || id == 0x82;
    // 0x84 has no mesh, and 0x85 has only decals: six decal vertices and no mesh.
    object.vertices.count = id == 0x84 || id == 0x85 ? 0 : 3;
    object.edgeDecals.count = id == 0x85 ? 6 : 0;
    batch.dynamicObjects[id] = object;
  }
  apply(std::move(batch));
  auto& records = renderer->dynamicRecords;
  for (auto [id, key] : {std::pair<uint64_t, const char*>{0x80, "a"}, {0x81, "b"}, {0x82, "d"}, {0x84, "c"}}) {
    // Sub-models are added after the first intake, so the second intake must slot them.
    records.at(id).subModels[key].meshVertexCount = 3;
  }
  ObjectRenderRecord external;
  external.meshVertexCount = 3;
  external.subModels["e"].meshVertexCount = 3;
  renderer->addExternalRecord(5, &external);
  // An unfilled batch changes nothing but runs the intake again, now over the external record and
  // the new sub-models.
  ClientGOMRenderData transformsOnly;
  transformsOnly.origin = renderer->origin;
  apply(std::move(transformsOnly));
  // Removed right after the frame, so the local record is no longer referenced once it goes out of
  // scope.
  renderer->removeExternalRecord(5);

  EXPECT_TRUE(records.at(0x82).culled);
  struct Case {
    const char* what;
    int32_t slot;
    int32_t want;
  };
  // The plain records 0x80, 0x83 and 0x85 take 0, 1, 2 in ID order around the animated 0x81, which
  // takes boned slot 0. The external record takes 3, and the sub-models follow from 4: a 4, b 5
  // (of the animated record), c 6 in the fourth entry, e 7; d gets none, since its record 0x82 is
  // culled.
  for (const Case& c : {Case{"plain record before the animated ones", records.at(0x80).descriptorSlots[0], 0},
                        Case{"animated record", records.at(0x81).descriptorSlots[0], 0},
                        Case{"culled animated record", records.at(0x82).descriptorSlots[0], -1},
                        Case{"plain record after them", records.at(0x83).descriptorSlots[0], 1},
                        Case{"record without a mesh", records.at(0x84).descriptorSlots[0], -1},
                        Case{"decal-only record", records.at(0x85).descriptorSlots[0], 2},
                        Case{"external record", external.descriptorSlots[0], 3},
                        Case{"a", records.at(0x80).subModels.at("a").descriptorSlots[0], 4},
                        Case{"b (animated record)", records.at(0x81).subModels.at("b").descriptorSlots[0], 5},
                        Case{"c (record without a mesh)", records.at(0x84).subModels.at("c").descriptorSlots[3], 6},
                        Case{"d (culled record)", records.at(0x82).subModels.at("d").descriptorSlots[0], -1},
                        Case{"e (external record)", external.subModels.at("e").descriptorSlots[0], 7}}) {
    EXPECT_EQ(c.slot, c.want) << c.what;
  }
}

// Plain moving records are placed where this frame's interpolation puts them, on either side (in
// ID order) of an animated record.
TEST_F(GameObjectRendererTest, PlainRecordsSubModelsFollowThisFramesInterpolationBesideAnAnimatedRecord) {
  ClientGOMRenderData first = filledBatch();
  for (uint64_t id : {0x70, 0x71, 0x72}) first.dynamicObjects[id] = dynamicObject(kSurface);
  // 0x71 is animated; it lies between the plain records in ID order, so the intake handles plain
  // records on either side of it.
  first.dynamicObjects[0x71].boned = 1;
  apply(std::move(first));
  const glm::dvec3 offset(0.0, 1.0, 0.0);
  // Sub-model offsets are in model units: (0, 1, 0) becomes kModelUnit above the record, since the
  // records are never rotated.
  for (uint64_t id : {0x70, 0x72}) renderer->dynamicRecords.at(id).subModels["s"].offset = offset;
  const double step = 1.0 / 60.0;
  const ObjectRenderRecord& before = renderer->dynamicRecords.at(0x70);
  const double clockAtStart = renderer->renderTime + before.renderClockOffset + 0.1;
  for (int i = 1; i <= 12; ++i) {
    const double time = clockAtStart + i * step;
    ClientGOMRenderData batch;
    batch.origin = renderer->origin;
    for (uint64_t id : {0x70, 0x71, 0x72}) {
      // All three move east at 1e-3 per second; twelve snapshots carry them past their starting
      // place.
      batch.transforms.set(id, ObjectTransformRecord{.pos = kSurface + glm::dvec3(time * 1e-3, 0.0, 0.0), .time = time});
    }
    apply(std::move(batch));
  }
  for (uint64_t id : {0x70, 0x72}) {
    SCOPED_TRACE(id);
    const ObjectRenderRecord& record = renderer->dynamicRecords.at(id);
    ASSERT_TRUE(record.detached);
    // renderPos has moved past the first snapshot's place, so interpolation ran this frame for
    // both plain records.
    EXPECT_GT(record.renderPos.x, kSurface.x + clockAtStart * 1e-3) << "moved by its snapshots";
    const glm::dvec3 want = record.renderPos + glm::dvec3(0.0, kModelUnit, 0.0);
    // The sub-model is placed from this frame's renderPos, not the last frame's, or it would trail
    // its record by a frame.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(record.subModels.at("s").pos[i], want[i], 1e-15);
  }
}

TEST_F(GameObjectRendererTest, SubModelsHangFromTheParentsNodes) {
  const int32_t walker = modelIndex(*cache, "walker");
  const Model& model = *cache->getModel(walker);
  // The walker model must have a hatPoint placeholder for the hat case to mean anything.
  ASSERT_TRUE(model.placeholders.count("hatPoint"));
  const NodeTransform& node = model.placeholders.at("hatPoint");

  ObjectRenderRecord record;
  record.modelIndex = walker;
  record.renderPos = kSurface;
  record.renderRotation = glm::angleAxis(0.5, glm::dvec3(0.0, 1.0, 0.0));
  const glm::dquat local = glm::angleAxis(0.3, glm::dvec3(1.0, 0.0, 0.0));
  record.subModels["hat"] = ObjectRenderSubModel{.placeholderName = "hatPoint", .scale = 2.0,
                                                  .offset = glm::dvec3(0.0, 1.0, 0.0), .offsetRotation = local};
  // A placeholder name the model lacks: that sub-model is placed from the record alone.
  record.subModels["loose"] = ObjectRenderSubModel{.placeholderName = "nowhere", .scale = 2.0,
                                                    .offset = glm::dvec3(0.0, 1.0, 0.0), .offsetRotation = local};
  renderer->placeSubModels(record);

  // The offset in render-space world units: kModelUnit times the sub-model's scale of 2.
  const double k = kModelUnit * 2.0;
  const glm::dmat4 P = glm::mat4_cast(record.renderRotation);
  const glm::dmat4 S = glm::mat4_cast(local);
  const glm::dquat n(node.rotation);
  const glm::dmat4 N = glm::mat4_cast(n);
  const glm::dvec3 q = k * (glm::dvec3(node.translation) + n * glm::dvec3(0.0, 1.0, 0.0));
  // The expected placement under a node: the parent's rotation, the node's rotation, the offset
  // turned by the node and added to the node's translation (both scaled by k), the node's rotation
  // again, and then the sub-model's own rotation.
  const glm::dmat4 hat = P * N * glm::translate(glm::dmat4(1.0), q) * N * S;
  // Without a node: the parent's rotation, the offset scaled by k, then the sub-model's own
  // rotation.
  const glm::dmat4 loose = P * glm::translate(glm::dmat4(1.0), k * glm::dvec3(0.0, 1.0, 0.0)) * S;
  struct Case {
    const char* key;
    glm::dmat4 m;
  };
  for (const Case& c : {Case{"hat", hat}, Case{"loose", loose}}) {
    SCOPED_TRACE(c.key);
    const ObjectRenderSubModel& sub = record.subModels.at(c.key);
    // The translation column gives the world position, relative to the record's renderPos at
    // kSurface.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sub.pos[i], kSurface[i] + c.m[3][i], 1e-15);
    for (int col = 0; col < 3; ++col)
      for (int row = 0; row < 3; ++row) EXPECT_NEAR(sub.rotation[col][row], c.m[col][row], 1e-12);
  }
}

// ---- Uniform blocks ----

TEST_F(GameObjectRendererTest, FragmentBlocksCarryThePassTypeAndTheAmbientOcclusionFlag) {
  struct Case {
    bool ssao;
    int32_t mapMode;
    int32_t flag;
  };
  // The lighting passes are off, so the frame only writes blocks.
  lightingPasses = false;  // nothing is drawn; the blocks alone are checked
  // The flag is 1 only when ambient occlusion is on and mapMode is 0; in map mode 1 it is 0 even
  // with ambient occlusion on.
  for (const Case& c : {Case{true, 0, 1}, Case{false, 0, 0}, Case{true, 1, 0}}) {
    world->ssaoEnabled = c.ssao;
    world->mapMode = c.mapMode;
    runFrame();
    SCOPED_TRACE(c.ssao);
    // The int at byte 64 of the fragment block is 0 for the main instanced drawable and 1 for the
    // cube one; the int at 68 is the flag.
    EXPECT_EQ(blockValue<int32_t>(renderer->drawable(ObjectPipeline::objectInstanced), "f0", 0, 64), 0);
    EXPECT_EQ(blockValue<int32_t>(renderer->drawable(ObjectPipeline::objectToCubeInstanced), "f0", 0, 64), 1);
    EXPECT_EQ(blockValue<int32_t>(renderer->drawable(ObjectPipeline::objectInstanced), "f0", 0, 68), c.flag);
  }
}

TEST_F(GameObjectRendererTest, ObjectAndShadowBlocksHoldTheRecordsPlacement) {
  ObjectRenderRecord record;
  record.meshVertexCount = 3;
  record.renderPos = kSurface + glm::dvec3(2e-6, 0.0, -3e-6);
  record.shaderParameters[2] = 0.75f;
  // An external record with a mesh gets a slot in the next frame, which writes its blocks.
  renderer->addExternalRecord(7, &record);
  runFrame();
  VXDrawable* object = renderer->drawable(ObjectPipeline::object);
  // With the origin at kSurface, the offsets 2e-6 and -3e-6 times 100000 give 0.2 and -0.3 in the
  // vec4 read at byte 560, with w 1.
  const glm::vec4 position = blockValue<glm::vec4>(object, "v0", 0, 560);
  EXPECT_NEAR(position.x, 0.2f, 1e-5f);
  EXPECT_NEAR(position.z, -0.3f, 1e-5f);
  EXPECT_EQ(position.w, 1.0f);
  // The vec4 at byte 576 carries the record's shader parameters; element 2 was set to 0.75.
  EXPECT_EQ(blockValue<glm::vec4>(object, "v0", 0, 576).z, 0.75f);
  // Both shadow drawables hold the shadow matrix at index 4 of the world's list at byte 576,
  // whether they draw records or instances.
  expectMat(blockValue<glm::mat4>(renderer->drawable(ObjectPipeline::objectShadow), "v0", 0, 576),
            world->shadowMatrices[4]);
  expectMat(blockValue<glm::mat4>(renderer->drawable(ObjectPipeline::objectShadowInstanced), "v0", 0, 576),
            world->shadowMatrices[4]);
  renderer->removeExternalRecord(7);
}

TEST_F(GameObjectRendererTest, TheDepthPrePassDrawsWithTheColourPassesBlocks) {
  // A record with a mesh, decals and a scaled sub-model with decals: the depth pre-pass must place
  // each of them exactly where the colour pass does, or the colour pass fails its depth test.
  lightingPasses = false;
  ObjectRenderRecord record;
  record.meshVertexCount = 3;
  record.edgeDecalVertexCount = 3;
  record.renderPos = kSurface + glm::dvec3(2e-6, 1e-6, -3e-6);
  record.renderRotation = glm::angleAxis(0.7, glm::normalize(glm::dvec3(0.2, 1.0, 0.1)));
  record.shaderParameters[1] = 0.5f;
  ObjectRenderRecord::SubModel& hat = record.subModels["hat"];
  hat.meshVertexCount = 3;
  hat.edgeDecalVertexCount = 3;
  hat.scale = 2.0;
  hat.pos = record.renderPos + glm::dvec3(0.0, 4e-7, 0.0);
  hat.rotation = glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.3, glm::dvec3(1.0, 0.0, 0.0)));
  renderer->addExternalRecord(7, &record);
  runFrame();
  // Slot 0 is the colour pass and slot 3 the depth pre-pass; they must be the same slot for the
  // blocks compared below to be the ones both passes read.
  const int32_t slot = record.descriptorSlots[0], hatSlot = hat.descriptorSlots[0];
  ASSERT_NE(slot, -1);
  ASSERT_NE(hatSlot, -1);
  ASSERT_EQ(record.descriptorSlots[3], slot);
  ASSERT_EQ(hat.descriptorSlots[3], hatSlot);

  using Bytes = std::array<unsigned char, GameObjectRenderer::kObjectBlockSize>;
  auto objectBlock = [&](ObjectPipeline pipeline, int32_t instance) {
    return blockValue<Bytes>(renderer->drawable(pipeline), "v0", instance, 0);
  };
  // Camera and places in render units: world offsets from the origin times 100000.
  const glm::dvec3 eye = (camera - renderer->origin) * 100000.0;
  const glm::dmat4 cameraView = glm::lookAt(eye, eye + view, up);
  const glm::dvec3 place = (record.renderPos - renderer->origin) * 100000.0;
  const glm::dvec3 hatPlace = (hat.pos - renderer->origin) * 100000.0;
  struct Case {
    const char* what;
    int32_t instance;
    glm::dmat4 modelView;
  };
  // The record's model-view is the view times the translation times its rotation. The sub-model's
  // adds its rotation matrix and its scale of 2, and uses its own place.
  const Case cases[] = {
      {"record", slot, cameraView * glm::translate(glm::dmat4(1.0), place) * glm::mat4_cast(record.renderRotation)},
      {"sub-model", hatSlot,
       cameraView * glm::translate(glm::dmat4(1.0), hatPlace) * glm::dmat4(hat.rotation) *
           glm::scale(glm::dmat4(1.0), glm::dvec3(2.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes colour = objectBlock(ObjectPipeline::object, c.instance);
    glm::mat4 modelView;
    std::memcpy(&modelView, colour.data(), sizeof(modelView));
    expectMat(modelView, c.modelView);
    float parameters[4];
    std::memcpy(parameters, colour.data() + 576, sizeof(parameters));
    // The sub-model's block carries the parent's shader parameters, so a parent's parameter change
    // reaches its sub-models.
    EXPECT_EQ(parameters[1], 0.5f) << "a sub-model carries its parent's parameters";
    // The depth and decal drawables must hold byte-identical blocks; any difference in placement
    // would make the colour pass fail its depth test against the pre-pass.
    EXPECT_TRUE(objectBlock(ObjectPipeline::objectDepth, c.instance) == colour);
    EXPECT_TRUE(objectBlock(ObjectPipeline::objectDecals, c.instance) == colour);
    EXPECT_TRUE(objectBlock(ObjectPipeline::objectDecalsDepth, c.instance) == colour);
  }
  renderer->removeExternalRecord(7);
}

// An animated record writes its object block and its bone block into the boned drawables of
// every pass it is drawn in: mesh and decals, colour pass and depth pre-pass, and the shadow.
TEST_F(GameObjectRendererTest, AnAnimatedRecordsBlocksAndBonesGoToTheBonedDrawables) {
  lightingPasses = false;
  ObjectRenderRecord record;
  record.animated = true;
  record.meshVertexCount = 3;
  record.edgeDecalVertexCount = 3;
  record.renderPos = kSurface + glm::dvec3(2e-6, 1e-6, -3e-6);
  record.renderRotation = glm::angleAxis(0.7, glm::normalize(glm::dvec3(0.2, 1.0, 0.1)));
  // Each joint gets a distinct rotation and translation, so a bone block written from the wrong
  // record or in the wrong order would not compare equal.
  for (int j = 0; j < Model::kMaxJoints; ++j) {
    record.boneOutput.rotations[j] = glm::normalize(glm::quat(1.0f, 0.01f * float(j), 0.0f, 0.0f));
    record.boneOutput.translations[j] = glm::vec4(float(j), 2.0f * float(j), -float(j), 0.0f);
  }
  renderer->addExternalRecord(7, &record);
  runFrame();
  // Slot 4 is the shadow pass's, used for the boned shadow drawable.
  const int32_t slot = record.descriptorSlots[0], shadowSlot = record.descriptorSlots[4];
  ASSERT_NE(slot, -1);
  ASSERT_EQ(record.descriptorSlots[3], slot);
  ASSERT_NE(shadowSlot, -1);

  using Bones = std::array<unsigned char, GameObjectRenderer::kBoneBlockSize>;
  Bones bones;
  // The bone block is the record's bone output, copied byte for byte.
  std::memcpy(bones.data(), &record.boneOutput, bones.size());
  using Bytes = std::array<unsigned char, GameObjectRenderer::kObjectBlockSize>;
  const Bytes colour = blockValue<Bytes>(renderer->drawable(ObjectPipeline::objectBoned), "v0", slot, 0);
  glm::vec4 position;
  // The position at byte 560, as in ObjectAndShadowBlocksHoldTheRecordsPlacement: 0.2 and -0.3 for
  // the same offset.
  std::memcpy(&position, colour.data() + 560, sizeof(position));
  EXPECT_NEAR(position.x, 0.2f, 1e-5f);
  EXPECT_NEAR(position.z, -0.3f, 1e-5f);
  struct Case {
    ObjectPipeline pipeline;
    int32_t instance;
    bool objectBlock;  // its "v0" is the object block (else the shadow block)
  };
  const Case cases[] = {
      {ObjectPipeline::objectBoned, slot, true},
      {ObjectPipeline::objectBonedDepth, slot, true},
      {ObjectPipeline::objectDecalsBoned, slot, true},
      {ObjectPipeline::objectDecalsBonedDepth, slot, true},
      {ObjectPipeline::objectShadowBoned, shadowSlot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(objectPipelineName(c.pipeline));
    VXDrawable* drawable = renderer->drawable(c.pipeline);
    EXPECT_TRUE(blockValue<Bones>(drawable, "v1", c.instance, 0) == bones);
    if (c.objectBlock) {
      EXPECT_TRUE(blockValue<Bytes>(drawable, "v0", c.instance, 0) == colour);
    } else {
      // The shadow block holds the shadow matrix at byte 576 and the record's rotation at byte
      // 640.
      expectMat(blockValue<glm::mat4>(drawable, "v0", c.instance, 576), world->shadowMatrices[4]);
      expectMat(blockValue<glm::mat4>(drawable, "v0", c.instance, 640), glm::mat4_cast(record.renderRotation));
    }
  }
  // The fragment block's pass type (0) is written for the boned and boned-decal drawables too.
  EXPECT_EQ(blockValue<int32_t>(renderer->drawable(ObjectPipeline::objectBoned), "f0", slot, 64), 0);
  EXPECT_EQ(blockValue<int32_t>(renderer->drawable(ObjectPipeline::objectDecalsBoned), "f0", slot, 64), 0);
  renderer->removeExternalRecord(7);
}

// ---- Drawables ----

TEST_F(GameObjectRendererTest, AmbientOcclusionAndReflectionDrawablesExistOnlyWhenNeeded) {
  EXPECT_EQ(renderer->drawable(ObjectPipeline::objectSSAO), nullptr) << "ssaoEnabled is clear at load";
  runFrame();
  EXPECT_EQ(renderer->drawable(ObjectPipeline::objectSSAO), nullptr);
  // Without the SSAO pass's scene depth target there is nothing to build for: the draw makes no
  // drawable and records nothing, and a later draw tries again.
  ASSERT_EQ(lighting->ssaoPass->depthTarget, nullptr);
  mainDraws = [&](FrameCommandBuffers& frame) { renderer->drawSSAO(frame); };
  runFrame();
  mainDraws = nullptr;
  EXPECT_EQ(renderer->drawable(ObjectPipeline::objectSSAO), nullptr);
  // Nothing was made, and the flag stays clear, so a later draw tries to make the pipelines again.
  EXPECT_FALSE(renderer->ssaoPipelinesCreated);

  // Toggled twice, so that drawables are made, dropped, and made again.
  for (bool water : {true, false, true, false}) {
    world->highQualityWater = water;
    runFrame();
    for (ObjectPipeline p : {ObjectPipeline::objectReflect, ObjectPipeline::objectBonedReflect,
                             ObjectPipeline::objectInstancedReflect}) {
      EXPECT_EQ(renderer->drawable(p) != nullptr, water) << objectPipelineName(p);
    }
  }
}

TEST_F(GameObjectRendererTest, InstanceCountsAreLoggedLargestFirst) {
  const int before = render_test::mainLogCount("instances of");
  // Logs nothing while no category holds any group.
  renderer->logInstanceCounts();
  EXPECT_EQ(render_test::mainLogCount("instances of"), before) << "nothing without static objects";
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    batch.instanceBufferBindings[0][uint32_t(rock)] =
        uploads.instances(0, uint32_t(rock), {instanceRecord(kSurface, kSurface, 1.0)}, kSurface);
    // Five crate instances in category 3 against one rock in category 0, so the totals differ and
    // their order can be checked.
    batch.instanceBufferBindings[3][uint32_t(crate)] = uploads.instances(
        3, uint32_t(crate), std::vector<ObjectInstanceRecord>(5, instanceRecord(kSurface, kSurface, 1.0)), kSurface);
    return batch;
  });
  renderer->logInstanceCounts();
  const std::string log = render_test::mainLog();
  const std::string crateName = cache->getModel(crate)->name;
  const std::string rockName = cache->getModel(rock)->name;
  // A line's total: (mesh vertices + decal vertices, if any) × instances; e.g. 5 crates of V
  // vertices and no decals give 5V.
  auto total = [&](int32_t model, int32_t instances) {
    const auto decals = renderer->modelDecalVertexCounts.find(model);
    return (renderer->modelVertexCounts.at(model) +
            (decals == renderer->modelDecalVertexCounts.end() ? 0 : decals->second)) * instances;
  };
  const int32_t crateTotal = total(crate, 5), rockTotal = total(rock, 1);
  ASSERT_NE(crateTotal, rockTotal);
  // rfind, so only the lines logged by this call are found, not any from earlier tests sharing the
  // log.
  const size_t crateLine = log.rfind("5 instances of " + crateName + ", total verts:" + std::to_string(crateTotal));
  const size_t rockLine = log.rfind("1 instances of " + rockName + ", total verts:" + std::to_string(rockTotal));
  ASSERT_NE(crateLine, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  ASSERT_NE(rockLine, std::string::npos);
  // The larger total comes first.
  EXPECT_EQ(crateLine < rockLine, crateTotal > rockTotal);
}

// ---- Which pass draws what ----

TEST_F(GameObjectRendererTest, InstanceCategoriesAreDrawnOnlyInTheirPasses) {
  world->highQualityWater = true;
  world->ssaoEnabled = true;
  world->updateReflectionMatrices(glm::normalize(camera));
  // 8 model units in front of the camera, so every pass has it in view.
  const glm::dvec3 at = camera + view * (8.0 * kModelUnit);
  StaticBufferBinding decals;
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    // One crate group per category, all at the same place, so each category can be tested in
    // isolation below.
    for (int k = 0; k < GameObjectRenderer::kInstanceCategories; ++k) {
      batch.instanceBufferBindings[size_t(k)][uint32_t(crate)] =
          uploads.instances(k, uint32_t(crate), {instanceRecord(at, renderer->origin, 1.0)}, renderer->origin);
    }
    // Instanced models are in model units (the instance record scales them to render units).
    decals = uploads.decalMesh(decalQuads(renderUnitVertices(*cache->getModel(crate), 8388608.0 / 100000.0)),
                               "crate decals");
    return batch;
  });
  // None of the project's models has edge decals: the crate lends the decal quads for this test.
  // The producer owns the buffer, so the renderer forgets it before it goes.
  struct LentDecals {
    GameObjectRenderer* renderer;
    int32_t model;
    // Runs at scope exit, on failure too: the renderer is left without the decal buffer before the
    // producer that owns it is destroyed.
    ~LentDecals() {
      renderer->modelDecalBuffers.erase(model);
      renderer->modelDecalVertexCounts.erase(model);
    }
  } lent{renderer, crate};
  // The crate had no decals of its own, so the test's decals are the only ones, and the destructor
  // removes nothing else.
  ASSERT_EQ(renderer->modelDecalBuffers.count(crate), 0u);
  renderer->modelDecalBuffers[crate] = decals.buffer;
  renderer->modelDecalVertexCounts[crate] = int32_t(decals.count);
  ASSERT_NE(renderer->drawable(ObjectPipeline::objectSSAOInstanced), nullptr) << "made by the lighting passes";
  ASSERT_NE(renderer->drawable(ObjectPipeline::objectInstancedReflect), nullptr);

  // The categories each pass must draw; a pass listed with no category, or a category missing from
  // a pass's set, must let no samples through.
  const std::map<std::string, std::set<int>> drawnIn = {
      {"main opaque", {0, 1, 2, 3, 4, 5}}, {"main transparent", {6}}, {"environment cube", {4}},
      {"reflection", {2, 3, 4}},           {"depth pre-pass", {0, 1, 2, 3, 4, 5}},
      {"shadow", {1, 3, 4}},               {"ambient occlusion", {1, 3, 4}},
      {"decals", {1, 3, 4}},               {"depth decals", {1, 3, 4}},
      {"transparent decals", {6}},
  };
  // One category at a time: the others' groups are set aside for the frame.
  const auto groups = renderer->instanceCategories;
  for (int k = 0; k < GameObjectRenderer::kInstanceCategories; ++k) {
    for (auto& category : renderer->instanceCategories) category.clear();
    renderer->instanceCategories[size_t(k)] = groups[size_t(k)];
    const auto samples = measure(passDraws());
    for (const PassDraw& d : passDraws()) {
      const auto found = drawnIn.find(d.name);
      const bool expected = found != drawnIn.end() && found->second.count(k) > 0;
      // Any sample counts as drawn, since only whether a pass draws a category is checked, not how
      // much.
      EXPECT_EQ(samples.at(d.name) > 0, expected) << d.name << ", category " << k << ": " << samples.at(d.name);
    }
  }
  renderer->instanceCategories = groups;
}

TEST_F(GameObjectRendererTest, RecordsAndTheirDecalsAreDrawnOnlyInTheirPasses) {
  world->highQualityWater = true;
  world->ssaoEnabled = true;
  world->updateReflectionMatrices(glm::normalize(camera));
  const glm::dvec3 at = camera + view * (6.0 * kModelUnit);
  StaticBufferBinding mesh, decals;
  produce([&](BatchUploads& uploads) {
    const std::vector<ObjectVertex> vertices = renderUnitVertices(*cache->getModel(crate), 1.0);
    mesh = uploads.mesh(vertices, "record mesh");
    decals = uploads.decalMesh(decalQuads(vertices), "record decals");
    return filledBatch();
  });
  struct Case {
    const char* name;
    bool hasMesh, hasDecals;
    std::set<std::string> drawnBy;
  };
  // A record with a mesh is drawn in the main, reflection, depth pre-pass, shadow and ambient
  // occlusion passes, but not the cube; a decal-only record only in the two opaque decal passes.
  const Case cases[] = {
      {"mesh", true, false,
       {"records main", "records reflection", "records depth", "shadow", "ambient occlusion"}},
      {"decals only", false, true, {"decals", "depth decals"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRenderRecord record;
    record.renderPos = at;
    if (c.hasMesh) {
      record.mesh = mesh.buffer;
      record.meshVertexCount = int32_t(mesh.count);
    }
    if (c.hasDecals) {
      record.edgeDecalMesh = decals.buffer;
      record.edgeDecalVertexCount = int32_t(decals.count);
    }
    renderer->addExternalRecord(0x90, &record);
    // One frame first gives the record slots and blocks; the measured frame then draws with them.
    runFrame();  // slots and blocks of the record
    const auto samples = measure(passDraws());
    // Removed before the checks, so a failed expectation cannot leave the renderer holding the
    // local record.
    renderer->removeExternalRecord(0x90);
    for (const PassDraw& d : passDraws()) {
      EXPECT_EQ(samples.at(d.name) > 0, c.drawnBy.count(d.name) > 0) << d.name << ": " << samples.at(d.name);
    }
  }
  // A frame without the external record, so nothing refers to it when it goes out of scope.
  runFrame();
}

TEST_F(GameObjectRendererTest, TheReflectionDrawsObjectsOnlyWhileTheDeepestSeaIsFine) {
  world->highQualityWater = true;
  world->updateReflectionMatrices(glm::normalize(camera));
  // Without a terrain renderer, the deepest sea level is the first level, so maxSubdivisionLevel
  // alone sets how far above it the terrain goes.
  ASSERT_EQ(world->terrainRenderer, nullptr) << "the deepest sea level is then the first level";
  const glm::dvec3 at = camera + view * (6.0 * kModelUnit);
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    batch.instanceBufferBindings[3][uint32_t(crate)] =
        uploads.instances(3, uint32_t(crate), {instanceRecord(at, renderer->origin, 1.0)}, renderer->origin);
    DynamicObjectRenderRecord object = dynamicObject(at);
    object.vertices = uploads.mesh(renderUnitVertices(*cache->getModel(crate), 1.0), "reflected crate");
    batch.dynamicObjects[0x61] = object;
    return batch;
  });
  runFrame();
  const PassDraw scene{"scene", Target::reflection,
                       [this](GameObjectRenderer&, FrameCommandBuffers& f) { world->renderScenePass(f, 2, 0, 0); }};
  const PassDraw records{"records", Target::reflection,
                         [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawObjects(f, 2, 0); }};
  const PassDraw instances{"instances", Target::reflection,
                           [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawInstancedObjects(f, 2, false, 0, 0); }};
  // Both draws put samples into the reflection target when called directly; the cases below then
  // show whether the world's scene pass calls them at all.
  ASSERT_GT(measure({records}).at("records"), 0u);
  ASSERT_GT(measure({instances}).at("instances"), 0u);
  struct Case {
    int32_t levelsAboveFirst;  // maxSubdivisionLevel - the deepest sea level
    bool drawn;
  };
  // Objects are drawn into the reflection 4 or 0 levels above the deepest sea, not 5 or 9; the cut
  // lies between 4 and 5.
  for (const Case& c : {Case{4, true}, Case{5, false}, Case{0, true}, Case{9, false}}) {
    world->maxSubdivisionLevel = TerrainRenderer::kFirstLevel + c.levelsAboveFirst;
    EXPECT_EQ(measure({scene}).at("scene") > 0, c.drawn) << c.levelsAboveFirst;
  }
}

TEST_F(GameObjectRendererTest, AmbientOcclusionDrawablesComeWithTheFirstPassThatNeedsThem) {
  ObjectRenderRecord record;
  produce([&](BatchUploads& uploads) {
    const StaticBufferBinding mesh = uploads.mesh(renderUnitVertices(*cache->getModel(crate), 1.0), "occluder");
    record.mesh = mesh.buffer;
    record.meshVertexCount = int32_t(mesh.count);
    return filledBatch();
  });
  // 6 model units in front of the camera, so an ambient occlusion pass would see it.
  record.renderPos = camera + view * (6.0 * kModelUnit);
  renderer->addExternalRecord(0x95, &record);
  world->ssaoEnabled = false;
  runFrame();
  const PassDraw early{"early", Target::main, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawSSAO(f); }};
  // With ambient occlusion off, drawSSAO makes no drawable and records no draw; the main target
  // gets no samples.
  EXPECT_EQ(measure({early}).at("early"), 0u) << "nothing is drawn before the pass exists";
  EXPECT_FALSE(renderer->ssaoPipelinesCreated);
  for (ObjectPipeline p : {ObjectPipeline::objectSSAO, ObjectPipeline::objectBonedSSAO, ObjectPipeline::objectSSAOInstanced})
    EXPECT_EQ(renderer->drawable(p), nullptr) << objectPipelineName(p);

  world->ssaoEnabled = true;
  // Turning ambient occlusion on makes the lighting manager run its first pass, which creates all
  // three SSAO drawables.
  runFrame();  // the lighting manager's first ambient-occlusion pass
  EXPECT_TRUE(renderer->ssaoPipelinesCreated);
  for (ObjectPipeline p : {ObjectPipeline::objectSSAO, ObjectPipeline::objectBonedSSAO, ObjectPipeline::objectSSAOInstanced})
    EXPECT_NE(renderer->drawable(p), nullptr) << objectPipelineName(p);
  const PassDraw pass{"pass", Target::ssao, [](GameObjectRenderer& r, FrameCommandBuffers& f) { r.drawSSAO(f); }};
  EXPECT_GT(measure({pass}).at("pass"), 0u);
  renderer->removeExternalRecord(0x95);
  runFrame();
}

// ---- Pixels ----

TEST_F(GameObjectRendererTest, ARedCrateShowsRedAtItsProjectedCentre) {
  // A strongly red vertex colour, so the check below can tell the crate from the black clear
  // colour and from light that is not red.
  const uint8_t red[3] = {230, 10, 10};
  const glm::dvec3 at = camera + view * (6.0 * kModelUnit);
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    DynamicObjectRenderRecord object = dynamicObject(at);
    object.vertices = uploads.mesh(renderUnitVertices(*cache->getModel(crate), 1.0, red), "crate mesh");
    batch.dynamicObjects[0x60] = object;
    return batch;
  });
  mainDraws = [&](FrameCommandBuffers& frame) { renderer->drawObjects(frame, 0, 0); };
  runFrame();
  const auto texels = readMain();
  // The crate's bounds centre, converted from model units, gives the point to sample; `at` is the
  // model's origin, not its middle.
  const glm::vec4 centre = pixel(texels, projected(at + glm::dvec3(cache->getModel(crate)->boundsCentre) * kModelUnit));
  EXPECT_GT(centre.r, 0.1f);
  // Red at least three times green and blue: the crate's own colour shows, not only lighting.
  EXPECT_GT(centre.r, 3.0f * centre.g);
  EXPECT_GT(centre.r, 3.0f * centre.b);
  // Texel (1, 1) lies at the target's corner, away from the crate, and must remain at the clear
  // colour.
  const glm::vec4 corner = pixel(texels, glm::ivec2(1, 1));
  EXPECT_LT(corner.r, 0.01f) << "nothing drawn away from it";
}

TEST_F(GameObjectRendererTest, ThreeRocksOfOneGroupShowAsThreeShapes) {
  // Three rocks 3 model units apart, 12 units in front, each at scale 0.8, so the gaps between
  // them are empty space.
  const glm::dvec3 centre = camera + view * (12.0 * kModelUnit);
  const glm::dvec3 side(3.0 * kModelUnit, 0.0, 0.0);
  const glm::dvec3 places[3] = {centre - side, centre, centre + side};
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    std::vector<ObjectInstanceRecord> records;
    for (const glm::dvec3& p : places) records.push_back(instanceRecord(p, renderer->origin, 0.8));
    batch.instanceBufferBindings[0][uint32_t(rock)] = uploads.instances(0, uint32_t(rock), records, renderer->origin);
    return batch;
  });
  mainDraws = [&](FrameCommandBuffers& frame) { renderer->drawInstancedObjects(frame, 0, false, 0, 0); };
  runFrame();
  const auto texels = readMain();
  // Each rock covers its own place; the gaps between them stay clear.
  for (const glm::dvec3& p : places) EXPECT_GT(glm::length(glm::vec3(pixel(texels, projected(p)))), 0.02f);
  // Halfway between neighbours: no rock reaches that far, so those texels keep the clear colour.
  for (const glm::dvec3& gap : {centre - side * 0.5, centre + side * 0.5}) {
    EXPECT_LT(glm::length(glm::vec3(pixel(texels, projected(gap)))), 0.01f);
  }
}

TEST_F(GameObjectRendererTest, DisabledTransparentBuildObjectsAreNotDrawnButKeepTheirBlocks) {
  const glm::dvec3 at = camera + view * (8.0 * kModelUnit);
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    // Category 6 holds transparent build objects, drawn only by the transparent instanced and
    // transparent decal draws.
    batch.instanceBufferBindings[6][uint32_t(crate)] =
        uploads.instances(6, uint32_t(crate), {instanceRecord(at, renderer->origin, 1.0)}, renderer->origin);
    return batch;
  });
  mainDraws = [&](FrameCommandBuffers& frame) {
    renderer->drawInstancedObjects(frame, 0, true, 0, 0);
    renderer->drawDecals(frame, 0, true, 0);
  };
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    // The flag is read each frame, so toggling it takes effect in the next frame.
    renderer->transparentBuildObjectsDisabled = disabled;
    runFrame();
    const auto texels = readMain();
    const glm::dvec3 middle = at + glm::dvec3(cache->getModel(crate)->boundsCentre) * kModelUnit;
    const float shown = glm::length(glm::vec3(pixel(texels, projected(middle))));
    if (disabled) {
      EXPECT_LT(shown, 0.01f);
    }
    else EXPECT_GT(shown, 0.02f);
    const glm::mat4 v = blockValue<glm::mat4>(renderer->drawable(ObjectPipeline::objectInstancedTransparent), "v0", 0, 0);
    // The view matrix written at the start of the transparent block has a non-zero w in its last
    // column whether or not the group is drawn.
    EXPECT_NE(v[3][3], 0.0f) << "the view is written either way";
  }
}

// A crate 2 units wide beside the camera, centred on the diagonal between faces 1 (-x) and 5 (-z)
// and reaching from 1 unit below the eye to 1 above, so that the near planes of faces 2 (+y) and
// 3 (-y) cut its sides. It lands in faces 1, 2, 3 and 5, mirror-alike in 1 and 5 and in 2 and 3,
// and the two faces that look away (0, +x and 4, +z) stay clear.
TEST_F(GameObjectRendererTest, ACrateAcrossTheCubesFaceEdgesLandsInTheFacesThatSeeItAndNoOther) {
  const Model& crateModel = *cache->getModel(crate);
  const glm::dvec3 size = glm::dvec3(crateModel.boundsMax - crateModel.boundsMin);
  // Scaled so the crate is 2 model units tall; its extent along y is size.y before scaling.
  const double scale = 2.0 / size.y;
  // The instance is placed by its model origin: the crate's centre goes to camera + (-1.2, 0, -1.2).
  const glm::dvec3 centre = camera + glm::dvec3(-1.2, 0.0, -1.2) * kModelUnit;
  // The instance is placed by its model origin, so the bounds centre (scaled to 2 units tall) is
  // subtracted to bring the crate's middle to `centre`.
  const glm::dvec3 at = centre - glm::dvec3(crateModel.boundsCentre) * scale * kModelUnit;
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    batch.instanceBufferBindings[4][uint32_t(crate)] =
        uploads.instances(4, uint32_t(crate), {instanceRecord(at, renderer->origin, scale)}, renderer->origin);
    return batch;
  });
  CubeCaptureTarget& capture = *lighting->environmentCapture;
  beforeMain = [&](FrameCommandBuffers& frame) {
    // Only the cube pass is recorded, directly into the capture target before the main pass;
    // nothing else is drawn into it.
    capture.recordPasses(frame, [&] { renderer->drawInstancedObjects(frame, 1, false, 0, 0); });
  };
  runFrame();
  beforeMain = nullptr;
  vkDeviceWaitIdle(context->device);
  render_test::TextureReader reader(*context);
  std::array<int, 6> covered{};
  for (uint32_t face = 0; face < 6; ++face) {
    const std::vector<float> texels = reader.readLevel(capture.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0, face,
                                                       uint32_t(capture.width), uint32_t(capture.width));
    // A texel counts as covered when its RGB sum is above zero, i.e. not the clear value.
    for (size_t i = 0; i < texels.size(); i += 4) covered[face] += texels[i] + texels[i + 1] + texels[i + 2] > 0.0f;
  }
  const std::string counts = ::testing::PrintToString(covered);
  EXPECT_EQ(covered[0], 0) << counts;
  EXPECT_EQ(covered[4], 0) << counts;
  for (int face : {1, 2, 3, 5}) EXPECT_GT(covered[size_t(face)], 0) << "face " << face << ": " << counts;
  // Mirror images cover as much, up to the edge texels.
  const int slack = capture.width / 4;
  EXPECT_NEAR(covered[1], covered[5], slack) << counts;
  EXPECT_NEAR(covered[2], covered[3], slack) << counts;
}

// A pole 1 km thick through the shadow centre, leaning 45 degrees (20 km up and 20 km across),
// under a sun almost overhead: the near, far and side planes of the smaller cascades cut it, the
// larger ones hold more of it. Drawn into a small shadow target of the same pass, every one of the
// five layers holds it.
TEST_F(GameObjectRendererTest, APoleThatTheCascadesCutCastsIntoEveryShadowLayer) {
  world->sunDirection = glm::normalize(glm::dvec3(0.0, 1.0, 0.05));
  world->shadowLightDirection = world->sunDirection;
  const Model& crateModel = *cache->getModel(crate);
  // The crate's centre and height in render units (model units × kModelUnit × 100000).
  const float centreY = crateModel.boundsCentre.y * float(kModelUnit * 100000.0);
  const float height = (crateModel.boundsMax.y - crateModel.boundsMin.y) * float(kModelUnit * 100000.0);
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    std::vector<ObjectVertex> pole;
    for (ObjectVertex v : renderUnitVertices(crateModel, 1.0)) {
      // Centres the crate on y and rescales it to 20000 model units tall, converted to render
      // units.
      v.position.y = (v.position.y - centreY) / height * 20000.0f * float(kModelUnit * 100000.0);
      // Widens x by 1000 and adds y, leaning the pole 45 degrees: it moves one unit across for
      // each unit up.
      v.position.x = v.position.x * 1000.0f + v.position.y;
      v.position.z *= 1000.0f;
      pole.push_back(v);
    }
    DynamicObjectRenderRecord record = dynamicObject(kSurface);
    record.vertices = uploads.mesh(pole, "pole");
    batch.dynamicObjects[0x72] = record;
    return batch;
  });
  // A small target of the same shadow pass: 64 × 64 texels, with one layer per cascade.
  ShadowMapArrayTarget target(context, 64, 64);
  beforeMain = [&](FrameCommandBuffers& frame) {
    target.recordPasses(frame, [&] { renderer->drawShadows(frame); });
  };
  runFrame();
  beforeMain = nullptr;
  vkDeviceWaitIdle(context->device);
  render_test::TextureReader reader(*context);
  for (uint32_t layer = 0; layer < uint32_t(SHADOW_CASCADE_LAYERS); ++layer) {
    const std::vector<float> texels =
        reader.readLevel(target.depthImage, target.depthFormat, 0, layer, 64, 64, VK_IMAGE_ASPECT_DEPTH_BIT);
    int covered = 0;
    // Texels with depth above the cleared zero count as covered.
    for (size_t i = 0; i < texels.size(); i += 4) covered += texels[i] > 0.0f;
    EXPECT_GT(covered, 0) << "layer " << layer;
  }
}

TEST_F(GameObjectRendererTest, ACratesShadowDarkensTheGroundUnderIt) {
  // A wide flat slab as the ground, and a crate floating above part of it; the sun high above.
  world->sunDirection = glm::normalize(glm::dvec3(0.15, 1.0, 0.1));
  world->shadowLightDirection = world->sunDirection;
  // Camera 12 model units up and 12 back, looking down at 45 degrees, with `up` at right angles to
  // the view, so the ground and the crate's shadow are in frame.
  camera = kSurface + glm::dvec3(0.0, 12.0 * kModelUnit, 12.0 * kModelUnit);
  view = glm::normalize(glm::dvec3(0.0, -1.0, -1.0));
  up = glm::normalize(glm::dvec3(0.0, 1.0, -1.0));
  const uint8_t grey[3] = {200, 200, 200};
  const Model& crateModel = *cache->getModel(crate);
  const double crateHeight = double(crateModel.boundsMax.y - crateModel.boundsMin.y) * kModelUnit;
  const double floorY = double(crateModel.boundsMin.y) * kModelUnit;
  // The crate floats two model units west and three of its own heights above the surface point.
  const glm::dvec3 above = kSurface + glm::dvec3(-2.0 * kModelUnit, 3.0 * crateHeight, 0.0);
  produce([&](BatchUploads& uploads) {
    ClientGOMRenderData batch = filledBatch();
    // The crate's upward faces, widened twelvefold and lowered to its foot.
    std::vector<ObjectVertex> ground;
    for (ObjectVertex v : renderUnitVertices(crateModel, 1.0, grey)) {
      // Keeps only upward faces, those with a y normal of at least 100 in the byte normal, for a
      // flat ground.
      if (v.normal[1] < 100) continue;
      v.position.x *= 12.0f;
      v.position.z *= 12.0f;
      // Every ground vertex moves to the crate's foot, in render units, making the slab flat.
      v.position.y = float(floorY * 100000.0);
      ground.push_back(v);
    }
    DynamicObjectRenderRecord floor = dynamicObject(kSurface);
    floor.vertices = uploads.mesh(ground, "ground");
    batch.dynamicObjects[0x70] = floor;
    DynamicObjectRenderRecord box = dynamicObject(above);
    box.vertices = uploads.mesh(renderUnitVertices(crateModel, 1.0, grey), "floating crate");
    batch.dynamicObjects[0x71] = box;
    return batch;
  });
  mainDraws = [&](FrameCommandBuffers& frame) { renderer->drawObjects(frame, 0, 0); };
  runFrame();
  runFrame();
  const auto texels = readMain();
  // Where the sun's ray through the crate's centre meets the ground, and a point well beside it.
  const glm::dvec3 centre = above + glm::dvec3(crateModel.boundsCentre) * kModelUnit;
  // Follows the sun's ray from the crate's centre down to the ground's height: the height
  // difference divided by the sun's y component gives how far along the ray, e.g. a drop of 1 with
  // sun.y 0.98 takes 1.02 of the ray.
  const glm::dvec3 shaded = centre - world->sunDirection * ((centre.y - (kSurface.y + floorY)) / world->sunDirection.y);
  // 5 model units east of the shaded point: far enough to be outside the crate's shadow.
  const glm::dvec3 lit = shaded + glm::dvec3(5.0 * kModelUnit, 0.0, 0.0);
  const float inShadow = pixel(texels, projected(shaded)).g;
  const float inSun = pixel(texels, projected(lit)).g;
  EXPECT_GT(inSun, 0.05f);
  // The shaded ground must show less than 80% of the green the lit ground does.
  EXPECT_LT(inShadow, inSun * 0.8f) << "shadow " << inShadow << " sun " << inSun;
}

// ---- Destruction ----

TEST_F(GameObjectRendererTest, DestroyingWithQueuedBatchesReleasesTheirBuffersWithoutApplyingThem) {
  produce([&](BatchUploads& uploads) {
    uploads.mesh(renderUnitVertices(*cache->getModel(crate), 1.0), "queued mesh");
    return filledBatch();
  });
  // The producer's buffers, handed over in a batch that is never applied.
  std::vector<VMABuffer> given = producer->takeBuffers();
  std::set<VkBuffer> watched;
  for (const VMABuffer& buffer : given) watched.insert(buffer.buffer);
  ClientGOMRenderData batch = filledBatch();
  // The batch owns the buffers through releasedBuffers; it also carries an object that must never
  // be made.
  batch.releasedBuffers = given;
  batch.dynamicObjects[0x80] = dynamicObject(kSurface);
  renderer->batchQueue->push(std::move(batch));
  const auto released =
      render_test::buffersReleasedBy(*context, watched, [&] { world->gameObjectRenderer.reset(); renderer = nullptr; });
  EXPECT_EQ(released, watched);
}

}  // namespace
