#pragma once
// The planet's terrain: the base class of the server's and the client's terrains. It owns the
// loaded subdivision tree (faces and vertices, on TerrainFaceStore), its terrain generator and the
// season state, and it is the physics engine's collision shape of the planet surface.
//
// Construction makes the 12 base vertices and the 20 base faces; `init` loads the world's
// pre-generated climate ("terrainPreGenCache") and creates the generator. Subclasses implement
// the pure operations (fill offsets, level targets, per-level updates, season steps) and the
// collision-shape operations.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <BulletCollision/CollisionShapes/btConcaveShape.h>

#include "NativeInterface.h"
#include "terrain/TerrainFaceStore.h"
#include "terrain/TerrainPreGenVert.h"

class DynamicLibrary;
class MaterialTable;
class TerrainGenerator;
class TerrainRiverGen;
class VXLuaEnvironment;
class VXLuaRef;

// What the terrain tells the object manager attached to it.
class TerrainObjectManagerHooks {
 public:
  virtual ~TerrainObjectManagerHooks() = default;
  // After the terrain created a face (each child of a split face too).
  virtual void faceWasCreated(TerrainFace* face) = 0;
  // Before the terrain merges a face away.
  virtual void faceWillBeRemoved(TerrainFace* face) = 0;
};

class Terrain : public btConcaveShape, public TerrainFaceStore {
 public:
  static constexpr int kCustomConcaveShapeType = 29;

  Terrain(int32_t seed, int32_t levels);
  ~Terrain() override;

  // Stores the environment, river generator, year speed and material table, works out the season
  // at `worldTime`, reads the world's pre-generation cache and creates the generator. A cache
  // that is missing or not exactly 573552 bytes logs why and ends the process (no world loads).
  // `nativeLibraries`: the loaded native libraries in load order, base library first.
  virtual void init(VXLuaEnvironment* luaEnvironment,
                    const std::vector<DynamicLibrary*>& nativeLibraries,
                    MaterialTable* materialTable, NativeCallbackTable* callbackBlock,
                    const std::string& playerID, const std::string& worldID,
                    TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions,
                    double worldTime, double yearSpeed);

  // The season at a world time: sets `season`, `otherHemisphereSeason` and, while a change is in
  // progress, `transitionActive` and `transitionStep`.
  void setSeasonForWorldTime(double worldTime);

  // --- Operations of the subclasses -------------------------------------------------------------
  // Fill or dig recorded for the vertex ID in steps of 2^-23 (0 when none).
  virtual int32_t getFillOffsetForVert(VertID id) = 0;
  // Sets face->targetLevel.
  virtual void updateTargetLevelForFace(TerrainFace* face) = 0;
  virtual bool levelNeedsUpdate(int level) = 0;
  // Gives every vertex of vertsByTransitionStep[step] its types for the current season.
  virtual void seasonTransitionStep(int step) = 0;

  // Hooks the base class leaves empty.
  virtual void vertWasCreated(TerrainFaceVert* vert) { (void)vert; }
  virtual void faceWillSubdivide(TerrainFace* face) { (void)face; }
  virtual void faceWasMerged(TerrainFace* face) { (void)face; }
  virtual void faceDataChanged(TerrainFace* face) { (void)face; }
  virtual void faceNormalsChanged(TerrainFace* face) { (void)face; }
  virtual void vertWillBeRemoved(TerrainFaceVert* vert) { (void)vert; }

  TerrainGenerator* getGenerator() const { return generator; }
  TerrainFaceVert* getVert(VertID id) { return getVertWithID(id); }

  TerrainObjectManagerHooks* gameObjectManager = nullptr;
  int32_t levels;
  bool initialSubdivisionDone = false;
  VXLuaEnvironment* luaEnvironment = nullptr;
  uint32_t seed;
  TerrainGenerator* generator = nullptr;
  TerrainRiverGen* riverGenerator = nullptr;
  MaterialTable* materialTable = nullptr;
  std::array<bool, kTerrainMaxLevels> levelDirty{};
  uint64_t vertCoordMask;
  uint64_t vertGroupMask;
  int32_t firstUpdateLevel = 0;
  std::array<double, kTerrainMaxLevels> levelDistanceSquared{};
  std::array<VXLuaRef*, kTerrainMaxLevels> subdivisionFunctions{};
  std::set<TerrainFaceVert*> removedVerts[2];
  int32_t removalSetIndex = 0;
  std::array<std::set<TerrainFaceVert*>, 256> vertsByTransitionStep;
  int32_t transitionStep = 0;
  bool transitionActive = false;
  double yearSpeed = 0.0;
  int32_t updateCount = 0;
  int32_t season = 0;
  int32_t otherHemisphereSeason = 2;
};
