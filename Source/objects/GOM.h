#pragma once
// The game-object manager: the base class of the server's and the client's managers (ServerGOM on
// the internal-server thread, ClientGOM on the logic thread). It owns the game objects of one copy
// of the world, the registry of object types read from "common/gameObject", the named object sets,
// the model cache of its thread, the script timers and proximity callbacks of its objects, and the
// steps that put an object into the world (bounds, world triangles, physics bodies) and take it out
// again. It keeps every loaded object listed in the object sets of the terrain faces under it
// (faces of level 13 and finer) and creates the transient objects of each new face of those levels
// from the native libraries' answers, deterministically from the world seed and the object ids.
//
// Life: the owner of the world constructs the manager (seed, number of subdivision levels), the
// physics world and the terrain, links them (`physics` and `terrain` here, `gom` in the physics
// world, `gameObjectManager` in the terrain) and stores the manager as a GOM* in slot 8
// (`objectManager`) of the world's NativeCallbackTable, then calls `init` once (after the terrain's
// init, whose generator fills the table's tag lookup), and `update` once per tick. The terrain calls
// faceWasCreated / faceWillBeRemoved; the physics world dynamicObjectMoved / dynamicObjectSettled;
// a game object updateTriOwnerForObject, applyObjectTransformToWorld and objectTransformChanged.
// The manager removes its objects' bodies from the physics world when it is destroyed, so it goes
// before the physics world; the terrain's `gameObjectManager` must be cleared (or the terrain gone)
// before the manager is destroyed.
//
// What a subclass provides (pure here): loading objects (loadObject, objectWasLoaded, for which the
// base offers the one implementation both sides share: GOM::objectWasLoaded), the removed-transient
// masks of faces, the release of world triangles once meshes are built, whether a detail change
// takes bodies away (client) or not (server), the subclass's model change (setModelIndex), and how
// script callbacks get their objects (callFunctionForObjectsInSet, callObjectCallbackTimer,
// callProximityCallback). It sets `managerModule` to its own Lua module in its init, after calling
// the base's; the base calls that module's "update" and "gameObjectWasLoaded".
//
// Threads: everything runs on the manager's thread; nothing is locked. Every stored Lua reference
// belongs to that thread's Lua state. The native callbacks installed by `init` are called by native
// code on the same thread while faces are created.
//
// Script callbacks (timers, proximity, the manager module, the model-index and detail functions)
// may create, remove or unload objects and change sets: the manager walks snapshots and looks
// objects up by id again after each call. A script error is logged by the calling layer and thrown
// on as LuaException, except inside the terrain's face hooks and the physics world's motion
// reports, where it is logged and the work goes on (a split, merge or physics step must finish).
//
// Units: positions are world units (the planet is the unit sphere); model geometry is in model
// units, 2^23 of which make one world unit; physics uses world units times 2^23.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "scripting/VXLuaRef.h"
#include "terrain/Terrain.h"

class GameObject;
class MaterialTable;
class Model;
class ModManager;
class Physics;
class VXLuaEnvironment;
class VXLuaModule;
struct lua_State;

// One entry of the "types" table of "common/gameObject".
struct GameObjectTypeInfo {
  double scale = 1.0;
  int32_t physicsType = 0;  // "hasPhysics": PHYSICS_TYPE_STATIC_MODEL_COLLIDERS, else NONE
  bool allowsAnyInitialRotation = false;
  double randomMaxScale = -1.0;
  double randomShiftDownMin = 0.0;
  double randomShiftUpMax = 0.0;
};

// A set's callback that the server runs now and then over the set's members. The fields after the
// period and the function belong to that runner.
struct GOMInfrequentCallback {
  double period = 0.0;
  std::unique_ptr<VXLuaRef> function;
  double timeAccumulator = 0.0;
  double fractionAccumulator = 0.0;
  std::vector<uint64_t> snapshot;
  size_t position = 0;
};

struct GOMObjectSet {
  std::set<uint64_t> objectIDs;
  std::map<std::string, GOMInfrequentCallback> infrequentCallbacks;
};

// A script timer of an object (which need not exist): fires once when world time reaches
// `worldTime`. `function` is null once the timer was released (fired or dropped).
struct GOMTimer {
  uint64_t objectID = 0;
  double worldTime = 0.0;
  int32_t timerID = 0;
  std::unique_ptr<VXLuaRef> function;
};

// Pair states of a proximity record.
enum : uint8_t { kProximityUnseen = 0, kProximityOutside = 1, kProximityInside = 2 };

// Reports when objects of set A and set B come closer than a radius, or move apart again.
struct GOMProximityRecord {
  int32_t setIndexA = 0;
  int32_t setIndexB = 0;
  double radiusSquared = 0.0;
  std::unique_ptr<VXLuaRef> function;
  // Object of set A -> object of set B -> kProximityOutside or kProximityInside.
  std::map<uint64_t, std::map<uint64_t, uint8_t>> pairStates;
};

// An entry of a radius query's result.
struct GOMObjectDistance {
  uint64_t objectID;
  double distance2;
};

// An entry of findObjectsInDirectionInSet's result.
struct GOMObjectInDirection {
  uint64_t objectID;
  double dot;
  double distance;
};

class GOM : public TerrainObjectManagerHooks {
 public:
  // Faces of this level and finer list their objects and get transient objects.
  static constexpr int kObjectFaceLevel = 13;
  // Radius queries below this radius (21 model units, in world units) look only at the objects
  // listed in the faces near the point; at or above it they scan the objects themselves.
  static constexpr double kSmallRadiusThreshold = 21.0 / 8388608.0;
  // The native functions fill at most this many entries of the type buffer.
  static constexpr int kTransientTypeCount = QB_TRANSIENT_TYPE_BUFFER_SIZE;
  // Transient indices live in the top byte of an id and the removal mask has 64 bits: at most 63.
  static constexpr int kMaxTransientObjects = 63;

  GOM(int32_t seed, int32_t subdivisions);
  ~GOM() override;
  GOM(const GOM&) = delete;
  GOM& operator=(const GOM&) = delete;

  // --- Virtual operations, in slot order ----------------------------------------------------------

  // Stores the references, registers the Lua class "GameObjectManager", reads the object types of
  // "common/gameObject", installs the native callbacks (slots 48 and 120), reads the spawners of
  // "common/objectSpawner" and finds every native library's transient-object function. The two
  // strings are the subclasses' own.
  virtual void init(VXLuaEnvironment* luaEnvironment, MaterialTable* materialTable,
                    ModManager* modManager, NativeCallbackTable* nativeCallbackTable,
                    const std::string& first, const std::string& second);
  // One tick: queued removals, the manager module's "update", queued re-adds, the timers (only
  // when speed > 0.0001) and the proximity checks of moved objects.
  virtual void update(double dt, double worldTime, double speed);
  // An object that is not in the physics world was moved (the base does nothing).
  virtual void objectTransformChanged(GameObject* object);
  // The physics world moved a dynamic body (`pos` in world units, `velocity` in physics units per
  // second). A body below the loaded terrain is put back on the surface by its bounding radius and
  // false is returned (the physics world then stops it).
  virtual bool dynamicObjectMoved(uint64_t objectID, const glm::dvec3& pos,
                                  const glm::dvec3& velocity, const glm::dmat3& rotation,
                                  bool checkTerrain);
  // The object's face changed level (coarser: moved up by a merge): new model, rebuilt or added
  // bodies, the type's detail callback.
  virtual void objectDetailLevelChanged(TerrainFace* face, GameObject* object, bool coarser);
  // The terrain created a face: objects of the parent that lie in it move down; a face of level 13
  // or finer gets its transient objects.
  void faceWasCreated(TerrainFace* face) override;
  // Unloads the object: objectWillBeUnloaded, then it leaves the map and is deleted. Nothing for an
  // unknown id or an object whose removal is already under way.
  virtual void removeObject(uint64_t objectID);
  // Bodies and bounds for an object with a model (world triangles while they are needed). Nothing
  // for an object whose unloading has begun (nor in addMeshToPhysicsIfNeededForObject and
  // applyObjectTransformToWorld).
  virtual void addObjectToWorld(GameObject* object);
  virtual void readdObjectToWorld(GameObject* object);
  virtual void removeObjectFromWorld(GameObject* object);
  // Keeps a stored object's faces after a move; false refuses a move above its owner face.
  // Transient objects keep their faces.
  virtual bool updateTriOwnerForObject(GameObject* object);
  virtual void callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) = 0;
  virtual void callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) = 0;
  virtual void callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                                     double distance2, bool inside) = 0;
  virtual bool detailChangeRemovesPhysics(GameObject* object) = 0;
  // A dynamic body came to rest (the base does nothing).
  virtual void dynamicObjectSettled(uint64_t objectID);
  // A sub-model was set (added) or removed: the object's meshes are rebuilt in the next update,
  // unless it is dynamic.
  virtual void subModelChangedForObject(uint64_t objectID, const std::string& key, bool added);
  virtual void setModelIndex(uint64_t objectID, int32_t modelIndex) = 0;
  // Bounds, then the model's triangles (static render types) and the sub-models' triangles placed
  // in the world.
  virtual void updateWorldTrianglesForObject(GameObject* object);
  // After bodies were added (true) or removed (false); the base does nothing.
  virtual void objectPhysicsStateChanged(GameObject* object, bool inPhysics);
  // A dynamic box, or static bodies for an object whose face has level subdivisions - 2 or finer.
  virtual void addMeshToPhysicsIfNeededForObject(GameObject* object);
  virtual void removeObjectFromPhysics(GameObject* object);
  // Bit i set: the transient object of index i is not created on the face.
  virtual uint64_t removedTransientObjectsMaskForFace(TerrainFace* face) = 0;
  virtual void releaseWorldTrianglesForObject(GameObject* object) = 0;
  // Creates and registers an object (the caller adds it to faces and reports it); null when it is
  // refused. `sharedState` and `privateState` may be null.
  virtual GameObject* loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                                 bool stored, const LuaRef* sharedState,
                                 const LuaRef* privateState, int32_t physicsType,
                                 bool dynamicPhysics, int32_t renderType, uint32_t objectTypeIndex,
                                 const glm::dvec3& pos, const glm::dmat3& rotation,
                                 const glm::dvec3& velocity, float scale) = 0;
  // Marks the object unloading (once), drops its timers, reports leaving to its proximity partners
  // that are inside, takes it out of the world and out of every set (it keeps its setIndices).
  virtual void objectWillBeUnloaded(GameObject* object);
  // Pure, with the implementation both subclasses use: the manager module's "gameObjectWasLoaded"
  // with the object's Lua table, the level of its current face and its tag table.
  virtual void objectWasLoaded(GameObject* object) = 0;

  // --- Further operations -------------------------------------------------------------------------

  // The cached model of the index, built on first use (a model index without model information
  // gives an empty model). Virtual so that test managers can hand out their own models.
  virtual const Model* getModel(int32_t modelIndex);
  // After a script set the object's position and rotation: rebuilds static meshes, moves bodies or
  // adds them. Virtual so that test managers can record the call.
  virtual void applyObjectTransformToWorld(GameObject* object);
  // The terrain merges the face away: its objects move to the parent or, when it owns them, unload.
  void faceWillBeRemoved(TerrainFace* face) override;
  // The model index the scripts' model-index function gives for the object, or -1 (keep the model;
  // also while no function is set, and when the function removed or began unloading the object).
  int32_t modelIndexForObject(GameObject* object);
  // The model the model-index function names for the object, when it names another one.
  void reloadModelIfNeededForObject(uint64_t objectID);
  // The client terrain's faces whose terrain variations changed.
  void reloadModelsForTerrainVariationChange(const std::vector<TerrainFace*>& faces);
  // The type index of a name of "types"; 0 (logged at each call) for a name without an entry.
  uint32_t objectTypeIndexForName(const std::string& name);
  const ObjectSpawnerList* objectSpawnersForNative() const { return &objectSpawnerList; }
  // Bounding sphere of the object from its model, scale and rotation.
  void updateGameObjectBounds(GameObject* object);
  // True while `object` is still the object of its id and its unloading has not begun: asked after
  // every call into the scripts before the object is touched again.
  bool stillLoaded(uint64_t objectID, const GameObject* object) const;
  // The object of an id, or null.
  GameObject* getObject(uint64_t objectID) const {
    auto found = objectIndex_.find(objectID);
    return found == objectIndex_.end() ? nullptr : found->second;
  }
  // Enters an object a subclass made into `objects` (its id must be new): the one way in;
  // removeObject is the one way out.
  GameObject* registerObject(std::unique_ptr<GameObject> object);
  // The set of the index (created empty when absent).
  GOMObjectSet& objectSet(int32_t setIndex) { return sets[setIndex]; }
  // The tag table of the first corner of the object's current face (tag index -> true), or nil.
  LuaRef tagTableForObject(GameObject* object);

  // --- Sets ----------------------------------------------------------------------------------------
  int32_t createObjectSet(const std::string& name);
  // For an existing object: joins the set; in a set with proximity records it is checked at the
  // next update.
  void addObjectToSet(uint64_t objectID, int32_t setIndex);
  // For an existing object: leaves the set, and its inside partners of the set's records hear
  // that it left.
  void removeObjectFromSet(uint64_t objectID, int32_t setIndex);
  // Leaves every set without proximity reports.
  void removeObjectFromAllSets(uint64_t objectID);
  // "0" when empty; otherwise a member chosen by hashing with `randomCounter`, which then grows.
  uint64_t getRandomGameObjectInSet(int32_t setIndex);
  void setInfrequentCallbackForGameObjectsInSet(int32_t setIndex, const std::string& name,
                                                double period, const LuaRef& function);

  // --- Timers and proximity ----------------------------------------------------------------------
  int32_t addObjectCallbackTimerForWorldTime(uint64_t objectID, double worldTime,
                                             const LuaRef& function);
  void removeObjectCallbackTimers(uint64_t objectID);
  void removeObjectCallbackTimerWithID(uint64_t objectID, int32_t timerID);
  void addProximityCallbackForGameObjectsInSet(int32_t setIndexA, int32_t setIndexB, double radius,
                                               const LuaRef& function);

  // --- Queries -------------------------------------------------------------------------------------
  std::vector<GOMObjectDistance> getAllGameObjectsWithinRadiusOfPos(const glm::dvec3& pos,
                                                                    double radius);
  std::vector<GOMObjectDistance> getGameObjectsInSetWithinRadiusOfPos(int32_t setIndex,
                                                                      const glm::dvec3& pos,
                                                                      double radius);
  bool getGameObjectExistsInSetWithinRadiusOfPos(int32_t setIndex, const glm::dvec3& pos,
                                                 double radius);
  // Measured from the objects' normalised positions; every requested set has an entry.
  std::map<int32_t, std::vector<GOMObjectDistance>> getGameObjectsInSetsWithinNormalizedRadiusOfPos(
      const std::set<int32_t>& setIndices, const glm::dvec3& pos, double radius);
  // Objects of the types in the faces near the point, at any distance.
  std::vector<uint64_t> getGameObjectsOfTypesWithinRadiusOfPos(const std::set<uint32_t>& types,
                                                               const glm::dvec3& pos, double radius);
  std::vector<uint64_t> getGameObjectsCloseToObject(uint64_t objectID);
  std::vector<GOMObjectInDirection> findObjectsInDirectionInSet(const glm::dvec3& pos,
                                                                const glm::dvec3& target,
                                                                double minDot, int32_t setIndex,
                                                                double nearRadius);
  // Placeholder queries: a missing object or model gives the neutral value silently, a missing
  // placeholder logs and gives it too.
  glm::dvec3 getOffsetForPlaceholderInObject(uint64_t objectID, const std::string& name);
  glm::dmat3 getPlaceholderRotationForObject(uint64_t objectID, const std::string& name);
  glm::dvec3 getOffsetForPlaceholderInModel(int32_t modelIndex, const glm::dmat3& rotation,
                                            double scale, const std::string& name);
  glm::dmat3 getPlaceholderRotationForModel(int32_t modelIndex, const std::string& name);
  glm::dvec3 getLocalOffsetForPlaceholderInModel(int32_t modelIndex, const std::string& name);
  glm::dvec3 getPlaceholderScaleForModel(int32_t modelIndex, const std::string& name);

  // The Lua class "GameObjectManager" (registered by init; registering again reopens it).
  static void registerLuaClass(lua_State* L);

  // --- Fields ----------------------------------------------------------------------------------------
  Physics* physics = nullptr;
  Terrain* terrain = nullptr;
  VXLuaEnvironment* luaEnvironment = nullptr;
  // Ordered by id. Entered by registerObject, left by removeObject.
  std::map<uint64_t, std::unique_ptr<GameObject>> objects;
  ModManager* modManager = nullptr;
  VXLuaModule* managerModule = nullptr;
  VXLuaModule* gameObjectModule = nullptr;
  MaterialTable* materialTable = nullptr;
  NativeCallbackTable* nativeCallbackTable = nullptr;
  const int32_t seed;
  const int32_t subdivisions;
  std::map<int32_t, std::unique_ptr<Model>> models;
  std::map<int32_t, GOMObjectSet> sets;
  int32_t randomCounter;
  int32_t nextTimerID = 0;
  std::set<uint32_t> reloadOnTerrainVariationTypes;
  // Timers added since the last update, in the order added (a dropped one has no function), and
  // how many of them each object has.
  std::vector<GOMTimer> pendingTimers;
  std::unordered_map<uint64_t, uint32_t> pendingTimerCounts;
  // Timers by their world time truncated to an integer (the key); under a key in object id order,
  // an object's own in the order moved in. Flat lists: timers move in by the thousand per tick.
  std::map<uint64_t, std::vector<GOMTimer>> timers;
  // The keys under which an object may have timers. A key whose timers all fired stays listed
  // until the object's next timer moves in (readers skip keys `timers` no longer has).
  std::unordered_map<uint64_t, std::vector<uint64_t>> timerKeysByObject;
  std::set<uint64_t> objectsWithTimersToClear;
  std::map<uint64_t, std::vector<int32_t>> timerIDsToRemove;
  std::set<uint64_t> removalQueue;
  std::set<uint64_t> readdQueue;
  // Objects in proximity sets that moved since the last update.
  std::set<uint64_t> movedObjects;
  int32_t nextSetIndex = 1;
  std::map<std::string, int32_t> setIndexByName;
  std::map<int32_t, std::string> setNameByIndex;
  std::map<int32_t, std::vector<GOMProximityRecord*>> proximityCallbacksBySet;
  std::vector<std::unique_ptr<GOMProximityRecord>> proximityRecords;
  std::map<std::string, uint32_t> objectTypeIndexByName;
  std::map<uint32_t, GameObjectTypeInfo> objectTypeInfos;
  std::vector<qbBiomeGetTransientGameObjectTypesForFaceSubdivisionFn> transientTypeFunctions;
  // Filled by the native functions; zeroed before each face. Entries past kTransientTypeCount are
  // never read.
  int32_t transientTypeBuffer[64] = {};
  std::map<uint32_t, std::unique_ptr<VXLuaRef>> detailLevelChangedCallbacks;
  std::unique_ptr<VXLuaRef> objectDynamicPhysicsChangedFunction;
  std::unique_ptr<VXLuaRef> objectMatrixChangedFunction;
  std::unique_ptr<VXLuaRef> objectModelIndexFunction;
  // The spawners as the native libraries read them: count and array side by side.
  std::vector<ObjectSpawner> objectSpawners;
  std::vector<std::vector<uint16_t>> objectSpawnerTags;
  ObjectSpawnerList objectSpawnerList{0, 0, nullptr};

 protected:
  // Creates the transient objects of a face of level 13 or finer.
  void createTransientObjectsForFace(TerrainFace* face);
  // The last step of removeObject, just before the object leaves the map: whatever the scripts did
  // while it unloaded, its bodies go (and a subclass drops what else names the object).
  virtual void objectWillBeDeleted(GameObject* object);
  // Takes every object's bodies out of the physics world and deletes the objects, without
  // telling scripts. The base's destructor does this last; a subclass whose objects reach into
  // its own members on deletion does it first, in its own destructor.
  void destroyAllObjects();

 private:
  enum class ModelReload { kObjectGone, kModelKept, kModelChanged };
  // Asks the model-index function and, when it names another model, puts the object back into the
  // world with that one. kObjectGone when the scripts removed or began unloading the object.
  ModelReload reloadModelWithIndexFunction(GameObject* object);
  void readObjectTypes();
  void readObjectSpawners();
  void placeTransientObject(TerrainFace* face, uint64_t objectID, uint32_t type,
                            const GameObjectTypeInfo& info);
  void moveObjectIntoChildFace(TerrainFace* face, GameObject* object);
  // Leaving reports to the inside partners of the object under the records of `setIndex`.
  void reportLeavingForSet(GameObject* object, int32_t setIndex);
  void runTimers(double worldTime);
  void moveInPendingTimers();
  void dropClearedTimers();
  void dropRemovedTimerIDs();
  void fireDueTimers(double worldTime);
  void runProximity();
  void checkProximityOfObject(uint64_t objectID);
  // The objects listed in the faces near the point, once per face that lists them.
  std::vector<GameObject*> objectsInFacesNear(const glm::dvec3& pos, double radius);
  // The scripts' objectMatrixChangedFunction, when set, with the object's new transform.
  void reportMatrixChange(GameObject* object);
  // Half the model's bounds size times the scale, or false (logged once per model) when the
  // bounds are not finite.
  bool finiteHalfExtents(const Model& model, double scale, glm::dvec3& halfExtents);

  // `objects` by id for lookups, which are many per tick (every face list, timer and proximity
  // pair names objects by id).
  std::unordered_map<uint64_t, GameObject*> objectIndex_;
  std::set<uint64_t> objectsBeingRemoved_;
  std::set<const Model*> nonFiniteBoundsLogged_;
};

// True when p lies on the non-negative side of the plane through the origin spanned by a and b:
// p . (a x b) >= 0.
bool isOnPositiveSideOfPlane(const glm::dvec3& p, const glm::dvec3& a, const glm::dvec3& b);
