// The server object manager's storage: the id counter, creation from script tables, the records
// written at once, lazy saves spread over ticks, loading a face's stored objects, and that nothing
// the scripts asked to keep is lost when objects or the manager go.
#include <gtest/gtest.h>

#include <map>

#include <glm/geometric.hpp>

#include "ServerGOMTestSupport.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "scripting/bind/Bind.h"
#include "terrain/EngineEnums.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

// Starts the counter at 0, so a failed decode, reported by the EXPECT, still returns a defined
// value.
ServerGOMSaveData counterRecord(GOMWorld& w) {
  ServerGOMSaveData record;
  record.uniqueIDCounter = 0;
  EXPECT_TRUE(decodeServerGOMSaveData(w.gom().gomDatabase->dataForKey("gameObjectManager"), record));
  return record;
}

TEST(ServerGOMIds, IdsEndIn21TheCounterIsWrittenAtOnceAndAReloadContinuesIt) {
  GOMWorld w;
  // Ids are counter * 32 + 21, printed in hex: 1 gives 0x35 and 2 gives 0x55. The stored counter,
  // 3, is the next value, written as soon as an id is reserved.
  EXPECT_EQ(w.eval("gom:reserveUniqueID()"), "35");
  EXPECT_EQ(w.eval("gom:reserveUniqueID()"), "55");
  EXPECT_EQ(counterRecord(w).uniqueIDCounter, 3u);

  // A creation that fails still uses its id.
  LogCapture log;
  // addLevel 99 is refused, yet the id 0x75 it reserved is spent. The counter reads 4, and the
  // next creation gets 4 * 32 + 21 = 0x95.
  EXPECT_EQ(w.eval("tostring(gom:createGameObject({ objectTypeIndex = 4, addLevel = 99, renderType = 1, pos = " +
                   luaVec3(kObjectSpot) + " }))"),
            "nil");
  EXPECT_EQ(counterRecord(w).uniqueIDCounter, 4u);
  const uint64_t made = w.create();
  EXPECT_EQ(made, 0x95u);

  // A duplicate is refused and changes nothing.
  EXPECT_EQ(w.eval("tostring(gom:createGameObjectWithID('95', { objectTypeIndex = 5, addLevel = 20, renderType = 1, pos = " +
                   luaVec3(kObjectSpot * 1.001) + " }))"),
            "nil");
  // Asking for 0x95 again logs a duplicate, and the existing object keeps type 4 instead of taking
  // 5.
  EXPECT_TRUE(log.contains("ERROR:Trying to create duplicate object:95")) << log.contents();
  EXPECT_EQ(w.object(made)->objectTypeIndex, 4u);
  // Id 0 is refused as well.
  EXPECT_EQ(w.eval("tostring(gom:createGameObjectWithID('0', { objectTypeIndex = 5, addLevel = 20, renderType = 1, pos = " +
                   luaVec3(kObjectSpot) + " }))"),
            "nil");

  w.reopen();
  // After reopening, the stored counter 5 gives 5 * 32 + 21 = 0xb5.
  EXPECT_EQ(w.eval("gom:reserveUniqueID()"), "b5");
}

TEST(ServerGOMIds, AnUnreadableCounterResumesAboveTheLargestStoredIdInsteadOfReissuingIds) {
  GOMWorld w;
  const uint64_t first = w.create();
  const uint64_t second = w.create(kObjectSpot * 1.0001);
  ASSERT_EQ(second, 0x55u);
  EXPECT_EQ(first, 0x35u);
  // A record that exists but does not decode (two bytes of a u32 version).
  w.gom().gomDatabase->setData(std::string("\x01\x00", 2), "gameObjectManager");

  LogCapture log;
  w.reopen();
  EXPECT_TRUE(log.contains("ERROR:The object manager's id counter does not decode")) << log.contents();
  // The counter record does not decode, so the manager resumes above the largest stored id. That
  // id is 0x55, counter 2, so the next is 3 * 32 + 21 = 0x75. The stored object still reads back.
  EXPECT_EQ(w.eval("gom:reserveUniqueID()"), "75");
  GameObjectSaveData record;
  EXPECT_TRUE(w.storedRecord(second, record));
}

// Creation tables that are not what the engine reads raise a Lua argument error in the calling
// script and create nothing, as does an addLevel whose owner face would never load its stored
// objects (below 14); an addLevel above subdivisions + 1 is logged and gives nil.
TEST(ServerGOMCreation, MalformedTablesAreScriptErrorsAndBadAddLevelsAreRefused) {
  GOMWorld w;
  const std::string pos = luaVec3(kObjectSpot);
  // Each case holds a label for the trace, the table's fields, and text the Lua error must
  // contain.
  struct Case {
    const char* name;
    std::string table;
    const char* errorMentions;
  };
  const std::vector<Case> errors = {
      {"pos is a plain table", "objectTypeIndex = 4, addLevel = 20, renderType = 1, pos = { 0.5, 0.5, 0.7 }", "pos"},
      {"pos is a number", "objectTypeIndex = 4, addLevel = 20, renderType = 1, pos = 5", "pos"},
      {"pos is missing", "objectTypeIndex = 4, addLevel = 20, renderType = 1", "pos"},
      {"rotation is text", "objectTypeIndex = 4, addLevel = 20, renderType = 1, rotation = 'r', pos = " + pos, "rotation"},
      {"rotation is a vector", "objectTypeIndex = 4, addLevel = 20, renderType = 1, rotation = " + pos + ", pos = " + pos,
       "rotation"},
      {"velocity is a vec2", "objectTypeIndex = 4, addLevel = 20, renderType = 1, velocity = vxrequire('common/vxm').vec2(1, 2), pos = " + pos,
       "velocity"},
      {"objectTypeIndex is missing", "addLevel = 20, renderType = 1, pos = " + pos, "objectTypeIndex"},
      {"renderType is missing", "objectTypeIndex = 4, addLevel = 20, pos = " + pos, "renderType"},
      {"addLevel is text", "objectTypeIndex = 4, addLevel = 'x', renderType = 1, pos = " + pos, "addLevel"},
      {"addLevel 13: a level-12 owner", "objectTypeIndex = 4, addLevel = 13, renderType = 1, pos = " + pos,
       "\"addLevel\" of the creation table must be at least 14"},
      {"addLevel 1: a base face owner", "objectTypeIndex = 4, addLevel = 1, renderType = 1, pos = " + pos,
       "addLevel"},
      {"addLevel 0", "objectTypeIndex = 4, addLevel = 0, renderType = 1, pos = " + pos, "addLevel"},
      {"addLevel -3", "objectTypeIndex = 4, addLevel = -3, renderType = 1, pos = " + pos, "addLevel"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.name);
    // errorOf runs the call and returns its error text. No object may exist after any case.
    const std::string error = w.errorOf("gom:createGameObject({ " + c.table + " })");
    EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    EXPECT_TRUE(w.gom().objects.empty());
  }

  const int32_t subdivisions = w.gom().subdivisions;
  // Levels past subdivisions + 1 are not script errors: they log an "ERROR:addLevel" line and
  // return nil.
  for (int addLevel : {subdivisions + 2, subdivisions + 40}) {
    SCOPED_TRACE(addLevel);
    LogCapture log;
    EXPECT_EQ(w.eval("tostring(gom:createGameObject({ objectTypeIndex = 4, renderType = 1, pos = " + pos +
                     ", addLevel = " + std::to_string(addLevel) + " }))"),
              "nil");
    EXPECT_TRUE(log.contains("ERROR:addLevel")) << log.contents();
  }
  EXPECT_TRUE(w.gom().objects.empty());
}

TEST(ServerGOMCreation, AnObjectOnAnUnloadedFaceLoadsItAndIsStoredAtOnce) {
  GOMWorld w;
  // The level-19 face at the spot is not loaded yet, so creating the object must load it.
  const FaceID ownerID = faceIDForDirectionAtLevel(kObjectSpot, 19);
  ASSERT_EQ(w.terrain().getFaceWithID(ownerID), nullptr);

  const uint64_t id = w.create(kObjectSpot, "scale = 0.1, hasPhysics = true, velocity = " +
                                               luaVec3(glm::dvec3(1.0, 2.0, 3.0)) +
                                               ", sharedState = { colour = 'red' }, privateState = { secret = 7 }");
  ASSERT_NE(id, 0u);
  ServerGameObject* object = w.object(id);
  ASSERT_NE(object, nullptr);
  ASSERT_NE(object->ownerFace, nullptr);
  EXPECT_EQ(object->ownerFace->uniqueID, ownerID);
  // The current face is the finest there is, subdivisions - 1, while the owner stays at level 19.
  EXPECT_EQ(object->currentFace->level, w.gom().subdivisions - 1);
  // The face is loaded through a temporary anchor held by the terrain.
  EXPECT_FALSE(w.terrain().temporaryAnchors.empty());
  EXPECT_TRUE(object->ownerFace->objectIDs->count(id));
  EXPECT_TRUE(object->currentFace->objectIDs->count(id));
  // The owner's stored list holds the id at once, before any tick.
  EXPECT_TRUE(w.terrain().getOrCreateStoredObjects(ownerID).objectIDs.count(id));

  // The record lies under the id's 8 little-endian bytes before any tick.
  const std::string key = gameObjectSaveDataKey(id);
  // 0x35 followed by seven zero bytes.
  EXPECT_EQ(key, std::string("\x35\0\0\0\0\0\0\0", 8));
  GameObjectSaveData record;
  ASSERT_TRUE(w.storedRecord(id, record));
  EXPECT_EQ(record.sharedServerState.physicsType, 6u);
  // Scale is kept as a float, so 0.1 comes back as 0.1f widened to double.
  EXPECT_EQ(record.sharedServerState.scale, static_cast<double>(0.1f));
  EXPECT_EQ(record.sharedServerState.velocity, glm::dvec3(1.0, 2.0, 3.0));
  EXPECT_TRUE(record.sharedServerState.stored);
  // The object was never anchored, so both the anchor type and the anchor face are 0.
  EXPECT_EQ(record.anchorType, 0);
  EXPECT_EQ(record.anchorFaceID, 0u);
  LuaRef shared(w.lua().state());
  ASSERT_TRUE(deserializeLuaValue(shared, record.sharedServerState.sharedState));
  EXPECT_EQ(LuaRef(shared["colour"]).cast<std::string>(), "red");
  EXPECT_FALSE(record.privateState.empty());

  const uint64_t plain = w.create(kObjectSpot * 1.0001, "hasPhysics = false");
  // hasPhysics = false gives PHYSICS_TYPE_NONE.
  EXPECT_EQ(w.object(plain)->physicsType, PHYSICS_TYPE_NONE);
  // Never anchored, no states: 187 bytes.
  EXPECT_EQ(w.objectTable().dataForKey(gameObjectSaveDataKey(plain)).size(), 187u);
}

TEST(ServerGOMCreation, TheObjectTableShowsTheStatesThemselvesInItsKeys) {
  GOMWorld w;
  const uint64_t id = w.create(kObjectSpot, "sharedState = { n = 1 }");
  // No private or lazy state was given at creation, so both read nil in the table.
  LuaRef table = w.object(id)->pushLuaTable();
  lua_State* L = w.lua().state();
  EXPECT_EQ(LuaRef(table["uniqueID"]).cast<std::string>(), uniqueIDToString(id));
  EXPECT_TRUE(LuaRef(table["stored"]).cast<bool>());
  EXPECT_EQ(LuaRef(table["objectTypeIndex"]).cast<int>(), 4);
  EXPECT_TRUE(LuaRef(table["privateState"]).isNil());
  EXPECT_TRUE(LuaRef(table["lazyPrivateState"]).isNil());
  // Changing the table's shared state changes the object's, and the next store.
  vxbind::setGlobal(L, "objectTable", table);
  // Writing through the table changes the object itself. storeObject then records n = 2 without
  // any setSharedState call.
  w.run("objectTable.sharedState.n = 2");
  w.gom().storeObject(w.object(id));
  GameObjectSaveData record;
  ASSERT_TRUE(w.storedRecord(id, record));
  LuaRef shared(L);
  ASSERT_TRUE(deserializeLuaValue(shared, record.sharedServerState.sharedState));
  EXPECT_EQ(LuaRef(shared["n"]).cast<int>(), 2);
}

TEST(ServerGOMLazySaves, RequestsQueueOnceSpreadOverBucketsAndEachLandsWithin32Ticks) {
  GOMWorld w;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 33; ++i) {
    ids.push_back(w.create(kObjectSpot * (1.0 + 1e-6 * i), "lazyPrivateState = { n = " + std::to_string(i) + " }"));
    ASSERT_NE(ids.back(), 0u);
  }
  ServerGOM& gom = w.gom();
  const std::string first = uniqueIDToString(ids[0]);
  // Requesting the same id twice queues it once, in bucket 0, and moves the insert index to 1.
  w.run("gom:saveLazyPrivateStateForObjectWithID('" + first + "'); gom:saveLazyPrivateStateForObjectWithID('" + first + "')");
  EXPECT_EQ(gom.lazySaveBuckets[0].size(), 1u);
  EXPECT_EQ(gom.lazySaveInsertIndex, 1);
  for (size_t i = 1; i < ids.size(); ++i) {
    // 32 more ids fill buckets 1 to 31 and wrap round to bucket 0, which then holds two.
    w.run("gom:saveLazyPrivateStateForObjectWithID('" + uniqueIDToString(ids[i]) + "')");
  }
  EXPECT_EQ(gom.lazySaveBuckets[0].size(), 2u);
  for (int b = 1; b < ServerGOM::kLazySaveBucketCount; ++b) EXPECT_EQ(gom.lazySaveBuckets[static_cast<size_t>(b)].size(), 1u);
  // Nothing is written yet: each queued save waits for its bucket's tick.
  for (uint64_t id : ids) EXPECT_FALSE(w.objectTable().hasKey(gameObjectLazyPrivateSaveDataKey(id)));

  // One tick per bucket writes every queued save, each with its own n.
  w.tick(ServerGOM::kLazySaveBucketCount);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string bytes = w.objectTable().dataForKey(gameObjectLazyPrivateSaveDataKey(ids[i]));
    GameObjectLazyPrivateSaveData record;
    ASSERT_TRUE(decodeGameObjectLazyPrivateSaveData(bytes, record, ids[i])) << i;
    LuaRef value(w.lua().state());
    ASSERT_TRUE(deserializeLuaValue(value, record.lazyPrivateState));
    EXPECT_EQ(LuaRef(value["n"]).cast<int>(), static_cast<int>(i));
    // Once the save is written, the object's queued flag is back to 0.
    EXPECT_EQ(w.object(ids[i])->lazySaveQueued, 0);
  }
  // The lazy key is one byte longer than the 8-byte record key.
  EXPECT_EQ(std::string(gameObjectLazyPrivateSaveDataKey(ids[0])).size(), 9u);
}

TEST(ServerGOMLoading, AStoredObjectComesBackWithItsFaceWithoutItsVelocity) {
  GOMWorld w;
  const uint64_t id = w.create(kObjectSpot, "velocity = " + luaVec3(glm::dvec3(4.0, 5.0, 6.0)) +
                                                ", sharedState = { colour = 'blue' }, privateState = { p = 1 }, "
                                                "lazyPrivateState = { l = 2 }, scale = 1.5");
  const std::string hex = uniqueIDToString(id);
  // The client id "abc" is read as hex, so it is kept as 0xabc.
  w.run("gom:setAlwaysSendForObjectWithID('" + hex + "', 'abc', true)");
  w.run("gom:saveLazyPrivateStateForObjectWithID('" + hex + "')");
  // Ticks through every bucket, so the lazy state is on disk before the reopen.
  w.tick(ServerGOM::kLazySaveBucketCount);
  const glm::dvec3 pos = w.object(id)->pos;

  w.reopen();
  ASSERT_EQ(w.object(id), nullptr);
  // Anchoring the level-21 face at the spot loads the owner face above it, and with it the stored
  // object.
  w.terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kObjectSpot, 21), 21);
  ServerGameObject* object = w.object(id);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->stored);
  EXPECT_EQ(object->pos, pos);
  // Position and scale come back as stored, but velocity does not: the loaded object is at rest.
  EXPECT_EQ(object->velocity, glm::dvec3(0.0));
  EXPECT_EQ(object->scale, 1.5);
  EXPECT_EQ(object->alwaysSendClientIDs, std::set<uint64_t>{0xabc});
  ASSERT_TRUE(object->sharedState && object->privateState && object->lazyPrivateState);
  EXPECT_EQ(LuaRef(object->sharedState->get()["colour"]).cast<std::string>(), "blue");
  EXPECT_EQ(LuaRef(object->privateState->get()["p"]).cast<int>(), 1);
  EXPECT_EQ(LuaRef(object->lazyPrivateState->get()["l"]).cast<int>(), 2);
  EXPECT_TRUE(object->ownerFace->objectIDs->count(id));
  // The scripts heard of it.
  EXPECT_EQ(w.eval("vxrequire('server/serverGOM').loadedObjects['" + hex + "'] ~= nil"), "true");
}

// Every addLevel a creation accepts names an owner face whose creation loads its stored objects,
// so each object is loaded again once its place is.
TEST(ServerGOMLoading, AnObjectMadeWithEachAcceptedAddLevelComesBackAfterARestart) {
  GOMWorld w;
  const int32_t subdivisions = w.gom().subdivisions;
  std::map<int, uint64_t> made;
  // Tries each addLevel from kMinAddLevel up to subdivisions + 1. A refused level returns "0" and
  // is left out of `made`.
  for (int addLevel = ServerGOM::kMinAddLevel; addLevel <= subdivisions + 1; ++addLevel) {
    const glm::dvec3 pos = kObjectSpot * (1.0 + 1e-7 * addLevel);
    const std::string id = w.eval("gom:createGameObject({ objectTypeIndex = 4, renderType = 1, pos = " +
                                  luaVec3(pos) + ", addLevel = " + std::to_string(addLevel) + " }) or '0'");
    if (id != "0") made[addLevel] = std::stoull(id, nullptr, 16);
  }
  // The finest owner level there is, subdivisions - 1, is the largest accepted.
  ASSERT_EQ(made.size(), static_cast<size_t>(subdivisions + 1 - ServerGOM::kMinAddLevel));
  for (const auto& [addLevel, id] : made) {
    // The owner level is addLevel - 1; for example, 20 gives a level-19 owner.
    EXPECT_EQ(w.object(id)->ownerFace->level, addLevel - 1) << addLevel;
  }

  // Reopening unloads every object.
  w.reopen();
  for (const auto& [addLevel, id] : made) EXPECT_EQ(w.object(id), nullptr) << addLevel;
  // All stand in one column of faces: loading its finest face loads every owner face above it.
  w.terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kObjectSpot, subdivisions - 1),
                                          static_cast<uint8_t>(subdivisions - 1));
  for (const auto& [addLevel, id] : made) {
    SCOPED_TRACE(addLevel);
    ServerGameObject* object = w.object(id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->ownerFace->level, addLevel - 1);
  }
}

TEST(ServerGOMLoading, AnUndecodableRecordIsSkippedWithALineNamingItsId) {
  GOMWorld w;
  const uint64_t broken = w.create(kObjectSpot);
  const uint64_t kept = w.create(kObjectSpot * (1.0 + 1e-7));
  const std::string bytes = w.objectTable().dataForKey(gameObjectSaveDataKey(broken));
  // Cut in the middle of the shared state.
  w.objectTable().setData(bytes.substr(0, 60), gameObjectSaveDataKey(broken));
  LogCapture log;
  w.reopen();
  // Loading the face skips `broken` with a log line, while `kept` still loads.
  w.terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kObjectSpot, 21), 21);
  EXPECT_EQ(w.object(broken), nullptr);
  EXPECT_NE(w.object(kept), nullptr);
  EXPECT_TRUE(log.contains("ERROR:Failed to read obj record " + uniqueIDToString(broken))) << log.contents();

  // A count that the bytes cannot hold fails before anything is allocated.
  std::string huge = w.objectTable().dataForKey(gameObjectSaveDataKey(kept));
  // Bytes 17 to 24 set to 0xff form the oversized count described above.
  for (size_t i = 0; i < 8; ++i) huge[17 + i] = '\xff';
  GameObjectSaveData record;
  EXPECT_FALSE(decodeGameObjectSaveData(huge, record, kept));
}

// An unloaded face's object, or a destroyed manager, writes the stores and lazy saves still
// waiting for their flush or bucket.
TEST(ServerGOMLoading, PendingStoresAndLazySavesAreWrittenWhenObjectsOrTheManagerGo) {
  GOMWorld w;
  // On faces of its own: its faces merge away below.
  const glm::dvec3 elsewhere = kObjectSpot + glm::dvec3(3e-4, 0.0, 0.0);
  const uint64_t withFace = w.create(elsewhere, "sharedState = { n = 1 }, lazyPrivateState = { l = 1 }");
  const uint64_t withWorld = w.create(kObjectSpot, "sharedState = { n = 1 }, lazyPrivateState = { l = 1 }");
  const uint64_t removed = w.create(kObjectSpot * 1.0001);
  const FaceID removedOwner = w.object(removed)->ownerFace->uniqueID;
  for (uint64_t id : {withFace, withWorld}) {
    const std::string hex = uniqueIDToString(id);
    // Each object gets a store and a lazy save queued with n = 2 and l = 2.
    w.run("local o = '" + hex + "'; gom:setSharedState(o, { n = 2 }); gom:setLazyPrivateState(o, { l = 2 }); "
          "gom:saveObject(o); gom:saveLazyPrivateStateForObjectWithID(o)");
  }
  // The faces of the first one are merged away before any flush, deepest first, as the terrain
  // merges them.
  TerrainFace* owner = w.object(withFace)->ownerFace;
  ASSERT_NE(owner, w.object(withWorld)->ownerFace);
  // The owner goes last, once the loop reaches it. After that the object is unloaded.
  for (TerrainFace* face = w.object(withFace)->currentFace; face != owner; face = face->parent) {
    w.gom().faceWillBeRemoved(face);
  }
  w.gom().faceWillBeRemoved(owner);
  ASSERT_EQ(w.object(withFace), nullptr);

  auto sharedN = [&](GOMWorld& world, uint64_t id) {
    GameObjectSaveData record;
    if (!world.storedRecord(id, record)) return -1;
    LuaRef value(world.lua().state());
    if (!deserializeLuaValue(value, record.sharedServerState.sharedState)) return -2;
    return LuaRef(value["n"]).cast<int>();
  };
  auto lazyL = [&](GOMWorld& world, uint64_t id) {
    GameObjectLazyPrivateSaveData record;
    if (!decodeGameObjectLazyPrivateSaveData(world.objectTable().dataForKey(gameObjectLazyPrivateSaveDataKey(id)),
                                             record, id)) {
      return -1;
    }
    LuaRef value(world.lua().state());
    if (!deserializeLuaValue(value, record.lazyPrivateState)) return -2;
    return LuaRef(value["l"]).cast<int>();
  };
  // Its pending store and lazy save were written as it went.
  EXPECT_EQ(sharedN(w, withFace), 2);
  EXPECT_EQ(lazyL(w, withFace), 2);

  // The world goes without another tick, a removal still waiting for its flush.
  w.run("gom:removeGameObject('" + uniqueIDToString(removed) + "')");
  // Reopening destroys the manager. It must write the pending saves of withWorld and drop
  // `removed` from its owner's stored list.
  w.reopen();
  EXPECT_EQ(sharedN(w, withWorld), 2);
  EXPECT_EQ(lazyL(w, withWorld), 2);
  EXPECT_EQ(sharedN(w, withFace), 2);
  EXPECT_FALSE(w.terrain().getOrCreateStoredObjects(removedOwner).objectIDs.count(removed));
  // Loading the spot again brings back withWorld but not the removed object.
  w.terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kObjectSpot, 21), 21);
  EXPECT_NE(w.object(withWorld), nullptr);
  EXPECT_EQ(w.object(removed), nullptr);
}

}  // namespace
}  // namespace server_test
