// The manager's script class "GameObjectManager": one declarative list of names at the end, with
// the manager's own operations where they fit the binding layer and thin adapters above it for
// the rest. Object, face and vertex ids travel as lower-case hexadecimal text,
// points as vec3 values, rotations as mat3 values; set, type and model indices are integers. A
// function given an id that names no object does nothing (and returns its neutral value).
#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "objects/Physics.h"
#include "objects/PhysicsShapes.h"
#include "scripting/LuaVectors.h"
#include "scripting/bind/Bind.h"

// Named: inside GOM's own scope the adapters' names would be the manager's members.
namespace gom_lua {
namespace {

// The manager the script called the method on; every adapter below reads its own arguments from
// index 2 on.
GOM* self(lua_State* L) { return static_cast<GOM*>(vxbind::getSelf(L, vxbind::classInfo<GOM>())); }

// Ids arrive as hexadecimal text and are returned as the 64-bit value that getObject and the set
// lookups take.
uint64_t idArg(lua_State* L, int index) { return luaToUniqueID(L, index); }
int32_t intArg(lua_State* L, int index) { return vxbind::Stack<int32_t>::get(L, index); }
double numberArg(lua_State* L, int index) { return vxbind::Stack<double>::get(L, index); }
glm::dvec3 vectorArg(lua_State* L, int index) { return vxbind::Stack<glm::dvec3>::get(L, index); }
glm::dmat3 matrixArg(lua_State* L, int index) { return vxbind::Stack<glm::dmat3>::get(L, index); }
std::string stringArg(lua_State* L, int index) { return vxbind::Stack<std::string>::get(L, index); }
// Taken as a reference to whatever value is there, so nil and any other type pass without a check;
// where a type matters the caller checks it, as setSubModelForKey does for the placeholder.
LuaRef valueArg(lua_State* L, int index) { return LuaRef::fromStack(L, index); }

// The integers of an array, read at 1, 2, 3, ... up to the first nil.
template <typename T>
std::set<T> integerArrayArg(lua_State* L, int index) {
  // A non-table argument is rejected before any entry is read.
  if (!lua_istable(L, index)) vxbind::throwTypeError(L, index, "table");
  std::set<T> values;
  // Reading stops at the first nil, so a hole ends the array: {3, 5, nil, 7} gives {3, 5} and 7 is
  // never read. Repeated entries collapse, {2, 2, 4} giving {2, 4}, and the result is ascending
  // whatever order the script used.
  for (int i = 1;; ++i) {
    lua_rawgeti(L, index, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    // The type name is taken and the entry popped before throwing, so the stack is left as it was;
    // entry numbers count from 1, as the script wrote them.
    if (!lua_isnumber(L, -1)) {
      const std::string got = luaL_typename(L, -1);
      lua_pop(L, 1);
      throw vxbind::LuaArgError(index, "number expected for entry " + std::to_string(i) + ", got " + got);
    }
    values.insert(vxbind::Stack<T>::get(L, -1));
    lua_pop(L, 1);
  }
  return values;
}

// Leaves one new table on top of the stack: a 1-based array of hex ids in the vector's order,
// preallocated to its length.
void pushIDArray(lua_State* L, const std::vector<uint64_t>& ids) {
  lua_createtable(L, static_cast<int>(ids.size()), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    vxbind::pushUniqueID(L, ids[i]);
    // The id was pushed above the table, so the table sits at -2; rawseti pops the id.
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// Leaves one array on top whose entries are tables {objectID = hex id, distance2 = squared
// distance}, in the order the manager returned them.
void pushDistanceArray(lua_State* L, const std::vector<GOMObjectDistance>& entries) {
  lua_createtable(L, static_cast<int>(entries.size()), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Each value is pushed above the entry table and set into it at -2, which pops the value; the
    // finished entry is then on top with the outer array at -2 for rawseti.
    lua_createtable(L, 0, 2);
    vxbind::pushUniqueID(L, entries[i].objectID);
    lua_setfield(L, -2, "objectID");
    lua_pushnumber(L, entries[i].distance2);
    lua_setfield(L, -2, "distance2");
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// The IDs of the face's object set that name objects, ascending.
void appendFaceObjects(const GOM& manager, const TerrainFace* face, std::vector<uint64_t>& out) {
  // Ids that getObject does not resolve are skipped; out is appended to and never cleared, so one
  // vector can gather the objects of several faces.
  for (uint64_t objectID : *face->objectIDs) {
    if (manager.getObject(objectID)) out.push_back(objectID);
  }
}

// The physics body that motion reports refer to, or null.
btRigidBody* firstBody(GOM* manager, uint64_t objectID) {
  // With no physics world, no object has a body.
  if (!manager->physics) return nullptr;
  auto record = manager->physics->objectRecords.find(objectID);
  // An object with no record, or with a record that holds no bodies, has none; when a record holds
  // several bodies, only the front one is used.
  if (record == manager->physics->objectRecords.end() || record->second.bodies.empty()) return nullptr;
  return record->second.bodies.front().get();
}

// ---- Sets ----

int countOfObjectsInSet(lua_State* L) {
  GOM* manager = self(L);
  // The set's size goes to Lua as a number.
  lua_pushnumber(L, static_cast<double>(manager->objectSet(intArg(L, 2)).objectIDs.size()));
  return 1;
}

int getAllGameObjectsInSet(lua_State* L) {
  GOM* manager = self(L);
  const std::set<uint64_t>& members = manager->objectSet(intArg(L, 2)).objectIDs;
  // Copied out of a std::set, so the array is ascending by id.
  pushIDArray(L, std::vector<uint64_t>(members.begin(), members.end()));
  return 1;
}

int setContainsObjectWithID(lua_State* L) {
  GOM* manager = self(L);
  const int32_t setIndex = intArg(L, 2);
  // Membership is answered from the set alone; the id need not name a live object.
  lua_pushboolean(L, manager->objectSet(setIndex).objectIDs.count(idArg(L, 3)) != 0);
  return 1;
}

int setReloadModelOnTerrainVariationChangedForObjectType(lua_State* L) {
  GOM* manager = self(L);
  // Only adds to the set: registering a type a second time changes nothing.
  manager->reloadOnTerrainVariationTypes.insert(vxbind::Stack<uint32_t>::get(L, 2));
  return 0;
}

int setObjectDetailLevelChangedCallbackFunctionForObjectType(lua_State* L) {
  GOM* manager = self(L);
  // Each type keeps one callback: a later call for the same type replaces and destroys the earlier
  // reference.
  const uint32_t type = vxbind::Stack<uint32_t>::get(L, 2);
  // A nil is kept too: each use then logs the call of a nil function.
  manager->detailLevelChangedCallbacks[type] = std::make_unique<VXLuaRef>(valueArg(L, 3));
  return 0;
}

// ---- Faces ----

int getGameObjectsBelongingToFace(lua_State* L) {
  GOM* manager = self(L);
  std::vector<uint64_t> ids;
  // A face that is not loaded holds no objects.
  if (const TerrainFace* face = manager->terrain->getFaceWithID(idArg(L, 2))) {
    appendFaceObjects(*manager, face, ids);
  }
  // An empty table is pushed when nothing is found, so the script always gets a table back.
  pushIDArray(L, ids);
  return 1;
}

int getGameObjectsBelongingToFacesAroundVertex(lua_State* L) {
  GOM* manager = self(L);
  const uint64_t vertID = idArg(L, 2);
  std::vector<uint64_t> ids;
  // Faces are visited in the order of the vert's face map, so the ids come grouped by face.
  if (const TerrainFaceVert* vert = manager->terrain->getVert(vertID)) {
    for (const auto& [faceID, face] : vert->faces) appendFaceObjects(*manager, face, ids);
  } else {
    // An unknown vert is logged, unlike an unknown face above, and is still answered with an empty
    // table.
    VXLog("No vert found with id:%lld in luaGetGameObjectsBelongingToFacesAroundVertex",
          static_cast<long long>(vertID));
  }
  pushIDArray(L, ids);
  return 1;
}

// ---- Queries ----

int getGameObjectsCloseToObject(lua_State* L) {
  GOM* manager = self(L);
  // The manager gathers the objects of the object's face and the faces around it, each id once; an
  // unknown id or an object with no face gives an empty table.
  pushIDArray(L, manager->getGameObjectsCloseToObject(idArg(L, 2)));
  return 1;
}

int getGameObjectsOfTypesWithinRadiusOfPos(lua_State* L) {
  GOM* manager = self(L);
  // Types come as an array of integers; an empty array gives an empty result without any face
  // search.
  const std::set<uint32_t> types = integerArrayArg<uint32_t>(L, 2);
  const glm::dvec3 pos = vectorArg(L, 3);
  pushIDArray(L, manager->getGameObjectsOfTypesWithinRadiusOfPos(types, pos, numberArg(L, 4)));
  return 1;
}

int getAllGameObjectsWithinRadiusOfPos(lua_State* L) {
  GOM* manager = self(L);
  const glm::dvec3 pos = vectorArg(L, 2);
  // Entries carry squared distances, the same measure the manager compares against the radius
  // squared.
  pushDistanceArray(L, manager->getAllGameObjectsWithinRadiusOfPos(pos, numberArg(L, 3)));
  return 1;
}

int getGameObjectExistsInSetWithinRadiusOfPos(lua_State* L) {
  GOM* manager = self(L);
  const int32_t setIndex = intArg(L, 2);
  const glm::dvec3 pos = vectorArg(L, 3);
  // The manager stops at the first object in range, so this answers without building the full
  // list.
  lua_pushboolean(L, manager->getGameObjectExistsInSetWithinRadiusOfPos(setIndex, pos, numberArg(L, 4)));
  return 1;
}

int getGameObjectsInSetWithinRadiusOfPos(lua_State* L) {
  GOM* manager = self(L);
  const int32_t setIndex = intArg(L, 2);
  const glm::dvec3 pos = vectorArg(L, 3);
  pushDistanceArray(L, manager->getGameObjectsInSetWithinRadiusOfPos(setIndex, pos, numberArg(L, 4)));
  return 1;
}

int getGameObjectsInSetsWithinNormalizedRadiusOfPos(lua_State* L) {
  GOM* manager = self(L);
  // The set indices are read as an array, so repeats collapse and the first nil ends the list.
  const std::set<int32_t> setIndices = integerArrayArg<int32_t>(L, 2);
  const glm::dvec3 pos = vectorArg(L, 3);
  const auto found = manager->getGameObjectsInSetsWithinNormalizedRadiusOfPos(setIndices, pos,
                                                                              numberArg(L, 4));
  // A table keyed by set index rather than an array, since the indices need not run 1, 2, 3; every
  // index asked for is a key, with an empty array when its set is missing or empty.
  lua_createtable(L, 0, static_cast<int>(found.size()));
  for (const auto& [setIndex, entries] : found) {
    lua_pushnumber(L, setIndex);
    pushDistanceArray(L, entries);
    // The key at -2 and the value at -1 sit above the result table at -3; rawset pops both.
    lua_rawset(L, -3);
  }
  return 1;
}

// Arguments are pos, target, minDot, set index and nearRadius, in that order.
int findObjectsInDirectionInSet(lua_State* L) {
  GOM* manager = self(L);
  const glm::dvec3 pos = vectorArg(L, 2);
  const glm::dvec3 target = vectorArg(L, 3);
  const double minDot = numberArg(L, 4);
  const int32_t setIndex = intArg(L, 5);
  const double nearRadius = numberArg(L, 6);
  const auto found = manager->findObjectsInDirectionInSet(pos, target, minDot, setIndex, nearRadius);
  // Unlike the distance arrays, entries here carry the plain distance, not its square, beside the
  // cosine dot.
  lua_createtable(L, static_cast<int>(found.size()), 0);
  for (size_t i = 0; i < found.size(); ++i) {
    lua_createtable(L, 0, 3);
    vxbind::pushUniqueID(L, found[i].objectID);
    lua_setfield(L, -2, "objectID");
    lua_pushnumber(L, found[i].dot);
    lua_setfield(L, -2, "dot");
    lua_pushnumber(L, found[i].distance);
    lua_setfield(L, -2, "distance");
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// ---- Objects ----

int setPos(lua_State* L) {
  GOM* manager = self(L);
  GameObject* object = manager->getObject(idArg(L, 2));
  const glm::dvec3 pos = vectorArg(L, 3);
  // Only the position changes; updateMatrix below sets position and rotation in one call.
  if (object) object->setPos(pos);
  return 0;
}

int updateMatrix(lua_State* L) {
  GOM* manager = self(L);
  GameObject* object = manager->getObject(idArg(L, 2));
  const glm::dvec3 pos = vectorArg(L, 3);
  const glm::dmat3 rotation = matrixArg(L, 4);
  if (object) object->setPosAndRotation(pos, rotation);
  return 0;
}

int setRotation(lua_State* L) {
  GOM* manager = self(L);
  GameObject* object = manager->getObject(idArg(L, 2));
  const glm::dmat3 rotation = matrixArg(L, 3);
  // The current position is passed back so that only the rotation changes through the combined
  // setter.
  if (object) object->setPosAndRotation(object->pos, rotation);
  return 0;
}

// setSubModelForKey(ID, key, placeholder|nil, modelIndex, scale, renderType, offset, rotation,
//                   addsPhysics, subModels|nil)
int setSubModelForKey(lua_State* L) {
  GOM* manager = self(L);
  GameObject* object = manager->getObject(idArg(L, 2));
  const std::string key = stringArg(L, 3);
  const LuaRef placeholder = valueArg(L, 4);
  // The placeholder type is checked before the object lookup, so a wrong type is an error even
  // when the id names no object.
  if (!placeholder.isNil() && !placeholder.isString()) vxbind::throwTypeError(L, 4, "string");
  const int32_t modelIndex = intArg(L, 5);
  const double scale = numberArg(L, 6);
  const int32_t renderType = intArg(L, 7);
  const glm::dvec3 offset = vectorArg(L, 8);
  const glm::dmat3 rotation = matrixArg(L, 9);
  // Truthiness as in Lua: only nil and false read as false, so 0 counts as true.
  const bool addsPhysics = lua_toboolean(L, 10) != 0;
  const LuaRef subModels = valueArg(L, 11);
  if (object) {
    object->setSubModelForKey(key, placeholder, modelIndex, scale, renderType, offset, rotation,
                              addsPhysics, subModels);
  }
  return 0;
}

int removeSubModelForKey(lua_State* L) {
  GOM* manager = self(L);
  const uint64_t objectID = idArg(L, 2);
  const std::string key = stringArg(L, 3);
  GameObject* object = manager->getObject(objectID);
  // erase returns the number of entries removed, so the change is reported only when the key was
  // present.
  if (!object || !object->subModels.erase(key)) return 0;
  manager->subModelChangedForObject(objectID, key, false);
  return 0;
}

int removeAllSubmodels(lua_State* L) {
  GOM* manager = self(L);
  const uint64_t objectID = idArg(L, 2);
  GameObject* object = manager->getObject(objectID);
  if (!object) return 0;
  std::vector<std::string> keys;
  // The keys are copied out first because clear destroys the entries; every report follows the
  // clear, so each callback sees the object with no sub-models left.
  for (const auto& [key, subModel] : object->subModels) keys.push_back(key);
  object->subModels.clear();
  for (const std::string& key : keys) manager->subModelChangedForObject(objectID, key, false);
  return 0;
}

// ---- Physics ----

// A velocity or impulse with a NaN or infinite component would make the body's origin NaN (and
// the physics world drop it): refused with an error line, nothing changes.
bool refusedAsNonFinite(const glm::dvec3& value, const char* what, uint64_t objectID) {
  if (isFiniteVector(value)) return false;
  VXLog("ERROR: non-finite %s for game object %llx refused", what,
        static_cast<unsigned long long>(objectID));
  return true;
}

int applyImpulse(lua_State* L) {
  GOM* manager = self(L);
  const uint64_t objectID = idArg(L, 2);
  const glm::dvec3 impulse = vectorArg(L, 3);
  if (refusedAsNonFinite(impulse, "impulse", objectID)) return 0;
  const GameObject* object = manager->getObject(objectID);
  // Unlike setVelocity, an impulse is applied only to an object that is both in physics and
  // dynamic.
  if (!object || !object->inPhysics || !object->dynamicPhysics) return 0;
  btRigidBody* body = firstBody(manager, objectID);
  if (!body) return 0;
  // Waking the body lets the physics step integrate the new velocity even if the body was asleep.
  body->activate(true);
  // The impulse becomes a velocity change of impulse times inverse mass, scaled per axis by the
  // linear factor: impulse (10, 0, 0) on a mass of 2 with factor (1, 1, 1) adds (5, 0, 0); a
  // factor of 0 on an axis leaves that axis unchanged.
  body->setLinearVelocity(body->getLinearVelocity() +
                          toBtVector(impulse) * body->getLinearFactor() * body->getInvMass());
  // The id joins the physics world's dynamic ids, as in setVelocity below.
  manager->physics->dynamicObjectIDs.insert(objectID);
  return 0;
}

// The linear or angular velocity of the first body; (0, 0, 0) without one.
template <const btVector3& (btRigidBody::*Get)() const>
int getVelocity(lua_State* L) {
  GOM* manager = self(L);
  const btRigidBody* body = firstBody(manager, idArg(L, 2));
  // Get is the btRigidBody accessor chosen at registration; its result is converted to a glm
  // vector.
  vxbind::Stack<glm::dvec3>::push(L, body ? toGlmVector((body->*Get)()) : glm::dvec3(0.0));
  return 1;
}

// Wakes the first body and sets its linear or angular velocity; it is checked for settling again.
template <void (btRigidBody::*Set)(const btVector3&)>
int setVelocity(lua_State* L) {
  GOM* manager = self(L);
  const uint64_t objectID = idArg(L, 2);
  const glm::dvec3 velocity = vectorArg(L, 3);
  // The check runs before the body lookup, so a non-finite value is logged even for an id with no
  // body.
  if (refusedAsNonFinite(velocity, "velocity", objectID)) return 0;
  // Without a body nothing changes; unlike applyImpulse, neither the object's dynamic flag nor its
  // presence in physics is checked, and Set is the btRigidBody setter chosen at registration.
  btRigidBody* body = firstBody(manager, objectID);
  if (!body) return 0;
  body->activate(true);
  (body->*Set)(toBtVector(velocity));
  manager->physics->dynamicObjectIDs.insert(objectID);
  return 0;
}

int setDynamicPhysics(lua_State* L) {
  GOM* manager = self(L);
  GameObject* object = manager->getObject(idArg(L, 2));
  // Any value other than nil or false asks for dynamic physics.
  const bool dynamic = lua_toboolean(L, 3) != 0;
  if (object) object->setDynamicPhysics(dynamic);
  return 0;
}

int isStored(lua_State* L) {
  GOM* manager = self(L);
  const GameObject* object = manager->getObject(idArg(L, 2));
  // False for an id that names no object.
  lua_pushboolean(L, object && object->stored);
  return 1;
}

int getCloseTerrainVertID(lua_State* L) {
  GOM* manager = self(L);
  const GameObject* object = manager->getObject(idArg(L, 2));
  // "0" also for an object that has no current face yet.
  vxbind::pushUniqueID(L, object && object->currentFace ? object->currentFace->verts[0]->uniqueID : 0);
  return 1;
}

// Binds a unique_ptr<VXLuaRef> member of GOM as a script property through the shared
// LuaCallbackProperty get and set.
template <std::unique_ptr<VXLuaRef> GOM::*Member>
using CallbackProperty = LuaCallbackProperty<GOM, Member>;

}  // namespace
}  // namespace gom_lua

// Registers the class under the name scripts see. Operations the binding layer can call as they
// are go straight to GOM members; the rest go to the adapters above, and getVelocity and
// setVelocity are each instantiated twice, once for the linear and once for the angular accessor.
// The three callback members become properties, so a script assigns a function to them.
void GOM::registerLuaClass(lua_State* L) {
  using DynamicPhysicsChanged = gom_lua::CallbackProperty<&GOM::objectDynamicPhysicsChangedFunction>;
  using MatrixChanged = gom_lua::CallbackProperty<&GOM::objectMatrixChangedFunction>;
  using ModelIndex = gom_lua::CallbackProperty<&GOM::objectModelIndexFunction>;
  vxbind::getGlobalNamespace(L)
      .beginClass<GOM>("GameObjectManager")
      .addFunction("callFunctionForObjectsInSet", &GOM::callFunctionForObjectsInSet)
      .addFunction("createObjectSet", &GOM::createObjectSet)
      .addFunction("addObjectToSet", &GOM::addObjectToSet)
      .addFunction("countOfObjectsInSet", &gom_lua::countOfObjectsInSet)
      .addFunction("getAllGameObjectsInSet", &gom_lua::getAllGameObjectsInSet)
      .addFunction("getRandomGameObjectInSet", &GOM::getRandomGameObjectInSet)
      .addFunction("removeObjectFromAllSets", &GOM::removeObjectFromAllSets)
      .addFunction("removeObjectFromSet", &GOM::removeObjectFromSet)
      .addFunction("setContainsObjectWithID", &gom_lua::setContainsObjectWithID)
      .addFunction("setReloadModelOnTerrainVariationChangedForObjectType",
                   &gom_lua::setReloadModelOnTerrainVariationChangedForObjectType)
      .addFunction("setObjectDetailLevelChangedCallbackFunctionForObjectType",
                   &gom_lua::setObjectDetailLevelChangedCallbackFunctionForObjectType)
      .addFunction("getGameObjectsBelongingToFace", &gom_lua::getGameObjectsBelongingToFace)
      .addFunction("getGameObjectsBelongingToFacesAroundVertex",
                   &gom_lua::getGameObjectsBelongingToFacesAroundVertex)
      .addFunction("getGameObjectsCloseToObject", &gom_lua::getGameObjectsCloseToObject)
      .addFunction("getGameObjectsOfTypesWithinRadiusOfPos", &gom_lua::getGameObjectsOfTypesWithinRadiusOfPos)
      .addFunction("getAllGameObjectsWithinRadiusOfPos", &gom_lua::getAllGameObjectsWithinRadiusOfPos)
      .addFunction("getGameObjectExistsInSetWithinRadiusOfPos",
                   &gom_lua::getGameObjectExistsInSetWithinRadiusOfPos)
      .addFunction("getGameObjectsInSetWithinRadiusOfPos", &gom_lua::getGameObjectsInSetWithinRadiusOfPos)
      .addFunction("getGameObjectsInSetsWithinNormalizedRadiusOfPos",
                   &gom_lua::getGameObjectsInSetsWithinNormalizedRadiusOfPos)
      .addFunction("setInfrequentCallbackForGameObjectsInSet", &GOM::setInfrequentCallbackForGameObjectsInSet)
      .addFunction("addProximityCallbackForGameObjectsInSet", &GOM::addProximityCallbackForGameObjectsInSet)
      .addFunction("addObjectCallbackTimerForWorldTime", &GOM::addObjectCallbackTimerForWorldTime)
      .addFunction("removeObjectCallbackTimers", &GOM::removeObjectCallbackTimers)
      .addFunction("removeObjectCallbackTimerWithID", &GOM::removeObjectCallbackTimerWithID)
      .addFunction("findObjectsInDirectionInSet", &gom_lua::findObjectsInDirectionInSet)
      .addFunction("getOffsetForPlaceholderInObject", &GOM::getOffsetForPlaceholderInObject)
      .addFunction("getPlaceholderRotationForObject", &GOM::getPlaceholderRotationForObject)
      .addFunction("getOffsetForPlaceholderInModel", &GOM::getOffsetForPlaceholderInModel)
      .addFunction("getPlaceholderRotationForModel", &GOM::getPlaceholderRotationForModel)
      .addFunction("getLocalOffsetForPlaceholderInModel", &GOM::getLocalOffsetForPlaceholderInModel)
      .addFunction("getPlaceholderScaleForModel", &GOM::getPlaceholderScaleForModel)
      .addFunction("reloadModelIfNeededForObject", &GOM::reloadModelIfNeededForObject)
      .addFunction("setModelIndex", &GOM::setModelIndex)
      .addFunction("setPos", &gom_lua::setPos)
      .addFunction("updateMatrix", &gom_lua::updateMatrix)
      .addFunction("setRotation", &gom_lua::setRotation)
      .addFunction("setSubModelForKey", &gom_lua::setSubModelForKey)
      .addFunction("removeSubModelForKey", &gom_lua::removeSubModelForKey)
      .addFunction("removeAllSubmodels", &gom_lua::removeAllSubmodels)
      .addFunction("applyImpulse", &gom_lua::applyImpulse)
      .addFunction("getLinearVelocity", &gom_lua::getVelocity<&btRigidBody::getLinearVelocity>)
      .addFunction("getAngularVelocity", &gom_lua::getVelocity<&btRigidBody::getAngularVelocity>)
      .addFunction("setLinearVelocity", &gom_lua::setVelocity<&btRigidBody::setLinearVelocity>)
      .addFunction("setAngularVelocity", &gom_lua::setVelocity<&btRigidBody::setAngularVelocity>)
      .addFunction("setDynamicPhysics", &gom_lua::setDynamicPhysics)
      .addFunction("isStored", &gom_lua::isStored)
      .addFunction("getCloseTerrainVertID", &gom_lua::getCloseTerrainVertID)
      .addProperty("objectDynamicPhysicsChangedFunction", &DynamicPhysicsChanged::get,
                   &DynamicPhysicsChanged::set)
      .addProperty("objectMatrixChangedFunction", &MatrixChanged::get, &MatrixChanged::set)
      .addProperty("objectModelIndexFunction", &ModelIndex::get, &ModelIndex::set)
      .endClass();
}
