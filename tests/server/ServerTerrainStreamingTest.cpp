// The server terrain's tick with clients: their three anchors, the groups they hold, what they
// are sent when they join, move and when the terrain changes, and the end of their loading.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "ServerTerrainTestSupport.h"
#include "WireBytes.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaRef.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TestTerrains.h"

namespace server_test {
namespace {

using namespace wire_bytes;

// Two fixed directions. A client joining at kFarPlace holds none of the groups modified near
// kStreamPlace, as the clean-region test checks.
const glm::dvec3 kStreamPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));
const glm::dvec3 kFarPlace = glm::normalize(glm::dvec3(-0.6, -0.2, 0.7));

// Keeps, in order, only the types 5 to 8 and 11 from a client's sent messages, the set these tests
// compare as terrain messages.
std::vector<uint8_t> terrainTypes(const RecordingClient& client) {
  std::vector<uint8_t> types;
  for (uint8_t type : messageTypes(client)) {
    if ((type >= 5 && type <= 8) || type == 11) types.push_back(type);
  }
  return types;
}

// Decodes each face-group message and collects the group IDs; a body that fails to decode fails
// the test.
std::set<uint64_t> faceGroupsSent(const RecordingClient& client) {
  std::set<uint64_t> keys;
  for (const std::string& body : bodiesOfType(client, SERVER_DATA_TYPE_MODIFIED_FACE_GROUP)) {
    ClientModifiedFaceGroup group;
    EXPECT_TRUE(decodeModifiedFaceGroup(body, group));
    keys.insert(group.groupID);
  }
  return keys;
}

std::set<uint64_t> vertGroupsSent(const RecordingClient& client) {
  std::set<uint64_t> keys;
  for (const std::string& body : bodiesOfType(client, SERVER_DATA_TYPE_MODIFIED_VERT_GROUP)) {
    ClientModifiedVertGroup group;
    EXPECT_TRUE(decodeModifiedVertGroup(body, group));
    keys.insert(group.groupID);
  }
  return keys;
}

template <class Map>
std::set<uint64_t> keysOf(const Map& map) {
  std::set<uint64_t> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

// Keys found in both sets, used to pick the held groups that are also cached in memory.
std::set<uint64_t> intersection(const std::set<uint64_t>& a, const std::set<uint64_t>& b) {
  std::set<uint64_t> both;
  for (uint64_t key : a) {
    if (b.count(key)) both.insert(key);
  }
  return both;
}

class ServerTerrainStreaming : public testing::Test {
 protected:
  // A first tick, then a temporary anchor at the level-19 face over kStreamPlace, then a second
  // tick so the fine faces and the vertex near the place exist before the lookups.
  void SetUp() override {
    harness.tick();
    terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kStreamPlace, 19), 21);
    harness.tick();
    vert = terrain().getClosestVertToPos(kStreamPlace);
    ASSERT_NE(vert, nullptr);
    // Any one face of that vertex, used as a fine face near the place.
    fineFace = vert->faces.begin()->second;
    level13 = faceIDForDirectionAtLevel(kStreamPlace, 13);
  }
  ServerTerrain& terrain() { return harness.terrain(); }
  // A vertex's group key is its ID masked with vertGroupMask.
  uint64_t vertGroupOf(VertID id) { return id & terrain().vertGroupMask; }
  // Modifications near kStreamPlace, sent to nobody yet: the groups are in memory and clean.
  void modifyNearPlace() {
    terrain().fillVertex(vert->uniqueID, 3);
    terrain().saveSharedLuaStateForFace(terrain().getFaceWithID(level13),
                                        evalRef(harness.environment(), "'field'"));
    harness.tick();
  }

  TerrainHarness harness;
  TerrainFaceVert* vert = nullptr;
  TerrainFace* fineFace = nullptr;
  FaceID level13 = 0;
};

TEST_F(ServerTerrainStreaming, AClientsThreeAnchorsFollowItAndTheFinestOneFollowsItsDetailMode) {
  RecordingClient& client = harness.join("1001", kStreamPlace);
  harness.tick();
  // A client's anchor IDs start at its id shifted left by 5, plus 22, and run on for two more
  // values: (1001 << 5) + 22 = 32054, then 32055 and 32056.
  const uint64_t base = (1001ULL << 5) + 22;
  struct AnchorCase {
    uint64_t id;
    int faceLevel;
    int subdivisionLevel;
  };
  // From coarsest to finest: face levels 6, 11 and 18 with subdivision levels 9, 13 and 21.
  const AnchorCase cases[] = {{base, 6, 9}, {base + 1, 11, 13}, {base + 2, 18, 21}};
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.faceLevel);
    const TerrainAnchor& anchor = terrain().activeAnchors.at(c.id);
    EXPECT_EQ(anchor.faceID, faceIDForDirectionAtLevel(kStreamPlace, c.faceLevel));
    EXPECT_EQ(anchor.type, 2);
    EXPECT_EQ(anchor.subdivisionLevel, c.subdivisionLevel);
  }
  const TerrainClientRecord& record = *terrain().clientRecords().at(1001);
  EXPECT_EQ(record.currentFace, level13);
  // Client anchors are not written to the anchors table.
  EXPECT_TRUE(terrain().anchorsDatabase->allData().empty());

  const FaceID finest = faceIDForDirectionAtLevel(kStreamPlace, 18);
  // A 61-second tick lets the fixture's temporary anchor expire, so only the client's anchors keep
  // faces split.
  harness.tick(61.0f);  // the temporary anchor of the fixture goes
  ASSERT_NE(terrain().getFaceWithID(finest), nullptr);
  ASSERT_TRUE(terrain().getFaceWithID(finest)->isSplit());

  // Moving in detail mode 1 clears the finest anchor face on the first tick and removes that
  // anchor on the next.
  harness.moveClient(client, kStreamPlace, 1);
  harness.tick();
  EXPECT_EQ(record.anchorFaces[2], 0u);
  harness.tick();
  EXPECT_EQ(terrain().activeAnchors.count(base + 2), 0u);
  // Only the coarser anchors are left: nothing below level 13 stays.
  EXPECT_EQ(terrain().getFaceWithID(finest), nullptr);
  EXPECT_EQ(terrain_test::countTree(terrain()).deepestLevel, 13);
  EXPECT_EQ(terrain().activeAnchors.count(base + 1), 1u);

  // Back in detail mode 0, a single tick restores the finest anchor and splits its face again.
  harness.moveClient(client, kStreamPlace, 0);
  harness.tick();
  EXPECT_EQ(terrain().activeAnchors.at(base + 2).faceID, finest);
  ASSERT_NE(terrain().getFaceWithID(finest), nullptr);
  EXPECT_TRUE(terrain().getFaceWithID(finest)->isSplit());
}

TEST_F(ServerTerrainStreaming, AJoiningClientGetsTheCachedGroupsAroundItThenTheEndOfLoading) {
  modifyNearPlace();
  RecordingClient& client = harness.join("1001", kStreamPlace);
  harness.tick();

  const TerrainClientRecord& record = *terrain().clientRecords().at(1001);
  // The groups this client holds that are also cached in memory are exactly the ones it must be
  // sent.
  const std::set<uint64_t> faceGroups = intersection(record.heldFaceGroups, keysOf(terrain().faceGroups));
  const std::set<uint64_t> vertGroups = intersection(record.heldVertGroups, keysOf(terrain().vertGroups));
  EXPECT_TRUE(faceGroups.count(faceGroupKey(level13)));
  EXPECT_TRUE(vertGroups.count(vertGroupOf(vert->uniqueID)));
  EXPECT_EQ(faceGroupsSent(client), faceGroups);
  EXPECT_EQ(vertGroupsSent(client), vertGroups);

  const std::vector<uint8_t> types = terrainTypes(client);
  // One message per such group, plus the single end-of-loading message, which comes last.
  EXPECT_EQ(types.size(), faceGroups.size() + vertGroups.size() + 1);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING);
  // Its one byte is 1 here, where groups were sent, and 0 in the clean-region test below.
  EXPECT_EQ(bodiesOfType(client, SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING), std::vector<std::string>{u8(1)});
  EXPECT_TRUE(client.terrainFinishedLoadingSent);
  // The harness log records path.applyGraphChanges exactly once by the end of loading.
  EXPECT_EQ(harness.log.count("path.applyGraphChanges"), 1u);
  // The Lua server's client table marks this client's terrain as loaded.
  EXPECT_EQ(eval(harness.environment(), "vxrequire('server/server').clients['3e9'].terrainLoaded"), "true");

  // Told once.
  client.sent.clear();
  harness.tick();
  EXPECT_TRUE(terrainTypes(client).empty());
}

TEST_F(ServerTerrainStreaming, AClientInACleanRegionIsOnlyToldThatLoadingEnded) {
  modifyNearPlace();
  RecordingClient& client = harness.join("1002", kFarPlace);
  harness.tick();
  // Holding no modified groups, it gets only the end of loading, with byte 0.
  EXPECT_EQ(terrainTypes(client), std::vector<uint8_t>{SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING});
  EXPECT_EQ(bodiesOfType(client, SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING), std::vector<std::string>{u8(0)});
}

TEST_F(ServerTerrainStreaming, ChangesReachEveryHolderOnceAndPrivateValuesNever) {
  RecordingClient& near = harness.join("1001", kStreamPlace);
  RecordingClient& alsoNear = harness.join("1003", kStreamPlace);
  RecordingClient& far = harness.join("1002", kFarPlace);
  harness.tick();
  // Clear the join traffic so only the changes below are checked.
  for (RecordingClient* client : {&near, &alsoNear, &far}) client->sent.clear();

  VXLuaEnvironment& lua = harness.environment();
  // Two shared states, two fills and two private values, all before one tick.
  terrain().saveSharedLuaStateForFace(fineFace, evalRef(lua, "'one'"));
  terrain().saveSharedLuaStateForFace(fineFace, evalRef(lua, "'two'"));
  terrain().savePrivateLuaStateForFace(fineFace, evalRef(lua, "'PRIVATE-MARK'"));
  terrain().fillVertex(vert->uniqueID, 3);
  terrain().fillVertex(vert->uniqueID, 4);
  terrain().savePrivateLuaStateForVertex(vert, evalRef(lua, "'PRIVATE-MARK'"));
  harness.tick();

  // Each near client gets one face message and one vertex message carrying the last values, 'two'
  // and fill type 4.
  for (RecordingClient* client : {&near, &alsoNear}) {
    EXPECT_EQ(terrainTypes(*client), (std::vector<uint8_t>{SERVER_DATA_TYPE_MODIFIED_FACE,
                                                           SERVER_DATA_TYPE_MODIFIED_VERT}));
    uint64_t faceID = 0;
    ClientModifiedFace face;
    ASSERT_TRUE(decodeModifiedFace(bodiesOfType(*client, SERVER_DATA_TYPE_MODIFIED_FACE).at(0), faceID, face));
    EXPECT_EQ(faceID, fineFace->uniqueID);
    EXPECT_EQ(face.sharedState, serializedLua(lua, "'two'"));
    uint64_t vertID = 0;
    ClientModifiedVert sentVert;
    ASSERT_TRUE(decodeModifiedVert(bodiesOfType(*client, SERVER_DATA_TYPE_MODIFIED_VERT).at(0), vertID, sentVert));
    EXPECT_EQ(vertID, vert->uniqueID);
    EXPECT_EQ(sentVert.offset, 2);
    EXPECT_EQ(sentVert.fillType, 4u);
    EXPECT_TRUE(sentVert.sharedState.empty());
    for (const SentMessage& message : client->sent) {
      // No private value appears in any message body.
      EXPECT_EQ(message.body.find("PRIVATE-MARK"), std::string::npos) << int(message.type);
    }
  }
  // The far client holds neither group and gets nothing.
  EXPECT_TRUE(terrainTypes(far).empty());

  // A face whose whole group goes out this tick is sent only inside the group.
  near.sent.clear();
  terrain().saveSharedLuaStateForFace(fineFace, evalRef(lua, "'three'"));
  // Marking the group dirty forces the whole group out this tick.
  terrain().dirtyFaceGroups.insert(faceGroupKey(fineFace->uniqueID));
  harness.tick();
  EXPECT_EQ(terrainTypes(near), std::vector<uint8_t>{SERVER_DATA_TYPE_MODIFIED_FACE_GROUP});
  ClientModifiedFaceGroup group;
  ASSERT_TRUE(decodeModifiedFaceGroup(near.sent.back().body, group));
  EXPECT_EQ(group.faces.at(fineFace->uniqueID).sharedState, serializedLua(lua, "'three'"));
}

TEST_F(ServerTerrainStreaming, ADirtyVertexWithoutAnEntryIsSentAsUnmodified) {
  modifyNearPlace();
  RecordingClient& client = harness.join("1001", kStreamPlace);
  harness.tick();
  client.sent.clear();

  VertID plain = 0;
  // Look for a neighbour in the same vertex group that has no modified entry loaded.
  for (TerrainFaceVert* neighbour : terrain().getNeighborVertsForVert(vert->uniqueID)) {
    if (vertGroupOf(neighbour->uniqueID) == vertGroupOf(vert->uniqueID) &&
        !terrain().getModifiedVertIfLoaded(neighbour->uniqueID)) {
      plain = neighbour->uniqueID;
    }
  }
  ASSERT_NE(plain, 0u);
  // Marked dirty without any change made to it.
  terrain().dirtyVerts.insert(plain);
  harness.tick();
  const std::vector<std::string> bodies = bodiesOfType(client, SERVER_DATA_TYPE_MODIFIED_VERT);
  ASSERT_EQ(bodies.size(), 1u);
  // The message is the ID followed by an all-zero vertex: 8+2+8+4+8 = 30 bytes.
  EXPECT_EQ(bodies[0], u64(plain) + raw(int16_t{0}) + u64(0) + u32(0) + u64(0));
  EXPECT_EQ(bodies[0].size(), 30u);
}

TEST_F(ServerTerrainStreaming, AClientThatLeavesARegionStopsGettingItsChangesAndGetsItWholeOnReturn) {
  modifyNearPlace();
  RecordingClient& client = harness.join("1001", kStreamPlace);
  harness.tick();
  const uint64_t group = faceGroupKey(level13);

  // Moving far away releases the group.
  harness.moveClient(client, kFarPlace);
  harness.tick();
  EXPECT_FALSE(terrain().clientRecords().at(1001)->heldFaceGroups.count(group));
  client.sent.clear();
  terrain().saveSharedLuaStateForFace(terrain().getFaceWithID(level13), evalRef(harness.environment(), "'away'"));
  // A change made while away is not sent, even over a 61-second tick.
  harness.tick(61.0f);
  EXPECT_TRUE(terrainTypes(client).empty());

  // On return the whole group is sent, carrying the change made while away.
  harness.moveClient(client, kStreamPlace);
  harness.tick();
  EXPECT_TRUE(faceGroupsSent(client).count(group));
  ClientModifiedFaceGroup sent;
  for (const std::string& body : bodiesOfType(client, SERVER_DATA_TYPE_MODIFIED_FACE_GROUP)) {
    ASSERT_TRUE(decodeModifiedFaceGroup(body, sent));
    // Stop at this group's message so that sent holds it.
    if (sent.groupID == group) break;
  }
  EXPECT_EQ(sent.faces.at(level13).sharedState, serializedLua(harness.environment(), "'away'"));
}

TEST_F(ServerTerrainStreaming, AFaceWithStoredObjectsButNoGroupEntryIsListedInItsGroup) {
  // Stored objects written without a group entry, on a face not loaded yet.
  const FaceID face = faceIDForDirectionAtLevel(kFarPlace, 14);
  const uint64_t group = faceGroupKey(face);
  ASSERT_EQ(terrain().getFaceWithID(face), nullptr);
  // Written straight into the tri table under the face's own key, with no group record.
  terrain().triDatabase->setData(encodeTerrainRecord(ServerModifiedFaceStoredObjects{{0x35}}),
                                 serializeUniqueID(face));

  RecordingClient& client = harness.join("1002", kFarPlace);
  harness.tick();
  // Joining loads the face and gives it a default entry in its group.
  const ServerModifiedFace* entry = terrain().getModifiedFaceIfLoaded(face);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->transientRemovalMask, 0u);
  // The group record is now stored as well.
  EXPECT_TRUE(terrain().triDatabase->hasKey(serializeUniqueID(faceGroupRecordKey(group))));

  const std::vector<std::string> bodies = bodiesOfType(client, SERVER_DATA_TYPE_MODIFIED_FACE_GROUP);
  ASSERT_EQ(bodies.size(), 1u);
  ClientModifiedFaceGroup sent;
  ASSERT_TRUE(decodeModifiedFaceGroup(bodies[0], sent));
  EXPECT_EQ(sent.groupID, group);
  // The sent group lists the face's stored objects.
  EXPECT_EQ(sent.faces.at(face).storedObjects, std::set<uint64_t>{0x35});
  EXPECT_EQ(bodiesOfType(client, SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING), std::vector<std::string>{u8(1)});
}

}  // namespace
}  // namespace server_test
