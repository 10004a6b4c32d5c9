// What the server's modification records do to the client terrain's loaded faces and vertices and
// to vertices made later, the scripts' callbacks for them, and the camera's floor above objects.
// Records travel through the server's encoders and decoders, as they do over the wire.
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "ClientTerrainTestSupport.h"
#include "logic/ClientGameObject.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ScriptingTestSupport.h"
#include "server/ServerProtocol.h"
#include "terrain/TerrainGenerator.h"

namespace client_terrain_test {
namespace {

constexpr double kOneMetre = 1.0 / 8388608.0;

class RecordingModificationHooks : public ClientTerrainObjectHooks {
 public:
  const std::vector<DecalBlocker>* decalBlockersForObject(uint64_t) override { return nullptr; }
  void removeTransientObjectsByMask(uint64_t faceID, uint64_t mask) override { removals.emplace_back(faceID, mask); }
  void requestFaceObjectsIfNeeded(TerrainFace* face, const ClientModifiedFace& record) override {
    requests.emplace_back(face->uniqueID, record.storedObjects);
  }
  std::vector<std::pair<uint64_t, uint64_t>> removals;
  std::vector<std::pair<uint64_t, std::set<uint64_t>>> requests;
};

class ClientTerrainModificationsTest : public ClientTerrainTest {
 protected:
  VXLuaEnvironment& lua() { return *world().world.environment; }
  void TearDown() override {
    // The callbacks live in the shared world's state: set back to the game module's.
    scripting_test::run(lua(), "clientTerrainTestCalls = nil");
    ClientTerrainTest::TearDown();
  }
  std::string serialized(const std::string& expression) {
    return serializeLuaValue(scripting_test::evalRef(lua(), expression));
  }
  // The record as the client decodes it from the server's bytes.
  static ClientModifiedFace overTheWire(uint64_t faceID, const ClientModifiedFace& record) {
    uint64_t decodedID = 0;
    ClientModifiedFace decoded;
    EXPECT_TRUE(decodeModifiedFace(encodeModifiedFace(faceID, record), decodedID, decoded));
    EXPECT_EQ(decodedID, faceID);
    return decoded;
  }
  static ClientModifiedVert overTheWire(uint64_t vertID, const ClientModifiedVert& record) {
    uint64_t decodedID = 0;
    ClientModifiedVert decoded;
    EXPECT_TRUE(decodeModifiedVert(encodeModifiedVert(vertID, record), decodedID, decoded));
    EXPECT_EQ(decodedID, vertID);
    return decoded;
  }
  // Scripts that count the callbacks' calls in a global table.
  void recordCallbacks(ClientTerrain& terrain) {
    scripting_test::run(lua(), R"(
      clientTerrainTestCalls = {faces = {}, verts = {}}
      local terrain = vxrequire("logicThread/clientTerrain").bridge
      terrain.modifiedFaceRecievedFromServerFunction = function(face, state)
        if state.fail then error("the script refuses face " .. face.uniqueID) end
        table.insert(clientTerrainTestCalls.faces, {face.uniqueID, state.x})
      end
      terrain.modifiedVertRecievedFromServerFunction = function(vert)
        table.insert(clientTerrainTestCalls.verts, vert.uniqueID)
      end
    )");
    (void)terrain;
  }
  int callCount(const std::string& which) {
    return scripting_test::evalRef(lua(), "#clientTerrainTestCalls." + which).cast<int>();
  }
};

TEST_F(ClientTerrainModificationsTest, AFaceRecordChangesObjectsAndCallsTheScriptOnlyWithAState) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  RecordingModificationHooks hooks;
  terrain.objectHooks = &hooks;
  rig.update();
  recordCallbacks(terrain);
  const std::vector<TerrainFace*> faces = rig.slotFaces(terrain.levels - 1);
  ASSERT_GE(faces.size(), 2u);
  const FaceID a = faces[0]->uniqueID;
  const FaceID b = faces[1]->uniqueID;

  // No record yet: nil from the script function's view.
  EXPECT_TRUE(terrain.getSharedLuaStateForFace(faces[0]).isNil());

  // An empty state: objects are handled, the script hears nothing.
  ClientModifiedFace record;
  record.transientRemovalMask = 0x5;
  record.storedObjects = {0x11, 0x12};
  terrain.applyModifiedFace(a, overTheWire(a, record));
  ASSERT_EQ(hooks.removals.size(), 1u);
  EXPECT_EQ(hooks.removals[0], std::make_pair(a, uint64_t{0x5}));
  ASSERT_EQ(hooks.requests.size(), 1u);
  EXPECT_EQ(hooks.requests[0].second, (std::set<uint64_t>{0x11, 0x12}));
  EXPECT_EQ(callCount("faces"), 0);
  EXPECT_TRUE(terrain.getSharedLuaStateForFace(faces[0]).isNil());

  // A state: a zero mask removes nothing, the script hears (face, state).
  record.transientRemovalMask = 0;
  record.sharedState = serialized("{x = 42}");
  terrain.applyModifiedFace(a, overTheWire(a, record));
  EXPECT_EQ(hooks.removals.size(), 1u);
  EXPECT_EQ(hooks.requests.size(), 2u);
  ASSERT_EQ(callCount("faces"), 1);
  EXPECT_EQ(scripting_test::eval(lua(), "clientTerrainTestCalls.faces[1][2]"), "42");
  const LuaRef state = terrain.getSharedLuaStateForFace(faces[0]);
  EXPECT_EQ(LuaRef(state["x"]).cast<int>(), 42);

  // A state that does not decode is skipped; a record for a face not loaded is only kept.
  record.sharedState = serialized("{x = 3, y = 'a longer text than the cut leaves'}");
  record.sharedState.resize(record.sharedState.size() / 2);
  terrain.applyModifiedFace(b, record);
  EXPECT_EQ(callCount("faces"), 1);
  EXPECT_TRUE(terrain.getSharedLuaStateForFace(faces[1]).isNil());
  const FaceID absent = a ^ (uint64_t{1} << 40);
  ASSERT_EQ(terrain.getFaceWithID(absent), nullptr);
  record.sharedState = serialized("{x = 1}");
  terrain.applyModifiedFace(absent, record);
  EXPECT_EQ(callCount("faces"), 1);
  EXPECT_NE(terrain.modifiedFaceRecord(absent), nullptr);
  EXPECT_EQ(hooks.requests.size(), 3u);
  terrain.objectHooks = nullptr;
}

TEST_F(ClientTerrainModificationsTest, AScriptErrorStopsOnlyItsFaceOfTheGroup) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  RecordingModificationHooks hooks;
  terrain.objectHooks = &hooks;
  rig.update();
  recordCallbacks(terrain);

  // Two loaded faces of one group, the first refused by the script.
  std::map<uint64_t, std::vector<TerrainFace*>> byGroup;
  for (TerrainFace* face : rig.slotFaces(terrain.levels - 1)) {
    byGroup[face->uniqueID & ClientTerrain::kModifiedFaceGroupMask].push_back(face);
  }
  const std::vector<TerrainFace*>* pair = nullptr;
  for (const auto& [key, members] : byGroup) {
    if (members.size() >= 2) pair = &members;
  }
  ASSERT_NE(pair, nullptr);
  const FaceID first = (*pair)[0]->uniqueID;
  const FaceID second = (*pair)[1]->uniqueID;
  ClientModifiedFaceGroup group;
  group.groupID = first & ClientTerrain::kModifiedFaceGroupMask;
  group.faces[first].sharedState = serialized("{fail = true}");
  group.faces[second].sharedState = serialized("{x = 2}");
  group.faces[second].transientRemovalMask = 0x80;
  ClientModifiedFaceGroup decoded;
  ASSERT_TRUE(decodeModifiedFaceGroup(encodeModifiedFaceGroup(group), decoded));

  const int errors = render_test::mainLogCount("ERROR:The modified face");
  terrain.applyModifiedFaceGroup(decoded.groupID, decoded.faces);
  EXPECT_EQ(render_test::mainLogCount("ERROR:The modified face"), errors + 1);
  EXPECT_TRUE(render_test::mainLogContains("the script refuses face"));
  ASSERT_EQ(callCount("faces"), 1);
  EXPECT_EQ(scripting_test::eval(lua(), "clientTerrainTestCalls.faces[1][2]"), "2");
  ASSERT_EQ(hooks.removals.size(), 1u);
  EXPECT_EQ(hooks.removals[0].first, second);
  EXPECT_EQ(hooks.requests.size(), 2u);
  terrain.objectHooks = nullptr;
}

TEST_F(ClientTerrainModificationsTest, AVertexRecordRaisesALoadedVertexAndWaitsForOneNotLoaded) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  recordCallbacks(terrain);

  // A loaded vertex of the snapshot's levels: raised, refreshed in the snapshot, the script told.
  TerrainFace* finest = rig.slotFaces(terrain.levels - 1).front();
  TerrainFaceVert* vert = finest->verts[0];
  const double baseAltitude = vert->baseAltitude;
  ClientModifiedVert record;
  record.offset = 3;
  record.modifications = {4, 6};
  record.fillType = 9;
  record.sharedState = serialized("{dug = true}");
  terrain.applyModifiedVert(vert->uniqueID, overTheWire(vert->uniqueID, record));
  EXPECT_EQ(vert->offset, 3);
  EXPECT_EQ(vert->altitude, baseAltitude + 3 * kOneMetre);
  EXPECT_EQ(vert->modifications, (std::set<int32_t>{4, 6}));
  EXPECT_EQ(vert->fillObjectType, 9);
  ASSERT_NE(vert->sharedLuaState, nullptr);
  EXPECT_EQ(callCount("verts"), 1);
  EXPECT_EQ(rig.snapshot->liveVerts.at(vert->uniqueID).altitude, vert->altitude);
  EXPECT_TRUE(terrain.setupPendingFaceIDs.count(finest->uniqueID));
  for (const auto& [neighbour, midpoint] : vert->edgeMidpoints) {
    EXPECT_EQ(midpoint->edgeMidpointAltitude, (neighbour->altitude + vert->altitude) / 2.0);
  }

  // A vertex not loaded yet: the record waits, the script hears nothing, and the vertex takes the
  // record when a split makes it.
  TerrainFace* leaf = nullptr;
  for (TerrainFace* face : rig.slotFaces(terrain.levels - 5)) {
    if (!face->verts[0]->edgeMidpoints.count(face->verts[1])) {
      leaf = face;
      break;
    }
  }
  ASSERT_NE(leaf, nullptr);
  const VertID midpointID = midpointVertID(leaf->verts[0]->uniqueID, leaf->verts[1]->uniqueID,
                                           faceIDBaseFace(leaf->uniqueID), terrain.levels,
                                           static_cast<uint32_t>(terrain.vertCoordMask));
  ASSERT_EQ(terrain.getVertWithID(midpointID), nullptr);
  record.offset = -20;
  record.sharedState.clear();
  terrain.applyModifiedVert(midpointID, overTheWire(midpointID, record));
  EXPECT_EQ(callCount("verts"), 1);
  ASSERT_TRUE(terrain.subdivideFace(leaf));
  TerrainFaceVert* made = terrain.getVertWithID(midpointID);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->offset, -20);
  EXPECT_EQ(made->altitude, made->baseAltitude - 20 * kOneMetre);
  EXPECT_EQ(made->fillObjectType, 9);
  EXPECT_EQ(made->sharedLuaState, nullptr);
  EXPECT_EQ(callCount("verts"), 1);
  EXPECT_EQ(terrain.getFillOffsetForVert(midpointID), -20);
}

TEST_F(ClientTerrainModificationsTest, ObjectsRaiseTheCameraFloorAtTheirCornersOfLevelLMinus3) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  const glm::dvec3 direction = terrain.playerDirection;

  // Nothing raised yet; a zero or non-finite position gives 0.
  EXPECT_EQ(terrain.getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(direction), 0.0);
  EXPECT_EQ(terrain.getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(glm::dvec3(0.0)), 0.0);
  EXPECT_EQ(terrain.getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(glm::dvec3(NAN, 1.0, 0.0)), 0.0);

  // An object 12 m above the terrain, given with its finest face.
  TerrainFace* leaf = terrain.loadedLeafForDirection(direction);
  ASSERT_EQ(leaf->level, terrain.levels - 1);
  const glm::dvec3 ground = terrain.getHighestDetailTerrainPointAtNormalizedPoint(direction, leaf, true);
  const double h = 12.0 * kOneMetre;
  const glm::dvec3 object = ground + direction * h;
  terrain.addObjectHeightInfluence(object, leaf);
  ASSERT_EQ(terrain.objectHeightInfluence.size(), 3u);
  const TerrainFace* ancestor = leaf;
  while (ancestor->level > terrain.levels - 3) ancestor = ancestor->parent;
  for (const TerrainFaceVert* corner : ancestor->verts) {
    EXPECT_NEAR(terrain.objectHeightInfluence.at(corner->uniqueID), h, 1e-12);
  }
  EXPECT_NEAR(terrain.getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(object), h, 1e-12);

  // A lower object does not lower the floor; one given with a coarse face reaches the same corners
  // by descending virtually.
  terrain.addObjectHeightInfluence(ground + direction * (h / 2.0), leaf);
  EXPECT_NEAR(terrain.objectHeightInfluence.at(ancestor->verts[0]->uniqueID), h, 1e-12);
  const TerrainFace* coarse = ancestor;
  while (coarse->level > 6) coarse = coarse->parent;
  terrain.addObjectHeightInfluence(ground + direction * (2.0 * h), const_cast<TerrainFace*>(coarse));
  EXPECT_EQ(terrain.objectHeightInfluence.size(), 3u);
  EXPECT_NEAR(terrain.getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(object), 2.0 * h, 1e-12);

  // Where the tree is coarser than L-3 the floor is 0.
  EXPECT_EQ(terrain.getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(-direction), 0.0);
}

}  // namespace
}  // namespace client_terrain_test
