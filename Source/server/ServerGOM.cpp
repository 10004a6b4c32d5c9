// The server object manager's life, storage and loading: the id counter, object records and lazy
// private states in the world database, transient objects turned into stored ones, and the
// stored objects of a face loaded with it.
#include "server/ServerGOM.h"

#include <glm/geometric.hpp>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "objects/Physics.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "server/ServerGameObject.h"
#include "server/ServerTerrain.h"

namespace {

// A removed-transient mask with all 64 bits set: every transient index on the face counts as
// removed, and the permanence walk stops at a face that already has it.
constexpr uint64_t kAllTransientsRemoved = ~0ULL;

unsigned long long hexID(uint64_t id) { return static_cast<unsigned long long>(id); }

// The index of a transient object on its face: the top byte of its id.
uint64_t transientBit(uint64_t objectID) { return 1ULL << ((objectID >> 56) & 63); }

}  // namespace

ServerGOM::ServerGOM(Server* server_, DatabaseEnvironment* worldDatabase_, int32_t seed_,
                     int32_t subdivisions_)
    : GOM(seed_, subdivisions_),
      server(server_),
      worldDatabase(worldDatabase_),
      gomDatabase(worldDatabase_->getDatabase(kServerGOMDatabaseName)),
      objectDatabase(worldDatabase_->getDatabase(kGameObjectDatabaseName)) {}

ServerGOM::~ServerGOM() {
  // Nothing the scripts asked for is lost with the manager: removals still waiting leave their
  // marks on the faces, and the stores and lazy saves still waiting go into the open transaction,
  // which closing the world database commits.
  const std::set<uint64_t> toRemove = objectIDsToRemove;
  // A copy is walked, so changes that removeObject makes to objectIDsToRemove cannot disturb the
  // loop; a failing removal is logged and the rest still run.
  for (uint64_t objectID : toRemove) {
    try {
      removeObject(objectID);
    } catch (const std::exception& error) {
      VXLog("ERROR:Removing object %llx while the object manager closes: %s", hexID(objectID), error.what());
    }
  }
  // Only objects that are still loaded and stored are written; an id that is also queued for
  // removal is skipped.
  for (uint64_t objectID : objectIDsToStore) {
    ServerGameObject* object = getServerObject(objectID);
    if (object && object->stored && !objectIDsToRemove.count(objectID)) storeObject(object);
  }
  objectIDsToStore.clear();
  // An id sits in at most one bucket, because queuing is refused while the object's flag is set;
  // the flag check skips ids whose flag has been cleared since they were queued.
  for (auto& bucket : lazySaveBuckets) {
    for (uint64_t objectID : bucket) {
      ServerGameObject* object = getServerObject(objectID);
      if (object && object->lazySaveQueued && !objectIDsToRemove.count(objectID)) {
        writeLazyPrivateState(object);
      }
    }
    bucket.clear();
  }
  // Each link is cleared only while it still points at this manager, so a link already handed to
  // another manager stays as it is.
  if (terrain && terrain->gameObjectManager == this) terrain->gameObjectManager = nullptr;
  if (ServerTerrain* ground = serverTerrain(); ground && ground->objectHooks == this) {
    ground->objectHooks = nullptr;
  }
  if (physics && physics->gom == this) physics->gom = nullptr;
  if (nativeCallbackTable && nativeCallbackTable->objectManager == static_cast<GOM*>(this)) {
    nativeCallbackTable->objectManager = nullptr;
  }
  // Released here in the body, before the base class's destructor, which the language runs
  // afterwards.
  notificationsByObjectID.clear();
  deltaCompressSharedStateFunction.reset();
}

ServerTerrain* ServerGOM::serverTerrain() const { return static_cast<ServerTerrain*>(terrain); }

ServerGameObject* ServerGOM::getServerObject(uint64_t objectID) const {
  return static_cast<ServerGameObject*>(getObject(objectID));
}

// ---- init -----------------------------------------------------------------------------------------

uint64_t ServerGOM::counterFromStoredObjects() {
  uint64_t largest = 0;
  bool found = false;
  for (const auto& [key, value] : objectDatabase->allData()) {
    // Object records are keyed by the 8 bytes of the id; the lazy-state keys are one byte longer
    // and are skipped.
    if (key.size() != 8) continue;
    uint64_t id = 0;
    // Little-endian decode: byte 7 is shifted in first and ends up highest, so 75 00 00 00 00 00
    // 00 00 gives 0x75.
    for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(key[static_cast<size_t>(i)]);
    // Only ids of the form counter * 32 + 21 count; transient ids are built from face ids and may
    // end otherwise.
    if ((id & 31) != 21) continue;
    if (!found || id > largest) largest = id;
    found = true;
  }
  // The counter one past the largest id: 0x75 = 117 gives 117 / 32 + 1 = 4, so the next id is 4 *
  // 32 + 21 = 149. With no such record the counter is 1.
  return found ? largest / 32 + 1 : 1;
}

void ServerGOM::init(VXLuaEnvironment* environment, MaterialTable* materials, ModManager* mods,
                     NativeCallbackTable* table, const std::string& hostPlayerID,
                     const std::string& worldID) {
  // An empty value means a new world; the counter stays at 1 and the first id handed out is 53
  // (0x35).
  const std::string stored = gomDatabase->dataForKey(kServerGOMSaveDataKey);
  uniqueIDCounter = 1;
  if (!stored.empty()) {
    ServerGOMSaveData record;
    if (decodeServerGOMSaveData(stored, record)) {
      uniqueIDCounter = record.uniqueIDCounter;
    } else {
      // Starting again at 1 would hand out the ids of stored objects and overwrite them.
      uniqueIDCounter = counterFromStoredObjects();
      VXLog("ERROR:The object manager's id counter does not decode: ids continue at %llx",
            hexID(uniqueIDCounter * 32 + 21));
    }
  }

  GOM::init(environment, materials, mods, table, hostPlayerID, worldID);
  registerLuaClass(environment->state());
  // The module is kept, and setBridge hands the scripts this manager as an object of the class
  // registered just above.
  managerModule = environment->getModule("server/serverGOM");
  managerModule->callFunction("setBridge", this);
}

// ---- Ids and records ------------------------------------------------------------------------------

uint64_t ServerGOM::reserveUniqueID() {
  // Example: a counter of 2 gives id 2 * 32 + 21 = 85 (0x55) and leaves the counter at 3.
  const uint64_t objectID = uniqueIDCounter * 32 + 21;
  ++uniqueIDCounter;
  ServerGOMSaveData record;
  record.uniqueIDCounter = uniqueIDCounter;
  const std::string bytes = encodeServerGOMSaveData(record);
  // The raised counter is written at every reservation rather than at a later save, so the stored
  // counter stays above the ids handed out; when encoding yields no bytes, nothing is written.
  if (!bytes.empty()) gomDatabase->setData(bytes, kServerGOMSaveDataKey);
  return objectID;
}

GameObjectSharedServerStateSaveData ServerGOM::sharedStateRecord(ServerGameObject* object) {
  GameObjectSharedServerStateSaveData record;
  fillSharedStateRecord(object, record);
  return record;
}

void ServerGOM::fillSharedStateRecord(ServerGameObject* object, GameObjectSharedServerStateSaveData& record) {
  record.objectTypeIndex = object->objectTypeIndex;
  record.pos = object->pos;
  record.velocity = object->velocity;
  record.rotation = object->rotation;
  record.scale = object->scale;
  record.renderType = static_cast<uint32_t>(object->renderType);
  record.physicsType = static_cast<uint32_t>(object->physicsType);
  record.dynamicPhysics = object->dynamicPhysics;
  record.stored = object->stored;
  // Cleared otherwise, because storeObject reuses one record for every object and would store the
  // previous object's state with this one.
  if (object->sharedState) serializeLuaValueInto(*object->sharedState, record.sharedState);
  else record.sharedState.clear();
}

void ServerGOM::storeObject(ServerGameObject* object) {
  // Transient objects get no record; makeObjectStored and the permanence walk set stored before
  // they call here.
  if (!object->stored) {
    VXLog("Trying to store transient object:%llx", hexID(object->uniqueID));
    return;
  }
  if (storing) {
    // A store begun inside another (script code that the serializer falls back to can run
    // anything) gets a record of its own, so the outer store's record and bytes stay its own.
    GameObjectSaveData record;
    std::string bytes;
    storeObjectWith(object, record, bytes);
    return;
  }
  // The guard resets storing when storeObjectWith returns or throws, so a failed store does not
  // push every later store down the nested path.
  storing = true;
  struct StoreEnd {
    bool& storing;
    ~StoreEnd() { storing = false; }
  } storeEnd{storing};
  storeObjectWith(object, storeRecord, storeBytes);
}

void ServerGOM::storeObjectWith(ServerGameObject* object, GameObjectSaveData& record, std::string& bytes) {
  record.anchorFaceID = object->anchorFaceID;
  record.anchorType = object->anchorType;
  record.anchorLevel = object->anchorLevel;
  record.subdivLevel = object->anchorSubdivLevel;
  record.anchorLevelB = object->lowestDetailAnchorLevel;
  record.subdivLevelB = object->lowestDetailAnchorSubdivLevel;
  record.alwaysSendClientIDs = object->alwaysSendClientIDs;
  fillSharedStateRecord(object, record.sharedServerState);
  // Cleared for the same reason as the shared state: the record is reused from one store to the
  // next.
  if (object->privateState) serializeLuaValueInto(*object->privateState, record.privateState);
  else record.privateState.clear();
  // When encoding fails, nothing is written and any earlier record under the key stays as it was.
  if (encodeGameObjectSaveData(record, bytes)) {
    objectDatabase->setData(bytes, gameObjectSaveDataKey(object->uniqueID));
  }
}

void ServerGOM::makeObjectStored(ServerGameObject* object) {
  const uint64_t objectID = object->uniqueID;
  TerrainFace* owner = object->ownerFace;
  ServerTerrain* ground = serverTerrain();
  // The mask bit marks this transient index as removed from the face, so it does not come back as
  // a transient object, and the list makes loading the face bring the stored object back. An
  // object without an owner face gets neither.
  if (owner) {
    ground->getOrCreateModifiedFace(owner->uniqueID).transientRemovalMask |= transientBit(objectID);
    ground->getOrCreateStoredObjects(owner->uniqueID).objectIDs.insert(objectID);
  }
  object->stored = true;
  // Set before storeObject, which refuses transient objects; createdObjectIDs then has the next
  // flush announce the object.
  storeObject(object);
  createdObjectIDs.insert(objectID);
  if (owner) {
    ground->saveModifiedFace(owner->uniqueID, true);
    ground->saveStoredObjects(owner->uniqueID, true);
  }
}

void ServerGOM::preventFutureTransientObjectsNearObject(uint64_t objectID) {
  ServerGameObject* object = getServerObject(objectID);
  if (!object || !object->currentFace) return;
  preventFutureTransientObjectsFromFace(object->currentFace);
}

void ServerGOM::makeFaceObjectsPermanent(TerrainFace* face) { preventFutureTransientObjectsFromFace(face); }

// Climbs through the parents while the level is at least kPermanentWalkMinLevel: a start at level
// 15 visits 15, 14 and 13, unless one of them already has the full mask.
void ServerGOM::preventFutureTransientObjectsFromFace(TerrainFace* start) {
  ServerTerrain* ground = serverTerrain();
  for (TerrainFace* face = start; face && face->level >= kPermanentWalkMinLevel; face = face->parent) {
    const FaceID faceID = face->uniqueID;
    ServerModifiedFace& record = ground->getOrCreateModifiedFace(faceID);
    if (record.transientRemovalMask == kAllTransientsRemoved) break;
    record.transientRemovalMask = kAllTransientsRemoved;
    // The ids are copied first, so changes to the face's set while objects are stored cannot
    // disturb the loop.
    const std::vector<uint64_t> faceObjects(face->objectIDs->begin(), face->objectIDs->end());
    for (uint64_t objectID : faceObjects) {
      ServerGameObject* object = getServerObject(objectID);
      // Only transient objects owned by this face change; objects that are passing through with
      // another owner face are skipped.
      if (!object || object->stored || object->ownerFace != face) continue;
      ground->getOrCreateStoredObjects(faceID).objectIDs.insert(objectID);
      object->stored = true;
      storeObject(object);
      createdObjectIDs.insert(objectID);
    }
    // Both records are marked changed even when no object was turned, since the mask itself
    // changed.
    ground->saveModifiedFace(faceID, true);
    ground->saveStoredObjects(faceID, true);
  }
}

// ---- Lazy saving --------------------------------------------------------------------------------

void ServerGOM::saveLazyPrivateStateForObjectWithID(uint64_t objectID) {
  ServerGameObject* object = getServerObject(objectID);
  // The flag limits an object to one queued entry, whichever bucket holds it.
  if (!object || object->lazySaveQueued) return;
  object->lazySaveQueued = 1;
  // Entries go round the 32 buckets in turn while update flushes one bucket per call, which
  // spreads the writes; insert index 31 puts the id in bucket 31 and wraps the index to 0.
  lazySaveBuckets[static_cast<size_t>(lazySaveInsertIndex)].insert(objectID);
  lazySaveInsertIndex = (lazySaveInsertIndex + 1) % kLazySaveBucketCount;
}

void ServerGOM::writeLazyPrivateState(ServerGameObject* object) {
  GameObjectLazyPrivateSaveData record;
  if (object->lazyPrivateState) record.lazyPrivateState = serializeLuaValue(object->lazyPrivateState->get());
  const std::string bytes = encodeGameObjectLazyPrivateSaveData(record);
  if (!bytes.empty()) objectDatabase->setData(bytes, gameObjectLazyPrivateSaveDataKey(object->uniqueID));
  // Clearing the flag lets the object be queued again.
  object->lazySaveQueued = 0;
}

void ServerGOM::flushLazySaveBucket() {
  std::set<uint64_t>& bucket = lazySaveBuckets[static_cast<size_t>(lazySaveFlushIndex)];
  // The bucket is moved out and emptied before any write, so an id queued while the writes run
  // waits for a later flush.
  const std::set<uint64_t> due = std::move(bucket);
  bucket.clear();
  for (uint64_t objectID : due) {
    // An object that was unloaded after it was queued is skipped.
    if (ServerGameObject* object = getServerObject(objectID)) writeLazyPrivateState(object);
  }
  lazySaveFlushIndex = (lazySaveFlushIndex + 1) % kLazySaveBucketCount;
}

// ---- Loading ----------------------------------------------------------------------------------------

GameObject* ServerGOM::loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                                  bool stored, const LuaRef* shared, const LuaRef* privateValue,
                                  int32_t physicsType, bool dynamicPhysics, int32_t renderType,
                                  uint32_t objectTypeIndex, const glm::dvec3& pos,
                                  const glm::dmat3& rotation, const glm::dvec3& velocity, float scale) {
  // An id already in the object map is refused, and the loaded object is left untouched.
  if (getObject(objectID)) {
    VXLog("attempting to load dupe object: %llx", hexID(objectID));
    return nullptr;
  }
  auto object = std::make_unique<ServerGameObject>(this);
  object->uniqueID = objectID;
  object->ownerFace = ownerFace;
  object->currentFace = currentFace;
  // The detail level is the current face's level, or 0 without a face.
  object->detailLevel = currentFace ? currentFace->level : 0;
  object->stored = stored;
  if (shared) ServerGameObject::assignState(object->sharedState, *shared);
  if (privateValue) ServerGameObject::assignState(object->privateState, *privateValue);
  object->physicsType = physicsType;
  object->dynamicPhysics = dynamicPhysics;
  object->renderType = renderType;
  object->objectTypeIndex = objectTypeIndex;
  object->pos = pos;
  object->posLength = glm::length(pos);
  object->normalizedPos = pos / object->posLength;
  object->rotation = rotation;
  object->velocity = velocity;
  object->scale = static_cast<double>(scale);
  // The object starts without a model and outside physics; registerObject takes ownership and
  // enters it in the map.
  object->modelIndex = 0;
  object->model = nullptr;
  object->inPhysics = false;
  return registerObject(std::move(object));
}

uint64_t ServerGOM::removedTransientObjectsMaskForFace(TerrainFace* face) {
  ServerTerrain* ground = serverTerrain();
  const FaceID faceID = face->uniqueID;
  if (const ServerModifiedFaceStoredObjects* list = ground->getStoredObjectsIfStored(faceID)) {
    // The list is copied, so the loop is unaffected if loading changes it. A Lua error in one
    // object is swallowed; any other exception leaves the call.
    const std::set<uint64_t> listed = list->objectIDs;
    for (uint64_t objectID : listed) {
      try {
        loadStoredObject(face, objectID);
      } catch (const LuaException&) {
        // Logged with its traceback by the call; the face's other objects still load.
      }
    }
  }
  const ServerModifiedFace* record = ground->getModifiedFaceIfLoaded(faceID);
  return record ? record->transientRemovalMask : 0;
}

void ServerGOM::loadStoredObject(TerrainFace* face, uint64_t objectID) {
  const std::string bytes = objectDatabase->dataForKey(gameObjectSaveDataKey(objectID));
  // A missing or undecodable record leaves the face without that object, with nothing logged here.
  if (bytes.empty()) return;
  GameObjectSaveData record;
  if (!decodeGameObjectSaveData(bytes, record, objectID)) return;
  const GameObjectSharedServerStateSaveData& state = record.sharedServerState;
  // Loaded as a stored object, with the face as both its owner face and its current face.
  auto* object = static_cast<ServerGameObject*>(
      loadObject(objectID, face, face, true, nullptr, nullptr, static_cast<int32_t>(state.physicsType),
                 state.dynamicPhysics, static_cast<int32_t>(state.renderType), state.objectTypeIndex,
                 state.pos, state.rotation, glm::dvec3(0.0), static_cast<float>(state.scale)));
  // Null when the id is already loaded; the anchor fields are then not copied.
  if (!object) return;
  object->anchorFaceID = record.anchorFaceID;
  object->anchorType = record.anchorType;
  object->anchorLevel = record.anchorLevel;
  object->anchorSubdivLevel = record.subdivLevel;
  object->lowestDetailAnchorLevel = record.anchorLevelB;
  object->lowestDetailAnchorSubdivLevel = record.subdivLevelB;
  object->alwaysSendClientIDs = record.alwaysSendClientIDs;

  lua_State* L = luaEnvironment->state();
  // Empty text, or text that does not deserialize, leaves the state as loadObject made it.
  auto restore = [L](const std::string& serialized, std::unique_ptr<VXLuaRef>& state) {
    if (serialized.empty()) return;
    LuaRef value(L);
    if (deserializeLuaValue(value, serialized)) ServerGameObject::assignState(state, value);
  };
  restore(state.sharedState, object->sharedState);
  restore(record.privateState, object->privateState);
  // The lazy private state is optional and lives under a key of its own, which the lazy-save
  // buckets write separately.
  const std::string lazyBytes = objectDatabase->dataForKey(gameObjectLazyPrivateSaveDataKey(objectID));
  if (!lazyBytes.empty()) {
    GameObjectLazyPrivateSaveData lazy;
    if (decodeGameObjectLazyPrivateSaveData(lazyBytes, lazy, objectID)) {
      restore(lazy.lazyPrivateState, object->lazyPrivateState);
    }
  }
  // The object is already in the face's set by the time objectWasLoaded runs.
  face->objectIDs->insert(objectID);
  objectWasLoaded(object);
}

void ServerGOM::releaseWorldTrianglesForObject(GameObject* object) { object->worldTriangles.clear(); }

// ---- PathObjectManager ------------------------------------------------------------------------------

GameObject* ServerGOM::getGameObjectIfNotRemoved(uint64_t objectID) {
  // Objects queued for removal are hidden from the path creator until the flush removes them.
  if (objectIDsToRemove.count(objectID)) return nullptr;
  return getObject(objectID);
}

void ServerGOM::forEachLoadedObject(const std::function<void(GameObject*)>& visit) {
  // Visits every object in the map, including those that are queued for removal.
  for (auto& [id, object] : objects) visit(object.get());
}

// ---- Stored faces of objects ------------------------------------------------------------------------

void ServerGOM::moveStoredObjectID(uint64_t objectID, TerrainFace* from, TerrainFace* to) {
  ServerTerrain* ground = serverTerrain();
  // Either face may be null; each list that is touched is marked changed at once.
  if (from) {
    ground->getOrCreateStoredObjects(from->uniqueID).objectIDs.erase(objectID);
    ground->saveStoredObjects(from->uniqueID, true);
  }
  if (to) {
    ground->getOrCreateStoredObjects(to->uniqueID).objectIDs.insert(objectID);
    ground->saveStoredObjects(to->uniqueID, true);
  }
}
