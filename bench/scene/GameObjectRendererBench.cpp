// The game-object renderer's per-frame costs beside their raw floors, measured in the same run:
// - applyLogicBatches of a batch of 1,000 transform updates, beside inserting the same records
//   into a std::map with the same quaternion conversions (aim: within 2x);
// - updateUniformBuffers for 512 records, beside the same blocks (colour and depth 608-byte
//   object blocks, the colour pass's fragment block, the 864-byte shadow block) built in a plain
//   loop and copied into the same mapped buffers (aim: within 1.3x);
// - drawObjects for 512 records, beside a raw bind-and-draw loop over the same handles (aim:
//   within 1.2x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "SceneBenchSupport.h"
#include "render/FrameCommandBuffers.h"
#include "render/ObjectVertices.h"
#include "render/RenderBenchSupport.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/World.h"
#include "scene/WorldHost.h"
#include "scripting/RandomNumbers.h"
#include "services/AnimationManager.h"

namespace {

// kTransforms is the size of each applyLogicBatches batch, and kRecords is the number of drawn
// records in the uniform and draw benchmarks.
constexpr int kTransforms = 1000;
constexpr int kRecords = 512;
// This point is the renderer's origin, the world's shadow centre and the base of every record
// position below.
const glm::dvec3 kSurface(0.0, 1.0, 0.0);

using scene_bench::BenchHost;

// Holds one world whose lighting manager, animation manager and game-object renderer are built in
// the order each needs the one before it.
struct RendererBench {
  RendererBench() {
    screen.setRenderSize(1920.0f, 1080.0f);
    world = scene_bench::makeBenchWorld(&host, cache.environment.get(), cache.cache.get(), &generator, &screen, &vrState);
    // The shadow light is tilted off shadowCentreDirection to about (0.0995, 0.995, 0). If the two
    // were parallel, the raw loop's glm::lookAt for the light would get an up vector along its
    // view direction and produce a degenerate matrix.
    world->sunDirection = glm::dvec3(0.0, 1.0, 0.0);
    world->shadowCentre = kSurface;
    world->shadowCentreDirection = glm::dvec3(0.0, 1.0, 0.0);
    world->shadowLightDirection = glm::normalize(glm::dvec3(0.1, 1.0, 0.0));
    // The shadow matrices come from here, and BM_RawUniformLoop reads the first four of them.
    world->updateProjectionMatrix();
    world->updateShadowMatrices(0.0);
    VXCache* c = cache.cache.get();
    world->lightingManager =
        std::make_unique<LightingManager>(c->context, world.get(), kSurface, c->atmosphere.get(), c->randomDirectionTexture);
    world->animationManager = std::make_unique<AnimationManager>(c->luaEnvironment, c);
    world->gameObjectRenderer = std::make_unique<GameObjectRenderer>(world.get(), world->luaEnvironment, kSurface,
                                                                     world->lightingManager.get(), c->atmosphere.get(),
                                                                     world->animationManager.get());
    renderer = world->gameObjectRenderer.get();
    // A device buffer every drawn record shares.
    VulkanContext& context = *c->context;
    // The three vertices are value-initialized zeros; the benchmarks only bind this buffer and
    // draw three vertices from it.
    std::vector<ObjectVertex> triangle(3);
    VmaAllocationCreateInfo allocation{};
    // Mapped CPU-to-GPU memory sets allocInfo.pMappedData, which lets the memcpy below write the
    // vertices without mapping the buffer.
    allocation.usage = VMA_MEMORY_USAGE_CPU_TO_GPU;
    allocation.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    const VkDeviceSize size = sizeof(ObjectVertex) * triangle.size();
    context.createVMABuffer(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, allocation, mesh.buffer, mesh.allocation,
                            &mesh.allocInfo);
    std::memcpy(mesh.allocInfo.pMappedData, triangle.data(), size);
  }
  // With the destructor deleted, the object can only live on the heap, as bench() keeps it.
  ~RendererBench() = delete;  // lives until the process ends

  // cache is declared first, so it is constructed before the body runs, and with it context() and
  // the Lua environment the world is made from.
  render_bench::BenchCache cache;
  BenchHost host;
  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  std::unique_ptr<World> world;
  GameObjectRenderer* renderer = nullptr;
  VMABuffer mesh;
};

// Built on the first call, which happens before each benchmark's timed loop, so setup never counts
// toward a measurement.
RendererBench& bench() {
  static RendererBench* shared = new RendererBench;
  return *shared;
}

// Ids run from 1 to kTransforms. For i = 500, a = 0.5, which gives an x offset of 5e-7 from
// kSurface, a rotation of 0.5 rad about y, and a time of 1.5.
ClientGOMRenderData transformBatch() {
  ClientGOMRenderData batch;
  batch.origin = kSurface;
  for (int i = 0; i < kTransforms; ++i) {
    const double a = i * 0.001;
    batch.transforms.set(uint64_t(i + 1), ObjectTransformRecord{
        .pos = kSurface + glm::dvec3(a * 1e-6, 0.0, 0.0),
        .rotation = glm::dmat3(glm::rotate(glm::dmat4(1.0), a, glm::dvec3(0.0, 1.0, 0.0))),
        .time = 1.0 + a});
  }
  return batch;
}

void BM_ApplyTransformBatch(benchmark::State& state) {
  RendererBench& b = bench();
  VulkanContext& context = *b.cache.cache->context;
  // The untimed announce batch with filled = 1 lists every id as a dynamic object and is applied
  // once with a zero time step. As a result, the timed batches carry transforms for ids the
  // renderer has already been given.
  ClientGOMRenderData announce;
  announce.filled = 1;
  announce.origin = kSurface;
  for (int i = 0; i < kTransforms; ++i) announce.dynamicObjects[uint64_t(i + 1)].pos = kSurface;
  b.renderer->batchQueue->push(announce);
  b.renderer->applyLogicBatches(*context.frameCommandBuffers, kSurface, glm::dvec3(0, 0, -1), 0.0, 0.0, 1.0);
  const ClientGOMRenderData batch = transformBatch();
  for (auto _ : state) {
    state.PauseTiming();
    // Pushing happens outside the timing, so only applyLogicBatches is measured.
    b.renderer->batchQueue->push(batch);
    state.ResumeTiming();
    b.renderer->applyLogicBatches(*context.frameCommandBuffers, kSurface, glm::dvec3(0, 0, -1), 0.0, 1.0 / 60.0, 1.0);
    // This relies on dynamicRecords being non-empty after the announce batch.
    benchmark::DoNotOptimize(b.renderer->dynamicRecords.begin()->second.position);
  }
  state.SetItemsProcessed(state.iterations() * kTransforms);
  // Clearing the records keeps the 1,000 dynamic records out of later benchmarks that share
  // bench().
  b.renderer->dynamicRecords.clear();
}
BENCHMARK(BM_ApplyTransformBatch);

struct PlainRecord {
  glm::dvec3 position;
  glm::dquat rotation;
  float parameters[4];
  double time;
};

// The map persists across iterations. From the second iteration on, every id already exists, so
// the loop only updates nodes in place.
void BM_RawMapTransformInsert(benchmark::State& state) {
  const ClientGOMRenderData batch = transformBatch();
  std::map<uint64_t, PlainRecord> records;
  for (auto _ : state) {
    for (const auto& [id, transform] : batch.transforms) {
      PlainRecord& record = records[id];
      record.position = transform.pos;
      record.rotation = glm::quat_cast(transform.rotation);
      // Copies four floats, or 16 bytes, of extraRenderData.
      std::memcpy(record.parameters, transform.extraRenderData, sizeof(record.parameters));
      record.time = transform.time;
    }
    benchmark::DoNotOptimize(records.begin()->second.position);
  }
  state.SetItemsProcessed(state.iterations() * kTransforms);
}
BENCHMARK(BM_RawMapTransformInsert);

// 512 external records with a mesh, slotted.
struct DrawnRecords {
  // The records live in a std::map, whose nodes keep their addresses, so the pointers handed to
  // addExternalRecord stay valid while this object lives.
  explicit DrawnRecords(RendererBench& b) : renderer(b.renderer) {
    for (int i = 0; i < kRecords; ++i) {
      ObjectRenderRecord& record = records[uint64_t(i + 1)];
      record.mesh = b.mesh;
      record.meshVertexCount = 3;
      record.renderPos = kSurface + glm::dvec3(i * 1e-7, 0.0, -1e-6);
      record.renderRotation = glm::angleAxis(i * 0.01, glm::dvec3(0.0, 1.0, 0.0));
      renderer->addExternalRecord(uint64_t(i + 1), &record);
    }
    // Called after all records are added. The raw loops then read record.descriptorSlots[0] as
    // each record's slot.
    renderer->assignDescriptorSlots();
  }
  // Removing every record leaves the shared renderer without them for the next benchmark.
  ~DrawnRecords() {
    for (auto& [id, record] : records) renderer->removeExternalRecord(id);
  }
  GameObjectRenderer* renderer;
  std::map<uint64_t, ObjectRenderRecord> records;
};

// The camera sits 1e-6 above kSurface and 1e-5 along +z, looking along -z toward the records,
// which are 1e-6 behind kSurface.
const glm::dvec3 kCamera = kSurface + glm::dvec3(0.0, 1e-6, 1e-5);
const glm::dvec3 kView(0.0, 0.0, -1.0);
const glm::dvec3 kUp(0.0, 1.0, 0.0);

void BM_UpdateUniformBuffers(benchmark::State& state) {
  RendererBench& b = bench();
  DrawnRecords drawn(b);
  for (auto _ : state) {
    b.renderer->updateUniformBuffers(kCamera, kView, kUp);
    // Stops the compiler from dropping the writes into mapped memory.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_UpdateUniformBuffers);

void BM_RawUniformLoop(benchmark::State& state) {
  RendererBench& b = bench();
  DrawnRecords drawn(b);
  GameObjectRenderer& r = *b.renderer;
  // Read once, because this loop presents no frame, so every write goes to the same image's
  // buffers.
  const uint32_t image = r.context->frameCommandBuffers->currentImageIndex;
  auto& colour = r.drawable(ObjectPipeline::object)->dynamicUBOs.at("v0");
  auto& colourF0 = r.drawable(ObjectPipeline::object)->dynamicUBOs.at("f0");
  auto& depth = r.drawable(ObjectPipeline::objectDepth)->dynamicUBOs.at("v0");
  auto& shadow = r.drawable(ObjectPipeline::objectShadow)->dynamicUBOs.at("v0");
  const World& w = *b.world;
  for (auto _ : state) {
    // Positions are taken relative to r.origin and scaled by 100000. For example, record i = 1
    // lies 1e-7 along x, which becomes 0.01.
    const glm::dvec3 eye = (kCamera - r.origin) * 100000.0;
    const glm::dmat4 view = glm::lookAt(eye, eye + kView, kUp);
    const glm::dmat4 light = glm::lookAt(glm::dvec3(0.0), -w.shadowLightDirection, w.shadowCentreDirection);
    const glm::dmat4 topDown =
        glm::lookAt(glm::dvec3(0.0), -w.shadowCentreDirection, perpendicularUnitVector(w.shadowCentreDirection));
    // 152 floats make the 608-byte object block: view*model at 0, rotation at 16, four cascade
    // matrices at 48, and position at 140. 216 floats make the 864-byte shadow block, and 20
    // floats make the fragment block.
    alignas(16) float block[152] = {};
    alignas(16) float shadowBlock[216] = {};
    alignas(16) float fragment[20] = {};
    // The sun direction goes in with w = 0 as the first 16 bytes, and the rest of the fragment
    // block stays zero.
    std::memcpy(fragment, glm::value_ptr(glm::vec4(glm::dvec4(w.sunDirection, 0.0))), 16);
    for (int i = 0; i < 4; ++i) {
      // glm::dmat4(0.5) has 0.5 on all four diagonal entries. The cascade and shadow matrices do
      // not depend on the record, so they are written once per iteration rather than per record.
      const glm::mat4 cascade(glm::dmat4(0.5) * w.shadowMatrices[i] * light);
      std::memcpy(block + 48 + 16 * i, glm::value_ptr(cascade), 64);
      const glm::mat4 p(w.shadowMatrices[i]);
      std::memcpy(shadowBlock + 80 + 16 * i, glm::value_ptr(p), 64);
    }
    for (auto& [id, record] : drawn.records) {
      // The slot selects the record's buffer, and the image index selects its per-image copy.
      const int32_t slot = record.descriptorSlots[0];
      const glm::dvec3 position = (record.renderPos - r.origin) * 100000.0;
      const glm::dmat4 rotation = glm::mat4_cast(record.renderRotation);
      const glm::dmat4 m = glm::translate(glm::dmat4(1.0), position) * rotation;
      const glm::mat4 vm(view * m), rot(rotation), lm(light * m), tm(topDown * m);
      std::memcpy(block, glm::value_ptr(vm), 64);
      std::memcpy(block + 16, glm::value_ptr(rot), 64);
      const float p[4] = {float(position.x), float(position.y), float(position.z), 1.0f};
      std::memcpy(block + 140, p, 16);
      std::memcpy(colour[size_t(slot)][image].allocInfo.pMappedData, block, sizeof(block));
      std::memcpy(colourF0[size_t(slot)][image].allocInfo.pMappedData, fragment, sizeof(fragment));
      // The depth pass gets the same 608-byte block as the colour pass.
      std::memcpy(depth[size_t(slot)][image].allocInfo.pMappedData, block, sizeof(block));
      // The first four shadow matrices all get the same light*model matrix, and the per-record
      // rotation goes at offset 160.
      for (int i = 0; i < 4; ++i) std::memcpy(shadowBlock + 16 * i, glm::value_ptr(lm), 64);
      std::memcpy(shadowBlock + 64, glm::value_ptr(tm), 64);
      std::memcpy(shadowBlock + 160, glm::value_ptr(rot), 64);
      std::memcpy(shadow[size_t(slot)][image].allocInfo.pMappedData, shadowBlock, sizeof(shadowBlock));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RawUniformLoop);

// Records into command buffers of its own, inside the main render pass, begun anew each iteration.
struct Recording {
  // Uses its own FrameCommandBuffers rather than the context's, on the context's current image
  // index. Nothing here submits them, so each iteration only records.
  explicit Recording(VulkanContext& context_) : context(context_), frame(&context_) {}
  void begin() {
    frame.begin(context.frameCommandBuffers->currentImageIndex);
    const RenderPassInfo& main = context.mainRenderPassInfo;
    // Four zeroed clear values, passed with a count of 4.
    VkClearValue clear[4]{};
    beginTargetRenderPass(frame, main.renderPass, context.mainRenderTarget->framebuffer, main.width, main.height,
                          clear, 4);
  }
  void end() {
    frame.endRenderPass();
    frame.end();
  }
  VkCommandBuffer commandBuffer() { return frame.current(); }
  VulkanContext& context;
  FrameCommandBuffers frame;
};

void BM_DrawObjects(benchmark::State& state) {
  RendererBench& b = bench();
  DrawnRecords drawn(b);
  Recording recording(*b.renderer->context);
  for (auto _ : state) {
    recording.begin();
    b.renderer->drawObjects(recording.frame, 0, 0);
    recording.end();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DrawObjects);

// The floor for drawObjects binds the object pipeline once, then for each record binds its
// descriptor set and the shared vertex buffer and draws one instance.
void BM_RawBindAndDraw(benchmark::State& state) {
  RendererBench& b = bench();
  DrawnRecords drawn(b);
  Recording recording(*b.renderer->context);
  VXDrawable* drawable = b.renderer->drawable(ObjectPipeline::object);
  for (auto _ : state) {
    recording.begin();
    VkCommandBuffer cmd = recording.commandBuffer();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->handle());
    for (auto& [id, record] : drawn.records) {
      // Uses the record's assigned slot, the same one BM_RawUniformLoop writes into.
      VkDescriptorSet set = drawable->getDescriptorSet(record.descriptorSlots[0], 0);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->pipelineLayout, 0, 1, &set, 0,
                              nullptr);
      const VkDeviceSize offset = 0;
      vkCmdBindVertexBuffers(cmd, 0, 1, &record.mesh.buffer, &offset);
      vkCmdDraw(cmd, uint32_t(record.meshVertexCount), 1, 0, 0);
    }
    recording.end();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RawBindAndDraw);

}  // namespace
