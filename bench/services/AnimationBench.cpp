// The animation manager's per-frame and per-request paths beside plain baselines, each pair
// measured in one run: updateObjectPose of 512 walkers (advance, pose, attachments) beside the
// pose evaluator called directly on the same states; and 10,000 animation requests for new objects
// beside inserting the same states into an ordered map. Run under Xvfb with lavapipe (see
// tools/test.sh for the environment); compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "render/RenderBenchSupport.h"
#include "services/AnimationManager.h"

namespace {

constexpr int kWalkers = 512;
constexpr int kRequests = 10000;
constexpr int32_t kWalkerModel = 7;
constexpr double kFrame = 1.0 / 60.0;

// The request benchmarks free 10,000 states between iterations; glibc would hand those pages back
// to the system each time and fault them in again, and that, not the code, would be measured.
const int kKeepFreedMemory = mallopt(M_TRIM_THRESHOLD, 1 << 30);

// The walker's five key frames as one animation group, with a limit on the head.
struct Scene {
  render_bench::BenchCache bench;
  std::unique_ptr<AnimationManager> manager;
  ObjectRenderRecords records;

  Scene() {
    manager = std::make_unique<AnimationManager>(bench.environment.get(), bench.cache.get());
    if (!bench.environment->runString(
            "vxrequire('mainThread/animationManager').bridge:addAnimationGroup("
            "{modelTypeIndex = 7, animations = {{keyframes = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}}},"
            " limits = {{boneName = 'head', yaw = {min = -1, max = 1}}}}, {animations = {{}}})")) {
      throw std::runtime_error("the walker group was refused");
    }
    if (manager->modelForGroup(0)->rootBones.empty()) throw std::runtime_error("no walker model");
  }
};

Scene& scene() {
  static Scene* shared = new Scene;
  return *shared;
}

// 512 walkers spread over the first key frames, each with a record of its own.
void startWalkers(Scene& s) {
  s.manager->objects.clear();
  s.records.clear();
  for (uint64_t id = 1; id <= kWalkers; ++id) {
    s.manager->setAnimationIndexForObject(id, 1, 1, 0.8 + 0.001 * static_cast<double>(id));
    s.manager->objects.at(id).pose.slotTime[0] = static_cast<double>(id % 97) / 97.0;
    ObjectRenderRecord& record = s.records[id];
    record.scale = 8388608.0;
    record.renderPos = glm::dvec3(1.0, 0.0, 0.0);
  }
}

void BM_UpdateObjectPose512Walkers(benchmark::State& state) {
  Scene& s = scene();
  startWalkers(s);
  for (auto _ : state) {
    for (auto& [id, record] : s.records) s.manager->updateObjectPose(id, record, s.records, kFrame, 1.0, false, false);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWalkers);
}
BENCHMARK(BM_UpdateObjectPose512Walkers);

void BM_EvaluateBlendedDirect512Walkers(benchmark::State& state) {
  Scene& s = scene();
  startWalkers(s);
  Model& model = *s.manager->modelForGroup(0);
  BoneLimits& limits = s.manager->groups[0]->boneLimitsByIndex;
  const glm::mat3 rotation(1.0f);
  for (auto _ : state) {
    auto record = s.records.begin();
    for (auto& [id, animated] : s.manager->objects) {
      BonePoseEvaluator::evaluateBlended(record->second.boneOutput, rotation, model, animated.pose, limits,
                                         record->second.scale * (100000.0 / 8388608.0), static_cast<float>(kFrame),
                                         false);
      ++record;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWalkers);
}
BENCHMARK(BM_EvaluateBlendedDirect512Walkers);

void BM_SetAnimationIndex10000Objects(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    state.PauseTiming();
    s.manager->objects.clear();
    state.ResumeTiming();
    for (uint64_t id = 1; id <= kRequests; ++id) s.manager->setAnimationIndexForObject(id, 1, 1, 1.0);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_SetAnimationIndex10000Objects);

void BM_MapInsertStates10000Objects(benchmark::State& state) {
  std::map<uint64_t, AnimatedObjectState> states;
  for (auto _ : state) {
    state.PauseTiming();
    states.clear();
    state.ResumeTiming();
    for (uint64_t id = 1; id <= kRequests; ++id) states.try_emplace(id);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_MapInsertStates10000Objects);

}  // namespace
