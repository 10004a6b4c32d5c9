// The client terrain as the logic object makes it, and the server's modification records it keeps:
// records under their groups, the owner told once at the first record, fill offsets for the
// generator.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ClientTerrainTestSupport.h"
#include "ClientWorldRecorder.h"
#include "logic/ClientGOM.h"
#include "logic/Logic.h"

namespace client_terrain_test {
namespace {

class RecordingOwner : public ClientTerrainOwner {
 public:
  void notifyOfWorldReady() override { ++calls; }
  int calls = 0;
};

ClientModifiedVert vertRecord(int16_t offset, uint32_t fillType = 0) {
  ClientModifiedVert record;
  record.offset = offset;
  record.fillType = fillType;
  return record;
}

ClientModifiedFace faceRecord(std::set<uint64_t> storedObjects) {
  ClientModifiedFace record;
  record.storedObjects = std::move(storedObjects);
  return record;
}

TEST_F(ClientTerrainTest, ModificationRecordsAreKeptUnderTheirGroupsAndTheFirstTellsTheOwnerOnce) {
  RecordingOwner owner;
  ClientTerrainRig& rig = makeRig({.owner = &owner});
  rig.update();
  ClientTerrain& terrain = *rig.terrain;
  ASSERT_EQ(owner.calls, 0);
  ASSERT_EQ(terrain.hasReceivedModifiedFaceOrVertGroups, 0);

  // A loaded vertex and one that shares its group but has no record.
  const std::vector<TerrainFace*> faces = rig.slotFaces(ClientTerrain::kMinimumLevel);
  ASSERT_FALSE(faces.empty());
  const VertID vertID = faces.front()->verts[0]->uniqueID;
  const uint64_t outsideKey = ~terrain.vertGroupMask;
  const VertID sibling = vertID ^ (outsideKey & (~outsideKey + 1));  // the lowest bit outside the key
  ASSERT_NE(sibling, vertID);
  ASSERT_EQ(sibling & terrain.vertGroupMask, vertID & terrain.vertGroupMask);

  EXPECT_EQ(terrain.getFillOffsetForVert(vertID), 0);
  terrain.applyModifiedVert(vertID, vertRecord(-7, 3));
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(terrain.hasReceivedModifiedFaceOrVertGroups, 1);
  EXPECT_EQ(terrain.getFillOffsetForVert(vertID), -7);
  EXPECT_EQ(terrain.getFillOffsetForVert(sibling), 0);
  ASSERT_NE(terrain.modifiedVertRecord(vertID), nullptr);
  EXPECT_EQ(terrain.modifiedVertRecord(vertID)->fillType, 3u);
  EXPECT_EQ(terrain.modifiedVertGroups.at(vertID & terrain.vertGroupMask).groupID, vertID & terrain.vertGroupMask);

  // A newer record of the vertex replaces the older one; its sibling's record joins the group.
  terrain.applyModifiedVert(vertID, vertRecord(12));
  terrain.applyModifiedVert(sibling, vertRecord(1));
  EXPECT_EQ(terrain.getFillOffsetForVert(vertID), 12);
  EXPECT_EQ(terrain.getFillOffsetForVert(sibling), 1);
  EXPECT_EQ(terrain.modifiedVertGroups.at(vertID & terrain.vertGroupMask).verts.size(), 2u);

  // Faces: a group replaces the group's earlier faces; a single face joins its group by key.
  const FaceID a = 0x0000000000000403ull;  // base face 3, path bits set
  const FaceID b = a | (1ull << 5);        // same group: bits 5-9 lie outside the key
  const FaceID c = a | (2ull << 5);
  const uint64_t key = a & ClientTerrain::kModifiedFaceGroupMask;
  ASSERT_EQ(b & ClientTerrain::kModifiedFaceGroupMask, key);
  terrain.applyModifiedFaceGroup(key, {{a, faceRecord({1})}, {b, faceRecord({2})}});
  ASSERT_NE(terrain.modifiedFaceRecord(b), nullptr);
  EXPECT_EQ(terrain.modifiedFaceRecord(b)->storedObjects, std::set<uint64_t>{2});
  terrain.applyModifiedFaceGroup(key, {{a, faceRecord({3})}});
  EXPECT_EQ(terrain.modifiedFaceRecord(b), nullptr);
  EXPECT_EQ(terrain.modifiedFaceRecord(a)->storedObjects, std::set<uint64_t>{3});
  terrain.applyModifiedFace(c, faceRecord({4}));
  EXPECT_EQ(terrain.modifiedFaceGroups.at(key).faces.size(), 2u);
  EXPECT_EQ(terrain.modifiedFaceRecord(a | (3ull << 5)), nullptr);
  EXPECT_EQ(terrain.modifiedFaceRecord(a ^ 1), nullptr);  // another base face: another group

  EXPECT_EQ(owner.calls, 1);
}

TEST_F(ClientTerrainTest, AFaceRecordAloneAlsoMarksTheWorldReadyOnce) {
  RecordingOwner owner;
  ClientTerrain& terrain = *makeRig({.owner = &owner}).terrain;
  terrain.applyModifiedFace(0x403, faceRecord({}));
  terrain.applyModifiedFaceGroup(0x403, {{0x403, faceRecord({9})}});
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(terrain.hasReceivedModifiedFaceOrVertGroups, 1);
}

// The logic object's factory makes the real terrain: the setup's logic object owns it (it hears
// the first record), and the logic object links it to the object manager.
TEST_F(ClientTerrainTest, TheLogicObjectMakesTheTerrainAndHearsItsFirstRecord) {
  logic_test::TestClientWorld recorder(context);
  ClientTerrain* made = nullptr;
  logic_test::RecordingClientObjects* objects = nullptr;
  ClientWorldFactory factory = [&](const ClientWorldSetup& setup) {
    ClientWorldParts parts;
    std::unique_ptr<ClientTerrain> terrain = makeClientTerrain(setup);
    made = terrain.get();
    parts.terrain = std::move(terrain);
    auto manager = std::make_unique<logic_test::RecordingClientObjects>(recorder, setup);
    objects = manager.get();
    parts.objects = std::move(manager);
    return parts;
  };
  ThreadSafeQueue<ClientTerrainRenderData> terrainFrames;
  PhysicsSnapshot snapshot;
  auto logic = std::make_unique<Logic>(context, "player-one", 1, false, "en", "", std::vector<std::string>{}, factory);
  const glm::dvec3 direction = defaultPlayerDirection();
  logic->createClientWorld(std::string(40, 'a'), world().seed, 20, nullptr, &terrainFrames, &snapshot,
                            direction, direction, true, "", {});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->levels, 20);
  EXPECT_EQ(made->seed, static_cast<uint32_t>(world().seed));
  EXPECT_EQ(made->terrainFrameQueue, &terrainFrames);
  EXPECT_EQ(made->physicsSnapshot, &snapshot);
  EXPECT_EQ(made->owner, static_cast<ClientTerrainOwner*>(logic.get()));
  EXPECT_EQ(made->gameObjectManager, static_cast<TerrainObjectManagerHooks*>(objects));

  const int told = render_test::mainLogCount("notifyOfWorldReady() a");
  made->applyModifiedFace(0x403, faceRecord({}));
  made->applyModifiedFace(0x803, faceRecord({}));
  EXPECT_EQ(render_test::mainLogCount("notifyOfWorldReady() a"), told + 1);

  // The logic object deletes the terrain it never started; its buffers go to the deferred release.
  const VkBuffer mesh = made->levelMeshes[0]->vertexDevice[0].buffer;
  EXPECT_EQ(render_test::buffersReleasedBy(*context, {mesh}, [&] { logic.reset(); }).count(mesh), 1u);
}

// A logic object given no factory (the game's) makes the engine's own terrain and object manager.
TEST_F(ClientTerrainTest, WithoutAFactoryTheLogicObjectMakesTheEngineClientWorld) {
  ThreadSafeQueue<ClientTerrainRenderData> terrainFrames;
  ThreadSafeQueue<ClientGOMRenderData> objectFrames;
  PhysicsSnapshot snapshot;
  auto logic = std::make_unique<Logic>(context, "player-one", 1, false, "en", "", std::vector<std::string>{},
                                       ClientWorldFactory{});
  const glm::dvec3 direction = defaultPlayerDirection();
  logic->createClientWorld(std::string(40, 'a'), world().seed, 20, &objectFrames, &terrainFrames, &snapshot,
                           direction, direction, true, "", {});
  // The world travels to the logic thread in the initialisation message.
  LogicThreadMessage message;
  ASSERT_TRUE(logic->inputQueue.tryPop(message));
  ASSERT_EQ(message.type, LOGIC_INPUT_INITIALIZE);
  ASSERT_NE(message.payload, nullptr);
  const auto& start = *static_cast<const ClientWorldStart*>(message.payload);
  auto* terrain = dynamic_cast<ClientTerrain*>(start.terrain.get());
  auto* objects = dynamic_cast<ClientGOM*>(start.objects.get());
  EXPECT_NE(terrain, nullptr);
  EXPECT_NE(objects, nullptr);
  if (terrain && objects) {
    EXPECT_EQ(terrain->terrainFrameQueue, &terrainFrames);
    EXPECT_EQ(terrain->gameObjectManager, static_cast<TerrainObjectManagerHooks*>(objects));
  }
  freeLogicInputPayload(message);
  logic.reset();
}

}  // namespace
}  // namespace client_terrain_test
