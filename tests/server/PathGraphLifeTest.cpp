// The path graph through a long run of a walking region: faces split and merge every tick,
// vertices are purged, objects are placed and unloaded, and search threads hold copies now and
// then. Nothing the path creator keeps may point at a face, vertex or object that is gone, and
// once the world stands still both copies name exactly what is loaded. PELMORA_LONG_TESTS makes
// the run ten times longer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "PathTestSupport.h"

namespace server_test {
namespace {

TEST(PathGraphLife, AWalkingRegionWithObjectsLeavesNothingBehind) {
  const int steps = std::getenv("PELMORA_LONG_TESTS") ? 1000 : 90;
  PathWorld world;
  const glm::dvec3 start = landDirection(world.terrain());
  world.loadAround(start);
  PathCreator& creator = world.makeCreator();

  // The region walks back and forth along a great circle, a level-19 face per tick, so that every
  // tick splits faces ahead and merges faces behind.
  const glm::dvec3 axis = glm::normalize(glm::cross(start, glm::dvec3(0.0, 0.0, 1.0)));
  const glm::dmat3 step(glm::rotate(glm::dmat4(1.0), 2.2e-6, axis));
  std::vector<glm::dvec3> there{start};
  for (int i = 1; i < 40; ++i) there.push_back(glm::normalize(step * there.back()));

  const char* models[] = {"stoneWall", "bridge", "tests/path_nodes_32.glb", "fence", "post"};
  const uint32_t types[] = {kWallType, kBridgeType, kRowType, kFenceType, kPostType};
  std::deque<uint64_t> placed;
  uint64_t nextID = 0x35;
  int busyUntil = -1;
  size_t purged = 0;
  for (int i = 0; i < steps; ++i) {
    const int leg = i % 78;
    const glm::dvec3 here = there[static_cast<size_t>(leg < 39 ? leg : 78 - leg)];
    // The purge of orphaned vertices, every 15 ticks instead of every 101.
    if (i % 15 == 14) world.terrain().updateCount = 101;
    std::vector<VertID> orphans;
    for (const TerrainFaceVert* vert : world.terrain().removedVerts[world.terrain().removalSetIndex]) {
      if (vert->faces.empty()) orphans.push_back(vert->uniqueID);
    }
    world.loadAround(here);
    for (VertID id : orphans) purged += !world.terrain().verts.count(id);

    if (i % 3 == 0) {
      const int kind = (i / 3) % 5;
      const glm::dvec3 pos = world.groundNear(here, (i % 7) - 3.0, (i % 5) - 2.0);
      world.objects.place(nextID, types[kind], world.model(models[kind]), pos, PathWorld::upright(here, 0.3 * i));
      placed.push_back(nextID);
      nextID += 32;
    }
    if (placed.size() > 6) {
      world.objects.unload(placed.front());
      placed.pop_front();
    }
    if (i % 11 == 5) {
      // A search thread takes the current copy for three ticks.
      creator.pendingRequestIds[i % 4] = {static_cast<uint64_t>(i)};
      creator.workerGraphIndex[static_cast<size_t>(i % 4)] = creator.currentGraphIndex;
      busyUntil = i + 3;
    }
    if (i == busyUntil) {
      for (auto& pending : creator.pendingRequestIds) pending.clear();
    }
    // Checked before the records are used.
    expectNoDanglingPointers(world.terrain(), creator, [&](uint64_t id) -> GameObject* {
      auto loaded = world.objects.objects.find(id);
      return loaded == world.objects.objects.end() ? nullptr : loaded->second.get();
    });
    if (testing::Test::HasFatalFailure()) return;
    if (i % 4 != 3) creator.applyGraphChanges();
  }
  EXPECT_GT(purged, 0u);

  // Standing still, with no search running: both copies catch up.
  for (auto& pending : creator.pendingRequestIds) pending.clear();
  creator.applyGraphChanges();
  creator.applyGraphChanges();
  expectCopiesHoldWhatIsLoaded(world.terrain(), creator);
}

}  // namespace
}  // namespace server_test
