// The particle thread's step over 100,000 live smoke particles of the base library, beside the
// least any engine must do: the same qbUpdateParticle called over a flat array of states.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "foundation/Paths.h"
#include "render/RenderBenchSupport.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/ZIDuzidu.h"
#include "services/ParticleThread.h"
#include "services/ParticleTypes.h"

namespace {

constexpr int kParticles = 100000;
constexpr double kStep = 1.0 / 60.0;

// Every particle of both benchmarks starts from this zeroed state with four slots set.
qbParticleState puff() {
  qbParticleState state{};
  state.data[0] = 1.0;  // position on the surface
  state.data[6] = 0.0;  // age
  state.data[7] = 1e12; // lifetime: never ends here
  state.data[8] = 0.5;  // size
  return state;
}

// A fresh vector is returned on each call, so each benchmark loads the library on its own.
std::vector<std::unique_ptr<DynamicLibrary>> baseLibrary() {
  std::vector<std::unique_ptr<DynamicLibrary>> libraries;
  libraries.push_back(std::make_unique<DynamicLibrary>(getResourcePath("mods/ZORidezud")));
  return libraries;
}

void BM_ParticleThreadStep100000Smoke(benchmark::State& state) {
  auto libraries = baseLibrary();
  ParticleRenderGroupTypes groups = registerParticleRenderGroupTypes(libraries);
  ParticleInputMailbox input;
  ThreadSafeQueue<ParticleThreadOutput> output;
  // A manual clock: the thread reads time only through the lambda. Time therefore moves only when
  // the loop adds kStep * 1e9, which is 16,666,666 ns a step.
  int64_t clock = 0;
  ParticleThreadSetup setup;
  setup.vulkanContext = &render_bench::context();
  setup.libraries = &libraries;
  setup.inputQueue = &input;
  setup.outputQueue = &output;
  setup.origin = setup.cameraPosition = glm::dvec3(1.0, 0.0, 0.0);
  setup.renderGroups = groups;
  setup.clockNanoseconds = [&clock] { return clock; };
  ParticleThreadState thread(setup);

  ParticleThreadInput first;
  first.cameraPosition = setup.cameraPosition;
  ParticleEmitterAdd add{};
  add.emitter.position[0] = 1.0;  // no puffs of its own (rate 0)
  first.adds.push_back(add);
  input.push(ParticleThreadInput(first));
  // The first step takes in the one added emitter, leaving a single entry in thread.emitters.
  thread.step();
  qbEmitter* emitter = &thread.emitters.begin()->second->emitter;
  const qbParticleState state0 = puff();
  // All 100,000 particles share this one emitter and are added directly. The count is checked
  // afterwards.
  for (int i = 0; i < kParticles; ++i) thread.addParticle(emitter, 0, &state0);
  if (thread.particleCount != kParticles) state.SkipWithError("the particles were not added");

  for (auto _ : state) {
    clock += static_cast<int64_t>(kStep * 1e9);
    ParticleThreadInput in;
    in.cameraPosition = setup.cameraPosition;
    input.push(std::move(in));
    // Each timed step gets an input that carries only the camera position.
    thread.step();
  }
  // After the loop, the queued outputs are drained and their released buffers destroyed.
  ParticleThreadOutput drained;
  while (output.tryPop(drained)) render_bench::context().destroyBufferList(drained.releasedBuffers);
}
BENCHMARK(BM_ParticleThreadStep100000Smoke)->Unit(benchmark::kMillisecond);

void BM_FlatLoopUpdateParticle100000Smoke(benchmark::State& state) {
  auto libraries = baseLibrary();
  qbUpdateParticleFn update = nullptr;
  libraries[0]->getSymbol("qbUpdateParticle", update);
  // getSymbol leaves update null when the symbol is missing.
  if (!update) {
    state.SkipWithError("no qbUpdateParticle");
    return;
  }
  qbParticleThreadState shared{};
  shared.cameraPosition[0] = 1.0;
  qbEmitter emitter{};
  std::vector<qbParticleState> particles(kParticles, puff());
  // Each particle has 4 × 7 = 28 floats, matching the stride of 28 below; that makes 2,800,000
  // floats in all.
  std::vector<float> vertices(size_t(kParticles) * 4 * 7);
  const double origin[3] = {1.0, 0.0, 0.0};
  for (auto _ : state) {
    for (int i = 0; i < kParticles; ++i) {
      benchmark::DoNotOptimize(update(&shared, &emitter, &particles[i], 0, kStep, origin, &vertices[size_t(i) * 28]));
    }
    // ClobberMemory keeps the writes to states and vertices from being optimised away.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FlatLoopUpdateParticle100000Smoke)->Unit(benchmark::kMillisecond);

}  // namespace
