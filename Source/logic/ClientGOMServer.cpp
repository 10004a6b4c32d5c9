// The client object manager's side of the server's object messages: removals with their
// notifications (4), updates (9), created objects (10) and the stored objects of a face (12), the
// request for a face's stored objects (client data 19), and the removal of transient objects the
// server marked as gone.
//
// A state or update from the server whose position, rotation, velocity or scale is not finite, or
// whose position is zero, is dropped with an "ERROR:" line: the values would reach the faces, the
// physics world and the renderer. Scripts called on the way may unload the object: each later step
// looks it up again and stops when it is gone.
#include <cmath>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "logic/ClientGOM.h"
#include "objects/Physics.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Terrain.h"

namespace {

// Each of the three components must be finite: a NaN or an infinity in any one of them fails the
// whole vector.
bool finite(const glm::dvec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// glm matrices index by column, so this tests the three columns as vectors, and thereby all nine
// entries.
bool finite(const glm::dmat3& m) { return finite(m[0]) && finite(m[1]) && finite(m[2]); }

// False, with the line logged, for a transform the client cannot place.
bool acceptableTransform(uint64_t objectID, const char* message, const glm::dvec3& pos,
                         const glm::dmat3& rotation, const glm::dvec3& velocity, double scale) {
  // Besides finiteness, the position must be non-zero. A squared length of 0 rejects the origin,
  // which loadServerObject could not normalize into a direction for its face descent. Scale is
  // only tested for finiteness, so zero or negative scales pass.
  if (finite(pos) && finite(rotation) && finite(velocity) && std::isfinite(scale) &&
      glm::dot(pos, pos) > 0.0) {
    return true;
  }
  // `message` names the path ("update", "creation" or "state"), and the object ID is printed in
  // hex.
  VXLog("ERROR: dropping server object %s for %llx: its position, rotation, velocity or scale is not "
        "usable",
        message, static_cast<unsigned long long>(objectID));
  return false;
}

// Server state saves carry the same four values as an update, so they are checked the same way.
bool acceptableState(uint64_t objectID, const char* message,
                     const GameObjectSharedServerStateSaveData& state) {
  return acceptableTransform(objectID, message, state.pos, state.rotation, state.velocity, state.scale);
}

// A serialised Lua value, or nil when the text is empty (or does not decode, which is logged).
LuaRef deserializedOrNil(lua_State* L, const std::string& bytes) {
  // The value starts as nil and stays nil for empty text. The decode result is not checked here.
  LuaRef value(L);
  if (!bytes.empty()) deserializeLuaValue(value, bytes);
  return value;
}

// The scripts' notifications table: nil for none, else an array of { typeIndex = n, userData =
// value } (no "userData" key when its text is empty).
LuaRef notificationsTable(lua_State* L, const std::vector<ObjectNotification>& notifications) {
  // An empty list gives nil rather than an empty table.
  if (notifications.empty()) return LuaRef(L);
  LuaRef table = LuaRef::newTable(L);
  // Lua arrays are 1-based. For example, three notifications land at keys 1, 2 and 3.
  int index = 1;
  for (const ObjectNotification& notification : notifications) {
    LuaRef entry = LuaRef::newTable(L);
    entry["typeIndex"] = notification.typeIndex;
    if (!notification.userData.empty()) {
      LuaRef userData(L);
      // The key is set only when decoding succeeds. An entry whose user data fails to decode keeps
      // just its typeIndex.
      if (deserializeLuaValue(userData, notification.userData)) entry["userData"] = userData;
    }
    table[index++] = entry;
  }
  return table;
}

}  // namespace

// --- Helpers --------------------------------------------------------------------------------------

void ClientGOM::sendFaceObjectsRequest(uint64_t faceID) {
  // The counter rises even when there is no owner to send through. applyFaceObjectStates compares
  // it with the count of arrived answers to decide when the world is ready.
  const std::string body = encodeRequestFaceObjects(faceID);
  if (owner) owner->sendToServer(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, body.data(), body.size());
  ++totalRequestedStoredObjectsCount;
}

// Returns false only when the object is gone, either before or after the script. Callers stop on
// false. An unchanged flag returns true without calling the script.
bool ClientGOM::applyServerDynamicPhysics(uint64_t objectID, bool dynamicPhysics, bool snap,
                                          const glm::dvec3& pos, const glm::dmat3& rotation,
                                          const glm::dvec3& velocity) {
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return false;
  if (object->dynamicPhysics == dynamicPhysics) return true;
  object->setDynamicPhysics(dynamicPhysics);
  if (objectDynamicPhysicsChangedFunction) {
    VXLuaRefCall(*objectDynamicPhysicsChangedFunction, objectID, dynamicPhysics);
    object = getClientObject(objectID);
    if (!object) return false;
  }
  // Turning dynamic physics off snaps the object to the server transform when the caller will not
  // snap it itself and its detailLevel is below finestLevel() - 1. For example, with finestLevel()
  // 10, level 8 snaps and level 9 does not.
  if (!snap && !dynamicPhysics && object->detailLevel < finestLevel() - 1) {
    snapObject(objectID, pos, rotation, velocity);
    if (!getObject(objectID)) return false;
  }
  return true;
}

// The type index is written before the script runs, so the script already sees it on the object.
// The physics record and camera influence are updated only if the object survives the script.
bool ClientGOM::applyServerTypeChange(uint64_t objectID, uint32_t objectTypeIndex, const LuaRef& delta,
                                      const LuaRef& sharedState, const glm::dvec3& pos,
                                      const glm::dmat3& rotation, double scale) {
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return false;
  object->objectTypeIndex = objectTypeIndex;
  if (objectTypeChangedFunction) {
    // The level passed is the current face's level when the object has a face, else its
    // detailLevel.
    const int32_t level = object->currentFace ? object->currentFace->level : object->detailLevel;
    VXLuaRefCall(*objectTypeChangedFunction, objectID, objectTypeIndex, delta, sharedState, pos,
                 rotation, scale, level, variationsTableForObject(object));
    object = getClientObject(objectID);
    if (!object) return false;
  }
  if (physics) {
    auto record = physics->objectRecords.find(objectID);
    if (record != physics->objectRecords.end()) record->second.objectTypeIndex = objectTypeIndex;
  }
  addCameraHeightInfluence(object);
  return true;
}

// --- Messages ---------------------------------------------------------------------------------------

void ClientGOM::applyRemovalNotifications(uint64_t objectID,
                                          const std::vector<ObjectNotification>& notifications) {
  if (!notificationsForRemovalFunction) return;
  VXLuaRefCall(*notificationsForRemovalFunction, objectID,
               notificationsTable(luaEnvironment->state(), notifications));
}

// Validation comes first, so a rejected update reaches neither the scripts nor the unloaded-object
// path.
void ClientGOM::applyObjectUpdate(uint64_t objectID, const ObjectUpdateData& update) {
  if (!acceptableTransform(objectID, "update", update.pos, update.rotation, update.velocity, update.scale)) {
    return;
  }
  lua_State* L = luaEnvironment->state();
  // The delta and notifications are decoded once and shared by whichever script call follows.
  const LuaRef delta = deserializedOrNil(L, update.sharedStateDelta);
  const LuaRef notifications = notificationsTable(L, update.notifications);

  ClientGameObject* object = getClientObject(objectID);
  // For an object not loaded here, the manager module's unloadedObjectUpdate gets the data and
  // nothing is stored.
  if (!object) {
    if (managerModule) {
      managerModule->callFunction("unloadedObjectUpdate", objectID, delta, notifications, update.pos,
                                  update.rotation, update.scale);
    }
    return;
  }
  // A mismatch in the stored flag is not resolved here. The face's stored objects are
  // re-requested, but only when the object has an owner face.
  if (update.stored != object->stored) {
    // The server's full state (message 12) answers; nothing of this update is applied.
    if (object->ownerFace) sendFaceObjectsRequest(object->ownerFace->uniqueID);
    return;
  }
  // These are written before any script runs, so they hold even if a later script unloads the
  // object.
  object->serverPos = update.pos;
  object->serverRotation = update.rotation;
  object->physicsType = static_cast<int32_t>(update.physicsType);

  if (!applyServerDynamicPhysics(objectID, update.dynamicPhysics, update.snap, update.pos,
                                 update.rotation, update.velocity)) {
    return;
  }
  // Refetched because scripts run by applyServerDynamicPhysics may have changed the object table.
  object = getClientObject(objectID);
  // An update passes its delta and a nil shared state. applyFaceObjectStates does the reverse,
  // passing a nil delta and the full shared state.
  if (update.objectTypeIndex != object->objectTypeIndex &&
      !applyServerTypeChange(objectID, update.objectTypeIndex, delta, LuaRef(L), update.pos,
                             update.rotation, update.scale)) {
    return;
  }
  // The snap follows the type change, so it applies to the object as retyped.
  if (update.snap) {
    snapObject(objectID, update.pos, update.rotation, update.velocity);
    if (!getObject(objectID)) return;
  }
  // The update script runs last, only if every earlier step left the object loaded.
  if (serverUpdateFunction) {
    VXLuaRefCall(*serverUpdateFunction, objectID, delta, notifications, update.pos, update.rotation,
                 update.scale);
  }
}

// Already loaded objects get only the stored flag, server transform and physics type, plus the
// full-state script. Unloaded ones are loaded only when their owner face (ownerTriID) exists;
// otherwise they are skipped.
void ClientGOM::applyCreatedObjects(const ObjectsCreatedData& created) {
  lua_State* L = luaEnvironment->state();
  for (const auto& [objectID, creation] : created) {
    const GameObjectSharedServerStateSaveData& state = creation.state;
    if (!acceptableState(objectID, "creation", state)) continue;
    ClientGameObject* object = getClientObject(objectID);
    if (!object) {
      TerrainFace* face = terrain ? terrain->getFaceWithID(creation.ownerTriID) : nullptr;
      if (face) loadServerObject(state, objectID, face);
      continue;
    }
    object->stored = state.stored;
    object->serverPos = state.pos;
    object->serverRotation = state.rotation;
    object->physicsType = static_cast<int32_t>(state.physicsType);
    if (fullGameObjectStateReceivedFunction) {
      VXLuaRefCall(*fullGameObjectStateReceivedFunction, objectID, deserializedOrNil(L, state.sharedState),
                   state.pos, state.rotation, state.scale);
    }
  }
}

void ClientGOM::applyFaceObjectStates(const FaceObjectStatesData& states) {
  // Each answer is counted until the count equals the requests sent. The answer that makes them
  // equal sets the flag and notifies the owner once. For example, with three requests, the third
  // answer triggers it. Counting happens before the face lookup, so answers for vanished faces
  // still count.
  if (!requestedFaceObjectsArrived) {
    ++totalRecievedObjectsCount;
    if (totalRecievedObjectsCount == totalRequestedStoredObjectsCount) {
      requestedFaceObjectsArrived = true;
      if (owner) owner->notifyOfWorldReady();
    }
  }
  TerrainFace* face = terrain ? terrain->getFaceWithID(states.faceID) : nullptr;
  if (!face) return;

  lua_State* L = luaEnvironment->state();
  for (const auto& [objectID, state] : states.objects) {
    if (!acceptableState(objectID, "state", state)) continue;
    ClientGameObject* object = getClientObject(objectID);
    if (!object) {
      // A script of an earlier entry may have merged the face away.
      face = terrain->getFaceWithID(states.faceID);
      if (!face) return;
      loadServerObject(state, objectID, face);
      continue;
    }
    object->stored = state.stored;
    object->serverPos = state.pos;
    object->serverRotation = state.rotation;
    object->physicsType = static_cast<int32_t>(state.physicsType);
    // snap is false here, so applyServerDynamicPhysics may itself snap an object that loses
    // dynamic physics.
    if (!applyServerDynamicPhysics(objectID, state.dynamicPhysics, false, state.pos, state.rotation,
                                   state.velocity)) {
      continue;
    }
    object = getClientObject(objectID);
    const LuaRef sharedState = deserializedOrNil(L, state.sharedState);
    // A matching type gets the full-state script. A changed type goes through
    // applyServerTypeChange with the shared state instead, and the full-state script is not
    // called.
    if (state.objectTypeIndex == object->objectTypeIndex) {
      if (fullGameObjectStateReceivedFunction) {
        VXLuaRefCall(*fullGameObjectStateReceivedFunction, objectID, sharedState, state.pos,
                     state.rotation, state.scale);
      }
    } else {
      applyServerTypeChange(objectID, state.objectTypeIndex, LuaRef(L), sharedState, state.pos,
                            state.rotation, state.scale);
    }
  }
}

void ClientGOM::loadServerObject(const GameObjectSharedServerStateSaveData& state, uint64_t objectID,
                                 TerrainFace* ownerFace) {
  // acceptableState has already rejected a zero position, so this direction is defined. ownerFace
  // must be non-null; it is dereferenced below.
  const glm::dvec3 direction = glm::normalize(state.pos);
  TerrainFace* current = ownerFace;
  // The descent walks from the owner face down to the unsplit face whose triangle contains the
  // direction, choosing one child per level.
  while (current->isSplit()) {
    const uint8_t child = childIndexForPointInTriangle(direction, current->verts[0]->normalizedVert,
                                                       current->verts[1]->normalizedVert,
                                                       current->verts[2]->normalizedVert);
    current = current->children[child];
  }
  GameObject* loaded =
      loadObject(objectID, ownerFace, current, true, nullptr, nullptr,
                 static_cast<int32_t>(state.physicsType), state.dynamicPhysics,
                 static_cast<int32_t>(state.renderType), state.objectTypeIndex, state.pos,
                 state.rotation, state.velocity, static_cast<float>(state.scale));
  if (!loaded) return;
  // The ID is added to the leaf and each ancestor, up to and including ownerFace. The walk stops
  // early below kObjectFaceLevel or at the root. For example, with the leaf at level 12 and the
  // owner at 10, faces 12, 11 and 10 get it.
  for (TerrainFace* face = current; face && face->level >= kObjectFaceLevel; face = face->parent) {
    face->objectIDs->insert(objectID);
    if (face == ownerFace) break;
  }
  if (!managerModule) return;
  lua_State* L = luaEnvironment->state();
  managerModule->callFunction("gameObjectWasLoaded", loaded->pushLuaTable(), static_cast<int32_t>(current->level),
                              tagTableForObject(loaded), deserializedOrNil(L, state.sharedState),
                              state.pos, state.rotation, state.scale);
}

// At most one request per call: the first stored object not loaded sends it and ends the loop.
void ClientGOM::requestFaceObjectsIfNeeded(TerrainFace* face, const ClientModifiedFace& record) {
  for (uint64_t objectID : record.storedObjects) {
    if (!getObject(objectID)) {
      sendFaceObjectsRequest(face->uniqueID);
      return;
    }
  }
}

// Returns 0 without hooks or without a modified-face record. With a record, it also re-requests
// the face's stored objects if any are missing.
uint64_t ClientGOM::removedTransientObjectsMaskForFace(TerrainFace* face) {
  if (!terrainHooks) return 0;
  const ClientModifiedFace* record = terrainHooks->modifiedFaceForID(face->uniqueID);
  if (!record) return 0;
  const uint64_t mask = record->transientRemovalMask;
  requestFaceObjectsIfNeeded(face, *record);
  return mask;
}

void ClientGOM::removeTransientObjectsByMask(uint64_t faceID, uint64_t mask) {
  TerrainFace* face = terrain ? terrain->getFaceWithID(faceID) : nullptr;
  if (!face || face->objectIDs->empty()) return;
  // IDs are collected first and removed after the walk, so removeObject never runs while the
  // face's set is being iterated.
  std::vector<uint64_t> removals;
  for (uint64_t objectID : *face->objectIDs) {
    const GameObject* object = getObject(objectID);
    // Only loaded, non-stored objects whose owner face is this face are candidates.
    if (!object || object->stored || object->ownerFace != face) continue;
    // The transient index is the ID's top byte modulo 64. For example, a top byte of 69 gives
    // index 5, and the object is removed when bit 5 of the mask is set.
    const uint64_t transientIndex = (objectID >> 56) % 64;
    if ((mask >> transientIndex) & 1) removals.push_back(objectID);
  }
  for (uint64_t objectID : removals) removeObject(objectID);
}
