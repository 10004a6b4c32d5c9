// The server object manager's script side: the operations behind the class "ServerGOM" (object
// states, saving, removal, creation from a table, type changes, always-send clients,
// notifications and snaps) and the class itself, one declarative list at the end.
#include <cmath>

#include <glm/gtc/type_ptr.hpp>

#include "foundation/Log.h"
#include "objects/Physics.h"
#include "scripting/LuaSerialization.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"
#include "server/ServerGOM.h"
#include "server/ServerGameObject.h"
#include "server/ServerTerrain.h"
#include "terrain/EngineEnums.h"
#include "terrain/IcoFaceLookup.h"

using vxbind::LuaArgError;

namespace {

// Widens the id to the type that the "%llx" log format expects, so every log line here prints ids
// the same way.
unsigned long long hexID(uint64_t id) { return static_cast<unsigned long long>(id); }

// A required integer field of a creation table: a missing or non-number value is an argument
// error; a number that is not a whole 32-bit value too.
int64_t integerField(const LuaRef& table, const char* key) {
  const LuaRef value = table[key];
  if (!value.isNumber()) {
    throw LuaArgError(2, std::string("\"") + key + "\" of the creation table: number expected, got " +
                             lua_typename(table.state(), value.type()));
  }
  const double number = value.cast<double>();
  // Accepts whole numbers from the lowest signed to the highest unsigned 32-bit value, so a caller
  // can cast the result to either int32_t or uint32_t. NaN fails both comparisons and is rejected,
  // 5e9 fails the range check, and 3.5 fails the trunc check.
  if (!(number >= -2147483648.0 && number <= 4294967295.0) || std::trunc(number) != number) {
    throw LuaArgError(2, std::string("\"") + key + "\" of the creation table is not an integer");
  }
  return static_cast<int64_t>(number);
}

// A vector or matrix field of a creation table; nil gives `fallback`. Anything but a script
// vector or matrix value is an argument error (its memory is never read).
template <class V>
V vectorField(const LuaRef& table, const char* key, const V& fallback, const char* typeName) {
  const LuaRef value = table[key];
  // The caller gives a default for optional fields. For a required field, the caller checks for
  // nil itself before calling.
  if (value.isNil()) return fallback;
  V result{};
  // The value is pushed so that luaTryReadDoubles can read it at stack index -1.
  value.push();
  lua_State* L = table.state();
  // The count is the number of doubles in V: 3 for a dvec3 and 9 for a dmat3. The result stays
  // zeroed until the read succeeds.
  const bool read = luaTryReadDoubles(L, -1, glm::value_ptr(result), static_cast<int>(sizeof(V) / sizeof(double)));
  // The stack is popped before any throw, so it is balanced whether the read succeeded or not.
  lua_pop(L, 1);
  if (!read) {
    throw LuaArgError(2, std::string("\"") + key + "\" of the creation table: " + typeName +
                             " expected, got " + lua_typename(L, value.type()));
  }
  return result;
}

}  // namespace

// ---- States, saving, removal ---------------------------------------------------------------------

void ServerGOM::setSharedState(uint64_t objectID, const LuaRef& value) {
  // An unknown id is ignored without a log. A nil value clears the state through assignState. Only
  // the reference changes here; nothing is queued for storing or sending.
  if (ServerGameObject* object = getServerObject(objectID)) {
    ServerGameObject::assignState(object->sharedState, value);
  }
}

// Same as setSharedState, but for the state that never goes to clients.
void ServerGOM::setPrivateState(uint64_t objectID, const LuaRef& value) {
  if (ServerGameObject* object = getServerObject(objectID)) {
    ServerGameObject::assignState(object->privateState, value);
  }
}

// Same as setSharedState, for the lazily saved private state.
void ServerGOM::setLazyPrivateState(uint64_t objectID, const LuaRef& value) {
  if (ServerGameObject* object = getServerObject(objectID)) {
    ServerGameObject::assignState(object->lazyPrivateState, value);
  }
}

void ServerGOM::saveObject(uint64_t objectID) {
  ServerGameObject* object = getServerObject(objectID);
  if (!object) return;
  // An object with no shared state gets a new empty table first, so that every saved object
  // carries one.
  if (!object->sharedState) {
    ServerGameObject::assignState(object->sharedState, LuaRef::newTable(luaEnvironment->state()));
  }
  // An object that is already stored is only queued in objectIDsToStore. Otherwise
  // makeObjectStored handles it.
  if (object->stored) {
    objectIDsToStore.insert(objectID);
  } else {
    makeObjectStored(object);
  }
  // In both cases the object is marked updated, so the change also goes out to clients.
  updatedObjectIDs.insert(objectID);
}

void ServerGOM::removeGameObject(uint64_t objectID) {
  GameObject* object = getObject(objectID);
  if (!object) {
    VXLog("game object not found %llx", hexID(objectID));
    return;
  }
  // A second removal of the same id returns here while the id still waits in objectIDsToRemove.
  // This keeps the owner record and the unload hook from running twice.
  if (!objectIDsToRemove.insert(objectID).second) return;
  // The owner's face id is read while the object is still loaded. It is 0 when the object has no
  // owner face.
  removedObjectOwners_[objectID] = object->ownerFace ? object->ownerFace->uniqueID : 0;
  objectWillBeUnloaded(object);
}

// ---- Creation -------------------------------------------------------------------------------------

uint64_t ServerGOM::createGameObjectWithID(uint64_t objectID, const LuaRef& table) {
  // A zero or taken id is logged and gives 0. This check comes before the table check, so a
  // duplicate id with a non-table argument also returns 0 without an argument error.
  if (objectID == 0 || getObject(objectID)) {
    VXLog("ERROR:Trying to create duplicate object:%llx", hexID(objectID));
    return 0;
  }
  if (!table.isTable()) {
    throw LuaArgError(3, std::string("table expected, got ") + lua_typename(table.state(), table.type()));
  }

  // The table, read whole before anything changes.
  const auto objectTypeIndex = static_cast<uint32_t>(integerField(table, "objectTypeIndex"));
  const int64_t addLevel = integerField(table, "addLevel");
  // "pos" is required. It is checked here so that the vec3 fallback passed on the next line never
  // takes effect.
  if (LuaRef(table["pos"]).isNil()) throw LuaArgError(2, "\"pos\" of the creation table: vec3 expected, got nil");
  const glm::dvec3 pos = vectorField<glm::dvec3>(table, "pos", glm::dvec3(0.0), "vec3");
  const glm::dmat3 rotation = vectorField<glm::dmat3>(table, "rotation", glm::dmat3(1.0), "mat3");
  const glm::dvec3 velocity = vectorField<glm::dvec3>(table, "velocity", glm::dvec3(0.0), "vec3");
  const LuaRef scaleValue = table["scale"];
  if (!scaleValue.isNil() && !scaleValue.isNumber()) {
    throw LuaArgError(2, "\"scale\" of the creation table: number expected");
  }
  // Nil scale means 1. A number is narrowed from double to float.
  const float scale = scaleValue.isNil() ? 1.0f : static_cast<float>(scaleValue.cast<double>());
  const auto renderType = static_cast<int32_t>(integerField(table, "renderType"));
  // Any value other than nil or false selects static model colliders. "dynamicPhysics" is read the
  // same way, as a plain truth value.
  const int32_t physicsType = LuaRef(table["hasPhysics"]).isNilOrFalse()
                                  ? PHYSICS_TYPE_NONE
                                  : PHYSICS_TYPE_STATIC_MODEL_COLLIDERS;
  const bool dynamicPhysics = !LuaRef(table["dynamicPhysics"]).isNilOrFalse();
  lua_State* L = table.state();
  // A state field that is nil or false becomes an empty reference, so false clears a state just as
  // nil does.
  auto stateField = [&](const char* key) {
    LuaRef value = table[key];
    return value.isNilOrFalse() ? LuaRef(L) : value;
  };
  const LuaRef sharedValue = stateField("sharedState");
  const LuaRef privateValue = stateField("privateState");
  const LuaRef lazyValue = stateField("lazyPrivateState");

  // Only faces of level 13 and finer load their stored objects: an object owned by a coarser face
  // would be stored where nothing ever loads it again.
  if (addLevel < kMinAddLevel) {
    throw LuaArgError(2, "\"addLevel\" of the creation table must be at least " + std::to_string(kMinAddLevel) +
                             " (coarser faces never load their stored objects), got " + std::to_string(addLevel));
  }
  // Too fine a level is logged and gives 0 instead of raising a script error. For example, with
  // subdivisions 20, addLevel can be at most 21.
  if (addLevel > subdivisions + 1) {
    VXLog("ERROR:addLevel %lld for game object %llx is outside %d to %d", static_cast<long long>(addLevel),
          hexID(objectID), kMinAddLevel, subdivisions + 1);
    return 0;
  }
  // A zero vector fails the dot test, and so does NaN. An infinite component passes the dot test
  // (inf > 0) but fails isfinite.
  if (!(glm::dot(pos, pos) > 0.0) || !std::isfinite(pos.x) || !std::isfinite(pos.y) || !std::isfinite(pos.z)) {
    VXLog("ERROR:No face found for game object creation with id:%llx", hexID(objectID));
    return 0;
  }

  // The owner face: the first addLevel entries of the face path under the position.
  const std::vector<uint8_t> path = facePathForDirectionAtLevel(pos, subdivisions);
  const size_t ownerLength = static_cast<size_t>(addLevel);
  // The copy is clamped to the path's length. When addLevel exceeds the path, no owner is looked
  // up and the creation fails below.
  const std::vector<uint8_t> ownerPath(path.begin(), path.begin() + std::min(ownerLength, path.size()));
  TerrainFace* owner = ownerLength <= path.size() ? terrain->getFaceForPath(ownerPath) : nullptr;
  // When the owner face is not loaded, a temporary anchor one level above subdivisions is added
  // under the position, and the lookup is tried once more.
  if (!owner && ownerLength <= path.size()) {
    serverTerrain()->addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(pos, subdivisions - 1),
                                                 static_cast<uint8_t>(subdivisions - 1));
    owner = terrain->getFaceForPath(ownerPath);
  }
  if (!owner) {
    VXLog("ERROR:No face found for game object creation with id:%llx", hexID(objectID));
    return 0;
  }

  ServerTerrain* ground = serverTerrain();
  // The owner face's stored-object set gets the id and is saved before the object is loaded.
  ground->getOrCreateStoredObjects(owner->uniqueID).objectIDs.insert(objectID);
  ground->saveStoredObjects(owner->uniqueID, true);

  TerrainFace* current = owner;
  // The walk descends from the owner along the rest of the path while faces are split. It stops at
  // the finest loaded face under the position, which is the object's current face.
  for (size_t i = ownerLength; i < path.size() && current->isSplit(); ++i) {
    current = current->children[path[i]];
  }

  auto* object = static_cast<ServerGameObject*>(
      loadObject(objectID, owner, current, true, &sharedValue, &privateValue, physicsType,
                 dynamicPhysics, renderType, objectTypeIndex, pos, rotation, velocity, scale));
  if (!object) return 0;
  // loadObject receives only the shared and private states, so the lazy one is assigned
  // afterwards.
  ServerGameObject::assignState(object->lazyPrivateState, lazyValue);
  storeObject(object);

  // The id stands in the object sets of the faces from the owner face down to the current face.
  for (TerrainFace* face = owner;; face = face->children[path[static_cast<size_t>(face->level) + 1]]) {
    if (face->level >= kObjectFaceLevel) {
      face->objectIDs->insert(objectID);
      if (pathCreator) pathCreator->faceChanged(face, false);
    }
    if (face == current) break;
  }

  objectWasLoaded(object);
  // The id is queued as created so that it goes out as a creation, not as an update.
  createdObjectIDs.insert(objectID);
  return objectID;
}

// ---- Other script operations ---------------------------------------------------------------------

void ServerGOM::setAlwaysSendForObjectWithID(uint64_t objectID, uint64_t clientID, bool alwaysSend) {
  ServerGameObject* object = getServerObject(objectID);
  if (!object) {
    VXLog("Attempting to call setAlwaysSendForObject for object not loaded.");
    return;
  }
  // The object is made stored before the set changes, even when the call turns out to change
  // nothing.
  if (!object->stored) makeObjectStored(object);
  // Adding a client already in the set, or removing one that is absent, leaves changed false, and
  // no store follows.
  const bool changed = alwaysSend ? object->alwaysSendClientIDs.insert(clientID).second
                                  : object->alwaysSendClientIDs.erase(clientID) != 0;
  if (changed) storeObject(object);
}

void ServerGOM::sendNotificationForObject(uint64_t objectID, int32_t typeIndex, const LuaRef& value) {
  ObjectNotification notification;
  notification.typeIndex = typeIndex;
  // A nil value leaves userData empty, which the protocol reads as nil. Notifications for an
  // object accumulate in call order.
  if (!value.isNil()) notification.userData = serializeLuaValue(value);
  notificationsByObjectID[objectID].push_back(std::move(notification));
  updatedObjectIDs.insert(objectID);
}

void ServerGOM::sendSnapObjectMatrix(uint64_t objectID, bool deferToNextTick) {
  // A deferred snap waits in nextTickSnapObjectIDs and does not mark the object updated now. An
  // immediate snap does both at once.
  if (deferToNextTick) {
    nextTickSnapObjectIDs.insert(objectID);
  } else {
    snapObjectIDs.insert(objectID);
    updatedObjectIDs.insert(objectID);
  }
}

// ---- The class "ServerGOM" ---------------------------------------------------------------------------

namespace server_gom_lua {
namespace {

// The first argument is checked against the ServerGOM class before it is cast.
ServerGOM* self(lua_State* L) {
  return static_cast<ServerGOM*>(vxbind::getSelf(L, vxbind::classInfo<ServerGOM>()));
}

void pushIDOrNil(lua_State* L, uint64_t objectID) {
  // 0 is the failure result of createGameObjectWithID, and scripts receive it as nil.
  if (objectID == 0) {
    lua_pushnil(L);
  } else {
    vxbind::pushUniqueID(L, objectID);
  }
}

int createGameObject(lua_State* L) {
  ServerGOM* manager = self(L);
  const LuaRef table = LuaRef::fromStack(L, 2);
  // The id is used up also when the creation fails.
  const uint64_t objectID = manager->reserveUniqueID();
  // Stack index 2 is the creation table, because index 1 is the manager itself.
  pushIDOrNil(L, manager->createGameObjectWithID(objectID, table));
  return 1;
}

int createGameObjectWithID(lua_State* L) {
  ServerGOM* manager = self(L);
  // The script chooses the id. A zero or taken id gives nil.
  const uint64_t objectID = luaToUniqueID(L, 2);
  const LuaRef table = LuaRef::fromStack(L, 3);
  pushIDOrNil(L, manager->createGameObjectWithID(objectID, table));
  return 1;
}

int reserveUniqueID(lua_State* L) {
  vxbind::pushUniqueID(L, self(L)->reserveUniqueID());
  return 1;
}

int changeObjectType(lua_State* L) {
  ServerGOM* manager = self(L);
  const uint64_t objectID = luaToUniqueID(L, 2);
  // The new type index is read from argument 3 as a uint32_t.
  manager->changeObjectType(objectID, vxbind::Stack<uint32_t>::get(L, 3));
  return 0;
}

using DeltaFunction = LuaCallbackProperty<ServerGOM, &ServerGOM::deltaCompressSharedStateFunction>;

}  // namespace
}  // namespace server_gom_lua

// The class derives from GOM, so scripts can also call the base class functions on it. Creation,
// id reservation and type changes go through the stack wrappers above; the other entries bind
// members directly.
void ServerGOM::registerLuaClass(lua_State* L) {
  using server_gom_lua::DeltaFunction;
  vxbind::getGlobalNamespace(L)
      .deriveClass<ServerGOM, GOM>("ServerGOM")
      .addFunction("setSharedState", &ServerGOM::setSharedState)
      .addFunction("setPrivateState", &ServerGOM::setPrivateState)
      .addFunction("setLazyPrivateState", &ServerGOM::setLazyPrivateState)
      .addFunction("saveObject", &ServerGOM::saveObject)
      .addFunction("saveLazyPrivateStateForObjectWithID", &ServerGOM::saveLazyPrivateStateForObjectWithID)
      .addFunction("removeGameObject", &ServerGOM::removeGameObject)
      .addFunction("reserveUniqueID", &server_gom_lua::reserveUniqueID)
      .addFunction("createGameObject", &server_gom_lua::createGameObject)
      .addFunction("createGameObjectWithID", &server_gom_lua::createGameObjectWithID)
      .addFunction("changeObjectType", &server_gom_lua::changeObjectType)
      .addFunction("setAnchorForObjectWithID", &ServerGOM::setAnchorForObjectWithID)
      .addFunction("setDualAnchorForObjectWithID", &ServerGOM::setDualAnchorForObjectWithID)
      .addFunction("removeAnchorForObjectWithID", &ServerGOM::removeAnchorForObjectWithID)
      .addFunction("setAlwaysSendForObjectWithID", &ServerGOM::setAlwaysSendForObjectWithID)
      .addFunction("sendNotificationForObject", &ServerGOM::sendNotificationForObject)
      .addFunction("sendSnapObjectMatrix", &ServerGOM::sendSnapObjectMatrix)
      .addFunction("preventFutureTransientObjectsNearObject",
                   &ServerGOM::preventFutureTransientObjectsNearObject)
      .addProperty("deltaCompressSharedStateFunction", &DeltaFunction::get, &DeltaFunction::set)
      .endClass();
}
