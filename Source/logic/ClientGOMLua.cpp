// The client object manager's script side: the class "ClientGOM" (derived from
// "GameObjectManager"), its seven function properties and eleven functions, one declarative list
// at the end over thin adapters. Identifiers cross as lower-case hexadecimal text; vectors and
// matrices are read from the scripts' vector values (anything else is an argument error).
#include <cmath>

#include "foundation/Log.h"
#include "logic/ClientGOM.h"
#include "objects/Model.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"
#include "terrain/EngineEnums.h"

namespace client_gom_lua {
namespace {

// Fetches the manager bound as argument 1 through the binding's class info.
ClientGOM* self(lua_State* L) {
  return static_cast<ClientGOM*>(vxbind::getSelf(L, vxbind::classInfo<ClientGOM>()));
}

// Null when the identifier names no loaded object. Every adapter below treats that as a silent
// no-op.
ClientGameObject* objectArg(lua_State* L, ClientGOM* manager, int index) {
  return manager->getClientObject(luaToUniqueID(L, index));
}

// Lua truthiness: only nil and false give false; 0 and empty strings give true.
bool boolArg(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

int callFunctionForVisibleGameObjectsInSet(lua_State* L) {
  ClientGOM* manager = self(L);
  const int32_t setIndex = vxbind::Stack<int32_t>::get(L, 2);
  VXLuaRef function(LuaRef::fromStack(L, 3));
  // A copy of the set, so a callback that changes the set or unloads objects cannot disturb the
  // walk.
  const std::set<uint64_t> members = manager->objectSet(setIndex).objectIDs;
  for (uint64_t objectID : members) {
    // Looked up again for each identifier, since an earlier callback may have unloaded this
    // object.
    const ClientGameObject* object = manager->getClientObject(objectID);
    if (!object || object->hiddenDueToObjectLimit) continue;
    // A nil function is reported for each identifier; a script error ends the walk.
    VXLuaRefCall(function, objectID);
  }
  return 0;
}

// Reads all five arguments before looking anything up, so a malformed argument raises an error
// even when an object is missing. Nothing happens unless both parent and child exist.
int addChildObjectWithKey(lua_State* L) {
  ClientGOM* manager = self(L);
  const uint64_t parentID = luaToUniqueID(L, 2);
  const uint64_t childID = luaToUniqueID(L, 3);
  const std::string key = vxbind::Stack<std::string>::get(L, 4);
  const glm::dvec3 offset = vxbind::Stack<glm::dvec3>::get(L, 5);
  const glm::dmat3 rotation = vxbind::Stack<glm::dmat3>::get(L, 6);
  ClientGameObject* parent = manager->getClientObject(parentID);
  ClientGameObject* child = manager->getClientObject(childID);
  if (parent && child) parent->addChildObjectWithKey(child, key, offset, rotation);
  return 0;
}

int removeChildObjectWithKey(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* parent = objectArg(L, manager, 2);
  const std::string key = vxbind::Stack<std::string>::get(L, 3);
  if (parent) parent->removeChildObjectWithKey(key);
  return 0;
}

// A no-op when the flag already matches.
int setHidden(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* object = objectArg(L, manager, 2);
  const bool hidden = boolArg(L, 3);
  if (!object || object->hidden == hidden) return 0;
  object->hidden = hidden;
  // Only the renderer is touched here; world, physics and raster state stay as they were.
  if (hidden) {
    manager->removeObjectFromRenderer(object);
  } else {
    manager->addObjectToRenderer(object);
  }
  return 0;
}

// Hiding a sub-model of a static object takes its instance (and its nested sub-models' instances)
// out of the instance data; showing puts them back. The set of hidden keys keeps every change.
int setSubModelHidden(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* object = objectArg(L, manager, 2);
  const std::string key = vxbind::Stack<std::string>::get(L, 3);
  const bool hidden = boolArg(L, 4);
  // An unknown object leaves the hidden-key set untouched.
  if (!object) return 0;
  if (hidden) {
    if (!object->hiddenSubModels.insert(key).second) return 0;
  } else {
    if (!object->hiddenSubModels.erase(key)) return 0;
  }
  if (object->renderType == RENDER_TYPE_DYNAMIC) {
    VXLog("ERROR: sub model hiding on RENDER_TYPE_DYNAMIC objects not supported.");
    return 0;
  }
  // For objects not in the renderer only the key is recorded; addObjectToRenderer skips hidden
  // keys when the object is added later.
  if (object->renderType == RENDER_TYPE_NONE || !object->inRenderer) return 0;
  if (hidden) {
    if (object->subModelInstances.count(key)) {
      manager->removeSubModelInstance(object, key);
    } else {
      VXLog("ERROR: trying to hide submodel that is already hidden or doesn't belong to gamne object:%s", key);
    }
    return 0;
  }
  // Showing re-adds the sub-model under its own key at the object's current pose, which also
  // re-adds its nested sub-models.
  auto subModel = object->subModels.find(key);
  if (subModel == object->subModels.end()) {
    VXLog("ERROR: trying to unhide submodel that game object doesn't have:%s", key);
    return 0;
  }
  manager->addSubModelToRenderer(object, object->model, object->rotation, object->pos, object->scale, key,
                                 subModel->second);
  return 0;
}

// Objects with dynamic physics only record the flag. Others are taken out of the world and put
// back, so the new render type chooses their render group (6 for transparent build).
int setTransparentBuildObject(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* object = objectArg(L, manager, 2);
  const bool transparent = boolArg(L, 3);
  if (!object || object->transparentBuild == transparent) return 0;
  object->transparentBuild = transparent;
  if (object->dynamicPhysics) return 0;
  // Removal runs before the render type changes, so it frees the slots found under the old type's
  // group.
  manager->removeObjectFromWorld(object);
  object->renderType = transparent ? RENDER_TYPE_STATIC_TRANSPARENT_BUILD : RENDER_TYPE_STATIC;
  manager->addObjectToWorld(object);
  return 0;
}

// The four numbers are narrowed to float. The refresh then rewrites the object's own instance
// record and every sub-model record, or marks a dynamic object's transform changed.
int setExtraRenderData(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* object = objectArg(L, manager, 2);
  const glm::dvec4 values = vxbind::Stack<glm::dvec4>::get(L, 3);
  if (!object) return 0;
  for (int i = 0; i < 4; ++i) object->extraRenderData[i] = static_cast<float>(values[i]);
  manager->refreshExtraRenderData(object);
  return 0;
}

int setCovered(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* object = objectArg(L, manager, 2);
  const bool covered = boolArg(L, 3);
  // The refresh only runs when the flag actually changes.
  if (!object || object->covered == covered) return 0;
  object->covered = covered;
  manager->refreshExtraRenderData(object);
  return 0;
}

// Argument 3 is handed over as a Lua reference, unchecked; an unknown object ignores it.
int setDecalBlockers(lua_State* L) {
  ClientGOM* manager = self(L);
  ClientGameObject* object = objectArg(L, manager, 2);
  if (object) object->setDecalBlockers(LuaRef::fromStack(L, 3));
  return 0;
}

// Unknown identifiers also answer false.
int getHiddenDueToObjectLimit(lua_State* L) {
  ClientGOM* manager = self(L);
  const ClientGameObject* object = objectArg(L, manager, 2);
  lua_pushboolean(L, object && object->hiddenDueToObjectLimit);
  return 1;
}

// Reads the table's entries 1, 2, and so on up to the first nil, so a hole ends the list early.
int setCameraMaxHeightInfluencerObjectTypes(lua_State* L) {
  ClientGOM* manager = self(L);
  if (!lua_istable(L, 2)) vxbind::throwTypeError(L, 2, "table");
  std::vector<int32_t> types;
  for (int i = 1;; ++i) {
    lua_rawgeti(L, 2, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    // lua_isnumber also accepts numeric strings; any other value becomes NaN, which then fails the
    // range test.
    const double value = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : std::nan("");
    lua_pop(L, 1);
    // 3.5 fails the truncation test and 2147483648 fails the range, both raising an argument error
    // that names the entry.
    if (!(value >= -2147483648.0 && value <= 2147483647.0) || std::trunc(value) != value) {
      throw vxbind::LuaArgError(2, "object type entry " + std::to_string(i) + " is not an integer");
    }
    types.push_back(static_cast<int32_t>(value));
  }
  // Nothing is added unless every entry passed. The call only adds types to what is already there.
  manager->cameraMaxHeightInfluencerObjectTypes.insert(types.begin(), types.end());
  return 0;
}

// A property adapter that reads and writes one of the manager's unique_ptr<VXLuaRef> callback
// members.
template <std::unique_ptr<VXLuaRef> ClientGOM::*Member>
using CallbackProperty = LuaCallbackProperty<ClientGOM, Member>;

}  // namespace
}  // namespace client_gom_lua

// Registers the script class as derived from GOM. Each callback property maps to the member of the
// same name, and each function to its adapter above.
void ClientGOM::registerLuaClass(lua_State* L) {
  namespace adapters = client_gom_lua;
  using TypeChanged = adapters::CallbackProperty<&ClientGOM::objectTypeChangedFunction>;
  using DefaultDelta = adapters::CallbackProperty<&ClientGOM::defaultDeltaUpdateFunction>;
  using DebugDelta = adapters::CallbackProperty<&ClientGOM::debugDeltaUpdateVerifyFunction>;
  using ServerUpdate = adapters::CallbackProperty<&ClientGOM::serverUpdateFunction>;
  using FullState = adapters::CallbackProperty<&ClientGOM::fullGameObjectStateReceivedFunction>;
  using Removal = adapters::CallbackProperty<&ClientGOM::notificationsForRemovalFunction>;
  using Snap = adapters::CallbackProperty<&ClientGOM::snapObjectFunction>;
  vxbind::getGlobalNamespace(L)
      .deriveClass<ClientGOM, GOM>("ClientGOM")
      .addProperty("objectTypeChangedFunction", &TypeChanged::get, &TypeChanged::set)
      .addProperty("defaultDeltaUpdateFunction", &DefaultDelta::get, &DefaultDelta::set)
      .addProperty("debugDeltaUpdateVerifyFunction", &DebugDelta::get, &DebugDelta::set)
      .addProperty("serverUpdateFunction", &ServerUpdate::get, &ServerUpdate::set)
      .addProperty("fullGameObjectStateReceivedFunction", &FullState::get, &FullState::set)
      .addProperty("notificationsForRemovalFunction", &Removal::get, &Removal::set)
      .addProperty("snapObjectFunction", &Snap::get, &Snap::set)
      .addFunction("callFunctionForVisibleGameObjectsInSet", &adapters::callFunctionForVisibleGameObjectsInSet)
      .addFunction("addChildObjectWithKey", &adapters::addChildObjectWithKey)
      .addFunction("removeChildObjectWithKey", &adapters::removeChildObjectWithKey)
      .addFunction("setHidden", &adapters::setHidden)
      .addFunction("setSubModelHidden", &adapters::setSubModelHidden)
      .addFunction("setTransparentBuildObject", &adapters::setTransparentBuildObject)
      .addFunction("setExtraRenderData", &adapters::setExtraRenderData)
      .addFunction("setCovered", &adapters::setCovered)
      .addFunction("setDecalBlockers", &adapters::setDecalBlockers)
      .addFunction("getHiddenDueToObjectLimit", &adapters::getHiddenDueToObjectLimit)
      .addFunction("setCameraMaxHeightInfluencerObjectTypes",
                   &adapters::setCameraMaxHeightInfluencerObjectTypes)
      .endClass();
}
