// A whole client world (the real client terrain and object manager on the shared window context,
// ClientWorldRig.h) holding more objects than the rendered-object limit, run frame by frame as the
// logic thread runs it, with a frame presented between logic frames as the main thread does: it
// uploads only what changed, and the terrain and its objects keep following a player who walks
// far and back, to what a world loaded at each spot holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <glm/geometric.hpp>

#include "ClientTerrainRig.h"
#include "ClientWorldRig.h"
#include "GOMTestSupport.h"
#include "render/RenderTestSupport.h"
#include "server/ServerProtocol.h"
#include "terrain/EngineEnums.h"

namespace {

using client_world_test::ClientWorldRig;

constexpr double kUnitMetre = 1.0 / 8388608.0;

class ClientWorldUploadsTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    context = render_test::sharedWindowContext().context;
  }
  void TearDown() override {
    dropRig();
    ValidatedTest::TearDown();
  }
  // The rig goes, and frames are presented until its GPU resources have left through the deferred
  // release, so that the next rig finds the memory free.
  void dropRig() {
    if (!rig) return;
    const std::set<VkBuffer> watched = {rig->terrain->levelMeshes[0]->vertexDevice[0].buffer};
    render_test::buffersReleasedBy(*context, watched, [&] { rig.reset(); });
  }

  // A direction in a grassland of the shared world, at least 50 m above the sea.
  glm::dvec3 forest() {
    if (!rig) rig = std::make_unique<ClientWorldRig>(context, client_terrain_test::defaultPlayerDirection());
    const glm::dvec3 direction = gom_test::directionWithBiomeTag(*rig->terrain, "grassland", 50.0 * kUnitMetre);
    EXPECT_NE(direction, glm::dvec3(0.0)) << "the shared world has a grassland";
    return direction;
  }
  // A rig around a player standing on land at `direction`, run until the terrain and its objects
  // have settled there.
  ClientWorldRig& makeRig(const glm::dvec3& direction) {
    dropRig();
    rig = std::make_unique<ClientWorldRig>(context, direction);
    player = glm::normalize(direction);
    stand(kSettleFrames);
    return *rig;
  }
  // One main-thread frame (which acknowledges the upload in flight) and one logic frame. True when
  // the logic frame recorded an upload. `heldFrames` counts the logic frames in a row whose terrain
  // update found the level gate held by a recorded terrain frame; `longestHold` keeps the longest
  // such run.
  bool step() {
    render_test::presentClearFrame(*context);
    heldFrames = rig->terrain->uploadsRecorded ? heldFrames + 1 : 0;
    longestHold = std::max(longestHold, heldFrames);
    const bool recorded = rig->frame(player);
    rig->takeRendererQueues();
    return recorded;
  }
  void stand(int frames) {
    for (int i = 0; i < frames; ++i) step();
  }
  // Walks `metres` east (west when negative) in steps of one metre, one logic frame each.
  void walkEast(double metres) {
    const double stride = metres < 0.0 ? -1.0 : 1.0;
    for (double walked = 0.0; walked < std::fabs(metres); walked += 1.0) {
      const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), player));
      player = glm::normalize(player + east * (stride * kUnitMetre));
      step();
    }
  }
  // The loaded objects whose positions lie within `metres` of the ground under the player.
  size_t objectsNear(double metres) const {
    const glm::dvec3 ground = rig->terrain->getLoadedTerrainPointAtPoint(player);
    size_t count = 0;
    for (const auto& [id, object] : rig->gom->objects) {
      count += glm::length(object->pos - ground) < metres * kUnitMetre;
    }
    return count;
  }
  // The metres of the ground under the player above the unit sphere, and the level of the leaf
  // face there.
  double groundMetres() const {
    return (glm::length(rig->terrain->getLoadedTerrainPointAtPoint(player)) - 1.0) / kUnitMetre;
  }
  int leafLevel() const {
    const TerrainFace* leaf = rig->terrain->loadedLeafForDirection(player);
    return leaf ? leaf->level : -1;
  }

  static constexpr int kSettleFrames = 200;
  VulkanContext* context = nullptr;
  std::unique_ptr<ClientWorldRig> rig;
  glm::dvec3 player{0.0};
  int heldFrames = 0;
  int longestHold = 0;
};

TEST_F(ClientWorldUploadsTest, AWorldHoldingMoreObjectsThanTheLimitUploadsOnlyWhatChanged) {
  ClientWorldRig& world = makeRig(forest());
  ASSERT_GT(static_cast<int64_t>(world.gom->objects.size()), world.gom->maxRenderedBonedObjects)
      << "ground " << groundMetres() << " m";

  // Settled: nothing to upload, frame after frame, and the terrain's level gate stays open.
  EXPECT_FALSE(world.gom->hasPendingUploads());
  int recorded = 0;
  for (int i = 0; i < 20; ++i) recorded += step();
  EXPECT_EQ(recorded, 0);
  EXPECT_FALSE(world.terrain->uploadsRecorded);

  // A stored object placed beside the player is one change: one upload carries it, the objects'
  // alone, and the terrain's gate stays open.
  GameObjectSharedServerStateSaveData state;
  state.objectTypeIndex = 4;
  state.renderType = RENDER_TYPE_STATIC;
  state.stored = true;
  state.pos = world.terrain->getLoadedTerrainPointAtPoint(player);
  TerrainFace* owner = world.terrain->findFaceContainingPoint(player, nullptr, GOM::kObjectFaceLevel, true);
  ASSERT_NE(owner, nullptr);
  world.gom->loadServerObject(state, 0x7700000001ull, owner);
  world.gom->setModelIndex(0x7700000001ull, world.gom->addTestModel(cgom_test::triangleModel()));
  EXPECT_TRUE(world.gom->hasPendingUploads());
  recorded = 0;
  for (int i = 0; i < 20; ++i) recorded += step();
  EXPECT_EQ(recorded, 1);
  EXPECT_FALSE(world.gom->hasPendingUploads());
  EXPECT_FALSE(world.terrain->uploadsRecorded);
}

// The terrain, the objects on it and the ground's refinement follow a player who walks 300 m and
// back, the level gate never held for more than the frames an upload takes: where the walk turned
// and where it ended, they are what a world loaded there holds.
TEST_F(ClientWorldUploadsTest, TheTerrainAndItsObjectsFollowAPlayerWhoWalksFarAsALoadThereHoldsThem) {
  makeRig(forest());
  ASSERT_GT(static_cast<int64_t>(rig->gom->objects.size()), rig->gom->maxRenderedBonedObjects);
  const glm::dvec3 start = player;
  const size_t nearAtStart = objectsNear(50.0);
  const double groundAtStart = groundMetres();
  ASSERT_GT(nearAtStart, 20u) << "the walk starts among plants and rocks";

  longestHold = 0;
  walkEast(300.0);
  stand(kSettleFrames);
  const glm::dvec3 turned = player;
  const size_t nearWhereTurned = objectsNear(50.0);
  const double groundWhereTurned = groundMetres();
  const int leafWhereTurned = leafLevel();
  walkEast(-300.0);
  stand(kSettleFrames);
  EXPECT_LE(longestHold, 4) << "logic frames in a row with the level gate held";
  EXPECT_LT(glm::length(player - start), 0.5 * kUnitMetre);
  EXPECT_EQ(leafLevel(), rig->terrain->levels - 1);
  EXPECT_EQ(objectsNear(50.0), nearAtStart);
  EXPECT_NEAR(groundMetres(), groundAtStart, 0.01);

  makeRig(turned);
  EXPECT_GT(objectsNear(50.0), 20u) << "the walk turns among plants and rocks";
  EXPECT_EQ(leafWhereTurned, rig->terrain->levels - 1);
  EXPECT_EQ(nearWhereTurned, objectsNear(50.0));
  EXPECT_NEAR(groundWhereTurned, groundMetres(), 0.01);
}

}  // namespace
