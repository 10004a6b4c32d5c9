#pragma once
// The client's copy of one game object on the logic thread: the GameObject base record plus what
// the client needs to show the object (its render registration, baked vertices of a dynamic
// object, instance records of a static one and its sub-models) and to attach objects to each other.
//
// The client object manager (ClientGOM) creates one in loadObject, keeps it in the base's object
// map and deletes it when the object is unloaded or its face merges away. The manager's render
// registration and per-frame render data read and write the render members; the scripts reach the
// object through its Lua table and the manager's script functions.
//
// Attachments: a child hangs in exactly one parent's `children` under one key; `parent` and
// `keyInParent` point back. Every change reaches the renderer through the manager's pending child
// attachment and detachment records. The logic thread only moves children to their parent's
// position and rotation; the renderer applies the offset and rotation of the entry.
//
// Threads: the logic thread only; nothing is locked.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "objects/GameObject.h"
#include "render/ObjectVertices.h"

class ClientGOM;
class ClientGameObject;

// An object attached to this one, with its place relative to this object (model units).
struct ChildObjectEntry {
  ClientGameObject* child = nullptr;
  glm::dvec3 offset{0.0};
  glm::dmat3 rotation{1.0};
};

// A place around the object where terrain decals are not drawn.
struct DecalBlocker {
  glm::dvec3 pos{0.0};  // world position
  double radius2 = 0.0;  // the square of the blocking radius
};

// The instance record a sub-model of a registered static object holds.
struct SubModelInstance {
  int32_t slot = 0;
  int32_t renderGroup = 0;
  uint32_t instanceKey = 0;  // the sub-model model's index
  glm::dvec3 pos{0.0};       // world position
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};  // accumulated rotation
  double scale = 1.0;        // effective scale
  bool removed = false;
};

class ClientGameObject : public GameObject {
 public:
  explicit ClientGameObject(ClientGOM* manager);
  // Children lose their parent; a child leaves its parent's `children`.
  ~ClientGameObject() override;

  // Making the object dynamic clears `transparentBuild` first (also when it is dynamic already);
  // then the base's change: out of the world, flag and render type, back into the world.
  void setDynamicPhysics(bool dynamic) override;
  // A new table with "uniqueID", "objectTypeIndex", "modelIndex", "rotation", "scale",
  // "renderType", "detailLevel", "stored", "normalizedPos", "dynamicPhysics", "pos", set in
  // this order.
  LuaRef pushLuaTable() override;
  // Every child takes this object's position and rotation.
  void transformDidChange() override;

  // Attaches `child` under `key` with its offset and rotation relative to this object. A null
  // child logs "nil object in addChildObjectWithKey"; a child that is this object or one of its
  // ancestors is refused with an "ERROR:" line. The same child under the same key changes
  // nothing. A child attached elsewhere is detached there first; a different child holding the
  // key loses its parent (it keeps `keyInParent`) and the renderer hears it detached.
  void addChildObjectWithKey(ClientGameObject* child, const std::string& key,
                             const glm::dvec3& offset, const glm::dmat3& rotation);
  // Detaches the child under `key`; an unknown key does nothing.
  void removeChildObjectWithKey(const std::string& key);
  // `blockers`: nil, or an array of tables { pos = vec3, radius2 = number } read up to the first
  // nil entry (a malformed entry raises a Lua argument error, leaving the list empty). On the
  // finest terrain level the faces around the current face's corners get their decals rebuilt.
  void setDecalBlockers(const LuaRef& blockers);

  ClientGOM* clientManager() const;

  std::vector<ObjectVertex> bakedVertices;
  std::vector<ObjectBonedVertex> bakedBonedVertices;
  std::vector<ObjectDecalVertex> bakedEdgeDecalVertices;
  std::vector<ObjectBonedDecalVertex> bakedBonedEdgeDecalVertices;
  uint8_t renderGroup = 0;   // 0-6 instanced static; 7 dynamic with geometry
  int32_t instanceSlot = 0;
  std::map<std::string, SubModelInstance> subModelInstances;
  glm::dvec3 serverPos{0.0};
  glm::dmat3 serverRotation{1.0};
  std::vector<DecalBlocker> decalBlockers;
  bool boned = false;
  bool hiddenDueToObjectLimit = false;
  bool hidden = false;
  bool inRenderer = false;
  int32_t instanceKey = -1;
  bool transparentBuild = false;
  std::map<std::string, ChildObjectEntry> children;
  ClientGameObject* parent = nullptr;
  std::string keyInParent;
  std::set<std::string> hiddenSubModels;
  float extraRenderData[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  bool covered = false;
};
