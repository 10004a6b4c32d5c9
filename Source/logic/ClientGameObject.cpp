/*
 * Implements the client game object's teardown, child attachment under string keys, the passing of
 * its transform to its children, and the reading of decal blockers from Lua. Attaching and
 * detaching keep both sides in step: the parent's `children` map on one side, the child's `parent`
 * and `keyInParent` on the other. Each change also leaves one record in the manager's pending
 * attachment or detachment map and erases the child's entry in the other map, so the renderer only
 * gets the latest change per child. After reading its blockers, `setDecalBlockers` asks the
 * terrain hooks to rebuild decals around the object's face.
 */
#include "logic/ClientGameObject.h"

#include <glm/gtc/quaternion.hpp>

#include "foundation/Log.h"
#include "logic/ClientGOM.h"
#include "objects/GameObjectLuaTable.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Stack.h"
#include "terrain/Terrain.h"

ClientGameObject::ClientGameObject(ClientGOM* manager_) : GameObject(manager_) {}

ClientGameObject::~ClientGameObject() {
  // Clears the back pointer of every child that still names this object, so no child points at
  // freed memory. The children themselves are not deleted.
  for (auto& [key, entry] : children) {
    if (entry.child->parent == this) entry.child->parent = nullptr;
  }
  if (parent) {
    auto found = parent->children.find(keyInParent);
    // The parent's entry is removed only if it still names this object. Removing it also queues
    // the detachment for the renderer.
    if (found != parent->children.end() && found->second.child == this) {
      parent->removeChildObjectWithKey(keyInParent);
    }
  }
}

ClientGOM* ClientGameObject::clientManager() const { return static_cast<ClientGOM*>(manager); }

void ClientGameObject::setDynamicPhysics(bool dynamic) {
  if (dynamic) transparentBuild = false;
  GameObject::setDynamicPhysics(dynamic);
}

LuaRef ClientGameObject::pushLuaTable() {
  LuaRef table = newGameObjectLuaTable(*this);
  return table;
}

void ClientGameObject::transformDidChange() {
  // Children may be detached by what a move sets off: walk a copy and check each is still ours.
  std::vector<ClientGameObject*> attached;
  attached.reserve(children.size());
  for (auto& [key, entry] : children) attached.push_back(entry.child);
  for (ClientGameObject* child : attached) {
    // Only children that still point back are moved. A child detached by an earlier move keeps its
    // place.
    if (child->parent == this) child->setPosAndRotation(pos, rotation);
  }
}

void ClientGameObject::addChildObjectWithKey(ClientGameObject* child, const std::string& key,
                                             const glm::dvec3& offset, const glm::dmat3& childRotation) {
  if (!child) {
    VXLog("nil object in addChildObjectWithKey");
    return;
  }
  // Walking up from this object catches both a child that is this object and a child that is an
  // ancestor, either of which would close a loop.
  for (const ClientGameObject* ancestor = this; ancestor; ancestor = ancestor->parent) {
    if (ancestor == child) {
      VXLog("ERROR: addChildObjectWithKey: object %llx cannot be attached to itself or to one of its "
            "own children (%llx)",
            static_cast<unsigned long long>(child->uniqueID), static_cast<unsigned long long>(uniqueID));
      return;
    }
  }
  auto existing = children.find(key);
  if (existing != children.end() && existing->second.child->uniqueID == child->uniqueID) return;

  ClientGOM* gom = clientManager();
  // Attached elsewhere (another parent, or this one under another key): detached there first, so
  // that no parent keeps a child that belongs to someone else.
  if (child->parent) child->parent->removeChildObjectWithKey(child->keyInParent);

  // Looked up again after the detach, so the code works on the map as it now stands.
  existing = children.find(key);
  if (existing != children.end()) {
    // The key's former child is no longer attached: the renderer hears so.
    ClientGameObject* former = existing->second.child;
    // Its pending attachment is dropped and a detachment from this parent is queued instead.
    former->parent = nullptr;
    gom->pendingChildAttachments.erase(former->uniqueID);
    gom->pendingChildDetachments[former->uniqueID] = uniqueID;
  }

  child->parent = this;
  child->keyInParent = key;
  children[key] = ChildObjectEntry{child, offset, childRotation};

  // The attachment replaces any pending detachment of the child, so the renderer gets only the
  // attachment.
  ChildAttachmentRecord& record = gom->pendingChildAttachments[child->uniqueID];
  record.parentID = uniqueID;
  record.key = key;
  record.reserved = 0;
  record.offset = offset;
  record.rotation = glm::normalize(glm::quat_cast(childRotation));
  gom->pendingChildDetachments.erase(child->uniqueID);
}

void ClientGameObject::removeChildObjectWithKey(const std::string& key) {
  auto found = children.find(key);
  if (found == children.end()) return;
  ClientGameObject* child = found->second.child;
  ClientGOM* gom = clientManager();
  // The detachment replaces any pending attachment. The child keeps its `keyInParent`.
  gom->pendingChildDetachments[child->uniqueID] = uniqueID;
  gom->pendingChildAttachments.erase(child->uniqueID);
  child->parent = nullptr;
  children.erase(found);
}

void ClientGameObject::setDecalBlockers(const LuaRef& blockers) {
  // Cleared before reading, so a thrown error leaves the object with no blockers.
  decalBlockers.clear();
  if (!blockers.isNil()) {
    if (!blockers.isTable()) {
      throw vxbind::LuaArgError(3, std::string("table expected, got ") +
                                       lua_typename(blockers.state(), blockers.type()));
    }
    lua_State* L = blockers.state();
    std::vector<DecalBlocker> read;
    for (int i = 1;; ++i) {
      const LuaRef entry = blockers[i];
      if (entry.isNil()) break;
      if (!entry.isTable()) {
        throw vxbind::LuaArgError(3, "decal blocker " + std::to_string(i) + " is not a table");
      }
      DecalBlocker blocker;
      const LuaRef pos = entry["pos"];
      // The stack top is saved so that each pushed value is popped again on both the success and
      // the error path.
      const int top = lua_gettop(L);
      pos.push();
      try {
        luaReadDoubles(L, -1, &blocker.pos[0], 3, "vec3");
      } catch (...) {
        lua_settop(L, top);
        throw;
      }
      lua_settop(L, top);
      const LuaRef radius2 = entry["radius2"];
      radius2.push();
      try {
        // radius2 must read as a number; otherwise the error is passed on after the stack is
        // restored.
        blocker.radius2 = vxbind::Stack<double>::get(L, -1);
      } catch (...) {
        lua_settop(L, top);
        throw;
      }
      lua_settop(L, top);
      read.push_back(blocker);
    }
    decalBlockers = std::move(read);
  }

  ClientGOM* gom = clientManager();
  // A rebuild needs terrain hooks, a current face and terrain, and happens only on the finest
  // level, levels - 1.
  if (!gom->terrainHooks || !currentFace || !gom->terrain) return;
  if (currentFace->level != gom->terrain->levels - 1) return;
  // Every face touching any corner of the current face is passed on, once for each corner it
  // shares.
  for (TerrainFaceVert* corner : currentFace->verts) {
    for (const auto& entry : corner->faces) gom->terrainHooks->addDecalRebuildFaceID(entry.first);
  }
}
