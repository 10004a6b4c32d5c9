#pragma once
// The main thread's physics queries: ray, box, model and sphere tests and terrain facts (altitude,
// triangles, build-site checks) answered from the snapshot the logic thread hands over
// (logic/PhysicsSnapshot.h), never waiting for the logic thread.
//
// The world object creates one per loaded world in its staged load, after its renderers and its
// animation manager, with the model lookup of its resource cache (VXCache::getModel), the main
// thread's Lua environment and the three sources of services/PhysicsQuerySources.h. It hands the
// object to the logic thread's client terrain and object manager as the snapshot they write, calls
// takeFilledSnapshot once per fixed step, offers the queries to scripts as functions of its Lua
// class "World" (services/PhysicsQueriesLua.h) and destroys the object after the logic thread has
// been stopped and joined.
//
// Every query reads only buffer `readIndex` (cells, copies and matrix) and the cells of the square
// or line it covers. The terrain queries, the filling of the test world and the ray test read
// vertex data of `liveVerts` and hold `liveVertsLock` for their whole run.
//
// Box and model tests fill `testWorld`, a small collision world of its own, with the terrain
// faces and the objects in the cells around the query point, then let the physics engine run one
// contact test. Which objects take part can be narrowed to a physics set, a script-defined set of
// object types; an undefined set index is logged and the query runs unfiltered. A multi-model
// test fills the world once (startMultiModelTest) and then tests any number of poses, until any
// other fill (`testGeneration`) makes it refuse.
//
// Main thread only, except what PhysicsSnapshot gives the logic thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "logic/PhysicsSnapshot.h"
#include "objects/PhysicsCallbacks.h"
#include "services/ExactRayTest.h"
#include "services/PhysicsQuerySources.h"
#include "services/SnapshotFaceIndex.h"

class Model;
class PhysicsTestWorld;
class VXLuaEnvironment;
class VXLuaModule;
struct lua_State;

// The terrain under a point.
struct AltitudeResult {
  bool found = false;
  double altitude = 0.0;        // above the unit sphere
  glm::dvec3 normal{0.0};       // unit length
};

// One terrain triangle of the snapshot with its corners, as retrieveTrianglesWithinRadius gives it.
struct SnapshotTriangle {
  FaceID faceID = 0;
  std::array<VertID, 3> vertIDs{};
  std::array<glm::dvec3, 3> positions{};
};

// What a ray hits first. The flags start false, the distances at FLT_MAX.
struct RayTestResult {
  bool hasHitSeaLevel = false;
  bool hasHitTerrain = false;
  bool hasHitObject = false;
  bool terrainIsCloserThanObject = false;
  glm::dvec3 terrainCollisionPoint{0.0};
  glm::dvec3 objectCollisionPoint{0.0};
  glm::dvec3 seaLevelCollisionPoint{0.0};
  // The distance of the nearest hit along the segment (world units): the terrain's when it is not
  // behind the object hit, negative for a start below the terrain.
  double firstHitDistance = 3.4028234663852886e38;
  double seaDistance = 3.4028234663852886e38;
  glm::dvec3 objectCollisionNormal{0.0};
  uint64_t objectID = 0;
  FaceID triID = 0;
  VertID vertID = 0;            // the terrain hit's nearest corner
  int32_t minLevel = 0;
  int32_t baseType = 0;
  FaceID seaTriID = 0;
  VertID seaVertID = 0;
  int32_t seaBaseType = 0;
  int32_t seaMinLevel = 0;
};

// Which query resolves a set index, for its error line.
enum class PhysicsSetUser { BoxTest, ObjectCentersRadiusTest, RayTest };

class PhysicsQueries : public PhysicsSnapshot {
 public:
  // Gets "common/gameObject" from the environment and creates the test world.
  PhysicsQueries(ModelLookup models, VXLuaEnvironment* luaEnvironment, QueryWorldSource* world,
                 QueryRendererSource* renderer, QueryAnimationSource* animationManager);
  ~PhysicsQueries() override;

  // --- Terrain ---
  // The terrain altitude and normal under the position's direction; not found outside the raster,
  // where the snapshot has no face, and on a shared edge (strictly inside one face only).
  AltitudeResult getMainThreadTerrainAltitude(const glm::dvec3& position);
  // The faces reached from the cell under the position through corners nearer than `radius`
  // (world units) to its direction, in the order found. None outside the raster.
  std::optional<std::vector<SnapshotTriangle>> retrieveTrianglesWithinRadius(const glm::dvec3& position,
                                                                            double radius);
  // The snapshot faces around the given vertices, ascending. The pointers stay valid until the
  // next takeFilledSnapshot; a face deeper than level 22 is logged and kept.
  std::map<FaceID, const SnapshotFace*> getTerrainFacesForIDs(const std::set<VertID>& vertIDs);
  // Whether a build model fits the ground: every probe of its "terrainProbe" boxes finds terrain or
  // an object, and the edge probes find it no more than a box's half height from the centre probe.
  // True for a model without probes.
  bool doSlopeCheckForBuildModel(const glm::dvec3& position, const glm::dmat3& rotation, double scale,
                                 int32_t modelIndex, std::optional<int32_t> setIndex);
  // The terrain vertices above minAltitude whose kites the model's "terrainClear" footprint
  // touches. Empty for a model without the group; none when the group is empty or the position
  // lies outside the raster.
  std::optional<std::vector<VertID>> getVertsAffectedByBuildModel(const glm::dvec3& position,
                                                                  const glm::dmat3& rotation, double scale,
                                                                  int32_t modelIndex, double minAltitude);

  // --- Physics sets and the test world ---
  // Replaces the set of the index; no types leave it undefined.
  void setObjectTypesForPhysicsSet(int32_t setIndex, const std::vector<uint32_t>& types);
  // The types of a defined set, or null (no filter) for nil and for an undefined index, which is
  // logged with the query's name.
  const std::set<uint32_t>* resolvePhysicsSet(std::optional<int32_t> setIndex, PhysicsSetUser user);
  // Empties the test world and fills it with the terrain faces (when includeTerrain) and the
  // objects of the set whose bounding spheres reach within `radius` of the centre, from the cells
  // of the square around the centre. Nothing when the square leaves the raster.
  void gatherObjectsInBox(const glm::dvec3& centre, double radius, bool includeTerrain, bool useMeshes,
                          std::optional<int32_t> setIndex, const std::string& groupName);
  // What a box (centre in world units, half extents in physics units) touches.
  PhysicsContactResult boxTest(const glm::dvec3& centre, const glm::dmat3& rotation, const glm::dvec3& halfExtents,
                               bool useMeshes, std::optional<int32_t> setIndex, const std::string& groupName);
  // What the model's boxes and spheres of `testedGroup` touch at the position (unscaled shapes);
  // none when the model has neither group (the test world is then left alone).
  std::optional<PhysicsContactResult> modelTest(const glm::dvec3& position, const glm::dmat3& rotation, double scale,
                                                int32_t modelIndex, const std::string& testedGroup,
                                                const std::string& gatheredGroup, bool includeTerrain,
                                                bool useMeshes, std::optional<int32_t> setIndex);
  // Fills the test world for poses of the model near the position (twice the model's reach).
  void startMultiModelTest(const glm::dvec3& position, double scale, int32_t modelIndex,
                           const std::string& gatheredGroup, bool includeTerrain, bool useMeshes,
                           std::optional<int32_t> setIndex);
  // One pose against the world left by startMultiModelTest; none (logged) when another test has
  // filled the world since.
  std::optional<PhysicsContactResult> multiModelTest(const glm::dvec3& position, const glm::dmat3& rotation,
                                                     const std::string& testedGroup);
  // The objects of the set in the cells around the centre whose bounding-sphere centres lie
  // strictly within `radius` of it. Never reports terrain.
  PhysicsContactResult objectCentersRadiusTest(const glm::dvec3& centre, double radius,
                                               std::optional<int32_t> setIndex);
  bool objectIsLoaded(uint64_t objectID) const;
  // Pushes the scripts' table of a contact result (see PhysicsQueriesLua.cpp).
  void pushObjectHitsTable(lua_State* L, const PhysicsContactResult& hits) const;

  // --- Ray test ---
  // What the segment from start to end hits first: objects tested against their exact triangles
  // (and the boxes and spheres of `groupName` when not empty), the terrain, and, with
  // includeSeaLevel, the sea surface at the planet's base radius.
  RayTestResult rayTest(const glm::dvec3& start, const glm::dvec3& end, const std::string& groupName,
                        std::optional<int32_t> setIndex, bool includeSeaLevel);

  std::unique_ptr<PhysicsTestWorld> testWorld;
  std::map<int32_t, std::set<uint32_t>> physicsSets;
  uint32_t testGeneration = 1;
  uint32_t multiTestGeneration = 0;
  const Model* multiTestModel = nullptr;
  double animatedExactRange = 30.0 / 8388608.0;  // 30 physics units, world units

  ModelLookup models;
  QueryRendererSource* renderer;
  QueryWorldSource* world;
  QueryAnimationSource* animationManager;
  VXLuaEnvironment* luaEnvironment;
  VXLuaModule* gameObjectModule;

 private:
  struct FaceHit {
    FaceID id = 0;
    const SnapshotFace* face = nullptr;
  };
  // The face of the identifier in the buffer read, or null when its copy lacks it.
  const SnapshotFace* readFace(FaceID id) {
    if (indexedSnapshot_ != takenSnapshots) {
      faceIndex_.build(readFaces[readIndex]);
      indexedSnapshot_ = takenSnapshots;
    }
    return faceIndex_.find(id);
  }
  // The first face of the cell under `point` whose three edge planes have the point strictly
  // inside. `floor` says how the cell's coordinates are floored.
  FaceHit faceUnder(const glm::dvec3& point, RasterFloor floor);
  // The corner of the face nearest the hit point (by the planes through the edge midpoints), with
  // the smallest level of the snapshot faces around it (100 when none; one less for a corner of at
  // most four faces).
  const SnapshotVert& nearestCorner(const SnapshotFace& face, const glm::dvec3& point, int32_t& minLevel);
  RayTestResult rayTestLocked(const glm::dvec3& start, const glm::dvec3& end, const std::string& groupName,
                              std::optional<int32_t> setIndex, bool includeSeaLevel);
  void rendererObjectsStage(const glm::dvec3& start, const glm::dvec3& dir, double length,
                            const std::set<uint32_t>* filter, double& best, uint64_t& hitID, glm::dvec3& bestNormal);
  void addObjectToTestWorld(uint64_t id, std::set<uint64_t>& added, const SnapshotObject& object,
                            const glm::dvec3& centre, double radius, bool useMeshes, const std::string& groupName);
  // The cell square around the centre's direction for a radius in world units, as [first, last]
  // columns and rows; none when it leaves the raster.
  std::optional<RasterSquare> querySquare(const glm::dvec3& centre, double radius) const;

  SnapshotFaceIndex faceIndex_;
  uint64_t indexedSnapshot_ = ~0ULL;  // the takenSnapshots count faceIndex_ was built for
};
