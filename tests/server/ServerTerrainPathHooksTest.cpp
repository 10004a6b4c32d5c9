// What the server terrain tells its path creator as faces are split and merged and orphaned
// vertices are purged, and in which order beside the object manager.
#include <gtest/gtest.h>

#include <algorithm>

#include <glm/geometric.hpp>

#include "ServerTerrainTestSupport.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

TEST(ServerTerrainPathHooks, FacesAndVerticesAreAnnouncedAsTheyComeAndGo) {
  TerrainHarness harness;
  harness.tick();
  ServerTerrain& terrain = harness.terrain();
  const glm::dvec3 place = glm::normalize(glm::dvec3(-0.2, 0.5, 0.8));
  TerrainAnchor anchor;
  anchor.faceID = faceIDForDirectionAtLevel(place, 8);
  anchor.type = 1;
  anchor.subdivisionLevel = 9;
  harness.log.events.clear();
  ASSERT_TRUE(terrain.applyAnchor(0x35, anchor));
  harness.tick();

  // Each new face: the object manager first, then the path creator with the face and its corners.
  const std::vector<TerrainEvent>& events = harness.log.events;
  size_t created = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].hook != "gom.faceWasCreated") continue;
    ++created;
    const TerrainFace* face = terrain.getFaceWithID(events[i].id);
    ASSERT_NE(face, nullptr);
    ASSERT_LT(i + 4, events.size() + 0) << "cut short after " << events[i];
    EXPECT_EQ(events[i + 1], (TerrainEvent{"path.faceAdded", face->uniqueID}));
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(events[i + 2 + static_cast<size_t>(c)], (TerrainEvent{"path.vertAdded", face->verts[c]->uniqueID}));
    }
  }
  EXPECT_GT(created, 4u);
  EXPECT_EQ(harness.log.count("path.faceAdded"), created);

  // Merging: the path creator hears of each face before the object manager does.
  std::vector<VertID> inner;
  for (const auto& [id, vert] : terrain.verts) {
    if (vert.level >= 9 && !vert.faces.empty()) inner.push_back(id);
  }
  harness.log.events.clear();
  terrain.releaseAnchor(0x35);
  harness.tick();
  EXPECT_GT(harness.log.count("path.faceWillBeRemoved"), 0u);
  EXPECT_EQ(harness.log.ids("path.faceWillBeRemoved"), harness.log.ids("gom.faceWillBeRemoved"));
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].hook == "gom.faceWillBeRemoved") {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(events[i - 1], (TerrainEvent{"path.faceWillBeRemoved", events[i].id}));
    }
  }

  // The purge deletes the orphans two purges on; the path creator hears of each first.
  harness.log.events.clear();
  for (int purge = 0; purge < 2; ++purge) {
    terrain.updateCount = 101;
    harness.tick();
  }
  const std::vector<uint64_t> removed = harness.log.ids("path.vertWillBeRemoved");
  EXPECT_FALSE(removed.empty());
  for (VertID id : removed) EXPECT_EQ(terrain.getVertWithID(id), nullptr);
  for (VertID id : inner) {
    if (!terrain.getVertWithID(id)) {
      EXPECT_NE(std::find(removed.begin(), removed.end(), id), removed.end());
    }
  }
}

}  // namespace
}  // namespace server_test
