// The server object manager's anchors and its replacements of the base manager's hooks: moves
// between faces, unloading, settling, physics and model changes, and the script callbacks.
#include <algorithm>

#include "foundation/Log.h"
#include "objects/Physics.h"
#include "scripting/VXLuaModule.h"
#include "server/ServerGOM.h"
#include "server/ServerGameObject.h"
#include "server/ServerTerrain.h"
#include "terrain/EngineEnums.h"
#include "terrain/IcoFaceLookup.h"

// ---- Anchors ----------------------------------------------------------------------------------------

void ServerGOM::setAnchorForObjectWithID(uint64_t objectID, bool includeNeighbours,
                                         int32_t anchorLevel, int32_t subdivLevel) {
  // Levels above the finest subdivision are clamped rather than rejected. For example,
  // subdivisions 8 gives finest 7, so an anchorLevel of 9 becomes 7.
  const int32_t finest = subdivisions - 1;
  if (anchorLevel > finest) {
    VXLog("WARNING:Attempt to set anchor anchorLevel >  subdivisions - 1");
    anchorLevel = finest;
  }
  if (subdivLevel > finest) {
    VXLog("WARNING:Attempt to set anchor subdivLevel >  subdivisions - 1");
    subdivLevel = finest;
  }
  // This check runs after clamping. For example, anchorLevel 5 with subdivLevel 3 is rejected,
  // while anchorLevel 9 with subdivLevel 9 passes once both are clamped to 7.
  if (subdivLevel < anchorLevel) {
    VXLog("ERROR:Attempt to set anchor subdivLevel < anchorLevel");
    return;
  }
  ServerGameObject* object = getServerObject(objectID);
  if (!object) {
    VXLog("WARNING:Attempting to add anchor for object not loaded.");
    return;
  }
  // Levels below 0 name no face: the coarsest face is level 0.
  anchorLevel = std::max(anchorLevel, 0);
  subdivLevel = std::max(subdivLevel, 0);
  if (!object->stored) makeObjectStored(object);
  // Type 2 includes the neighbouring faces and type 1 does not. Type 0 means no anchor (see
  // removeAnchorForObjectWithID and updateTriOwnerForObject).
  const uint8_t type = includeNeighbours ? 2 : 1;
  // An unchanged single anchor returns here, before addAnchor or a queued store. A lowest-detail
  // level of 0 is what tells a single anchor apart from a dual one.
  if (object->anchorType == type && object->lowestDetailAnchorLevel == 0 &&
      object->anchorLevel == anchorLevel && object->anchorSubdivLevel == subdivLevel) {
    return;
  }
  // The anchor face is the face at anchorLevel that contains the object's direction.
  // updateTriOwnerForObject recomputes it when the object moves.
  object->anchorFaceID = faceIDForDirectionAtLevel(object->normalizedPos, anchorLevel);
  object->anchorType = type;
  object->anchorLevel = static_cast<uint8_t>(anchorLevel);
  object->anchorSubdivLevel = static_cast<uint8_t>(subdivLevel);
  object->lowestDetailAnchorLevel = 0;
  object->lowestDetailAnchorSubdivLevel = 0;
  // Zeros for the lower-detail pair mark this as a single anchor for the terrain.
  serverTerrain()->addAnchor(objectID, object->anchorFaceID, type, object->anchorSubdivLevel, 0, 0);
  // The changed anchor fields are saved by the next flush's stores.
  objectIDsToStore.insert(objectID);
}

// The two pairs are sorted by anchor level. For example, (3,5) and (6,8) give high 6/8 and low
// 3/5.
void ServerGOM::setDualAnchorForObjectWithID(uint64_t objectID, bool includeNeighbours,
                                             int32_t anchorLevel, int32_t subdivLevel,
                                             int32_t anchorLevelB, int32_t subdivLevelB) {
  // The pair with the larger anchor level is the high-detail one (the first on equal levels).
  const bool firstIsHigh = anchorLevel >= anchorLevelB;
  const int32_t highLevel = firstIsHigh ? anchorLevel : anchorLevelB;
  const int32_t highSubdiv = firstIsHigh ? subdivLevel : subdivLevelB;
  const int32_t lowLevel = firstIsHigh ? anchorLevelB : anchorLevel;
  const int32_t lowSubdiv = firstIsHigh ? subdivLevelB : subdivLevel;
  const int32_t finest = subdivisions - 1;
  // Unlike the single anchor, out-of-range levels are rejected here rather than clamped. Only the
  // high pair is checked against the finest level, since the low pair's subdivision level must
  // stay below the high one.
  if (highLevel > finest) {
    VXLog("ERROR:Attempt to set anchor highestDetailAnchorLevel >  subdivisions - 1");
    return;
  }
  if (highSubdiv > finest) {
    VXLog("ERROR:Attempt to set anchor subdivLevel >  subdivisions - 1");
    return;
  }
  // Each pair's order is checked on the arguments as given, before sorting.
  if (subdivLevel < anchorLevel) {
    VXLog("ERROR:Attempt to set anchor subdivLevel < anchorLevel");
    return;
  }
  if (subdivLevelB < anchorLevelB) {
    VXLog("ERROR:Attempt to set anchor subdivLevelB < anchorLevelB");
    return;
  }
  // For example, a low pair (3,8) with a high pair (6,8) is rejected because both reach
  // subdivision 8.
  if (lowSubdiv >= highSubdiv) {
    VXLog("ERROR:Attempt to set anchor lowestDetailAnchorSubdivLevel >= "
          "highestDetailAnchorSubdivLevel. This would be pointless.");
    return;
  }
  ServerGameObject* object = getServerObject(objectID);
  if (!object) {
    VXLog("WARNING:Attempting to add anchor for object not loaded.");
    return;
  }
  if (!object->stored) makeObjectStored(object);
  const uint8_t type = includeNeighbours ? 2 : 1;
  // A level below 0 names no face; a lower-detail level of 0 is a single anchor's mark.
  const uint8_t high = static_cast<uint8_t>(std::max(highLevel, 0));
  const uint8_t highSub = static_cast<uint8_t>(std::max(highSubdiv, 0));
  const uint8_t low = static_cast<uint8_t>(std::max(lowLevel, 0));
  const uint8_t lowSub = static_cast<uint8_t>(std::max(lowSubdiv, 0));
  if (object->anchorType == type && object->anchorLevel == high &&
      object->anchorSubdivLevel == highSub && object->lowestDetailAnchorLevel == low &&
      object->lowestDetailAnchorSubdivLevel == lowSub) {
    return;
  }
  // The anchor face comes from the high-detail level, and the terrain gets both pairs.
  object->anchorFaceID = faceIDForDirectionAtLevel(object->normalizedPos, high);
  object->anchorType = type;
  object->anchorLevel = high;
  object->anchorSubdivLevel = highSub;
  object->lowestDetailAnchorLevel = low;
  object->lowestDetailAnchorSubdivLevel = lowSub;
  serverTerrain()->addAnchor(objectID, object->anchorFaceID, type, highSub, low, lowSub);
  objectIDsToStore.insert(objectID);
}

void ServerGOM::removeAnchorForObjectWithID(uint64_t objectID) {
  ServerGameObject* object = getServerObject(objectID);
  // Only anchored objects are touched, so a second removal does nothing and queues no store.
  if (!object || object->anchorType == 0) return;
  object->anchorType = 0;
  serverTerrain()->removeAnchor(objectID);
  objectIDsToStore.insert(objectID);
}

// ---- Hooks of the base ------------------------------------------------------------------------------

bool ServerGOM::updateTriOwnerForObject(GameObject* baseObject) {
  auto* object = static_cast<ServerGameObject*>(baseObject);
  TerrainFace* oldOwner = object->ownerFace;
  // If the owner face can't be found, a temporary anchor is added at the finest level that both
  // the manager and the terrain reach. For example, subdivisions 8 and terrain levels 6 give level
  // 5. The lookup is then tried once more, and a second failure returns false.
  if (!GOM::updateTriOwnerForObject(object)) {
    const int32_t level = std::min(subdivisions, terrain->levels) - 1;
    serverTerrain()->addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(object->normalizedPos, level),
                                                 static_cast<uint8_t>(subdivisions - 1));
    if (!GOM::updateTriOwnerForObject(object)) return false;
  }
  // When the owner face changes, the object's id moves from the old owner's stored list to the new
  // one.
  if (object->ownerFace != oldOwner) {
    const uint64_t objectID = object->uniqueID;
    moveStoredObjectID(objectID, oldOwner, object->ownerFace);
  }
  // An anchored object is re-anchored with the same levels only when its face at anchorLevel
  // changes. Small moves within one face make no terrain call.
  if (object->anchorType != 0) {
    const FaceID faceID = faceIDForDirectionAtLevel(object->normalizedPos, object->anchorLevel);
    if (faceID != object->anchorFaceID) {
      object->anchorFaceID = faceID;
      serverTerrain()->addAnchor(object->uniqueID, faceID, object->anchorType, object->anchorSubdivLevel,
                                 object->lowestDetailAnchorLevel, object->lowestDetailAnchorSubdivLevel);
    }
  }
  return true;
}

void ServerGOM::objectWillBeUnloaded(GameObject* baseObject) {
  auto* object = static_cast<ServerGameObject*>(baseObject);
  const uint64_t objectID = object->uniqueID;
  // Once: also when a script told of the unloading removes the object again.
  if (object->isUnloading || !unloadingObjectIDs_.insert(objectID).second) return;
  struct Done {
    std::set<uint64_t>& ids;
    uint64_t id;
    ~Done() { ids.erase(id); }
  } done{unloadingObjectIDs_, objectID};

  // An object unloaded with its face keeps what the scripts asked to keep: its pending store and
  // lazy save are written now, as its bucket or the next flush would no longer find it.
  if (object->stored && !objectIDsToRemove.count(objectID)) {
    if (objectIDsToStore.erase(objectID)) storeObject(object);
    if (object->lazySaveQueued) writeLazyPrivateState(object);
  }

  if (pathCreator) pathCreator->objectRemoved(object);
  if (managerModule) managerModule->callFunction("gameObjectWillBeUnloaded", objectID);
  // The script may have removed or replaced the object. The checks here and after the base call
  // stop once the id no longer maps to this object.
  if (getObject(objectID) != object) return;
  GOM::objectWillBeUnloaded(object);
  if (getObject(objectID) != object) return;

  // The id is erased from the current face and its parents down to kObjectFaceLevel. The walk
  // stops at the first face that doesn't list it, or at the owner face. The path creator hears of
  // each face before the erase.
  for (TerrainFace* face = object->currentFace; face && face->level >= kObjectFaceLevel; face = face->parent) {
    if (!face->objectIDs->count(objectID)) break;
    if (pathCreator) pathCreator->faceChanged(face, false);
    face->objectIDs->erase(objectID);
    if (face == object->ownerFace) break;
  }
}

void ServerGOM::dynamicObjectSettled(uint64_t objectID) {
  ServerGameObject* object = getServerObject(objectID);
  // Only objects still in dynamic physics are handled; anything else returns without a callback.
  if (!object || !object->dynamicPhysics) return;
  object->setDynamicPhysics(false);
  if (objectDynamicPhysicsChangedFunction) {
    VXLuaRefCall(*objectDynamicPhysicsChangedFunction, objectID, false);
  }
  // The new physics state is both saved and sent to clients at the next flush.
  objectIDsToStore.insert(objectID);
  updatedObjectIDs.insert(objectID);
}

void ServerGOM::objectPhysicsStateChanged(GameObject* object, bool inPhysics) {
  if (!pathCreator) return;
  if (inPhysics) {
    pathCreator->objectAdded(object);
  } else {
    pathCreator->objectRemoved(object);
  }
}

void ServerGOM::setModelIndex(uint64_t objectID, int32_t modelIndex) {
  GameObject* object = getObject(objectID);
  if (!object) return;
  // An object with neither dynamic physics nor a physics type keeps its model unchanged.
  if (!object->dynamicPhysics && object->physicsType == PHYSICS_TYPE_NONE) return;
  // A model built on first use runs the scripts' model information, which may remove the object.
  const Model* model = modelIndex != -1 ? getModel(modelIndex) : nullptr;
  if (getObject(objectID) != object) return;
  // The object leaves the world and comes back so the world picks up the new model.
  removeObjectFromWorld(object);
  object->modelIndex = model ? modelIndex : -1;
  object->model = model;
  addObjectToWorld(object);
}

void ServerGOM::objectWillBeDeleted(GameObject* object) {
  GOM::objectWillBeDeleted(object);
  if (pathCreator) pathCreator->objectRemoved(object);
}

void ServerGOM::changeObjectType(uint64_t objectID, uint32_t objectTypeIndex) {
  ServerGameObject* object = getServerObject(objectID);
  if (!object) return;
  object->objectTypeIndex = objectTypeIndex;
  auto info = objectTypeInfos.find(objectTypeIndex);
  // physicsType changes only when the type index has an entry in objectTypeInfos.
  if (info != objectTypeInfos.end()) object->physicsType = info->second.physicsType;
  if (!object->stored) {
    makeObjectStored(object);
  } else {
    objectIDsToStore.insert(objectID);
  }
  // Reloading the model can run scripts that remove the object, so it is looked up again before
  // the physics record and the path creator are updated.
  reloadModelIfNeededForObject(objectID);
  object = getServerObject(objectID);
  if (!object) return;
  if (physics) {
    auto record = physics->objectRecords.find(objectID);
    if (record != physics->objectRecords.end()) record->second.objectTypeIndex = objectTypeIndex;
  }
  updatedObjectIDs.insert(objectID);
  if (pathCreator) pathCreator->objectChanged(object);
}

// ---- Script callbacks of the base ----------------------------------------------------------------

void ServerGOM::callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) {
  VXLuaRef held(function);
  if (held.isNilOrFalse()) {
    // The nil function is still called so that the call logs it, and then no member is visited.
    VXLuaRefCall(held);  // logs the call of a nil function
    return;
  }
  // The members are copied so that scripts which change the set during a call don't disturb the
  // loop.
  const std::set<uint64_t> members = objectSet(setIndex).objectIDs;
  for (uint64_t objectID : members) VXLuaRefCall(held, objectID);
}

void ServerGOM::callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) {
  VXLuaRefCall(function, objectID);
}

void ServerGOM::callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                                      double distance2, bool inside) {
  // The callback receives both ids, the squared distance and whether the pair is inside.
  VXLuaRefCall(function, objectA->uniqueID, objectB->uniqueID, distance2, inside);
}
