#pragma once
// The planet's terrain: the base class of the server's and the client's terrains. It owns the
// loaded subdivision tree (faces and vertices, on TerrainFaceStore), its terrain generator and the
// season state, and it is the physics engine's collision shape of the planet surface.
//
// Construction makes the 12 base vertices and the 20 base faces; `init` loads the world's
// pre-generated climate ("terrainPreGenCache") and creates the generator. Subclasses implement
// the pure operations (fill offsets, level targets, per-level updates, season steps). A physics
// world that collides bodies with the terrain registers its contact algorithm first
// (registerTerrainCollisionAlgorithms, TerrainCollision.h).

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <BulletCollision/CollisionShapes/btConcaveShape.h>

#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "terrain/TerrainFaceStore.h"
#include "terrain/TerrainPreGenVert.h"
#include "terrain/TerrainVertStepSets.h"

class DynamicLibrary;
class MaterialTable;
class TerrainGenerator;
class TerrainRiverGen;
class VXLuaEnvironment;
class VXLuaRef;
struct lua_State;
namespace vxbind {
class LuaRef;
}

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

  // --- Subdivision and merging ----------------------------------------------------------------
  // Splits a leaf into its four children, creating or reusing the midpoints of its edges; false,
  // changing nothing, when the face is already split or of the finest level (logged once).
  bool subdivideFace(TerrainFace* face);
  // Asks for the face's target level and splits it, then each new child, while below the target.
  void subdivideToTargetLevel(TerrainFace* face);
  // One pass over the faces of a level: splits those below their target, merges split ones whose
  // target came back to their level. True when anything was merged.
  virtual bool updateFacesAtLevel(int level);
  // Removes every descendant of the face, deepest first; orphaned corners await the purge.
  void removeChildFaces(TerrainFace* face);
  // The midpoint vertex of edge (a, b) of the face, made (and generated) when the edge was not
  // split yet.
  TerrainFaceVert* getMidpointVert(TerrainFaceVert* a, TerrainFaceVert* b, TerrainFace* face);
  // Makes child `index` of the parent with the corners, enters it in the tree and updates its
  // corners' normals.
  TerrainFace* createChildFace(int index, TerrainFace* parent, TerrainFaceVert* c0,
                               TerrainFaceVert* c1, TerrainFaceVert* c2);
  // Recomputes the vertex normal from its faces and the edge normals of its edge midpoints.
  void updateVertNormal(TerrainFaceVert* vert);
  // Base behaviour of the face hooks: the object manager is told, and for a new face the script
  // function of its level runs. Subclasses do their own work and then call these.
  virtual void faceWasCreated(TerrainFace* face);
  virtual void faceWillBeRemoved(TerrainFace* face);
  // The script function called with every new face of the level; nil removes it. Replacing one
  // logs a warning. A level outside 0 to levels - 1 throws std::out_of_range.
  void setSubdivisionFunction(int level, const vxbind::LuaRef& function);
  // Calls a subdivision function with the face (nil for none) and returns its first result; a nil
  // or false reference logs "Trying to call nil function" and gives nil. Script errors are logged
  // and thrown as LuaException.
  vxbind::LuaRef callSubdivisionFunction(VXLuaRef& function, TerrainFace* face);
  // The season index a vertex of the given hemisphere has at this moment of a season change
  // (the season of its hemisphere, or the one before while its step has not come yet).
  int32_t seasonIndexForVert(const TerrainFaceVert& vert, bool firstHemisphere) const;

  // Whether a split beyond the finest level was reported (once per terrain).
  bool finestLevelSplitLogged_ = false;

  // --- Update, vertex upkeep and seasons -----------------------------------------------------
  // Once per tick of the owning thread, with the tick's time step, the world time and the world's
  // speed multiplier: the first call builds the initial tree; every call runs the due season
  // steps and the level passes. The seasons follow `worldTime` (which the multiplier already
  // drives); `dt` and `speedMultiplier` are for subclasses and are not read here.
  virtual void update(double dt, double worldTime, double speedMultiplier);
  // Called by the subclass once per tick after `update`: every 101st call destroys the vertices
  // that have had no face since the purge before.
  void purgeRemovedVerts();
  // Generates the vertex again (after its stored modifications were applied), marks its faces'
  // levels dirty and gives it its terrain types; returns the type assignment's result.
  virtual uint8_t generateVertData(TerrainFaceVert* vert);
  // The normalised centre of a face by ID, also of a face that is not loaded (from the deepest
  // loaded ancestor's corners). The ID must name a face: base index 0-19, level 0-21.
  glm::dvec3 getNormalizedCenterForFaceID(FaceID id) const;
  // The names of the biome tags a vertex at the direction would get (season 0); empty when none.
  std::vector<std::string> getBiomeTagsForNormalizedPoint(const glm::dvec3& point);
  // The two seasons' rainfall at the direction, blended from the leaf's corners.
  std::array<double, 2> getRainfallForNormalizedPoint(const glm::dvec3& point) const;

  // --- Face queries -------------------------------------------------------------------------------
  // They read the loaded tree and change nothing. Faces and vertices returned belong to the
  // terrain and are valid until the next update.

  // The face across edge `edge` (0-2; edge e runs from corner e to corner e + 1): the same-level
  // neighbour when loaded, otherwise the coarser face covering the other side. Another edge index
  // logs "oops, terrainFace not found in getNeighborFace." and gives null.
  TerrainFace* getNeighborFace(TerrainFace* face, int edge);
  // The vertex's leaf faces in face ID order; empty (and logged) when no vertex has the ID.
  std::vector<TerrainFace*> getFacesSharingVert(VertID id);
  // The distinct leaf faces sharing a corner with the face (the face itself when it is a leaf).
  std::vector<TerrainFace*> getFacesAroundFace(TerrainFace* face);
  // The other corners of the vertex's leaf faces, each once; empty when the ID is absent.
  std::vector<TerrainFaceVert*> getNeighborVertsForVert(VertID id);
  // The face under c0 and the faces reached from it whose edges the outline c0-c1-c2-c3 crosses.
  std::vector<TerrainFace*> getFacesInArea(const glm::dvec3& c0, const glm::dvec3& c1,
                                           const glm::dvec3& c2, const glm::dvec3& c3);
  // The faces (none deeper than maxLevel) of the vertices within `radius` (a chord on the unit
  // sphere) of the point, flooding out from the face under the point, in order of discovery.
  std::vector<TerrainFace*> getFacesWithinRadius(const glm::dvec3& point, double radius,
                                                 int maxLevel);

  // --- Vertex searches ----------------------------------------------------------------------------
  // Floods over the loaded leaf faces; nothing changes. Base types are the vertices' `baseType`.

  // (54 * 2^-23)^2: the squared chord of a multi-select around a vertex.
  static constexpr double kMultiSelectRadiusSquared = 4.143885234952904e-11;

  // The vertices of a multi-select around `start`: within the multi-select chord of it, each with
  // at least five leaf faces, all of the finest level. Empty when `start` itself does not qualify.
  std::vector<TerrainFaceVert*> getVertsForMultiSelectAroundVert(TerrainFaceVert* start);
  // The corner of the face under the position nearest to it (ties keep the lower corner).
  TerrainFaceVert* getClosestVertToPos(const glm::dvec3& position);
  // From `start`: the vertices whose `pos` lies strictly within `radius` of the position, each with
  // at least five leaf faces of the finest level, in the order taken.
  std::vector<TerrainFaceVert*> getVertsWithinRadiusOfVert(TerrainFaceVert* start,
                                                           const glm::dvec3& position,
                                                           double radius);
  // The first vertex met (flooding from the corners of the face under the position) whose `pos`
  // lies within the radius and whose base type is in `types`; null when none.
  TerrainFaceVert* closeVertWithinRadiusOfTypes(const std::set<int32_t>& types,
                                                const glm::dvec3& position, double radius);
  // Every such vertex, in the order met; at most maxCount when maxCount > 0.
  std::vector<TerrainFaceVert*> getVertsOfTypesWithinRadius(const std::set<int32_t>& types,
                                                            const glm::dvec3& position,
                                                            double radius, int maxCount);
  // Appends to `out` the corners whose kites (the part of a face nearer a corner) the
  // quadrilaterals touch, walking on through the leaf faces of every corner hit. `points` holds
  // the quadrilaterals' corners four at a time (unit directions); a partial group is ignored.
  // `face` is the face under the first point; the two sets start empty.
  void collectVertsAffectedByShape(TerrainFace* face, std::vector<TerrainFaceVert*>& out,
                                   std::set<FaceID>& seenFaces,
                                   std::set<TerrainFaceVert*>& seenVerts,
                                   const std::vector<glm::dvec3>& points);

  // --- Lua ----------------------------------------------------------------------------------------
  // Registers "TerrainFaceVert", "TerrainFace" and "Terrain" in the state's global namespace, in
  // that order; registering again reopens the classes. `init` does this for its own state.
  static void registerLuaClasses(lua_State* L);

  // --- Points and heights -----------------------------------------------------------------------
  // Positions are in planet radii (the unit sphere); a terrain point at direction n with height h is
  // (1 + h) n. These run on the terrain's own thread and never create faces.

  // The face holding `point`: climbs from `startFace` (if any) until a face holds the direction,
  // falls back to the base face, then descends the loaded children while the level is below
  // `maxLevel` (99: as deep as faces are loaded). An ancestor deeper than `maxLevel` found by the
  // climb is returned as it is. Never null.
  TerrainFace* findFaceContainingPoint(const glm::dvec3& point, TerrainFace* startFace,
                                       int maxLevel, bool isNormalized) const;
  // The loaded leaf holding the unit direction: down from its base face through the children.
  TerrainFace* loadedLeafForDirection(const glm::dvec3& direction) const;
  // The deepest loaded face on the ideal-sphere path of the direction of `point`.
  TerrainFace* getFaceOnPathForPoint(const glm::dvec3& point) const;
  // The terrain point blended from the loaded corners' positions of the face on the path.
  glm::dvec3 getLoadedTerrainPointAtPoint(const glm::dvec3& point) const;
  // The terrain point at the finest level (fill offsets included) under the direction of `point`.
  glm::dvec3 getHighestDetailTerrainPointAtPoint(const glm::dvec3& point);
  // The terrain point at the finest level for the unit direction `n` under `startFace`, from the
  // generator's heights, plus the vertices' fill offsets when `withOffsets`. Without a start face it
  // logs an error and returns the zero vector.
  glm::dvec3 getHighestDetailTerrainPointAtNormalizedPoint(const glm::dvec3& n,
                                                           const TerrainFace* startFace,
                                                           bool withOffsets);
  // The outward unit normal of the finest-level facet under the direction of `point`.
  glm::dvec3 getTerrainNormalAtPoint(const glm::dvec3& point) const;

  // --- Collision shape --------------------------------------------------------------------------
  // Physics coordinates are planet radii times 2^23. The terrain is one static body whose box is
  // unbounded; the triangle walk reports the loaded faces near the query box, each with its face
  // identifier (see faceIDForTriangleIndex).
  static constexpr double kPhysicsScale = 8388608.0;  // 2^23

  void getAabb(const btTransform& t, btVector3& aabbMin, btVector3& aabbMax) const override;
  void setLocalScaling(const btVector3& scaling) override;
  const btVector3& getLocalScaling() const override;
  void calculateLocalInertia(btScalar mass, btVector3& inertia) const override;
  const char* getName() const override;
  // Walks from the leaf under the box centre across edges to the faces whose boxes overlap the
  // box, and reports the leaf and those of them whose triangles can touch the box (come within
  // the shape's margin of it): corners by `pos` times 2^23, part 0, triangle indices 0, 1, 2, ...
  // Callbacks must not change the face tree; they may start other walks.
  void processAllTriangles(btTriangleCallback* callback, const btVector3& aabbMin,
                           const btVector3& aabbMax) const override;
  // The same walk, reporting the triangles that come within `reach` (physics units) of the box.
  void processTrianglesNear(btTriangleCallback* callback, const btVector3& aabbMin,
                            const btVector3& aabbMax, double reach) const;
  // The face identifier of triangle `triangleIndex` of the walk on this terrain that is running on
  // the calling thread (the innermost one, when a callback started another): read it inside the
  // walk's callbacks. 0 outside a walk and for an index that walk did not report.
  FaceID faceIDForTriangleIndex(int triangleIndex) const;

  TerrainGenerator* getGenerator() const { return generator; }
  // The store's mapped bytes and the generator's table of generated vertices.
  size_t mappedBytes() const override;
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
  TerrainVertStepSets vertsByTransitionStep;
  int32_t transitionStep = 0;
  bool transitionActive = false;
  double yearSpeed = 0.0;
  int32_t updateCount = 0;
  int32_t season = 0;
  int32_t otherHemisphereSeason = 2;

  // --- Collision shape state
  btVector3 localScaling{1.0, 1.0, 1.0};  // stored and returned, never applied
  // Changes whenever a face is split or merged, to a value no terrain of this process had before:
  // a face remembered with the version it was read at is still loaded while the version stays.
  uint64_t treeVersion;

 private:
  // createChildFace without the normal updates: a split updates each touched normal once.
  TerrainFace* addChildFace(int index, TerrainFace* parent, TerrainFaceVert* c0,
                            TerrainFaceVert* c1, TerrainFaceVert* c2);
  // Sets the neighbours of a split face's four new children, and points the faces across its
  // edges that are as fine as the children or finer at the child beside them.
  void linkNewChildren(TerrainFace* face);
  // Before a split face's (leaf) children go: points the faces across its edges that face them at
  // the face itself again.
  void unlinkChildren(TerrainFace* face);
  // Gives treeVersion a new value.
  void treeChanged();
};
