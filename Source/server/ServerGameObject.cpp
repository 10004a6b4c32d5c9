/*
 * Holds the server-side game object's Lua state references and its hooks. assignState replaces a
 * state reference, setDynamicPhysics saves through the manager when the flag changes, and
 * pushLuaTable extends the base table with the states.
 */
#include "server/ServerGameObject.h"

#include "objects/GOM.h"
#include "objects/GameObjectLuaTable.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "server/ServerGOM.h"

ServerGameObject::ServerGameObject(ServerGOM* manager_) : GameObject(manager_) {}

ServerGameObject::~ServerGameObject() {
  // The states are released explicitly before the base destructor runs.
  sharedState.reset();
  privateState.reset();
  lazyPrivateState.reset();
}

ServerGOM* ServerGameObject::serverManager() const { return static_cast<ServerGOM*>(manager); }

void ServerGameObject::assignState(std::unique_ptr<VXLuaRef>& state, const LuaRef& value) {
  // The old reference is released first, so a nil value leaves no state at all.
  state.reset();
  if (!value.isNil()) state = std::make_unique<VXLuaRef>(value);
}

void ServerGameObject::setDynamicPhysics(bool dynamic) {
  // An unchanged flag returns early and saves nothing.
  if (dynamicPhysics == dynamic) return;
  GameObject::setDynamicPhysics(dynamic);
  serverManager()->saveObject(uniqueID);
}

LuaRef ServerGameObject::pushLuaTable() {
  LuaRef table = newGameObjectLuaTable(*this);
  // Only the states that are present get keys, so a missing state reads as nil in scripts.
  if (sharedState) table["sharedState"] = sharedState->get();
  if (privateState) table["privateState"] = privateState->get();
  if (lazyPrivateState) table["lazyPrivateState"] = lazyPrivateState->get();
  return table;
}
