#pragma once
// What the logic thread uses of its client world: the client terrain and the client object
// manager, and the factory that makes them.
//
// Life: the logic object (Logic.h) makes its client world on the main thread, in createClientWorld,
// through the ClientWorldFactory it was given: the factory builds the terrain and the object
// manager from a ClientWorldSetup; the logic object makes the physics world itself and links the
// three (the manager's `physics` and `terrain`, the terrain's `gameObjectManager`, the physics
// world's `gom`) and posts them in LOGIC_INPUT_INITIALIZE. Everything else happens on the logic
// thread: it takes them over and initialises them while it handles that message (the terrain first,
// then the manager through GOM::init), calls the per-frame operations once per logic frame, hands
// them the server's messages, and deletes them at shutdown (the terrain, then the manager, then the
// physics world). An implementation keeps references into the logic thread's Lua state and is used
// on that thread only; no operation here locks anything.
//
// The flags and counters the logic thread reads (and clears where it says so) are fields of these
// interfaces, so that an implementation sets them under the names the logic frame reads.
//
// The client terrain (a Terrain subclass) and the client object manager (a GOM subclass) implement
// these; tests stand in with recording worlds of their own. The renderer queues of the setup are
// handed through untouched: their element types belong to the renderers.
//
// Messages and payload records of the logic thread's queues, among them LOGIC_OUTPUT_JOIN_REFUSED
// (11) with its JoinRefusal, are those of logic/LogicMessages.h, included here.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <vulkan/vulkan.h>

#include "foundation/ThreadSafeQueue.h"
#include "logic/LogicMessages.h"
#include "terrain/TerrainIDs.h"

class AsyncTransferProducer;
class GOM;
class Logic;
class MaterialTable;
class ModManager;
class PhysicsSnapshot;
class Terrain;
class TerrainRiverGen;
class VulkanContext;
class VXLuaEnvironment;
class VXLuaRef;
struct ClientGOMRenderData;
struct ClientTerrainRenderData;
struct NativeCallbackTable;

// The client terrain as the logic thread drives it.
class ClientTerrainInterface {
 public:
  virtual ~ClientTerrainInterface() = default;

  // The terrain itself: the physics world's terrain shape and the generator's owner.
  virtual Terrain* terrain() = 0;

  // Logic thread, once, during the initialisation: the base terrain's initialisation (with the mod
  // manager's libraries()), then the terrain's script class, module and decal groups. The native
  // context is the logic object's; its address is what the native libraries receive.
  virtual void init(VXLuaEnvironment* luaEnvironment, ModManager* modManager,
                    MaterialTable* materialTable, NativeCallbackTable* nativeModContext,
                    const std::string& playerID, const std::string& worldID,
                    TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions,
                    double worldTime, double yearSpeed) = 0;

  // Once per logic frame, before the object manager's frame. `dt` is clamped to [0, 1] seconds;
  // while `uploadInFlight` the terrain must not change what the upload in flight reads.
  // `detailFactor` is 3 * 0.83^((renderDistance + 1.2) * 0.7), `decalRenderDistance` metres (0:
  // no decals), `mapMode` 0 for the normal view.
  virtual void update(double dt, double worldTime, double speedMultiplier, bool uploadInFlight,
                      const glm::dvec3& playerPosition, double heightAboveTerrain,
                      double detailFactor, double decalRenderDistance, int32_t mapMode) = 0;

  // Records the terrain's uploads into the logic thread's upload command buffer, which is in the
  // recording state. Called only in frames without an upload in flight and with work (the flags
  // below), before the object manager records.
  virtual void recordUploads(VkCommandBuffer commandBuffer) = 0;
  // Whether the renderer has taken every terrain frame published so far. Until it has, the terrain
  // records no new uploads: its resources are triple-buffered, and a renderer still behind (one
  // frame taken per drawn frame, oldest first) may be about to sample the very slot the next upload
  // would write.
  virtual bool rendererTookEveryFrame() const { return true; }

  // Writes the finest faces into snapshot buffer `bufferIndex` (0 or 1) of the physics queries the
  // terrain was made with. The logic thread has stored that buffer's raster matrix first and owns
  // the buffer during the call; the object manager rasterises after the terrain.
  virtual void rasterise(int bufferIndex) = 0;

  // The server's terrain modifications (message types 5 to 8). A face group replaces the group's
  // earlier faces and applies each face in ascending order; applying a face or a vertex stores its
  // record (vertices created later take it up) and changes what is loaded. The first record sets
  // hasReceivedModifiedFaceOrVertGroups and calls Logic::notifyOfWorldReady.
  virtual void applyModifiedFaceGroup(uint64_t groupKey, const std::map<uint64_t, ClientModifiedFace>& faces) = 0;
  virtual void applyModifiedFace(uint64_t faceID, const ClientModifiedFace& face) = 0;
  virtual void applyModifiedVert(uint64_t vertID, const ClientModifiedVert& vert) = 0;

  // The vertex modification groups by group key (VertID and the terrain's vertex group mask). The
  // logic thread stores each group of message 7 here, replacing that key's group, before it
  // applies the group's vertices; the terrain looks records up here.
  std::map<uint64_t, ClientModifiedVertGroup> modifiedVertGroups;
  // Set at the first modified face or vertex record; read by Logic::notifyOfWorldReady.
  uint8_t hasReceivedModifiedFaceOrVertGroups = 0;
  // Set by the terrain when a face of one of its two finest levels gets or gives up its mesh slot;
  // the logic thread rebuilds the snapshot and clears it.
  uint8_t nearLevelsChanged = 0;
  // Upload work: decal vertices, or a level's mesh or sea vertices, changed since their last
  // upload. The terrain sets and clears them; levels at and beyond its level count are not read.
  uint8_t decalsDirty = 0;
  std::array<uint8_t, kTerrainMaxLevels> levelMeshDirty{};
  std::array<uint8_t, kTerrainMaxLevels> levelWaterDirty{};
};

// The client object manager as the logic thread drives it. Its GOM operations (init, removeObject)
// are reached through gom(): they are the manager's own virtual operations.
class ClientObjectManagerInterface {
 public:
  virtual ~ClientObjectManagerInterface() = default;

  // The manager itself (what the physics world, the terrain and the native context point at).
  virtual GOM* gom() = 0;

  // At the start of every logic frame, with the frame's budget of animated objects (1 to 10).
  virtual void setMaxRenderedBonedObjectsLevel(int32_t level) = 0;
  // Once per logic frame, after the terrain's update; while `uploadInFlight` it must not change
  // what the upload in flight reads.
  virtual void updateFrame(bool uploadInFlight, const glm::dvec3& playerPosition,
                           double heightAboveTerrain, double worldTime, double speedMultiplier) = 0;
  // True while it has uploads to record.
  virtual bool hasPendingUploads() = 0;
  // Records its uploads into the upload command buffer, after the terrain's.
  virtual void recordRenderUploads(VkCommandBuffer commandBuffer) = 0;
  // Writes its objects into snapshot buffer `bufferIndex` after the terrain rasterised into it.
  virtual void rasteriseObjects(int bufferIndex) = 0;

  // The server's object messages: the notifications queued for a removed object (message 4, before
  // the logic thread removes it through gom()->removeObject; only when there are any), each entry
  // of an update (message 9, in ascending id order), the created objects (message 10) and the
  // stored objects of a face (message 12).
  virtual void applyRemovalNotifications(uint64_t objectID, const std::vector<ObjectNotification>& notifications) = 0;
  virtual void applyObjectUpdate(uint64_t objectID, const ObjectUpdateData& update) = 0;
  virtual void applyCreatedObjects(const ObjectsCreatedData& objects) = 0;
  virtual void applyFaceObjectStates(const FaceObjectStatesData& states) = 0;

  // Set by the manager when the objects the snapshot shows changed; the logic thread rebuilds the
  // snapshot and clears it.
  bool rasterChanged = false;
  // Stored-object requests sent to the server (CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, through
  // Logic::sendToServer) and answers received (message 12); read by Logic::notifyOfWorldReady,
  // which the manager calls after applying a face's stored objects.
  int32_t totalRequestedStoredObjectsCount = 0;
  int32_t totalRecievedObjectsCount = 0;
};

// What a factory is given to make a client world; everything is borrowed.
struct ClientWorldSetup {
  Logic* logic = nullptr;
  VulkanContext* vulkanContext = nullptr;
  ThreadSafeQueue<ClientGOMRenderData>* objectRendererQueue = nullptr;
  ThreadSafeQueue<ClientTerrainRenderData>* terrainRendererQueue = nullptr;
  PhysicsSnapshot* physicsQueries = nullptr;
  int32_t seed = 0;
  int32_t maxSubdivisionLevel = 0;
  glm::dvec3 playerPosition{0.0};
  glm::dvec3 playerNormalizedPosition{0.0};
  bool startFar = false;  // the camera starts far away: every face starts coarse
};

struct ClientWorldParts {
  std::unique_ptr<ClientTerrainInterface> terrain;
  std::unique_ptr<ClientObjectManagerInterface> objects;
};

// Makes the terrain and the object manager of one client world, unlinked and uninitialised, on the
// main thread. Both must be made; an exception leaves nothing made.
using ClientWorldFactory = std::function<ClientWorldParts(const ClientWorldSetup& setup)>;

// The logic frame's upload step, on the logic thread while no upload of `uploads` is in flight:
// when the terrain or the object manager has work, one command buffer is begun, the terrain
// records its uploads into it (only with work of its own, and only once the renderer has taken
// every frame it published), then the manager records its own, and the buffer is submitted. True
// when an upload was submitted (and is now in flight); false when there was nothing to record or
// the producer would not begin.
bool recordClientWorldUploads(ClientTerrainInterface& terrain, ClientObjectManagerInterface& objects,
                              AsyncTransferProducer& uploads);

// The engine's own client world: a ClientTerrain and a ClientGOM made from the setup.
ClientWorldParts makeEngineClientWorld(const ClientWorldSetup& setup);
