#pragma once
// An initialised terrain for the point, height and collision tests: the pre-generation cache of
// the seed written to the world's folder, the generation world of PlanetTestSupport (environment,
// native libraries, materials) and `init` run on a terrain of type T.

#include <map>
#include <memory>
#include <vector>
#include <string>

#include "PlanetTestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "terrain/Terrain.h"

namespace points_test {

inline constexpr int32_t kSeed = 77;  // the seed the generation tests use too (cached per process)
inline const std::string kWorldID = "7e57ab1e0123456789abcdef0123456789abcdef";

// A terrain of base faces whose fill offsets come from a map (and a value for every other vertex),
// recording the vertex identifiers it was asked about.
class FillMapTerrain : public Terrain {
 public:
  using Terrain::Terrain;
  int32_t getFillOffsetForVert(VertID id) override {
    askedFillOffsets.push_back(id);
    auto it = fills.find(id);
    return it == fills.end() ? otherFill : it->second;
  }
  void updateTargetLevelForFace(TerrainFace* face) override { face->targetLevel = face->level; }
  bool levelNeedsUpdate(int) override { return false; }
  void seasonTransitionStep(int) override {}

  std::map<VertID, int32_t> fills;
  int32_t otherFill = 0;
  std::vector<VertID> askedFillOffsets;
};

template <typename T>
struct InitialisedTerrain {
  InitialisedTerrain() : world(kSeed) {
    const std::string path = getPlayerWorldPath("pointsTest", kWorldID, "terrainPreGenCache");
    createDirectoriesIfNeededForFilePath(path);
    if (!planet_test::preGenForSeed(kSeed).writeCache(path)) {
      ADD_FAILURE() << "could not write " << path;
    }
    terrain = std::make_unique<T>(kSeed, 22);
    terrain->init(world.environment.get(), world.libraryList, &world.materials, &table,
                  "pointsTest", kWorldID, &planet_test::riverGenForSeed(kSeed), nullptr, 0.0, 0.25);
  }

  planet_test::World world;
  NativeCallbackTable table{};
  std::unique_ptr<T> terrain;
};

}  // namespace points_test
