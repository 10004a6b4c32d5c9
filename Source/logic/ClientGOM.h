#pragma once
// The client's game-object manager: the logic thread's mirror of the world's objects (a GOM).
//
// Beyond the base it:
// - loads and unloads object records as the client terrain changes detail (ClientGOM.cpp), with
//   the client's rules for physics, models and face object sets, and limits how many dynamic
//   objects are drawn (nearest first, boned and other dynamic objects each up to
//   `maxRenderedBonedObjects`);
// - applies the server's object messages 4, 9, 10 and 12 and asks for a face's stored objects
//   with client data 19 (ClientGOMServer.cpp);
// - registers the script class "ClientGOM" and calls the module "logicThread/clientGOM"
//   (ClientGOMLua.cpp);
// - registers objects with the renderer: static objects as 64-byte instance records of a render
//   group and model, dynamic objects as baked vertices (ClientGOMRender.cpp, ClientGOMBake.cpp);
// - records the GPU uploads of those and pushes one ClientGOMRenderData snapshot per logic frame
//   onto the object renderer's queue (ClientGOMUploads.cpp; the snapshot's contract is in
//   ClientGOMRenderData.h);
// - keeps the object table of the main thread's physics snapshot and rasterises it
//   (ClientGOMRaster.cpp).
//
// Life: the logic object makes it on the main thread while it creates the client world (through
// makeClientObjectManager), links physics and terrain into it, and sets `terrainHooks` when the
// client terrain offers them. On the logic thread: `init` once after the terrain's init, then per
// logic frame setMaxRenderedBonedObjectsLevel, the server's messages, updateFrame, and, in frames
// without an upload in flight, recordRenderUploads; rasteriseObjects when the logic thread
// rebuilds a physics snapshot buffer. The logic thread deletes it after the terrain (or with the
// terrain's `gameObjectManager` cleared) and before the physics world and the Lua state.
//
// Upload protocol: changes are recorded into the logic thread's upload command buffer only when
// no upload is in flight; the snapshot that publishes them is filled in the first later frame
// whose upload was acknowledged, so the renderer never sees a buffer whose copy has not completed.
// Replaced buffers travel back to the renderer for release in a later snapshot still.
//
// Scripts may load, unload or change objects inside every call the manager makes into Lua: after
// each such call the manager looks the object up again by id and stops when it is gone. Script
// errors are logged by the call and raised to the caller, except inside the upload recording,
// which logs and goes on (its command buffer must be finished).
//
// Units: world positions (the planet is the unit sphere); render positions are relative to
// `origin` and multiplied by 100000; model lengths become render units by 100000 x 2^-23.
//
// Threads: the constructor runs on the main thread before the logic thread uses the manager;
// everything else on the logic thread. The main thread sees only the pushed snapshots (the
// queue's lock) and the physics snapshot's buffers (its queues).

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <vulkan/vulkan.h>

#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOMHooks.h"
#include "logic/ClientGOMRenderData.h"
#include "logic/ClientGameObject.h"
#include "logic/ClientTerrainHooks.h"
#include "logic/ClientWorldInterface.h"
#include "logic/PhysicsSnapshot.h"
#include "objects/GOM.h"
#include "render/DynamicResources.h"
#include "server/ServerProtocol.h"

class Timer;
class VulkanContext;

// One instance slot's record, all f32.
struct ObjectInstanceRecord {
  float position[3];       // (world position - origin) x 100000
  float scale;             // effective scale x 100000 x 2^-23
  float rotation[4];       // quaternion of the inverse rotation, x, y, z, w
  float subModelOffset[3]; // sub-model: its offset from the object's position x 100000 x 2^-23
  float subModelHeight;    // sub-model: the object's scale x the y of its local offset
  float extraRenderData[4];
};
static_assert(sizeof(ObjectInstanceRecord) == 64);

// The instance data of one render group and instance key: dense records, each slot's owner.
struct InstanceSet {
  std::vector<ObjectInstanceRecord> records;  // grown by doubling; count in use
  std::vector<uint64_t> slotOwners;           // owner object per slot in use
  std::map<int32_t, std::string> slotSubModels;  // sub-model key of a slot held by a sub-model
  int32_t count = 0;
  bool changed = false;
  std::unique_ptr<DynamicBuffer> buffer;      // made at the first upload
};

// Morph-target weights of one baking: entry i for target i; NaN adds nothing.
using MorphWeights = std::vector<double>;

class ClientGOM : public GOM, public ClientObjectManagerInterface, public ClientTerrainObjectHooks {
 public:
  // Model units to render units: 100000 x 2^-23.
  static constexpr double kModelToRender = 100000.0 / 8388608.0;
  static constexpr double kWorldToRender = 100000.0;
  static constexpr int32_t kMinRenderedBonedObjects = 32;
  static constexpr int32_t kMaxRenderedBonedObjects = 512;

  // Main thread. `subdivisions` is the terrain's level count (the finest face level is one
  // less); `origin` the first render origin. Nothing happens until init.
  ClientGOM(ClientGOMOwner* owner, VulkanContext* vulkanContext,
            ThreadSafeQueue<ClientGOMRenderData>* renderDataQueue, PhysicsSnapshot* physicsQueries,
            int32_t seed, int32_t subdivisions, const glm::dvec3& origin);
  // Removes every object while the render bookkeeping still exists, then releases the GPU buffers
  // it holds through the Vulkan context (deferred release) and the script references.
  ~ClientGOM() override;

  // --- ClientObjectManagerInterface --------------------------------------------------------------
  GOM* gom() override { return this; }
  // The limit of each group of dynamic objects: (level - 1) / 9 x 480 + 32, truncated, within
  // [32, 512]; a new limit is logged.
  void setMaxRenderedBonedObjectsLevel(int32_t level) override;
  // The base's tick (dt from the frame timer within [0.0001, 1]), then one snapshot pushed: filled
  // when an upload was recorded since the last fill and none is in flight; replaced buffers
  // released; the render origin moved when the viewer is more than
  // max(0.000015, heightAboveTerrain) x 21 from it.
  void updateFrame(bool uploadInFlight, const glm::dvec3& playerPosition, double heightAboveTerrain,
                   double worldTime, double speedMultiplier) override;
  // Objects or sub-models to record, changed instance data, buffers given up that no snapshot has
  // handed to the renderer yet, or objects that the rendered-object limit would now hide or show.
  // The limit is worked out again only when something it depends on changed since it was last
  // worked out (renderedObjectLimitMayChange); when that finds nothing to change, it is noted as
  // worked out, and nothing is pending.
  bool hasPendingUploads() override;
  void recordRenderUploads(VkCommandBuffer commandBuffer) override;
  void rasteriseObjects(int bufferIndex) override;

  // --- Server messages (logic thread) ---------------------------------------------------------
  void applyRemovalNotifications(uint64_t objectID,
                                 const std::vector<ObjectNotification>& notifications) override;
  void applyObjectUpdate(uint64_t objectID, const ObjectUpdateData& update) override;
  void applyCreatedObjects(const ObjectsCreatedData& objects) override;
  void applyFaceObjectStates(const FaceObjectStatesData& states) override;
  // Loads a server object on the finest loaded face under it (below `ownerFace`), lists it on its
  // faces and announces it with "gameObjectWasLoaded".
  void loadServerObject(const GameObjectSharedServerStateSaveData& state, uint64_t objectID,
                        TerrainFace* ownerFace);
  // Sends client data 19 for the face when a stored object of the record is not loaded.
  void requestFaceObjectsIfNeeded(TerrainFace* face, const ClientModifiedFace& record) override;
  // Removes the face's own transient objects whose index (the id's top byte, modulo 64) has its
  // bit set in `mask`.
  void removeTransientObjectsByMask(uint64_t faceID, uint64_t mask) override;
  // The object's decal blockers, or null for an object the manager does not hold.
  const std::vector<DecalBlocker>* decalBlockersForObject(uint64_t objectID) override;

  // --- Replaced virtual operations of the base ---------------------------------------------------
  // The base's init, the class "ClientGOM", the module "logicThread/clientGOM" and its "setBridge".
  void init(VXLuaEnvironment* luaEnvironment, MaterialTable* materialTable, ModManager* modManager,
            NativeCallbackTable* nativeCallbackTable, const std::string& first,
            const std::string& second) override;
  // Notes the object's transform for the next snapshot.
  void objectTransformChanged(GameObject* object) override;
  bool dynamicObjectMoved(uint64_t objectID, const glm::dvec3& pos, const glm::dvec3& velocity,
                          const glm::dmat3& rotation, bool checkTerrain) override;
  void objectDetailLevelChanged(TerrainFace* face, GameObject* object, bool coarser) override;
  void removeObject(uint64_t objectID) override;
  void addObjectToWorld(GameObject* object) override;
  void readdObjectToWorld(GameObject* object) override;
  void removeObjectFromWorld(GameObject* object) override;
  // A stored object moving above its owner face is queued for removal.
  bool updateTriOwnerForObject(GameObject* object) override;
  void callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) override;
  void callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) override;
  void callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                             double distance2, bool inside) override;
  bool detailChangeRemovesPhysics(GameObject*) override { return true; }
  void subModelChangedForObject(uint64_t objectID, const std::string& key, bool added) override;
  void setModelIndex(uint64_t objectID, int32_t modelIndex) override;
  uint64_t removedTransientObjectsMaskForFace(TerrainFace* face) override;
  void releaseWorldTrianglesForObject(GameObject* object) override;
  // A new ClientGameObject with the fields given (no model); null after "attempting to load dupe
  // object %lld" for an id that is loaded. The two script states are not used on the client.
  GameObject* loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                         bool stored, const LuaRef* sharedState, const LuaRef* privateState,
                         int32_t physicsType, bool dynamicPhysics, int32_t renderType,
                         uint32_t objectTypeIndex, const glm::dvec3& pos, const glm::dmat3& rotation,
                         const glm::dvec3& velocity, float scale) override;
  // Once per object: "gameObjectWillBeUnloaded", the base's unloading, the face sets, the
  // animation buffers.
  void objectWillBeUnloaded(GameObject* object) override;
  void objectWasLoaded(GameObject* object) override { GOM::objectWasLoaded(object); }

  // --- Render registration ---------------------------------------------------------------------
  void addObjectToRenderer(ClientGameObject* object);
  void removeObjectFromRenderer(ClientGameObject* object);
  void addSubModelToRenderer(ClientGameObject* object, const Model* parentModel,
                             const glm::dmat3& parentRotation, const glm::dvec3& parentPos,
                             double parentScale, const std::string& key, const SubModel& subModel);
  // Takes a sub-model instance (and those of its nested sub-models) out of the instance data.
  void removeSubModelInstance(ClientGameObject* object, const std::string& key);
  void refreshExtraRenderData(ClientGameObject* object);
  int32_t allocateInstanceSlot(int32_t group, uint32_t key, uint64_t owner, const std::string& subModelKey);
  // The same in a set already found.
  int32_t allocateInstanceSlot(InstanceSet& set, uint64_t owner, const std::string& subModelKey);
  void freeInstanceSlot(int32_t group, uint32_t key, int32_t slot);
  // The render group of a static record (see ClientGOMRender.cpp); `threshold` is 4 for an
  // object, 2 for a sub-model.
  int32_t renderGroupFor(int32_t renderType, const Model& model, int32_t detailLevel, double scale,
                         double threshold) const;
  // Bytes 0-15 of a record: position relative to the origin and scale.
  void writeInstancePlacement(ObjectInstanceRecord& record, const glm::dvec3& pos, double scale) const;

  // --- Render data ---------------------------------------------------------------------------------
  // Nearest dynamic objects shown, the others hidden (and shown again with a snap). Nothing happens
  // unless renderedObjectLimitMayChange.
  void applyRenderedObjectLimit();
  // Whether the limit may hide or show an object since it was last worked out: dynamic objects
  // were loaded, unloaded or registered anew (their render type, model or skinning may have
  // changed), the limit changed, the count of loaded objects crossed the limit, or, while a group
  // is over the limit, a dynamic object moved or the viewer moved far enough that another object
  // may now be among the nearest.
  bool renderedObjectLimitMayChange() const;
  void shiftOrigin();
  // The object's transform record for the next snapshot; returns its time.
  double recordTransform(ClientGameObject* object);

  // --- Physics-query objects ---------------------------------------------------------------------
  SnapshotObject makeObjectRasterRecord(ClientGameObject* object) const;
  // Enters a static object of detail level finest - 2 or finer; sets rasterChanged.
  void offerObjectToRaster(ClientGameObject* object);
  // Takes the object out; sets rasterChanged when it was in.
  void removeObjectFromRaster(uint64_t objectID);

  // --- Helpers ---------------------------------------------------------------------------------------
  ClientGameObject* getClientObject(uint64_t objectID) const {
    return static_cast<ClientGameObject*>(getObject(objectID));
  }
  int32_t finestLevel() const { return subdivisions - 1; }
  // The scripts' variations table of the first corner of the object's current face, or nil.
  LuaRef variationsTableForObject(GameObject* object);
  // Registers "ClientGOM" (derived from "GameObjectManager") in the state.
  static void registerLuaClass(lua_State* L);

  // --- Fields -----------------------------------------------------------------------------------------
  // The request counters and rasterChanged are the interface's fields.
  ClientGOMTerrain* terrainHooks = nullptr;
  bool requestedFaceObjectsArrived = false;
  int32_t maxRenderedBonedObjects = kMaxRenderedBonedObjects;
  ClientGOMOwner* owner;
  VulkanContext* vulkanContext;
  PhysicsSnapshot* physicsQueries;
  ThreadSafeQueue<ClientGOMRenderData>* renderDataQueue;
  std::set<ClientGameObject*> bonedDynamicObjects;
  std::array<BufferReleaseList, 2> releaseLists;
  int32_t handOverReleaseList = 0;
  int32_t collectingReleaseList = 1;
  // Made by init; tests may replace it afterwards.
  std::unique_ptr<Timer> frameTimer;
  bool allDynamicObjectsShown = true;
  // What the rendered-object limit was last worked out from: whether the dynamic objects, their
  // render types or the limit changed since (set by the operations that change them), whether more
  // objects than the limit were loaded, the viewer's position, and how far the viewer may move from
  // there before the nearest objects of a group over the limit may change (half the gap between the
  // farthest shown and the nearest hidden one; infinite while no group is over the limit).
  bool renderedObjectLimitDue = false;
  bool limitCheckedOverCount = false;
  glm::dvec3 limitCheckedViewer{0.0};
  double limitStableDistance = std::numeric_limits<double>::infinity();
  std::set<uint64_t> renderChangedObjectIDs;
  std::set<uint64_t> snapshotChangedObjectIDs;
  ObjectTransformList pendingTransforms;
  std::map<uint64_t, std::unique_ptr<StaticBuffer>> dynamicVertexBuffers;
  std::map<uint64_t, std::unique_ptr<StaticBuffer>> dynamicEdgeDecalBuffers;
  std::map<uint64_t, ChildAttachmentRecord> pendingChildAttachments;
  std::map<uint64_t, uint64_t> pendingChildDetachments;
  std::map<uint64_t, std::map<std::string, std::unique_ptr<StaticBuffer>>> subModelVertexBuffers;
  std::map<uint64_t, std::map<std::string, std::unique_ptr<StaticBuffer>>> subModelEdgeDecalBuffers;
  std::vector<std::unique_ptr<StaticBuffer>> buffersToRelease;
  std::map<uint64_t, std::map<std::string, SubModelRenderRecord>> pendingSubModelRecords;
  std::map<uint64_t, std::map<std::string, SubModelRenderRecord>> builtSubModelRecords;
  std::map<uint64_t, std::set<std::string>> emptySubModels;
  // Per render group 0-6, by instance key.
  std::array<std::map<uint32_t, InstanceSet>, kClientObjectRenderGroups> instanceSets;
  glm::dvec3 origin;
  glm::dvec3 viewerPosition{0.0};
  bool snapshotPending = false;
  std::unique_ptr<VXLuaRef> objectTypeChangedFunction;
  std::unique_ptr<VXLuaRef> defaultDeltaUpdateFunction;
  std::unique_ptr<VXLuaRef> debugDeltaUpdateVerifyFunction;
  std::unique_ptr<VXLuaRef> serverUpdateFunction;
  std::unique_ptr<VXLuaRef> fullGameObjectStateReceivedFunction;
  std::unique_ptr<VXLuaRef> notificationsForRemovalFunction;
  std::unique_ptr<VXLuaRef> snapObjectFunction;
  std::set<int32_t> cameraMaxHeightInfluencerObjectTypes;

 private:
  // An object whose hiddenDueToObjectLimit the limit changes.
  struct LimitChange {
    ClientGameObject* object;
    bool hide;
  };
  // The changes the limit would make now, in the order it makes them, without making them; sets
  // `stableDistance` (see limitStableDistance).
  std::vector<LimitChange> renderedObjectLimitChanges(double& stableDistance) const;
  void noteRenderedObjectLimitWorkedOut(double stableDistance);
  // Notes, for a dynamic object, that what the limit depends on changed.
  void dynamicObjectsChanged(const GameObject* object);
  // Script calls of the message handlers: skipped when the function is unset.
  void snapObject(uint64_t objectID, const glm::dvec3& pos, const glm::dmat3& rotation,
                  const glm::dvec3& velocity);
  // Sets the object's dynamic physics from a server state and reports it; false when a script
  // unloaded the object.
  bool applyServerDynamicPhysics(uint64_t objectID, bool dynamicPhysics, bool snap,
                                 const glm::dvec3& pos, const glm::dmat3& rotation,
                                 const glm::dvec3& velocity);
  // Stores a changed type index and reports it; false when a script unloaded the object.
  bool applyServerTypeChange(uint64_t objectID, uint32_t objectTypeIndex, const LuaRef& delta,
                             const LuaRef& sharedState, const glm::dvec3& pos,
                             const glm::dmat3& rotation, double scale);
  void sendFaceObjectsRequest(uint64_t faceID);
  void addCameraHeightInfluence(ClientGameObject* object);
  // The upload steps and the snapshot fill (ClientGOMUploads.cpp).
  void recordDynamicObject(VkCommandBuffer commandBuffer, uint64_t objectID);
  void dropDynamicObjectBuffers(uint64_t objectID);
  void recordSubModels(VkCommandBuffer commandBuffer);
  void recordInstanceData(VkCommandBuffer commandBuffer);
  void fillSnapshot(ClientGOMRenderData& data);
  void releaseReplacedBuffers();
  DynamicObjectRenderRecord makeDynamicObjectRenderRecord(ClientGameObject* object);
  // Every change of `physicsQueries->liveObjects` moves this on, so a buffer whose copy is current
  // is not copied again.
  uint64_t liveObjectsGeneration_ = 1;
  std::array<uint64_t, 2> copiedObjectsGeneration_{0, 0};
  // What rasterising reads of the table, in id order: built again when the table changed since.
  struct RasterEntry {
    uint64_t objectID;
    glm::dvec3 direction;
    double radius;
  };
  std::vector<RasterEntry> rasterEntries_;
  uint64_t rasterEntriesGeneration_ = 0;
  // Objects whose "gameObjectWillBeUnloaded" runs.
  std::set<uint64_t> unloadingObjects_;
};

// Baking (ClientGOMBake.cpp): the faces and edge decals of a model as object-space vertices in
// render units, by the face and edge-decal rules of ObjectVertices.h: positions x scale x
// 100000 x 2^-23 (the decals' edgeCentre unscaled), morph targets added by `weights` (null: none)
// with the normals renormalised.
void bakeFaces(const Model& model, double scale, const MorphWeights* weights, std::vector<ObjectVertex>& out);
void bakeFaces(const Model& model, double scale, const MorphWeights* weights,
               std::vector<ObjectBonedVertex>& out);
void bakeEdgeDecals(const Model& model, double scale, std::vector<ObjectDecalVertex>& out);
void bakeEdgeDecals(const Model& model, double scale, std::vector<ObjectBonedDecalVertex>& out);
// Appends the geometry of the nested sub-models of `parentModel` (a sub-model's own model), each
// placed, rotated and scaled into that model's space, recursively.
void flattenNestedSubModels(const Model& parentModel, const std::map<std::string, SubModel>& nested,
                            const glm::dmat3& parentRotation, const glm::dvec3& parentOffset,
                            double parentScale, std::vector<ObjectVertex>& vertices,
                            std::vector<ObjectDecalVertex>& decalVertices);

// The manager of a client world as the logic thread's factory makes it (main thread), owned by the
// setup's logic object.
std::unique_ptr<ClientObjectManagerInterface> makeClientObjectManager(const ClientWorldSetup& setup);
