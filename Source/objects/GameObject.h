#pragma once
// The base class of every game object: ClientGameObject on the logic thread, ServerGameObject on
// the internal-server thread. The object's manager (GOM) creates it, sets its identity, type,
// transform and model, puts it into the physics world and the renderer through its own
// operations, and destroys it. The base class keeps what both sides share and tells the manager
// of every change of position, rotation, dynamic-physics flag and sub-model, so that the change
// reaches faces, physics and rendering.
//
// Used only on its manager's thread; nothing is locked.
//
// Units: positions are world units (the planet is the unit sphere); model geometry and physics
// use units 2^23 times larger. A subclass provides pushLuaTable and may override
// setDynamicPhysics and transformDidChange (called after every change of position and rotation).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "scripting/bind/LuaRef.h"

class GOM;
class Model;
struct TerrainFace;

// A model attached to an object (at a placeholder of the object's model, or at its origin), with
// its own nested sub-models. Owned by the map it stands in.
struct SubModel {
  const Model* model = nullptr;      // from the manager's model cache
  std::string placeholderName;       // empty: attached at the origin
  double scale = 1.0;                // relative to the parent
  glm::dvec3 offset{0.0};            // from the attachment point, model units
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  int32_t renderType = 0;
  bool addsPhysics = false;          // its colliders join the object's bodies
  std::map<std::string, SubModel> children;
};

class GameObject {
 public:
  explicit GameObject(GOM* manager);
  virtual ~GameObject();
  GameObject(const GameObject&) = delete;
  GameObject& operator=(const GameObject&) = delete;

  // A change of the flag takes the object out of the world, sets the flag and the render type
  // (RENDER_TYPE_DYNAMIC while dynamic, else RENDER_TYPE_STATIC) and puts it back. Setting the
  // value it already has does nothing.
  virtual void setDynamicPhysics(bool dynamic);
  // The object's Lua table in the manager's Lua state.
  virtual LuaRef pushLuaTable() = 0;
  virtual void transformDidChange() {}

  // A script's move: the position (setPos), the rotation, then the manager moves or rebuilds the
  // object's bodies and meshes and, for an object without bodies, hears of the change. A position
  // or rotation with a NaN or infinite component is refused: "ERROR: attempt to set game object
  // pos or rotation to nan (%llx)" is logged and nothing changes.
  void setPosAndRotation(const glm::dvec3& pos, const glm::dmat3& rotation);
  // The physics world's move of a dynamic body: as setPosAndRotation, without telling the manager
  // to move the bodies.
  void setPosAndRotationFromPhysics(const glm::dvec3& pos, const glm::dmat3& rotation);
  // A position within 1e-15 of the current one in every component changes nothing. A NaN or
  // infinite component logs "ERROR: attempt to set game object pos to nan (%llx)". When the
  // manager refuses the move (no loaded face takes the object), "WARNING:failed to update tri
  // owner for moved object:%llx" is logged and the old position comes back. An object of a
  // proximity set that moved is noted in the manager's movedObjects.
  void setPos(const glm::dvec3& pos);

  // Attaches the model of `modelIndex` under `key` (nothing when the manager has no such model).
  // `placeholder`: nil or the placeholder's name. `subModels`: nil or an array of tables
  // {key = ..., modelIndex = ..., subModels = ...} filled in as children, depth first, up to the
  // first nil entry. A call that changes nothing the renderer sees (same model, scale, render
  // type, placeholder, offset within 1e-15 and rotation within 0.01 per quaternion component;
  // `addsPhysics` is not compared) does nothing. Otherwise the manager hears of the change.
  // A malformed children array raises vxbind::LuaArgError.
  void setSubModelForKey(const std::string& key, const LuaRef& placeholder, int32_t modelIndex,
                         double scale, int32_t renderType, const glm::dvec3& offset,
                         const glm::dmat3& rotation, bool addsPhysics, const LuaRef& subModels);

  GOM* const manager;
  TerrainFace* ownerFace = nullptr;    // the face that owns the object (it unloads with it)
  TerrainFace* currentFace = nullptr;  // finest loaded face under the object (kept by the manager)
  int32_t detailLevel = 0;
  uint64_t uniqueID = 0;
  uint32_t objectTypeIndex = 0;
  bool stored = false;                 // kept in the world database (false: transient)
  bool isUnloading = false;            // set once by the manager
  int32_t physicsType = 0;             // PHYSICS_TYPE_*
  bool dynamicPhysics = false;
  int32_t renderType = 0;              // RENDER_TYPE_*
  bool inPhysics = false;              // has bodies in the physics world (kept by the manager)
  glm::dvec3 pos{0.0};
  glm::dmat3 rotation{1.0};
  glm::dvec3 normalizedPos{0.0};       // pos / |pos|
  double posLength = 0.0;              // |pos|
  double scale = 1.0;
  glm::dvec3 velocity{0.0};            // physics units per second
  int32_t modelIndex = -1;
  std::vector<glm::dvec3> worldTriangles;  // three world points per model triangle
  const Model* model = nullptr;        // owned by the manager's model cache
  std::map<std::string, SubModel> subModels;
  bool hasBoundingSphere = false;
  double boundingRadius = 0.0;
  double boundingRadiusSquared = 0.0;
  glm::dvec3 boundingSphereCentre{0.0};
  std::set<int32_t> setIndices;        // the manager's object sets holding the object
  bool inProximitySet = false;         // one of them has proximity callbacks

 private:
  void setPositionFields(const glm::dvec3& position);
  // Touches no object: the scripts that building a model runs may remove this one.
  static void fillSubModelChildren(GOM& models, SubModel& parent, const LuaRef& table, int32_t renderType);
};
