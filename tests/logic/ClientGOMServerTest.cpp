// The server's object messages on the client: bodies made by the server's encoders and read back
// by its decoders, applied as the logic thread's dispatcher applies them.
#include <cmath>
#include <limits>

#include "ClientGOMTestFixture.h"
#include "scripting/LuaSerialization.h"

namespace cgom_test {
namespace {

class ClientGOMServerTest : public ClientGOMTest {
 protected:
  // Installs the recording of property calls into fnCalls, which propertyCalls and fnArgument
  // read.
  void SetUp() override { lua(kRecordFunctionProperties); }

  // Stored is true by default. The dynamic flag sets both the render type and dynamicPhysics, so
  // the two always agree here.
  GameObjectSharedServerStateSaveData state(const glm::dvec3& pos, uint32_t type = 4, bool dynamic = false,
                                            const std::string& sharedState = "") {
    GameObjectSharedServerStateSaveData s;
    s.objectTypeIndex = type;
    s.pos = pos;
    s.renderType = dynamic ? RENDER_TYPE_DYNAMIC : RENDER_TYPE_STATIC;
    s.dynamicPhysics = dynamic;
    s.stored = true;
    s.sharedState = sharedState;
    return s;
  }
  ObjectUpdateData update(const glm::dvec3& pos, uint32_t type = 4, bool dynamic = false) {
    ObjectUpdateData u;
    u.objectTypeIndex = type;
    u.pos = pos;
    u.renderType = dynamic ? RENDER_TYPE_DYNAMIC : RENDER_TYPE_STATIC;
    u.dynamicPhysics = dynamic;
    u.stored = true;
    return u;
  }
  // Evaluates a Lua expression and serializes it, as the bytes of a shared state or a delta.
  std::string serialized(const std::string& luaValue) { return serializeLuaValue(lua("return " + luaValue)); }

  // Each message through the protocol's codecs, then to the manager.
  void receiveCreated(const ObjectsCreatedData& created) {
    ObjectsCreatedData decoded;
    // A failed ASSERT leaves only this helper. The calling test goes on, with nothing applied.
    ASSERT_TRUE(decodeObjectsCreated(encodeObjectsCreated(created), decoded));
    gom.applyCreatedObjects(decoded);
  }
  void receiveUpdates(const ObjectUpdatesData& updates) {
    ObjectUpdatesData decoded;
    ASSERT_TRUE(decodeObjectUpdates(encodeObjectUpdates(updates), decoded));
    // Each decoded entry is applied in turn, keyed by object ID.
    for (const auto& [id, entry] : decoded) gom.applyObjectUpdate(id, entry);
  }
  void receiveStates(const FaceObjectStatesData& states) {
    FaceObjectStatesData decoded;
    ASSERT_TRUE(decodeFaceObjectStates(encodeFaceObjectStates(states), decoded));
    gom.applyFaceObjectStates(decoded);
  }
  void receiveRemoval(uint64_t id, const std::vector<ObjectNotification>& notifications) {
    uint64_t decodedID = 0;
    std::vector<ObjectNotification> decoded;
    ASSERT_TRUE(decodeObjectRemoved(encodeObjectRemoved(id, notifications), decodedID, decoded));
    // Notifications are applied only when there are some, and before the removal, while the object
    // still exists.
    if (!decoded.empty()) gom.applyRemovalNotifications(decodedID, decoded);
    gom.removeObject(decodedID);
  }
  // A stored object loaded from message 10 on the face of `level` (its owner).
  ClientGameObject* created(uint64_t id, const GameObjectSharedServerStateSaveData& s, int level) {
    ObjectsCreatedData message;
    // The owner face of the given level is sent as the object's owner ID.
    message[id] = GameObjectCreationDataWithOwnerTriID{faceOfLevel(level)->uniqueID, s};
    receiveCreated(message);
    return gom.getClientObject(id);
  }
  // The recorded property calls, as "name:argument count" each.
  std::string propertyCalls() {
    return lua("local t = {} for i, c in ipairs(fnCalls) do t[i] = c.name .. ':' .. c.n end return table.concat(t, ' ')")
        .cast<std::string>();
  }
  // call and argument are 1-based Lua indices. suffix goes inside tostring, so fnArgument(1, 2,
  // ".hp") reads tostring(fnCalls[1].args[2].hp).
  std::string fnArgument(int call, int argument, const std::string& suffix = "") {
    return lua("return tostring(fnCalls[" + std::to_string(call) + "].args[" + std::to_string(argument) + "]" +
               suffix + ")")
        .cast<std::string>();
  }
};

TEST_F(ClientGOMServerTest, CreatedObjectsLoadOnTheFinestFaceUnderThemAndAreAnnounced) {
  TerrainFace* owner = faceOfLevel(13);
  ObjectsCreatedData message;
  message[0x35] = GameObjectCreationDataWithOwnerTriID{owner->uniqueID, state(at(1.0), 4, false, serialized("{ hp = 5 }"))};
  // The owner ID names no loaded face, so this object is not created.
  message[0x55] = GameObjectCreationDataWithOwnerTriID{0x7777777, state(at(2.0))};  // a face not loaded
  receiveCreated(message);

  ClientGameObject* o = gom.getClientObject(0x35);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(gom.getObject(0x55), nullptr);
  EXPECT_EQ(o->ownerFace, owner);
  // The current face is the leaf under the position, which is finer than the owner.
  EXPECT_EQ(o->currentFace, world.leafAt(at(1.0)));
  EXPECT_TRUE(o->stored);
  // The ID is listed in every face from the current one up to the owner, inclusive, and in none
  // above it.
  for (TerrainFace* face = o->currentFace; face != owner->parent; face = face->parent) {
    EXPECT_EQ(face->objectIDs->count(0x35), 1u) << "level " << int(face->level);
  }
  EXPECT_EQ(owner->parent->objectIDs->count(0x35), 0u);
  // The module's last call is gameObjectWasLoaded with 7 arguments: the ID, the current face's
  // level, the hp of the shared state and a final 1.
  EXPECT_EQ(lua("local c = clientGOMTest.calls[#clientGOMTest.calls] return c.name .. ' ' .. c.n .. ' ' .. "
                "c.args[1].uniqueID .. ' ' .. c.args[2] .. ' ' .. c.args[4].hp .. ' ' .. c.args[7]")
                .cast<std::string>(),
            "gameObjectWasLoaded 7 35 " + std::to_string(o->currentFace->level) + " 5 1");
  EXPECT_EQ(o->modelIndex, namedModel("crate")) << "the module gives an object its type's model";

  // Sent again, an object takes the server's fields and hears its whole state.
  GameObjectSharedServerStateSaveData again = state(at(4.0), 9, true, serialized("{ hp = 2 }"));
  again.stored = false;
  message.erase(0x55);
  message[0x35].state = again;
  receiveCreated(message);
  EXPECT_FALSE(o->stored);
  EXPECT_EQ(o->serverPos, at(4.0));
  // The stored flag and serverPos are taken. The type and dynamicPhysics keep their old values.
  EXPECT_EQ(o->objectTypeIndex, 4u) << "types change through updates and face states only";
  EXPECT_FALSE(o->dynamicPhysics);
  // The whole new state arrives as the second argument of a 5-argument call.
  EXPECT_EQ(propertyCalls(), "fullGameObjectStateReceivedFunction:5");
  EXPECT_EQ(fnArgument(1, 2, ".hp"), "2");
}

TEST_F(ClientGOMServerTest, AnUpdateForAnUnloadedObjectGoesToTheModuleAndCreatesNothing) {
  ObjectUpdatesData message;
  message[0x35] = update(at(1.0));
  message[0x35].sharedStateDelta = serialized("{ open = true }");
  message[0x35].notifications = {ObjectNotification{7, serialized("'hit'")}};
  receiveUpdates(message);
  EXPECT_EQ(gom.getObject(0x35), nullptr);
  // The module's unloadedObjectUpdate gets 6 arguments: the ID, the decoded delta, the
  // notifications (type index and user data) and a final 1.
  EXPECT_EQ(lua("local c = clientGOMTest.calls[#clientGOMTest.calls] return c.name .. ' ' .. c.n .. ' ' .. "
                "c.args[1] .. ' ' .. tostring(c.args[2].open) .. ' ' .. c.args[3][1].typeIndex .. ' ' .. "
                "c.args[3][1].userData .. ' ' .. c.args[6]")
                .cast<std::string>(),
            "unloadedObjectUpdate 6 35 true 7 hit 1");
  EXPECT_EQ(propertyCalls(), "");
}

TEST_F(ClientGOMServerTest, AStoredFlagThatDiffersAsksForTheOwnerFacesObjectsAndAppliesNothing) {
  ClientGameObject* o = created(0x35, state(at(1.0)), 14);
  const int callsBefore = lua("return #clientGOMTest.calls").cast<int>();
  ObjectUpdatesData message;
  // A position and a type 6 are sent along, and the test checks that neither is applied.
  message[0x35] = update(at(3.0), 6);
  message[0x35].stored = false;
  message[0x35].snap = true;
  receiveUpdates(message);
  ASSERT_EQ(world.owner.sent.size(), 1u);
  EXPECT_EQ(world.owner.sent[0].type, CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS);
  // The request body is the owner face's serialized unique ID, 8 bytes long, and the request is
  // counted once.
  EXPECT_EQ(world.owner.sent[0].body, serializeUniqueID(faceOfLevel(14)->uniqueID));
  EXPECT_EQ(world.owner.sent[0].body.size(), 8u);
  EXPECT_EQ(gom.totalRequestedStoredObjectsCount, 1);
  EXPECT_EQ(propertyCalls(), "");
  EXPECT_EQ(lua("return #clientGOMTest.calls").cast<int>(), callsBefore);
  EXPECT_EQ(o->serverPos, at(1.0));
  EXPECT_EQ(o->objectTypeIndex, 4u);
}

TEST_F(ClientGOMServerTest, SwitchingDynamicPhysicsOffAboveTheFinestLevelsSnapsOnce) {
  // Two levels above the finest, switching physics off snaps the object whether or not the update
  // asks to. One level above, it does not snap.
  struct Case {
    bool snap;
    int levelBelowFinest;
    const char* calls;
  } cases[] = {
      {false, 2, "objectDynamicPhysicsChangedFunction:2 snapObjectFunction:4 serverUpdateFunction:6"},
      {true, 2, "objectDynamicPhysicsChangedFunction:2 snapObjectFunction:4 serverUpdateFunction:6"},
      {false, 1, "objectDynamicPhysicsChangedFunction:2 serverUpdateFunction:6"},
  };
  uint64_t id = 0x35;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.snap ? "snap, " : "no snap, ") + std::to_string(c.levelBelowFinest));
    // Each case takes a fresh ID, stepping by 0x20, so objects of earlier cases are not reused.
    ClientGameObject* o = world.load(id, faceOfLevel(finest() - c.levelBelowFinest), at(1.0), RENDER_TYPE_DYNAMIC, true);
    lua("fnCalls = {}");
    ObjectUpdatesData message;
    message[id] = update(at(2.0));
    message[id].snap = c.snap;
    receiveUpdates(message);
    EXPECT_FALSE(o->dynamicPhysics);
    EXPECT_EQ(o->renderType, RENDER_TYPE_STATIC);
    EXPECT_EQ(propertyCalls(), c.calls);
    // The physics-changed call's second argument is the new value, false.
    EXPECT_EQ(fnArgument(1, 2), "false");
    id += 0x20;
  }
}

TEST_F(ClientGOMServerTest, TypeChangesReachTheScriptsWithTheDeltaOrTheSharedState) {
  ClientGameObject* o = created(0x35, state(at(1.0)), 13);
  ObjectUpdatesData message;
  message[0x35] = update(at(1.0), 5);
  message[0x35].sharedStateDelta = serialized("{ stage = 1 }");
  receiveUpdates(message);
  EXPECT_EQ(o->objectTypeIndex, 5u);
  // objectTypeChangedFunction takes 9 arguments: the new type second, the delta third, the shared
  // state fourth and the current face's level eighth. An update sends only the delta.
  EXPECT_EQ(propertyCalls(), "objectTypeChangedFunction:9 serverUpdateFunction:6");
  EXPECT_EQ(fnArgument(1, 2), "5");
  EXPECT_EQ(fnArgument(1, 3, ".stage"), "1");
  EXPECT_EQ(fnArgument(1, 4), "nil");
  EXPECT_EQ(fnArgument(1, 8), std::to_string(o->currentFace->level));

  lua("fnCalls = {}");
  FaceObjectStatesData states;
  states.faceID = faceOfLevel(13)->uniqueID;
  states.objects[0x35] = state(at(1.0), 6, false, serialized("{ stage = 2 }"));
  // A face state sends the shared state instead, so the delta argument is nil.
  receiveStates(states);
  EXPECT_EQ(o->objectTypeIndex, 6u);
  EXPECT_EQ(propertyCalls(), "objectTypeChangedFunction:9");
  EXPECT_EQ(fnArgument(1, 3), "nil");
  EXPECT_EQ(fnArgument(1, 4, ".stage"), "2");

  // The same type again: the whole state is received.
  lua("fnCalls = {}");
  receiveStates(states);
  EXPECT_EQ(propertyCalls(), "fullGameObjectStateReceivedFunction:5");
}

// The reply names a face that is not loaded, yet each reply counts towards the three requests
// made.
TEST_F(ClientGOMServerTest, RepliesCountUpToTheRequestsAndTellTheOwnerOnce) {
  FaceObjectStatesData reply;
  reply.faceID = 0x7777777;  // no longer loaded: still counted
  for (int i = 0; i < 3; ++i) {
    ClientModifiedFace record;
    record.storedObjects = {0x1000035u + static_cast<uint64_t>(i) * 0x20};
    gom.requestFaceObjectsIfNeeded(faceOfLevel(13 + i), record);
  }
  EXPECT_EQ(gom.totalRequestedStoredObjectsCount, 3);
  for (int i = 0; i < 3; ++i) {
    // The flag is set, and the owner told, only once the third reply arrives.
    EXPECT_FALSE(gom.requestedFaceObjectsArrived);
    receiveStates(reply);
  }
  EXPECT_TRUE(gom.requestedFaceObjectsArrived);
  EXPECT_EQ(world.owner.worldReadyNotices, 1);
  ClientModifiedFace record;
  record.storedObjects = {0x2000035};
  // A fourth request after arrival leaves the flag set. The received count stays at 3, and the
  // owner is not told again.
  gom.requestFaceObjectsIfNeeded(faceOfLevel(16), record);
  receiveStates(reply);
  EXPECT_TRUE(gom.requestedFaceObjectsArrived);
  EXPECT_EQ(gom.totalRequestedStoredObjectsCount, 4);
  EXPECT_EQ(gom.totalRecievedObjectsCount, 3);
  EXPECT_EQ(world.owner.worldReadyNotices, 1);
}

TEST_F(ClientGOMServerTest, FaceStatesLoadTheMissingObjectsOfALoadedFace) {
  TerrainFace* face = faceOfLevel(15);
  // 0x35 is already loaded, so it only hears its full state. 0x55 is missing, so it is loaded,
  // with the face as owner.
  world.load(0x35, face, at(1.0));
  FaceObjectStatesData states;
  states.faceID = face->uniqueID;
  states.objects[0x35] = state(at(1.0));
  states.objects[0x55] = state(at(2.0), 4, false, serialized("'fresh'"));
  receiveStates(states);
  ASSERT_NE(gom.getObject(0x55), nullptr);
  EXPECT_EQ(gom.getObject(0x55)->ownerFace, face);
  EXPECT_EQ(world.callCount("gameObjectWasLoaded"), 1);
  EXPECT_EQ(propertyCalls(), "fullGameObjectStateReceivedFunction:5");
  EXPECT_EQ(gom.totalRecievedObjectsCount, 1);
}

TEST_F(ClientGOMServerTest, AMaskRemovesTheFacesOwnTransientObjectsOfItsBits) {
  const uint64_t faceID = leaf->uniqueID;
  auto transient = [&](uint64_t index, bool stored, TerrainFace* owner) {
    // Transient IDs put the index in the top byte above the face's ID.
    const uint64_t id = (index << 56) | faceID;
    gom.loadObject(id, owner, leaf, stored, nullptr, nullptr, 0, false, RENDER_TYPE_STATIC, 2, at(1.0),
                   glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
    leaf->objectIDs->insert(id);
    return id;
  };
  const uint64_t i39 = transient(39, false, leaf);
  const uint64_t i40 = transient(40, false, leaf);
  const uint64_t i41 = transient(41, false, leaf);
  // Bit 40 of the mask removes index 40 and index 104 as well. The stored object and the object
  // with another owner stay, although their top byte is also 40.
  const uint64_t i104 = transient(104, false, leaf);  // 104 modulo 64 is 40
  const uint64_t stored40 = (uint64_t(40) << 56) | 0x35;
  gom.loadObject(stored40, leaf, leaf, true, nullptr, nullptr, 0, false, RENDER_TYPE_STATIC, 2, at(2.0),
                 glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
  leaf->objectIDs->insert(stored40);
  const uint64_t otherOwner = (uint64_t(40) << 56) | leaf->parent->uniqueID;
  gom.loadObject(otherOwner, leaf->parent, leaf, false, nullptr, nullptr, 0, false, RENDER_TYPE_STATIC, 2,
                 at(3.0), glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
  leaf->objectIDs->insert(otherOwner);

  gom.removeTransientObjectsByMask(faceID, uint64_t(1) << 40);
  EXPECT_EQ(gom.getObject(i40), nullptr);
  EXPECT_EQ(gom.getObject(i104), nullptr);
  for (uint64_t kept : {i39, i41, stored40, otherOwner}) EXPECT_NE(gom.getObject(kept), nullptr) << std::hex << kept;
  // An unknown face changes nothing: four objects remain.
  gom.removeTransientObjectsByMask(0x7777777, ~uint64_t(0));  // no such face
  EXPECT_EQ(gom.objects.size(), 4u);
}

TEST_F(ClientGOMServerTest, ModifiedFacesGiveTheirMaskAndAskForUnknownStoredObjects) {
  world.load(0x35, leaf, at(1.0));
  ClientModifiedFace known;
  known.transientRemovalMask = 5;
  known.storedObjects = {0x35};
  world.terrainHooks.modifiedFaces[leaf->uniqueID] = known;
  // The mask comes from the face's modified record. With every stored object known, nothing is
  // requested.
  EXPECT_EQ(gom.removedTransientObjectsMaskForFace(leaf), 5u);
  EXPECT_TRUE(world.owner.sent.empty());

  // An unknown stored ID makes the mask call also request the face's objects, once.
  world.terrainHooks.modifiedFaces[leaf->uniqueID].storedObjects.insert(0x55);
  EXPECT_EQ(gom.removedTransientObjectsMaskForFace(leaf), 5u);
  ASSERT_EQ(world.owner.sent.size(), 1u);
  EXPECT_EQ(world.owner.sent[0].body, serializeUniqueID(leaf->uniqueID));
  // A face with no modified record gives 0.
  EXPECT_EQ(gom.removedTransientObjectsMaskForFace(leaf->parent), 0u);
}

TEST_F(ClientGOMServerTest, NotificationsBecomeATableOrNil) {
  created(0x35, state(at(1.0)), 13);
  ObjectUpdatesData message;
  message[0x35] = update(at(1.0));
  receiveUpdates(message);
  EXPECT_EQ(propertyCalls(), "serverUpdateFunction:6");
  EXPECT_EQ(fnArgument(1, 2), "nil");
  EXPECT_EQ(fnArgument(1, 3), "nil") << "no notifications: nil, not an empty table";

  lua("fnCalls = {}");
  // Removal notifications arrive as a table. An empty user-data string becomes nil.
  receiveRemoval(0x35, {ObjectNotification{3, serialized("{ by = 'fire' }")}, ObjectNotification{4, ""}});
  EXPECT_EQ(propertyCalls(), "notificationsForRemovalFunction:2");
  EXPECT_EQ(lua("local n = fnCalls[1].args[2] return #n .. ' ' .. n[1].typeIndex .. ' ' .. n[1].userData.by .. ' ' .. "
                "n[2].typeIndex .. ' ' .. tostring(n[2].userData)")
                .cast<std::string>(),
            "2 3 fire 4 nil");
  EXPECT_EQ(gom.getObject(0x35), nullptr);
  // The removal unloads the object and calls gameObjectWillBeUnloaded once.
  EXPECT_EQ(world.callCount("gameObjectWillBeUnloaded"), 1);
}

TEST_F(ClientGOMServerTest, UnusableTransformsFromTheServerAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    glm::dvec3 pos;
    glm::dvec3 velocity;
    double scale;
    double rotationEntry;
  } cases[] = {
      {"NaN position", glm::dvec3(nan, 1.0, 0.0), glm::dvec3(0.0), 1.0, 1.0},
      {"zero position", glm::dvec3(0.0), glm::dvec3(0.0), 1.0, 1.0},
      {"infinite scale", glm::dvec3(0.0, 1.0, 0.0), glm::dvec3(0.0), inf, 1.0},
      {"NaN velocity", glm::dvec3(0.0, 1.0, 0.0), glm::dvec3(0.0, nan, 0.0), 1.0, 1.0},
      {"NaN rotation", glm::dvec3(0.0, 1.0, 0.0), glm::dvec3(0.0), 1.0, nan},
  };
  created(0x35, state(at(1.0)), 13);
  const int callsBefore = lua("return #clientGOMTest.calls").cast<int>();
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameObjectSharedServerStateSaveData bad = state(c.pos);
    bad.velocity = c.velocity;
    bad.scale = c.scale;
    bad.rotation[1][1] = c.rotationEntry;
    ObjectsCreatedData createdMessage;
    createdMessage[0x55] = GameObjectCreationDataWithOwnerTriID{faceOfLevel(13)->uniqueID, bad};
    receiveCreated(createdMessage);
    EXPECT_EQ(gom.getObject(0x55), nullptr);

    ObjectUpdatesData updateMessage;
    updateMessage[0x35] = update(c.pos);
    updateMessage[0x35].velocity = c.velocity;
    updateMessage[0x35].scale = c.scale;
    updateMessage[0x35].rotation[1][1] = c.rotationEntry;
    receiveUpdates(updateMessage);
    lines += 2;
    EXPECT_EQ(logLinesContaining("ERROR: dropping server object").size(), lines);
  }
  EXPECT_EQ(propertyCalls(), "");
  EXPECT_EQ(lua("return #clientGOMTest.calls").cast<int>(), callsBefore);
  // The loaded object keeps its first position after every rejected update.
  EXPECT_EQ(gom.getClientObject(0x35)->serverPos, at(1.0));
}

}  // namespace
}  // namespace cgom_test
