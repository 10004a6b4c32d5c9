// The client terrain's life (construction, initialisation, destruction) and the base class's face
// hooks; the level of detail and the per-frame update are in ClientTerrainDetail.cpp, the meshes in
// ClientTerrainMeshes.cpp, the uploads and frames in ClientTerrainUploads.cpp.
#include "logic/ClientTerrain.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "logic/ClientGOM.h"
#include "logic/Logic.h"
#include "objects/GOM.h"
#include "render/VulkanContext.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "terrain/TerrainGenerator.h"

namespace {

// Initial slot capacity of a level: the finest level holds the most faces; the coarse levels
// (those below 6 that are also more than five levels from the finest) only a few.
int32_t initialSlotCapacity(int level, int levels) {
  // Caps the initial slot count by level. For example, with 8 levels, level 7 gets 40000, level 2
  // gets 12 (below 6 and below 3), and level 4 gets 12000 because it is not below 3. The buffers
  // made from this are initial capacities only.
  if (level == levels - 1) return 40000;
  if (level < 6 && level < levels - 5) return 12;
  return 12000;
}

}  // namespace

ClientTerrain::ClientTerrain(ClientTerrainOwner* owner_, VulkanContext* context_,
                             ThreadSafeQueue<ClientTerrainRenderData>* terrainFrameQueue_,
                             PhysicsSnapshot* physicsSnapshot_, int32_t seed_, int32_t levels_,
                             const glm::dvec3& startPosition, bool startFar)
    : Terrain(seed_, levels_),
      owner(owner_),
      context(context_),
      terrainFrameQueue(terrainFrameQueue_),
      physicsSnapshot(physicsSnapshot_),
      decalNearDistanceSquared((10.0 * kModelUnit) * (10.0 * kModelUnit)),
      decalFarDistanceSquared((11.0 * kModelUnit) * (11.0 * kModelUnit)) {
  firstUpdateLevel = kMinimumLevel;

  // Positions are in planet radii, so subtracting 1 gives the height above the unit sphere.
  VXLog("playerPostion altitude:%.2f", glm::length(startPosition) - 1.0);
  playerPosition = startPosition;
  playerDirection = glm::normalize(startPosition);
  // The first mesh positions are relative to the player's starting direction, until setPlayerInfo
  // shifts the origin.
  origin = playerDirection;
  // A squared altitude of 2 is added to every face's squared distance, which keeps every face
  // coarse until the first setPlayerInfo replaces it.
  altitudeSquared = startFar ? 2.0 : 0.0;

  // The product is computed in size_t. calloc hands back zeroed memory of 4096 * 4096 * 4 bytes.
  materialImage.reset(static_cast<uint32_t*>(std::calloc(static_cast<size_t>(kTextureSize) * kTextureSize, sizeof(uint32_t))));
  // calloc reports failure with null. Throwing here stops construction instead of leaving the
  // terrain with no image.
  if (!materialImage) throw std::bad_alloc();
  materialTexture = std::make_unique<DynamicTexture>(context, kTextureSize, kTextureSize, "terrain");

  // The per-level arrays hold kTerrainMaxLevels entries, so levels beyond that get no buffers.
  const int count = std::min<int>(levels, kTerrainMaxLevels);
  for (int i = 0; i < count; ++i) {
    const int32_t k = initialSlotCapacity(i, levels);
    const uint64_t vertexSize = i == levels - 1 ? sizeof(FinestTerrainVertex) : sizeof(TerrainVertex);
    // For the finest level, k = 40000 gives room for 80000 vertices and 120000 indices, and the
    // sea buffer gets room for 120000 water vertices (three per slot).
    levelMeshes[i] = std::make_unique<DynamicMeshBuffer>(context, vertexSize, 2 * k, 3 * k,
                                                         "terrain_" + std::to_string(i));
    levelWaterBuffers[i] =
        std::make_unique<DynamicBuffer>(context, sizeof(WaterVertex), 3 * k, "water_" + std::to_string(i));
  }
  // With four vertices and six indices per quad, this leaves room for 12000 decal quads.
  decalMesh = std::make_unique<DynamicMeshBuffer>(context, sizeof(DecalVertex), 48000, 72000, "terrain_decals");
}

ClientTerrain::~ClientTerrain() {
  // The object manager linked to this terrain (it outlives the terrain) stops calling it.
  if (auto* gom = dynamic_cast<ClientGOM*>(objectHooks); gom && gom->terrainHooks == this) {
    gom->terrainHooks = nullptr;
  }
  // The script callbacks are released before the GPU resources.
  modifiedFaceFunction.reset();
  modifiedVertFunction.reset();
  for (auto& mesh : levelMeshes) mesh.reset();
  for (auto& water : levelWaterBuffers) water.reset();
  decalMesh.reset();
  materialImage.reset();
  materialTexture.reset();
  // Replaced buffers that no frame carried to the renderer: frames in flight may still read them.
  if (!buffersToRelease.empty()) context->destroyBufferList(buffersToRelease);
}

void ClientTerrain::init(VXLuaEnvironment* luaEnvironment_, ModManager* modManager, MaterialTable* materialTable_,
                         NativeCallbackTable* nativeModContext, const std::string& playerID,
                         const std::string& worldID, TerrainRiverGen* riverGenerator_,
                         const VXLuaRef* worldGenOptions, double worldTime, double yearSpeed_) {
  // These are borrowed pointers; the mod manager keeps ownership of the libraries.
  std::vector<DynamicLibrary*> libraries;
  for (const auto& library : modManager->libraries()) libraries.push_back(library.get());
  init(luaEnvironment_, libraries, materialTable_, nativeModContext, playerID, worldID, riverGenerator_,
       worldGenOptions, worldTime, yearSpeed_);
}

void ClientTerrain::init(VXLuaEnvironment* luaEnvironment_, const std::vector<DynamicLibrary*>& nativeLibraries,
                         MaterialTable* materialTable_, NativeCallbackTable* callbackBlock,
                         const std::string& playerID, const std::string& worldID,
                         TerrainRiverGen* riverGenerator_, const VXLuaRef* worldGenOptions, double worldTime,
                         double yearSpeed_) {
  // The base initialisation runs first, because the decal table below reads the generator's base
  // type defaults.
  Terrain::init(luaEnvironment_, nativeLibraries, materialTable_, callbackBlock, playerID, worldID,
                riverGenerator_, worldGenOptions, worldTime, yearSpeed_);

  // Each base type's decal group, looked up once for the decal builds.
  decalGroupIndexByBaseType.clear();
  for (const auto& [index, defaults] : generator->baseTypeDefaults()) {
    // Grows the table to reach the index and fills any gaps with 0. For example, defaults for
    // indices 0 and 5 give a size of 6, with entries 1 to 4 left at 0.
    if (index >= decalGroupIndexByBaseType.size()) decalGroupIndexByBaseType.resize(index + 1, 0);
    decalGroupIndexByBaseType[index] = static_cast<int32_t>(defaults.decalGroupTypeIndex);
  }

  // The class is registered before the module receives this terrain through setBridge.
  registerLuaClass(luaEnvironment->state());
  handToModule("logicThread/clientTerrain");
  terrainDecalModule = luaEnvironment->getModule("common/terrainDecal");
  loadDecalGroups(terrainDecalModule);
}

uint8_t ClientTerrain::generateVertData(TerrainFaceVert* vert) {
  // After the base generation, the vertex's live snapshot entry takes its new data.
  const uint8_t result = Terrain::generateVertData(vert);
  refreshSnapshotVert(*vert);
  for (const auto& [id, face] : vert->faces) {
    if (face->level == levels - 1) {
      removeDecals(face);
      // The finest faces touching the vertex lose their decals and get them scattered again over
      // the changed ground. Their vertices are written later, not here.
      buildDecals(face, false);
    }
    // Every face of the vertex, at any level, is queued to have its bounds set up again.
    setupPendingFaceIDs.insert(id);
  }
  return result;
}

int32_t ClientTerrain::getFillOffsetForVert(VertID id) {
  const ClientModifiedVert* record = modifiedVertRecord(id);
  return record ? record->offset : 0;
}

// ---- Modification records ---------------------------------------------------------------------------

void ClientTerrain::noteModificationRecord() {
  // Only the first record sets the flag and notifies the owner; later records return here.
  if (hasReceivedModifiedFaceOrVertGroups) return;
  hasReceivedModifiedFaceOrVertGroups = 1;
  // The owner may be null.
  if (owner) owner->notifyOfWorldReady();
}

const ClientModifiedFace* ClientTerrain::modifiedFaceRecord(FaceID faceID) const {
  // The lookup has two levels: the masked ID finds the group, then the full ID finds the record. A
  // miss at either level gives null.
  auto group = modifiedFaceGroups.find(faceID & kModifiedFaceGroupMask);
  if (group == modifiedFaceGroups.end()) return nullptr;
  auto found = group->second.faces.find(faceID);
  // The pointer refers to the map's own record.
  return found == group->second.faces.end() ? nullptr : &found->second;
}

const ClientModifiedVert* ClientTerrain::modifiedVertRecord(VertID vertID) const {
  auto group = modifiedVertGroups.find(vertID & vertGroupMask);
  if (group == modifiedVertGroups.end()) return nullptr;
  auto found = group->second.verts.find(vertID);
  return found == group->second.verts.end() ? nullptr : &found->second;
}

std::unique_ptr<ClientTerrain> makeClientTerrain(const ClientWorldSetup& setup) {
  // The logic object becomes the owner, the physics queries the snapshot, and the maximum
  // subdivision level the level count.
  return std::make_unique<ClientTerrain>(setup.logic, setup.vulkanContext, setup.terrainRendererQueue,
                                         setup.physicsQueries, setup.seed, setup.maxSubdivisionLevel,
                                         setup.playerPosition, setup.startFar);
}

// Gives null when no object manager is attached or it is not a GOM.
GOM* ClientTerrain::attachedGOM() const { return dynamic_cast<GOM*>(gameObjectManager); }

// ---- Face hooks -------------------------------------------------------------------------------------

void ClientTerrain::faceWasCreated(TerrainFace* face) {
  // The slots and the snapshot entry come first, so the object manager and the script see a face
  // that already holds its slots.
  takeSlots(face);
  addFaceToSnapshot(face);
  // The object manager hears of the face, then the level's script function runs.
  Terrain::faceWasCreated(face);
}

void ClientTerrain::faceWasMerged(TerrainFace* face) {
  // A merged face is a leaf again and takes slots like a new face, but the base hook is not
  // called.
  takeSlots(face);
  addFaceToSnapshot(face);
}

void ClientTerrain::faceWillSubdivide(TerrainFace* face) {
  // The face gives back its slots and leaves the snapshot before it splits.
  giveBackSlots(face);
  removeFaceFromSnapshot(face);
}

void ClientTerrain::faceWillBeRemoved(TerrainFace* face) {
  giveBackSlots(face);
  removeFaceFromSnapshot(face);
  // These sets hold raw pointers; without these erases, the next update would rewrite a removed
  // face.
  dataChangedFaces.erase(face);
  normalsChangedFaces.erase(face);
  Terrain::faceWillBeRemoved(face);
}

void ClientTerrain::faceDataChanged(TerrainFace* face) {
  // A full rewrite includes the normals, so a separate normals rewrite is no longer needed.
  dataChangedFaces.insert(face);
  normalsChangedFaces.erase(face);
}

void ClientTerrain::faceNormalsChanged(TerrainFace* face) {
  // A face already queued for a full rewrite is not queued again for normals. A face queued for
  // normals that later gets a data change moves to the full set.
  if (!dataChangedFaces.count(face)) normalsChangedFaces.insert(face);
}
