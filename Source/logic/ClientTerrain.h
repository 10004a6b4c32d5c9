#pragma once
// The logic thread's copy of the planet surface: a Terrain whose faces follow the player and which
// turns them into what the client draws: one GPU mesh per subdivision level, a sea mesh per level,
// the 4096 x 4096 material texture, and the standing decal quads of the finest faces.
//
// Threads: made on the main thread while the logic object makes its client world (the material
// texture, a DynamicTexture, submits one-time commands there); from then on everything runs on
// the logic thread: init, the per-frame update, the upload recording and publication, the raster
// step, and the destruction at shutdown. Its one hand-off to another thread is the terrain frame
// it pushes onto the renderer's queue (ClientTerrainRenderData.h), always after the uploads the
// frame names have been acknowledged. Nothing here locks.
//
// The level of detail: every face aims at a level from its squared distance to the player's
// direction plus the player's squared altitude, scaled by the world's detail factor (or, in the
// map modes, by the map's factor and capped by the camera altitude); the base class subdivides and
// merges. Until the world sends a map mode every face aims at level 6. Mesh positions are stored
// relative to `origin`, the player's direction at the last origin shift, times 100000.
//
// Meshes: each leaf face from the minimum level up holds a fixed slot of three vertices in its
// level's vertex list and a block of 16 texels in the material texture (its corners' colours and
// up to twelve colours of one or two finer "virtual" levels), and, when a corner lies below sea
// level, a sea slot. A changed face rewrites only its own vertices; each upload copies the whole
// list of a changed level. While a recorded upload waits for its frame to be published
// (`uploadsRecorded`), no face is split or merged.
//
// The object manager is the GOM attached as the base's `gameObjectManager` (it hears each new
// face and reloads models when terrain variations change); the owner is the logic object. Calls
// to either are skipped while none is attached.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <vulkan/vulkan.h>

#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOMHooks.h"
#include "logic/ClientTerrainHooks.h"
#include "logic/ClientTerrainRenderData.h"
#include "logic/ClientTerrainVertices.h"
#include "logic/ClientWorldInterface.h"
#include "render/DynamicResources.h"
#include "terrain/Terrain.h"

class GOM;
class PhysicsSnapshot;
class VulkanContext;
class VXLuaModule;
namespace vxbind {
class LuaRef;
}

// One kind of decal of a decal group ("instances" of an entry of the scripts' "groupTypesArray"
// of "common/terrainDecal").
struct DecalInstanceType {
  glm::dvec4 textureLocation{0.0};  // uMin, vMin, uMax, vMax in the decal atlas
  int32_t matA = 0;
  int32_t matB = 0;
  glm::dvec2 size{0.0};  // width, height in metres
  float sizeVariationMin = 1.0f;
  float sizeVariationMax = 1.0f;
  int32_t min = 0;
  int32_t max = 0;
};

class ClientTerrain : public Terrain, public ClientTerrainInterface, public ClientGOMTerrain {
 public:
  // Faces below this level are always split.
  static constexpr int kMinimumLevel = 3;
  // The material texture: 4096 x 4096 RGBA8 texels, handed out in blocks of 16.
  static constexpr int32_t kTextureSize = 4096;
  static constexpr int32_t kTexelsPerBlock = 16;
  static constexpr int32_t kMaxTextureBlocks = 0xfffff;
  // (s, t) of corners 0, 1, 2 in a texel block, by the block's virtual detail (0, 1 or 2).
  static constexpr float kVirtualDetailST[3][3][2] = {
      {{0.0625f, 0.5625f}, {0.25f, 0.9375f}, {0.4375f, 0.5625f}},
      {{0.5625f, 0.5625f}, {0.75f, 0.9375f}, {0.9375f, 0.5625f}},
      {{0.0625f, 0.0625f}, {0.25f, 0.4375f}, {0.4375f, 0.0625f}}};
  // Virtual detail pass: faces per pass in the normal view and in the map modes.
  static constexpr int kDetailPassLimit = 800;
  static constexpr int kMapDetailPassLimit = 3200;

  // Main thread. `owner` (the logic object; may be null), `context` (owns every GPU resource made
  // here), `terrainFrameQueue` (the renderer's queue) and `physicsSnapshot` are borrowed for the
  // terrain's life. `startPosition` is the player's position (planet radii); `startFar` makes every
  // face coarse until the first setPlayerInfo. Makes the material image and texture, each level's
  // mesh buffer ("terrain_%d") and sea buffer ("water_%d") and the decal mesh ("terrain_decals").
  ClientTerrain(ClientTerrainOwner* owner, VulkanContext* context,
                ThreadSafeQueue<ClientTerrainRenderData>* terrainFrameQueue, PhysicsSnapshot* physicsSnapshot,
                int32_t seed, int32_t levels, const glm::dvec3& startPosition, bool startFar);
  // Logic thread. The GPU resources, and the replaced buffers no frame carried away yet, go to the
  // context's deferred release.
  ~ClientTerrain() override;
  ClientTerrain(const ClientTerrain&) = delete;
  ClientTerrain& operator=(const ClientTerrain&) = delete;

  // --- What the logic thread drives (ClientWorldInterface.h) ------------------------------------

  Terrain* terrain() override { return this; }
  // The base initialisation with the mod manager's libraries.
  void init(VXLuaEnvironment* luaEnvironment, ModManager* modManager, MaterialTable* materialTable,
            NativeCallbackTable* nativeModContext, const std::string& playerID, const std::string& worldID,
            TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions, double worldTime,
            double yearSpeed) override;
  void init(VXLuaEnvironment* luaEnvironment, const std::vector<DynamicLibrary*>& nativeLibraries,
            MaterialTable* materialTable, NativeCallbackTable* callbackBlock, const std::string& playerID,
            const std::string& worldID, TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions,
            double worldTime, double yearSpeed) override;
  // The per-frame update, in this order: the map mode, the detail factor, the faces whose bounds
  // wait to be set up, the base tick (Terrain::update with dt, worldTime and speedMultiplier, called
  // virtually), the origin shift's position rewrite, the vertex rewrites of
  // changed faces; then, without an upload in flight, either the virtual detail pass (no upload
  // recorded, no level mesh dirty) or the publication of the recorded upload's terrain frame.
  // `playerPosition` and `heightAboveTerrain` are not read: the player comes from setPlayerInfo.
  void update(double dt, double worldTime, double speedMultiplier, bool uploadInFlight,
              const glm::dvec3& playerPosition, double heightAboveTerrain, double detailFactor,
              double decalRenderDistance, int32_t mapMode) override;
  using Terrain::update;
  // Records the copies of every changed level mesh and sea mesh, of the material texture when a
  // level mesh changed (only the rows up to the last block handed out), and of the decal mesh
  // when decals changed; then, when it recorded anything, holds every level still until the frame
  // is published. With nothing changed it records nothing and holds nothing.
  void recordUploads(VkCommandBuffer commandBuffer) override;
  bool rendererTookEveryFrame() const override { return !terrainFrameQueue || terrainFrameQueue->empty(); }
  // Fills snapshot buffer `bufferIndex`: moves the live vertices into its raster (erasing those
  // whose countdown ends), enters each live face into the cells its triangle overlaps (at most 8
  // per cell; a ninth logs "whopps:<count>"), copies the live faces as the buffer's faces, then
  // removes the vertices no face has used since the purge before (every 101st call).
  void rasterise(int bufferIndex) override;
  // The server's modification records: each is kept under its group, replacing an earlier record
  // of the same face or vertex, for the life of the terrain; the first one sets
  // hasReceivedModifiedFaceOrVertGroups and tells the owner. A vertex record's fill offset raises
  // the vertex wherever the generator makes it from then on (getFillOffsetForVert).
  // A face record on a loaded face: the object manager removes the transients of the mask and
  // checks the stored objects, then `modifiedFaceFunction` hears (face, shared state) when the
  // state is not empty and decodes. A vertex record on a loaded vertex: vertWasCreated, then
  // `modifiedVertFunction` hears (vertex). A script error in either callback is logged and stops
  // only that face or vertex: the rest of a group is still applied.
  void applyModifiedFaceGroup(uint64_t groupKey, const std::map<uint64_t, ClientModifiedFace>& faces) override;
  void applyModifiedFace(uint64_t faceID, const ClientModifiedFace& face) override;
  void applyModifiedVert(uint64_t vertID, const ClientModifiedVert& vert) override;
  // The kept record of a face or vertex, or null.
  const ClientModifiedFace* modifiedFaceRecord(FaceID faceID) const;
  const ClientModifiedVert* modifiedVertRecord(VertID vertID) const;

  // The player: position in planet radii, altitude above the unit sphere. Moves the origin when
  // the player's direction has left it by more than (100 * altitude)^2 + 1.5e-4 (and always at the
  // first call), and sets the level cap of the map modes. A zero, NaN or infinite position or a
  // non-finite altitude logs an "ERROR:" line and changes nothing.
  void setPlayerInfo(const glm::dvec3& position, double altitude);

  // --- Hooks of the base class --------------------------------------------------------------------

  // The vertex record's fill offset, or 0 without a record.
  int32_t getFillOffsetForVert(VertID id) override;
  // The base's generation, then the snapshot entry's refresh, the decals of the vertex's finest
  // faces built again and its faces' bounds queued for set-up.
  uint8_t generateVertData(TerrainFaceVert* vert) override;
  // A vertex with a record takes its fill offset, modifications, fill type and shared state, is
  // generated again, and blends the edge midpoints it shares with its neighbours.
  void vertWasCreated(TerrainFaceVert* vert) override;
  void updateTargetLevelForFace(TerrainFace* face) override;
  bool levelNeedsUpdate(int level) override;
  void seasonTransitionStep(int step) override;
  void faceWillSubdivide(TerrainFace* face) override;
  void faceWasMerged(TerrainFace* face) override;
  void faceDataChanged(TerrainFace* face) override;
  void faceNormalsChanged(TerrainFace* face) override;
  void faceWasCreated(TerrainFace* face) override;
  void faceWillBeRemoved(TerrainFace* face) override;

  // --- Meshes (ClientTerrainMeshes.cpp) -------------------------------------------------------------

  // The face's mesh slot and texel block when it holds none, and a sea slot when it holds none and
  // a corner lies below sea level. A finest face gets its level-of-detail distance; the face's
  // vertices are written by the next update.
  void takeSlots(TerrainFace* face);
  void giveBackSlots(TerrainFace* face);
  void takeSeaSlot(TerrainFace* face);
  // Zeroes the sea slot's vertices and gives it back (nothing without one).
  void giveBackSeaSlot(TerrainFace* face);
  // Every vertex value of the face, its virtual detail at its current level, and its sea slot as
  // its corners now ask (taken, written or given back).
  void rewriteFace(TerrainFace* face);
  // rewriteFace of each face in turn. The corners lie scattered through the vertex map and a
  // rewrite mostly waits for them: the corners of the faces a few places ahead are fetched first.
  void rewriteFaces(std::span<TerrainFace* const> faces);
  // Positions, altitudes and normals (and the finest level's edge) of the face and its sea.
  void rewritePositionsAndNormals(TerrainFace* face);
  void rewritePositionsAndNormals(std::span<TerrainFace* const> faces);
  // Positions and altitudes of the face and its sea (after an origin shift).
  void rewritePositions(TerrainFace* face);
  // Raises the face's virtual detail to `requested` (0, 1 or 2) and writes its texel block and the
  // block coordinates of its vertices; faces of the levels L-4 and L-3 then go on to 2 and level
  // L-2 to 1 at once, coarser faces wait in `pendingDetailFaceIDs` for the pass.
  void writeVirtualDetail(TerrainFace* face, int requested);
  // One virtual detail step for the waiting faces, finest level first, up to the pass limit.
  void runVirtualDetailPass();

  // --- Decals (ClientTerrainDecals.cpp) ---------------------------------------------------------------

  // Reads the decal groups of the module's "groupTypesArray" (to the first nil; each entry's
  // "index" and its "instances"), appending to `decalGroups`. A missing or wrongly typed field
  // raises a Lua error (thrown as LuaException); what was read before it stays.
  void loadDecalGroups(VXLuaModule* module);
  // Scatters the decal quads of a finest face without decals, when decals are on and the face is
  // within the decal distance; `writeNow` also writes their vertices.
  void buildDecals(TerrainFace* face, bool writeNow);
  // Parks the face's quads and gives their slots back.
  void removeDecals(TerrainFace* face);
  // Writes the four DecalVertex values of each of the face's quads, relative to `origin`.
  void writeDecalVertices(TerrainFace* face);
  // Requests to hide (or show again) the decals around a finest vertex; taken up by the next
  // update. A vertex of a coarser level is ignored.
  void setDecalsHiddenForVert(TerrainFaceVert* vert, bool hidden);
  // Scales every decal count; the decals are built again at the end of the next update. A NaN,
  // infinite or negative multiplier throws std::invalid_argument and changes nothing.
  void setDecalQuantityMultiplier(double multiplier);
  // The decal group type index of the vertex's base type (0 without one).
  int32_t decalGroupTypeIndexForVert(const TerrainFaceVert& vert) const;
  // The per-frame decal steps: hiding requests and rebuild requests, then the decal distance.
  void runDecalRequests();
  void updateDecalDistance(double decalRenderDistance);
  // Rebuilds the decals of every finest face holding a mesh slot when a refresh was requested.
  void runDecalRefresh();
  // Writes every finest face's decal vertices again once the player has moved 2^-21 since the
  // last time.
  void refreshDecalVerticesIfMoved();

  // --- Modifications and height influence (ClientTerrainModifications.cpp) ------------------------

  // The face's shared state from its record (pushed as a value of the terrain's Lua state), or nil
  // when there is none or it does not decode.
  vxbind::LuaRef getSharedLuaStateForFace(TerrainFace* face);
  // The camera's floor from objects at the position: the influences of the three corners of the
  // level L-3 face under it, blended barycentrically; 0 where the tree is coarser there, where no
  // corner was raised, and for a zero or non-finite position.
  double getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(const glm::dvec3& position);
  // ClientGOMTerrain.
  const ClientModifiedFace* modifiedFaceForID(uint64_t faceID) override { return modifiedFaceRecord(faceID); }
  void addObjectHeightInfluence(const glm::dvec3& pos, TerrainFace* face) override;
  void addDecalRebuildFaceID(uint64_t faceID) override { decalRebuildFaceIDs.insert(faceID); }

  // --- Script interface (ClientTerrainLua.cpp) -------------------------------------------------------

  // Registers the class "ClientTerrain" (derived from "Terrain") in the state.
  static void registerLuaClass(lua_State* L);
  // Calls the module's "setBridge" with this terrain; a module without one logs
  // "Engine couldn't find expected function:setBridge in module:<path>".
  void handToModule(const std::string& modulePath);

  // --- Snapshot (ClientTerrainSnapshot.cpp) --------------------------------------------------------

  // A leaf of level L-2 or L-1 enters the snapshot's live faces, its corners the live vertices.
  void addFaceToSnapshot(TerrainFace* face);
  // The face leaves the live faces; a corner left without faces starts its countdown of two fills.
  void removeFaceFromSnapshot(TerrainFace* face);
  // The live vertex of a regenerated vertex takes its new direction, position, altitude and type.
  void refreshSnapshotVert(const TerrainFaceVert& vert);

  // --- Level of detail (ClientTerrainDetail.cpp) --------------------------------------------------

  // The finest level the map modes allow at the player's altitude.
  void updateLevelCap();

  // --- Uploads (ClientTerrainUploads.cpp) -----------------------------------------------------------

  // Pushes the frame of the uploads recorded last onto the renderer's queue.
  void publishTerrainFrame();

  // --- Fields -------------------------------------------------------------------------------------

  ClientTerrainOwner* owner;
  VulkanContext* context;
  ThreadSafeQueue<ClientTerrainRenderData>* terrainFrameQueue;
  PhysicsSnapshot* physicsSnapshot;
  // Set by an upload recording that recorded something of the terrain's, cleared by the
  // publication of its frame.
  bool uploadsRecorded = false;
  // Buffers replaced by growth; they leave with the next frame.
  BufferReleaseList buffersToRelease;

  // The face records by group key (FaceID & kModifiedFaceGroupMask); the vertex records are the
  // interface's modifiedVertGroups.
  static constexpr uint64_t kModifiedFaceGroupMask = 0x3ffffffc1full;
  std::map<uint64_t, ClientModifiedFaceGroup> modifiedFaceGroups;

  // Faces whose bounds the generator must set up again (a corner got new data).
  std::set<FaceID> setupPendingFaceIDs;
  // Faces whose vertices are rewritten in full, or only positions and normals, at the next update.
  struct FaceIDLess {
    bool operator()(const TerrainFace* a, const TerrainFace* b) const { return a->uniqueID < b->uniqueID; }
  };
  std::set<TerrainFace*, FaceIDLess> dataChangedFaces;
  std::set<TerrainFace*, FaceIDLess> normalsChangedFaces;

  // Level of detail.
  std::array<glm::dvec3, kTerrainMaxLevels> levelUpdatePositions{};
  glm::dvec3 origin{0.0, 1.0, 0.0};
  glm::dvec3 playerPosition{0.0, 1.0, 0.0};
  glm::dvec3 playerDirection{0.0, 1.0, 0.0};
  double altitudeSquared = 0.0;
  bool originInitialised = false;
  bool originShifted = false;
  double detailDistanceFactor = 1.0;
  double detailDistanceFactorSquared = 1.0;
  double mapDetailFactor = 0.0;
  int32_t levelCap = 6;
  int32_t mapMode = -1;

  // Level meshes: three vertices per slot ever handed out; the finest level uses finestVertices.
  std::array<int32_t, kTerrainMaxLevels> levelSlotCounts{};
  std::array<glm::dvec3, kTerrainMaxLevels> levelMeshOrigins{};
  std::array<std::unique_ptr<DynamicMeshBuffer>, kTerrainMaxLevels> levelMeshes;
  std::vector<FinestTerrainVertex> finestVertices;
  std::array<std::vector<TerrainVertex>, kTerrainMaxLevels> levelVertices;
  std::array<std::vector<uint32_t>, kTerrainMaxLevels> levelIndices;
  std::array<std::set<int32_t>, kTerrainMaxLevels> freeLevelSlots;

  // The material texture and its CPU image (kTextureSize^2 packed colours). The image comes from
  // calloc: so large a block is fresh zeroed pages from the system, each brought in only when a
  // block of texels is first written, where zeroing it here would touch all 64 MB at once.
  struct MaterialImageDeleter {
    void operator()(uint32_t* texels) const { std::free(texels); }
  };
  std::unique_ptr<uint32_t[], MaterialImageDeleter> materialImage;
  std::unique_ptr<DynamicTexture> materialTexture;
  int32_t textureBlocksUsed = 0;
  std::set<int32_t> freeTextureBlocks;
  std::array<std::set<FaceID>, kTerrainMaxLevels> pendingDetailFaceIDs;

  // Sea meshes: three vertices per slot ever handed out; free slots form a stack.
  std::array<glm::dvec3, kTerrainMaxLevels> uploadedWaterOrigins{};
  std::array<glm::dvec3, kTerrainMaxLevels> levelWaterOrigins{};
  std::array<std::unique_ptr<DynamicBuffer>, kTerrainMaxLevels> levelWaterBuffers;
  std::array<std::vector<WaterVertex>, kTerrainMaxLevels> levelWaterVertices;
  std::array<std::vector<int32_t>, kTerrainMaxLevels> freeWaterSlots;

  // The decal mesh: four vertices and six indices per quad slot.
  std::unique_ptr<DynamicMeshBuffer> decalMesh;
  std::vector<DecalVertex> decalVertices;
  std::vector<uint32_t> decalIndices;
  int32_t decalSlotsUsed = 0;
  glm::dvec3 decalOrigin{0.0};
  // Squares of the decal distance and of that distance plus 1 m (planet radii).
  double decalNearDistanceSquared;
  double decalFarDistanceSquared;
  // The groups by decal group type index, their kinds in script order.
  std::map<int32_t, std::vector<DecalInstanceType>> decalGroups;
  // Decal group type index by base type index (0 for a type without one).
  std::vector<int32_t> decalGroupIndexByBaseType;
  VXLuaModule* terrainDecalModule = nullptr;
  // One foot per slot; freed slots form a stack.
  std::vector<glm::dvec3> decalCentres;
  std::vector<int32_t> freeDecalSlots;
  int32_t liveDecalCount = 0;
  bool decalsDisabled = false;
  double decalDistance = -1.0;  // metres; -1 until the first update
  double decalQuantityMultiplier = 1.0;
  bool decalRefreshRequested = false;
  glm::dvec3 decalRefreshPosition{0.0};
  std::set<VertID> decalHiddenVertIDs;
  std::set<VertID> pendingHideVertIDs;
  std::set<VertID> pendingUnhideVertIDs;
  // Faces whose decals the next update builds again (blockers changed near them).
  std::set<FaceID> decalRebuildFaceIDs;

  // The object manager's side (ClientTerrainHooks.h); null skips the calls.
  ClientTerrainObjectHooks* objectHooks = nullptr;
  // The scripts' callbacks (face, shared state) and (vertex) for records from the server.
  std::unique_ptr<VXLuaRef> modifiedFaceFunction;
  std::unique_ptr<VXLuaRef> modifiedVertFunction;
  // The camera's floor by vertex of level L-3: the largest height of an object above the terrain
  // near it (planet radii); only ever raised.
  std::map<VertID, double> objectHeightInfluence;

 private:
  // The attached object manager when it is a GOM.
  GOM* attachedGOM() const;
  // The three TerrainVertex or FinestTerrainVertex values of a face's slot.
  void writeLevelVertices(TerrainFace* face, bool withNormals, bool withColours);
  void writeSeaVertices(TerrainFace* face);
  // The vertex between `p` and `q` one or two levels below a face of base face `baseFace`, made
  // for its colour (`materialInfoA`): generated in full, or, when `interpolated`, from its
  // parents' averages unless the generator has generated it before.
  void makeVirtualVert(const TerrainFaceVert& p, const TerrainFaceVert& q, uint32_t baseFace,
                       bool interpolated, TerrainFaceVert& out);
  void markLevelWater(int level);
  // Sets hasReceivedModifiedFaceOrVertGroups and tells the owner, at the first record.
  void noteModificationRecord();
};

// The client terrain a ClientWorldFactory makes (main thread): owned by the setup's logic object
// and made on its Vulkan context, terrain frame queue and physics queries, for its seed, level
// count, player position and start flag.
std::unique_ptr<ClientTerrain> makeClientTerrain(const ClientWorldSetup& setup);
