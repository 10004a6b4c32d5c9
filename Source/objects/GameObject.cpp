/*
 * Carries out the shared game object's changes of position, rotation, dynamic-physics flag and
 * sub-model, and builds the first fields of its Lua table. Each setter checks its input, writes
 * the object's own fields and then calls into the owning GOM, so that faces, physics and rendering
 * follow the change. setPos keeps pos, posLength and normalizedPos together, and it restores them
 * when the manager cannot place the object on a face. The two position-and-rotation setters both
 * go through setPos before they write the rotation and call transformDidChange. setSubModelForKey
 * builds the new SubModel aside, fills its nested children from a Lua array, and checks again that
 * the object is still loaded after every step that may run scripts.
 */
#include "objects/GameObject.h"

#include <cmath>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "objects/GOM.h"
#include "objects/GameObjectLuaTable.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "terrain/EngineEnums.h"

namespace {

// Logs the refusal of a transform with a NaN or infinite component; true when refused.
bool refusedAsNonFinite(const glm::dvec3& pos, const glm::dmat3& rotation, uint64_t id) {
  // The position and all nine rotation entries must pass. One bad value refuses the whole
  // transform, so a finite position with a NaN rotation does not move the object either.
  if (isFiniteVector(pos) && isFiniteMatrix(rotation)) return false;
  VXLog("ERROR: attempt to set game object pos or rotation to nan (%llx)",
        static_cast<unsigned long long>(id));
  return true;
}

// The tolerance is absolute and per component: (0, 0, 0) and (5e-16, 0, 0) count as equal, but (0,
// 0, 0) and (2e-15, 0, 0) do not. A NaN in either vector makes every comparison false, so such
// vectors never count as equal.
bool withinEpsilon(const glm::dvec3& a, const glm::dvec3& b) {
  return std::fabs(a.x - b.x) < 1e-15 && std::fabs(a.y - b.y) < 1e-15 &&
         std::fabs(a.z - b.z) < 1e-15;
}

// The four components are compared one by one with an absolute tolerance of 0.01, so q and -q,
// which give the same rotation, count as different. The comparison is negated so that a NaN
// component counts as not close.
bool quaternionsClose(const glm::quat& a, const glm::quat& b) {
  for (int i = 0; i < 4; ++i) {
    if (!(std::fabs(a[i] - b[i]) < 0.01f)) return false;
  }
  return true;
}

// The table at `table`[index], or nil; anything else is a script's mistake.
LuaRef tableEntry(const LuaRef& table, int index) {
  // Lua arrays start at 1. The caller's loop ends at a nil entry, a table is a child, and any
  // other value raises a LuaArgError that names the index.
  LuaRef entry = table[index];
  if (!entry.isNil() && !entry.isTable()) {
    throw vxbind::LuaArgError(0, "sub-model entry " + std::to_string(index) +
                                     " is not a table");
  }
  return entry;
}

}  // namespace

GameObject::GameObject(GOM* owner) : manager(owner) {}

GameObject::~GameObject() = default;

// Each field goes under its own key. uniqueID, rotation and the two vectors are written through
// helpers, so their Lua form is whatever those helpers produce.
LuaRef newGameObjectLuaTable(const GameObject& object) {
  LuaRef table = LuaRef::newTable(object.manager->luaEnvironment->state());
  luaTableSetUniqueID(table["uniqueID"], object.uniqueID);
  table["objectTypeIndex"] = object.objectTypeIndex;
  table["modelIndex"] = object.modelIndex;
  luaTableSetDMat3(table["rotation"], object.rotation);
  table["scale"] = object.scale;
  table["renderType"] = object.renderType;
  table["detailLevel"] = object.detailLevel;
  table["stored"] = object.stored;
  luaTableSetDVec3(table["normalizedPos"], object.normalizedPos);
  table["dynamicPhysics"] = object.dynamicPhysics;
  luaTableSetDVec3(table["pos"], object.pos);
  return table;
}

void GameObject::setDynamicPhysics(bool dynamic) {
  if (dynamicPhysics == dynamic) return;
  // The object is removed while the old flag still holds and added back after the flag and render
  // type change, so the manager removes it in the state it was added in and adds it in the new
  // one.
  manager->removeObjectFromWorld(this);
  dynamicPhysics = dynamic;
  renderType = dynamic ? RENDER_TYPE_DYNAMIC : RENDER_TYPE_STATIC;
  manager->addObjectToWorld(this);
}

void GameObject::setPositionFields(const glm::dvec3& position) {
  pos = position;
  // For example, (3, 0, 4) gives posLength 5 and normalizedPos (0.6, 0, 0.8).
  posLength = glm::length(position);
  normalizedPos = position / posLength;
}

void GameObject::setPos(const glm::dvec3& newPos) {
  // The epsilon test comes before the finiteness check. A NaN newPos is never within epsilon, so
  // it always reaches that check.
  if (withinEpsilon(newPos, pos)) return;
  // Every component: a NaN or infinite y or z would reach the face search and the physics world.
  if (!isFiniteVector(newPos)) {
    VXLog("ERROR: attempt to set game object pos to nan (%llx)",
          static_cast<unsigned long long>(uniqueID));
    return;
  }
  // Saved so that a refused move can put back all three position fields together.
  const glm::dvec3 oldPos = pos;
  setPositionFields(newPos);
  // The manager receives only the object, so the new fields must already be written when it looks
  // for the face. On failure the old fields are restored and movedObjects is not touched.
  if (!manager->updateTriOwnerForObject(this)) {
    VXLog("WARNING:failed to update tri owner for moved object:%llx",
          static_cast<unsigned long long>(uniqueID));
    setPositionFields(oldPos);
    return;
  }
  // Only objects in a proximity set are recorded as moved.
  if (inProximitySet) manager->movedObjects.insert(uniqueID);
}

void GameObject::setPosAndRotation(const glm::dvec3& newPos, const glm::dmat3& newRotation) {
  // This check also covers the rotation, which setPos alone would not check.
  if (refusedAsNonFinite(newPos, newRotation, uniqueID)) return;
  // setPos may return early, for an unchanged position or one the manager refuses. The rotation is
  // still written and the world still updated, so a change of rotation alone still goes through.
  setPos(newPos);
  rotation = newRotation;
  manager->applyObjectTransformToWorld(this);
  if (!inPhysics) manager->objectTransformChanged(this);
  // Called last, so an override sees the final position and rotation, after the manager has
  // already applied them.
  transformDidChange();
}

void GameObject::setPosAndRotationFromPhysics(const glm::dvec3& newPos,
                                              const glm::dmat3& newRotation) {
  if (refusedAsNonFinite(newPos, newRotation, uniqueID)) return;
  setPos(newPos);
  rotation = newRotation;
  transformDidChange();
}

void GameObject::setSubModelForKey(const std::string& key, const LuaRef& placeholder,
                                   int32_t subModelIndex, double subScale,
                                   int32_t subRenderType, const glm::dvec3& offset,
                                   const glm::dmat3& subRotation, bool addsPhysics,
                                   const LuaRef& children) {
  // A model built on first use runs the scripts' model information, which may remove this object:
  // after each such call the object is looked up again by its id.
  const uint64_t id = uniqueID;
  GOM* const owner = manager;
  // An object the manager does not hold under its id is never treated as gone. Only a registered
  // object is checked with stillLoaded.
  const bool registered = owner->getObject(id) == this;
  // The lambda captures only locals (id, owner, registered), not members. It can therefore still
  // be called after the object may have been destroyed.
  auto gone = [&] { return registered && !owner->stillLoaded(id, this); };
  // An unknown model index returns null, and then the call does nothing.
  const Model* subModel = owner->getModel(subModelIndex);
  if (gone() || !subModel) return;
  // A dynamic object makes every sub-model dynamic. Otherwise the caller's render type is kept, so
  // a static object may carry a sub-model of another render type.
  const int32_t effectiveRenderType =
      renderType == RENDER_TYPE_DYNAMIC ? RENDER_TYPE_DYNAMIC : subRenderType;
  // The double matrix is narrowed to float before it is converted, because SubModel stores a float
  // quaternion.
  const glm::quat quaternion = glm::quat_cast(glm::mat3(subRotation));
  // A nil placeholder becomes the empty name, so nil and "" compare equal below.
  const std::string placeholderName = placeholder.isNil() ? "" : placeholder.cast<std::string>();

  auto existing = subModels.find(key);
  if (existing != subModels.end()) {
    const SubModel& entry = existing->second;
    // The children array is not compared either. A call that differs only in its children returns
    // here and changes nothing.
    if (entry.model == subModel && entry.scale == subScale &&
        entry.renderType == effectiveRenderType && entry.placeholderName == placeholderName &&
        withinEpsilon(entry.offset, offset) && quaternionsClose(entry.rotation, quaternion)) {
      return;
    }
  }

  // Made aside and stored once the children were read: a malformed array changes nothing.
  SubModel entry = existing != subModels.end() ? existing->second : SubModel();
  entry.model = subModel;
  entry.placeholderName = placeholderName;
  entry.scale = subScale;
  entry.renderType = effectiveRenderType;
  entry.offset = offset;
  entry.rotation = quaternion;
  entry.addsPhysics = addsPhysics;
  // Children take the effective render type, so every sub-model in a dynamic object's tree is
  // dynamic.
  fillSubModelChildren(*owner, entry, children, effectiveRenderType);
  // fillSubModelChildren calls getModel for each child, which may run scripts as well. That is why
  // the object is checked again before the entry is stored.
  if (gone()) return;
  subModels[key] = std::move(entry);
  manager->subModelChangedForObject(uniqueID, key, true);
}

void GameObject::fillSubModelChildren(GOM& models, SubModel& parent, const LuaRef& table,
                                      int32_t childRenderType) {
  // A nil array means no children. Any other value that is not a table raises LuaArgError.
  if (table.isNil()) return;
  if (!table.isTable()) throw vxbind::LuaArgError(0, "subModels is not a table");
  // The loop walks indices 1, 2, 3 and so on up to the first nil, so nothing after a gap is read.
  // For example, {a, nil, c} yields only a.
  for (int i = 1;; ++i) {
    const LuaRef entry = tableEntry(table, i);
    if (entry.isNil()) break;
    const std::string childKey = LuaRef(entry["key"]).cast<std::string>();
    const int32_t childIndex = LuaRef(entry["modelIndex"]).cast<int32_t>();
    const Model* childModel = models.getModel(childIndex);
    // An unknown model index skips that child and its whole subtree, without an error.
    if (!childModel) continue;
    // operator[] creates the child or reuses an existing one. When a key is repeated in the array,
    // the later entry overwrites the fields but keeps the grandchildren already stored under that
    // key.
    SubModel& child = parent.children[childKey];
    child.model = childModel;
    // A child is attached at the placeholder named by its own key, with no offset, rotation or
    // scale of its own.
    child.placeholderName = childKey;
    child.scale = 1.0;
    child.renderType = childRenderType;
    child.offset = glm::dvec3(0.0);
    child.rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // addsPhysics passes down from the top sub-model to every descendant.
    child.addsPhysics = parent.addsPhysics;
    // The recursion is depth first and has no depth limit, so the nesting of the Lua data sets the
    // depth of the recursion.
    fillSubModelChildren(models, child, entry["subModels"], childRenderType);
  }
}
