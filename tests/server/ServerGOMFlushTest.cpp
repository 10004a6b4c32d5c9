// The server object manager's messages: which clients get created objects (10), updates (9) and
// removals (4), the delta function called once per object, notifications, snaps, transient
// objects made stored, the infrequent callbacks of sets, the answer to a face's objects (12), and
// the flush's place in the world's tick.
#include <gtest/gtest.h>

#include <cstring>

#include "ServerGOMTestSupport.h"
#include "ServerTerrainTestSupport.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "terrain/EngineEnums.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

// A client this far from kObjectSpot counts as far: below, it gets neither the creation nor the
// update unless it is on an object's always-send list.
const glm::dvec3 kFarSpot = kObjectSpot + glm::dvec3(kNearRadius, 0.0, 0.0);
// Just inside kNearRadius, so a client here is near for updates; the test then takes the face
// group away from it, which separates the group rule from the distance rule.
const glm::dvec3 kAlmostFarSpot = kObjectSpot + glm::dvec3(kNearRadius * 0.999, 0.0, 0.0);

// Copies eight bytes at `offset` in host byte order. memcpy avoids an unaligned read, since fields
// sit at offsets such as 20 that are not multiples of eight. The caller must keep offset + 8
// within `bytes`.
uint64_t readU64(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 8);
  return value;
}

// Four-byte counterpart of readU64, with the same precondition on `offset`.
uint32_t readU32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// Counts the delta function's calls in `deltaCalls` and gives { id = <id> } as the delta.
const char* const kCountingDelta =
    "deltaCalls = 0; gom.deltaCompressSharedStateFunction = function(id) deltaCalls = deltaCalls + 1; "
    "return { id = id } end";

// Four clients, each differing in one respect: near and holding the face group, near without the
// group, far, and far but listed for object `a`. Only the first should get message 10. Updates
// should go to both near clients whatever their groups, plus the listed far client, and never to
// the plain far one.
TEST(ServerGOMFlush, CreatedObjectsGoToNearClientsHoldingTheGroupUpdatesToNearAndListedClients) {
  GOMWorld w;
  RecordingClient& holder = w.join("1001", kObjectSpot);
  RecordingClient& withoutGroup = w.join("1002", kAlmostFarSpot);
  RecordingClient& far = w.join("1003", kFarSpot);
  RecordingClient& listedFar = w.join("1004", kFarSpot);
  w.run(kCountingDelta);

  const uint64_t a = w.create(kObjectSpot);
  // Slightly nearer the centre: farther from the far clients than `a`.
  const uint64_t b = w.create(kObjectSpot * (1.0 - 1e-7));
  // The group key comes from the owner face of `a`. Asserting that the holder has it makes the
  // erase below remove something real, so the second client differs from the holder only in this.
  const uint64_t groupKey = faceGroupKey(w.object(a)->ownerFace->uniqueID);
  ASSERT_TRUE(w.terrain().clientRecordsByID.at(holder.clientID)->heldFaceGroups.count(groupKey));
  w.terrain().clientRecordsByID.at(withoutGroup.clientID)->heldFaceGroups.erase(groupKey);
  // Only `a` is listed for this far client, so its update message further down must hold exactly
  // one entry.
  w.run("gom:setAlwaysSendForObjectWithID('" + uniqueIDToString(a) + "', '" + uniqueIDToString(listedFar.clientID) +
        "', true)");
  w.gom().flushChanges();

  // Message 10: one, to the near client holding the group, with both objects; the two class
  // versions stand in the first entry, the second entry's owner face follows its id directly.
  const std::vector<std::string> bodies = bodiesOfType(holder, SERVER_DATA_TYPE_OBJECTS_CREATED);
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  // The offsets are counted from the start of the body: 0 is the object count, 8 the first id, 20
  // its owner face, 182 the second id, and 190 its owner face. Any change to how a created object
  // is encoded moves all of them.
  EXPECT_EQ(body.size(), 348u);
  EXPECT_EQ(readU64(body, 0), 2u);
  EXPECT_EQ(readU64(body, 8), a);
  EXPECT_EQ(readU32(body, 16), 1u);
  EXPECT_EQ(readU64(body, 20), w.object(a)->ownerFace->uniqueID);
  EXPECT_EQ(readU32(body, 28), 1u);
  EXPECT_EQ(readU64(body, 182), b);
  EXPECT_EQ(readU64(body, 190), w.object(b)->ownerFace->uniqueID);
  for (RecordingClient* client : {&withoutGroup, &far, &listedFar}) {
    EXPECT_TRUE(bodiesOfType(*client, SERVER_DATA_TYPE_OBJECTS_CREATED).empty()) << client->idString;
  }

  // Updates: the two near clients and the listed far one; one delta call per object.
  for (RecordingClient* client : {&holder, &withoutGroup, &far, &listedFar}) client->sent.clear();
  // The creation messages were cleared just above, so only this flush is seen. Saving both objects
  // queues them for update. deltaCalls must be 2, one call per object even though three clients
  // receive updates, and the two near clients get identical bytes.
  w.run("gom:saveObject('" + uniqueIDToString(a) + "'); gom:saveObject('" + uniqueIDToString(b) + "')");
  w.gom().flushChanges();
  EXPECT_EQ(w.eval("deltaCalls"), "2");
  const std::vector<std::string> holderUpdates = bodiesOfType(holder, SERVER_DATA_TYPE_OBJECT_UPDATES);
  ASSERT_EQ(holderUpdates.size(), 1u);
  // The near client without the group gets the same update bytes as the holder: the group decides
  // who gets creations, not who gets updates.
  EXPECT_EQ(bodiesOfType(withoutGroup, SERVER_DATA_TYPE_OBJECT_UPDATES), holderUpdates);
  EXPECT_TRUE(bodiesOfType(far, SERVER_DATA_TYPE_OBJECT_UPDATES).empty());
  // The listed far client gets an update for `a` alone, never for `b`.
  const std::vector<ObjectUpdatesData> listed = updateMessages(listedFar);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].size(), 1u);
  EXPECT_TRUE(listed[0].count(a));
  // kCountingDelta returns { id = <id> }, so the decoded delta must carry b's id string. When a
  // delta is present, the full shared state is left empty.
  const ObjectUpdatesData near = updateMessages(holder).at(0);
  LuaRef delta(w.lua().state());
  ASSERT_TRUE(deserializeLuaValue(delta, near.at(b).sharedStateDelta));
  EXPECT_EQ(LuaRef(delta["id"]).cast<std::string>(), uniqueIDToString(b));
  EXPECT_TRUE(near.at(b).sharedState.empty());
}

// The only client is far, so nothing goes out, and the delta function is not even called. A count
// of zero shows that the flush computes no delta for an object no client will receive.
TEST(ServerGOMFlush, NoClientNearMeansNoUpdateAndNoDeltaCall) {
  GOMWorld w;
  RecordingClient& far = w.join("1003", kFarSpot);
  w.run(kCountingDelta);
  const uint64_t id = w.create(kObjectSpot);
  w.run("gom:saveObject('" + uniqueIDToString(id) + "')");
  w.gom().flushChanges();
  EXPECT_TRUE(far.sent.empty());
  EXPECT_EQ(w.eval("deltaCalls"), "0");
}

TEST(ServerGOMFlush, WithoutADeltaFunctionAnEntryEndsInThreeEmptyFields) {
  GOMWorld w;
  RecordingClient& client = w.join("1001", kObjectSpot);
  // A function is installed first and then set to false. This checks that false clears the field
  // to nil rather than being kept as a value.
  w.run("gom.deltaCompressSharedStateFunction = function() return 1 end");
  w.run("gom.deltaCompressSharedStateFunction = false");
  EXPECT_EQ(w.eval("tostring(gom.deltaCompressSharedStateFunction)"), "nil");
  const uint64_t id = w.create(kObjectSpot);
  // The first flush sends the creation. Clearing afterwards leaves only the update caused by
  // saveObject.
  w.gom().flushChanges();
  client.sent.clear();
  w.run("gom:saveObject('" + uniqueIDToString(id) + "')");
  w.gom().flushChanges();
  const std::vector<std::string> bodies = bodiesOfType(client, SERVER_DATA_TYPE_OBJECT_UPDATES);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_GE(bodies[0].size(), 24u);
  // With no delta function, the entry's last 24 bytes are all zero; the test name reads these as
  // three empty fields.
  EXPECT_EQ(bodies[0].substr(bodies[0].size() - 24), std::string(24, '\0'));
}

// A delta function that fails for one object costs that object its delta (one "ERROR:" line),
// never the other objects' updates, and leaves no queue behind for the next flush to fail on.
TEST(ServerGOMFlush, ADeltaFunctionFailingForOneObjectCostsOnlyThatObjectsDelta) {
  GOMWorld w;
  RecordingClient& client = w.join("1001", kObjectSpot);
  const uint64_t broken = w.create(kObjectSpot);
  const uint64_t fine = w.create(kObjectSpot * (1.0 - 1e-7));
  // The function fails only for `broken`, so the failure of one object can be told apart from a
  // failure of the whole flush.
  w.run("brokenID = '" + uniqueIDToString(broken) + "'; gom.deltaCompressSharedStateFunction = function(id) "
        "if id == brokenID then error('delta broke') end; return { id = id } end");
  // Flushes the creations first, so the rounds below see only updates.
  w.gom().flushChanges();

  // Three rounds: if a failed delta left a queue behind, a later round would log a second error or
  // send an extra entry.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    client.sent.clear();
    LogCapture log;
    w.run("gom:saveObject('" + uniqueIDToString(broken) + "'); gom:saveObject('" + uniqueIDToString(fine) + "')");
    w.gom().flushChanges();
    EXPECT_TRUE(log.contains("delta broke")) << log.contents();
    size_t errors = 0;
    for (const std::string& line : log.messages()) {
      // Only lines beginning with "ERROR:" are counted. There must be exactly one per flush, and
      // it must name the broken id.
      if (line.rfind("ERROR:", 0) == 0) {
        ++errors;
        EXPECT_NE(line.find(uniqueIDToString(broken)), std::string::npos) << line;
      }
    }
    EXPECT_EQ(errors, 1u);
    const std::vector<ObjectUpdatesData> updates = updateMessages(client);
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].size(), 2u);
    // The broken object still gets its entry, just with an empty delta, while the other object's
    // delta decodes intact.
    EXPECT_TRUE(updates[0].at(broken).sharedStateDelta.empty());
    LuaRef delta(w.lua().state());
    ASSERT_TRUE(deserializeLuaValue(delta, updates[0].at(fine).sharedStateDelta));
    EXPECT_EQ(LuaRef(delta["id"]).cast<std::string>(), uniqueIDToString(fine));
    // The queue of updated ids is emptied even though one delta call failed.
    EXPECT_TRUE(w.gom().updatedObjectIDs.empty());
  }
  // A flush with nothing queued sends nothing.
  client.sent.clear();
  w.gom().flushChanges();
  EXPECT_TRUE(updateMessages(client).empty());
}

TEST(ServerGOMFlush, StatesNotificationsRemovalsAndSnapsReachClientsWhenAndHowTheScriptsSay) {
  GOMWorld w;
  RecordingClient& client = w.join("1001", kObjectSpot);
  // `removed` sits just beyond `kept`, so both are near the client and both would appear in its
  // messages.
  const uint64_t kept = w.create(kObjectSpot, "sharedState = { n = 1 }");
  const uint64_t removed = w.create(kObjectSpot * (1.0 + 1e-7));
  const std::string keptHex = uniqueIDToString(kept);
  const std::string removedHex = uniqueIDToString(removed);
  // Flushing and clearing here keeps the creation messages out of the checks that follow.
  w.gom().flushChanges();
  client.sent.clear();

  // A state alone sends nothing; dynamic physics set to what it is changes nothing.
  w.run("gom:setSharedState('" + keptHex + "', { n = 2 }); gom:setDynamicPhysics('" + keptHex + "', false)");
  // Neither queue gains the object. setSharedState alone only changes the state, and setting
  // dynamic physics to its current value is a no-op, so the flush below sends nothing.
  EXPECT_TRUE(w.gom().updatedObjectIDs.empty());
  EXPECT_TRUE(w.gom().objectIDsToStore.empty());
  w.gom().flushChanges();
  EXPECT_TRUE(client.sent.empty());

  // A notification with nil travels with the update; one for an object removed in the same
  // tick travels with the removal.
  w.run("gom:sendNotificationForObject('" + keptHex + "', 3, nil)");
  // The notification and the removal happen in one script before any flush. The update message
  // must leave `removed` out, and its notification must travel in the removal message instead.
  w.run("gom:sendNotificationForObject('" + removedHex + "', 7, { x = 1 }); gom:removeGameObject('" + removedHex + "')");
  w.gom().flushChanges();
  const std::vector<ObjectUpdatesData> updates = updateMessages(client);
  ASSERT_EQ(updates.size(), 1u);
  // Only `kept` has an update entry.
  ASSERT_EQ(updates[0].size(), 1u);
  const ObjectUpdateData& update = updates[0].at(kept);
  ASSERT_EQ(update.notifications.size(), 1u);
  EXPECT_EQ(update.notifications[0].typeIndex, 3);
  // A nil user value arrives as empty user data.
  EXPECT_TRUE(update.notifications[0].userData.empty());
  const std::vector<RemovedMessage> removals = removedMessages(client);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].objectID, removed);
  ASSERT_EQ(removals[0].notifications.size(), 1u);
  EXPECT_EQ(removals[0].notifications[0].typeIndex, 7);
  EXPECT_EQ(w.object(removed), nullptr);
  // The removal also takes the id out of the stored-object list of the level-19 face containing
  // the spot.
  EXPECT_FALSE(w.terrain().getOrCreateStoredObjects(faceIDForDirectionAtLevel(kObjectSpot, 19)).objectIDs.count(removed));

  // A deferred snap comes one flush later; an immediate one with this flush.
  client.sent.clear();
  // Passing true defers the snap: the first flush sends nothing, and the second carries the snap.
  w.run("gom:sendSnapObjectMatrix('" + keptHex + "', true)");
  w.gom().flushChanges();
  EXPECT_TRUE(updateMessages(client).empty());
  w.gom().flushChanges();
  ASSERT_EQ(updateMessages(client).size(), 1u);
  EXPECT_TRUE(updateMessages(client)[0].at(kept).snap);
  client.sent.clear();
  // Passing false sends the snap with this very flush.
  w.run("gom:sendSnapObjectMatrix('" + keptHex + "', false)");
  w.gom().flushChanges();
  ASSERT_EQ(updateMessages(client).size(), 1u);
  EXPECT_TRUE(updateMessages(client)[0].at(kept).snap);
  client.sent.clear();
  // A further flush sends nothing, so each snap request goes out once.
  w.gom().flushChanges();
  EXPECT_TRUE(client.sent.empty());

  // A removal without notifications is the id and a zero count.
  const uint64_t plain = w.create(kObjectSpot);
  w.gom().flushChanges();
  client.sent.clear();
  // Removing the object twice before the flush still yields one removal message. Its 16 bytes are
  // the id followed by a notification count of zero.
  w.run("gom:removeGameObject('" + uniqueIDToString(plain) + "'); gom:removeGameObject('" + uniqueIDToString(plain) + "')");
  w.gom().flushChanges();
  const std::vector<std::string> bodies = bodiesOfType(client, SERVER_DATA_TYPE_OBJECT_REMOVED);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].size(), 16u);
  LogCapture log;
  // After the flush the object is gone, so a third removal only logs that it was not found.
  w.run("gom:removeGameObject('" + uniqueIDToString(plain) + "')");
  EXPECT_TRUE(log.contains("game object not found " + uniqueIDToString(plain))) << log.contents();
}

// A transient object of a face, as the base manager spawns it (index in the top byte; the tests
// take indices the native spawners of the test planet do not reach).
ServerGameObject* spawnTransient(GOMWorld& w, TerrainFace* face, uint64_t index) {
  // The index goes in the top byte above the face's id, so each index gives a distinct id on a
  // face. The index is also the bit that gets set in the face's transientRemovalMask in the tests
  // below.
  const uint64_t id = (index << 56) | face->uniqueID;
  auto* object = static_cast<ServerGameObject*>(
      w.gom().loadObject(id, face, face, false, nullptr, nullptr, PHYSICS_TYPE_NONE, false, RENDER_TYPE_STATIC, 3,
                         face->centerNormalized, glm::dmat3(1.0), glm::dvec3(0.0), 1.0f));
  // loadObject gives null when the id is already taken; throwing makes that visible at once
  // instead of at a later null dereference.
  if (!object) throw std::runtime_error("transient index already taken");
  // Lists the object in the face's own id set as well, as a spawned transient would be.
  face->objectIDs->insert(id);
  return object;
}

TEST(ServerGOMFlush, SavingATransientObjectMarksItsFaceAndAnnouncesItAsCreated) {
  GOMWorld w;
  const uint64_t anchor = w.create(kObjectSpot);
  TerrainFace* face = w.object(anchor)->currentFace;
  // The client joins at the face's centre, so it is near the transients spawned on that face.
  RecordingClient& client = w.join("1001", face->centerNormalized);
  w.gom().flushChanges();
  client.sent.clear();

  ServerGameObject* saved = spawnTransient(w, face, 40);
  ServerGameObject* removed = spawnTransient(w, face, 41);
  const uint64_t savedID = saved->uniqueID;
  const uint64_t removedID = removed->uniqueID;
  // One transient is saved and the other removed, in the same script before a flush. Each sets its
  // index bit on the face record: (1 << 40) | (1 << 41).
  w.run("gom:saveObject('" + uniqueIDToString(savedID) + "'); gom:removeGameObject('" + uniqueIDToString(removedID) + "')");
  w.gom().flushChanges();

  const ServerModifiedFace* record = w.terrain().getModifiedFaceIfLoaded(face->uniqueID);
  ASSERT_NE(record, nullptr);
  // Being saved and being removed both mark the face record, and
  // removedTransientObjectsMaskForFace further down reports the same two bits.
  EXPECT_EQ(record->transientRemovalMask, (1ULL << 40) | (1ULL << 41));
  // The saved transient joins the face's stored list, gets an obj record, and is announced in
  // message 10 as a stored object owned by this face.
  EXPECT_TRUE(w.terrain().getOrCreateStoredObjects(face->uniqueID).objectIDs.count(savedID));
  EXPECT_TRUE(w.object(savedID)->stored);
  GameObjectSaveData stored;
  EXPECT_TRUE(w.storedRecord(savedID, stored));
  const std::vector<ObjectsCreatedData> created = createdMessages(client);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].count(savedID));
  EXPECT_EQ(created[0].at(savedID).ownerTriID, face->uniqueID);
  EXPECT_TRUE(created[0].at(savedID).state.stored);
  EXPECT_EQ(w.gom().removedTransientObjectsMaskForFace(face), (1ULL << 40) | (1ULL << 41));
}

TEST(ServerGOMFlush, KeepingTransientObjectsAwayWalksUpToTheFirstFaceAlreadyClosed) {
  GOMWorld w;
  const uint64_t id = w.create(kObjectSpot);
  TerrainFace* finest = w.object(id)->currentFace;
  TerrainFace* parent = finest->parent;
  ServerGameObject* onFinest = spawnTransient(w, finest, 55);
  ServerGameObject* onParent = spawnTransient(w, parent, 56);
  const uint64_t onFinestID = onFinest->uniqueID;
  const uint64_t onParentID = onParent->uniqueID;

  // Walks from the object's finest face up to level 13, setting each mask to all ones. Both
  // transients, on the finest face and on its parent, become stored objects queued as created and
  // written to the object table.
  w.run("gom:preventFutureTransientObjectsNearObject('" + uniqueIDToString(id) + "')");
  for (TerrainFace* face = finest; face && face->level >= 13; face = face->parent) {
    ASSERT_NE(w.terrain().getModifiedFaceIfLoaded(face->uniqueID), nullptr) << face->level;
    EXPECT_EQ(w.terrain().getModifiedFaceIfLoaded(face->uniqueID)->transientRemovalMask, ~0ULL) << face->level;
  }
  for (uint64_t transient : {onFinestID, onParentID}) {
    EXPECT_TRUE(w.object(transient)->stored);
    EXPECT_TRUE(w.gom().createdObjectIDs.count(transient));
    GameObjectSaveData record;
    EXPECT_TRUE(w.storedRecord(transient, record));
  }
  EXPECT_TRUE(w.terrain().getOrCreateStoredObjects(finest->uniqueID).objectIDs.count(onFinestID));
  EXPECT_TRUE(w.terrain().getOrCreateStoredObjects(parent->uniqueID).objectIDs.count(onParentID));

  // A face already closed stops the walk: the parent's changed mask stays as it is.
  w.terrain().getOrCreateModifiedFace(parent->uniqueID).transientRemovalMask = 5;
  // The walk above already set the finest face's mask to ~0, so this call stops at once and the
  // parent keeps its 5.
  w.gom().makeFaceObjectsPermanent(finest);
  EXPECT_EQ(w.terrain().getModifiedFaceIfLoaded(parent->uniqueID)->transientRemovalMask, 5u);

  // Digging a corner of a face keeps its transient objects from then on.
  TerrainFace* other = w.object(w.create(kObjectSpot + glm::dvec3(3e-4, 0.0, 0.0)))->currentFace;
  const uint64_t dugID = spawnTransient(w, other, 57)->uniqueID;
  // Digging one vertex of `other` closes that face too: its mask becomes all ones, and its
  // transient is stored.
  w.terrain().digVertex(other->verts[0]->uniqueID);
  EXPECT_TRUE(w.object(dugID)->stored);
  EXPECT_EQ(w.terrain().getModifiedFaceIfLoaded(other->uniqueID)->transientRemovalMask, ~0ULL);
}

TEST(ServerGOMFlush, TenSetMembersWithAPeriodOfTwoSecondsGetAboutFiveCallsASecond) {
  GOMWorld w;
  std::string ids = "{";
  for (int i = 0; i < 10; ++i) {
    ids += "'" + uniqueIDToString(w.create(kObjectSpot * (1.0 + 1e-7 * i))) + "',";
  }
  // The callback counts calls per id and in total, and keeps the last period and speed it was
  // given.
  w.run("watchedIDs = " + ids + "}; local set = gom:createObjectSet('watched'); "
        "for _, id in ipairs(watchedIDs) do gom:addObjectToSet(id, set) end; "
        "calls = {}; total = 0; gom:setInfrequentCallbackForGameObjectsInSet(set, 'look', 2, function(id, period, speed) "
        "calls[id] = (calls[id] or 0) + 1; total = total + 1; lastPeriod = period; lastSpeed = speed end)");
  double worldTime = 0.0;
  // 600 ticks of 1/60 s are 10 s of world time. With a 2 s period, each of the 10 members is
  // called about 5 times, 50 in all, within a tolerance of 2 in total and 1 per member.
  for (int tick = 0; tick < 600; ++tick) {
    worldTime += 1.0 / 60.0;
    w.gom().update(1.0 / 60.0, worldTime, 1.0);
  }
  const int total = std::stoi(w.eval("total"));
  EXPECT_NEAR(total, 50, 2);
  EXPECT_EQ(w.eval("lastPeriod"), "2");
  EXPECT_EQ(w.eval("lastSpeed"), "1");
  for (int i = 0; i < 10; ++i) {
    const int calls = std::stoi(w.eval("calls[watchedIDs[" + std::to_string(i + 1) + "]] or 0"));
    EXPECT_NEAR(calls, 5, 1) << i;
  }
  // Paused: none.
  w.run("total = 0");
  // worldTime is held still and the speed is 0.0001. Two seconds' worth of such ticks must produce
  // no call at all.
  for (int tick = 0; tick < 120; ++tick) w.gom().update(1.0 / 60.0, worldTime, 0.0001);
  EXPECT_EQ(w.eval("total"), "0");
}

// The callback failing for one member, and the manager module's own "update" failing on every
// tick, keep neither the other members' calls nor the lazy saves from happening.
TEST(ServerGOMFlush, AnInfrequentCallbackFailingForOneMemberStillReachesTheOthers) {
  GOMWorld w;
  std::string ids = "{";
  for (int i = 0; i < 3; ++i) ids += "'" + uniqueIDToString(w.create(kObjectSpot * (1.0 + 1e-7 * i))) + "',";
  // Member 2 fails on every call, and the manager module's update is replaced by one that always
  // fails. A lazy save for member 1 is queued before the ticks start.
  w.run("watchedIDs = " + ids + "}; local set = gom:createObjectSet('watched'); "
        "for _, id in ipairs(watchedIDs) do gom:addObjectToSet(id, set) end; "
        "calls = {}; gom:setInfrequentCallbackForGameObjectsInSet(set, 'look', 1, function(id) "
        "calls[id] = (calls[id] or 0) + 1; if id == watchedIDs[2] then error('callback broke') end end); "
        "vxrequire('server/serverGOM').update = function() error('manager update broke') end; "
        "gom:setLazyPrivateState(watchedIDs[1], { kept = true }); "
        "gom:saveLazyPrivateStateForObjectWithID(watchedIDs[1])");
  // Ids travel as hex strings, so base 16 turns the script's id back into a number.
  const uint64_t lazyID = std::stoull(w.eval("watchedIDs[1]"), nullptr, 16);
  LogCapture log;
  double worldTime = 0.0;
  // 120 ticks at 1/60 s are 2 s. With a 1 s period, each member, the failing one included, gets
  // about 2 calls.
  for (int tick = 0; tick < 120; ++tick) {
    worldTime += 1.0 / 60.0;
    w.gom().update(1.0 / 60.0, worldTime, 1.0);
  }
  EXPECT_TRUE(log.contains("callback broke"));
  EXPECT_TRUE(log.contains("manager update broke"));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NEAR(std::stoi(w.eval("calls[watchedIDs[" + std::to_string(i) + "]] or 0")), 2, 1) << i;
  }
  // Every lazy-save bucket came round: the lazy state is written.
  EXPECT_FALSE(w.objectTable().dataForKey("z" + gameObjectSaveDataKey(lazyID)).empty());
}

TEST(ServerGOMWorld, AClientAsksForAFacesStoredObjects) {
  GOMWorld w;
  RecordingClient& client = w.join("1001", kObjectSpot);
  const uint64_t id = w.create(kObjectSpot, "sharedState = { n = 1 }");
  const FaceID faceID = w.object(id)->ownerFace->uniqueID;
  // Changes the shared state without saving it, so the loaded object's current n (2) differs from
  // the stored n (1).
  w.run("gom:setSharedState('" + uniqueIDToString(id) + "', { n = 2 })");

  // Sends a face-objects request for the owner face as if it came from `sender`, frees the
  // request, and decodes the single FACE_OBJECT_STATES reply. If no reply arrives, the states stay
  // empty.
  auto ask = [&](RecordingClient& sender) {
    sender.sent.clear();
    ServerData request = makeServerData(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, encodeRequestFaceObjects(faceID));
    w.h.server->handleClientData(&sender, request);
    freeServerData(request);
    const std::vector<std::string> bodies = bodiesOfType(sender, SERVER_DATA_TYPE_FACE_OBJECT_STATES);
    FaceObjectStatesData states;
    EXPECT_EQ(bodies.size(), 1u);
    if (!bodies.empty()) {
      EXPECT_TRUE(decodeFaceObjectStates(bodies[0], states));
    }
    return states;
  };
  // Reads field n out of a serialized shared state from the reply.
  auto sharedN = [&](const GameObjectSharedServerStateSaveData& state) {
    LuaRef value(w.lua().state());
    EXPECT_TRUE(deserializeLuaValue(value, state.sharedState));
    return LuaRef(value["n"]).cast<int>();
  };
  // A loaded object as it is now.
  FaceObjectStatesData states = ask(client);
  EXPECT_EQ(states.faceID, faceID);
  ASSERT_EQ(states.objects.size(), 1u);
  EXPECT_EQ(sharedN(states.objects.at(id)), 2);

  // Not loaded: as stored.
  w.reopen();
  // Joining at a different direction keeps the object's face unloaded, as the next assert checks,
  // so the reply has to come from storage.
  RecordingClient& again = w.join("1001", glm::dvec3(0.0, -1.0, 0.0));
  ASSERT_EQ(w.object(id), nullptr);
  states = ask(again);
  ASSERT_EQ(states.objects.size(), 1u);
  EXPECT_EQ(sharedN(states.objects.at(id)), 1);
  // A second request is answered too and still lists the object.
  EXPECT_TRUE(ask(again).objects.count(id));
}

// What the scripts make in a tick's "update" is sent by the next tick's flush.
TEST(ServerGOMWorld, ObjectsMadeInATicksUpdateReachClientsWithTheNextFlush) {
  // A world module that makes one object during update whenever makeAt is set, then clears makeAt
  // so no second object is made.
  GOMWorld w(std::vector<std::pair<std::string, std::string>>{{"server/serverWorld",
               "local m = {} function m:setBridge(b) end function m:update() if makeAt then "
               "madeID = vxrequire('server/serverGOM').bridge:createGameObject({ objectTypeIndex = 4, addLevel = 20, "
               "renderType = 1, pos = makeAt }); makeAt = nil end end return m"}});
  RecordingClient& client = w.join("1001", kObjectSpot);
  w.run("makeAt = " + luaVec3(kObjectSpot));
  // After this tick the object exists, yet no creation message has gone out.
  w.tick();
  EXPECT_NE(w.eval("tostring(madeID)"), "nil");
  EXPECT_TRUE(createdMessages(client).empty());
  // The second tick's flush announces it.
  w.tick();
  const std::vector<ObjectsCreatedData> created = createdMessages(client);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].count(std::stoull(w.eval("madeID"), nullptr, 16)));
}

}  // namespace
}  // namespace server_test
