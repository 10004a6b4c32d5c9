/*
 * Keeps one river generator and one pre-generation per seed for the whole process, so tests that
 * share a seed reuse the costly builds. Entries are never erased, so returned references stay
 * valid.
 */
#include "PlanetTestSupport.h"

#include <map>
#include <mutex>

namespace planet_test {

TerrainRiverGen& riverGenForSeed(int32_t seed) {
  static std::mutex mutex;
  static std::map<int32_t, std::unique_ptr<TerrainRiverGen>> gens;
  std::lock_guard<std::mutex> lock(mutex);
  auto& gen = gens[seed];
  if (!gen) gen = std::make_unique<TerrainRiverGen>(22, seed, 0.5);
  return *gen;
}

const TerrainPreGenerator& preGenForSeed(int32_t seed) {
  static std::mutex mutex;
  static std::map<int32_t, std::unique_ptr<TerrainPreGenerator>> runs;
  // Taken before this function's own lock, so the two mutexes are never held together.
  TerrainRiverGen& rivers = riverGenForSeed(seed);
  std::lock_guard<std::mutex> lock(mutex);
  auto& run = runs[seed];
  if (!run) {
    // One base library shared by every seed's pre-generation, opened the first time one is built.
    static DynamicLibrary base(baseLibraryPath());
    run = std::make_unique<TerrainPreGenerator>(std::vector<DynamicLibrary*>{&base}, &rivers,
                                                static_cast<uint32_t>(seed), 22, nullptr);
  }
  return *run;
}

}  // namespace planet_test
