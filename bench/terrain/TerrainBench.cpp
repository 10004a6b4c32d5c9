// Face lookup on the ideal sphere and gradient noise, the two per-point costs of terrain queries
// and generation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <glm/geometric.hpp>

#include "terrain/IcoFaceLookup.h"
#include "terrain/Noise3DFast.h"

namespace {

// Normalised Gaussian samples are spread evenly over directions; the fixed seed gives the same set
// on every run.
std::vector<glm::dvec3> directions(size_t count) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<glm::dvec3> out;
  while (out.size() < count) {
    glm::dvec3 d(n(rng), n(rng), n(rng));
    // Near-zero vectors are dropped before normalising.
    if (glm::length(d) > 1e-6) out.push_back(glm::normalize(d));
  }
  return out;
}

void BM_FaceIDForDirectionAtLevel21(benchmark::State& state) {
  const std::vector<glm::dvec3> dirs = directions(4096);
  size_t i = 0;
  for (auto _ : state) {
    // 4096 is a power of two, so the mask cycles through the list without a modulo.
    benchmark::DoNotOptimize(faceIDForDirectionAtLevel(dirs[i++ & 4095], 21));
  }
  // kIsRate divides the iteration count by the elapsed time.
  state.counters["directions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FaceIDForDirectionAtLevel21);

void BM_Noise3DFastSixOctaves(benchmark::State& state) {
  const Noise3DFast noise(29214, 0.825);
  std::vector<glm::dvec3> points = directions(4096);
  // Each coordinate moves from [-1, 1] to [0.2, 2.2], then to [6.4, 70.4].
  for (glm::dvec3& p : points) p = (p + 1.2) * 32.0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(noise.get(points[i++ & 4095], 6));
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Noise3DFastSixOctaves);

}  // namespace

// Defines main, which runs the registered benchmarks.
BENCHMARK_MAIN();
