#pragma once
// The path creator's tests: the real server terrain of TerrainHarness (level 5 everywhere until a
// test loads a region to the finest level), a server physics world holding the physics sets, the
// models of "common/model" and of the model generator's test files read by the real reader, and
// the server object manager's part played by a recorder that owns plain game objects, keeps the
// faces' object sets and calls the path creator as the manager does.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "ServerTerrainTestSupport.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "server/PathCreator.h"
#include "terrain/EngineEnums.h"

namespace server_test {

// Object types of the tests and the physics sets the path creator is given: every type collides
// with paths (set 1), walls and bridges carry walkers (set 2), roads join farther (set 3).
inline constexpr uint32_t kWallType = 10;
inline constexpr uint32_t kBridgeType = 11;
inline constexpr uint32_t kFenceType = 12;
inline constexpr uint32_t kPostType = 13;
inline constexpr uint32_t kRowType = 14;
inline constexpr uint32_t kRoadType = 15;
inline constexpr uint32_t kOtherType = 20;  // in no set
inline constexpr int32_t kColliderSet = 1;
inline constexpr int32_t kWalkableSet = 2;
inline constexpr int32_t kRoadSet = 3;

class PathTestObject : public GameObject {
 public:
  PathTestObject() : GameObject(nullptr) {}
  LuaRef pushLuaTable() override { return LuaRef(nullptr); }
};

// The object manager's part: it owns the objects, keeps each id in the object sets of its current
// face and the ancestors down to level 13 (telling the path creator of every set that changes),
// moves objects up when their face is merged away and into a new child when one is made, and
// calls objectAdded, objectChanged and objectRemoved where the manager does.
class PathTestObjects : public PathObjectManager, public TerrainObjectManagerHooks {
 public:
  explicit PathTestObjects(ServerTerrain& terrain) : terrain_(terrain) {}

  GameObject* getGameObjectIfNotRemoved(uint64_t objectID) override;
  void forEachLoadedObject(const std::function<void(GameObject*)>& visit) override;
  void setPathCreator(PathCreator* pathCreator) override { creator = pathCreator; }
  void faceWasCreated(TerrainFace* face) override;
  void faceWillBeRemoved(TerrainFace* face) override;

  // A loaded object at `pos` (world units) turned by `rotation`, on the finest loaded face under
  // it, not yet in physics.
  PathTestObject& create(uint64_t id, uint32_t type, const Model* model, const glm::dvec3& pos,
                         const glm::dmat3& rotation,
                         int32_t physicsType = PHYSICS_TYPE_STATIC_MODEL_COLLIDERS);
  void enterPhysics(PathTestObject& object);
  void leavePhysics(PathTestObject& object);
  void changeType(PathTestObject& object, uint32_t type);
  // objectRemoved, the id out of the faces' sets, the object deleted.
  void unload(uint64_t id);
  // create, then enterPhysics.
  PathTestObject& place(uint64_t id, uint32_t type, const Model* model, const glm::dvec3& pos,
                        const glm::dmat3& rotation);

  PathCreator* creator = nullptr;
  std::map<uint64_t, std::unique_ptr<PathTestObject>> objects;
  std::set<uint64_t> queuedForRemoval;

 private:
  void addToFaces(PathTestObject& object);
  void removeFromFaces(PathTestObject& object);
  ServerTerrain& terrain_;
};

class PathWorld {
 public:
  PathWorld();
  ~PathWorld();

  ServerTerrain& terrain() { return harness.terrain(); }
  VXLuaEnvironment& environment() { return harness.environment(); }
  // Holds the level-`faceLevel` face under the direction and its neighbours at
  // `subdivisionLevel` (the finest level when 0) with the region anchor, and ticks; faces the
  // anchor no longer holds merge.
  void loadAround(const glm::dvec3& direction, int subdivisionLevel = 0, int faceLevel = 19);
  // Lets the region merge back to level 5, and ticks.
  void releaseRegion();
  static constexpr uint64_t kRegionAnchorID = 0x7e0;
  // The path creator over the terrain as it is now (its scripts choose the three sets above).
  PathCreator& makeCreator();
  PathCreator& creator() { return *creator_; }
  void destroyCreator();

  // A model of "common/model" by name, or of a model file below "models/", read once.
  const Model* model(const std::string& nameOrPath);

  // The loaded terrain surface under the direction, and a frame standing on it there (columns: x,
  // up, z), so that a model's +y points away from the planet.
  glm::dvec3 ground(const glm::dvec3& direction);
  static glm::dmat3 upright(const glm::dvec3& direction, double turn = 0.0);
  // A point on the ground `east` and `north` units (u) from the direction's ground point, raised
  // `up` units.
  glm::dvec3 groundNear(const glm::dvec3& direction, double east, double north, double up = 0.0);

  TerrainHarness harness;
  ServerPhysics physics;
  PathTestObjects objects{harness.terrain()};

 private:
  MaterialTable materials_;
  std::map<std::string, std::unique_ptr<Model>> models_;
  std::unique_ptr<PathCreator> creator_;
  int32_t nextModelIndex_ = 20000;
};

// Where the tests stand: the middle of a level-5 face of the test planet well above the sea, and
// of one of deep sea.
glm::dvec3 landDirection(ServerTerrain& terrain);
glm::dvec3 deepSeaDirection(ServerTerrain& terrain);

// Every finest face and vertex within the loaded region, and the coarser faces.
std::vector<TerrainFace*> finestFaces(const Terrain& terrain, int levels);
std::vector<TerrainFaceVert*> vertsOfFinestFaces(const Terrain& terrain, int levels);

// What the path creator points at, against what is loaded (`loadedObject`: the loaded object of an
// id, or null): its change records, its objects' records and `objectsNearFace`. Vertex and object
// pointers are compared, never followed; face records stay in the terrain's pool, so a face
// pointer may be asked for its id. Fatal failures.
void expectNoDanglingPointers(const ServerTerrain& terrain, PathCreator& creator,
                              const std::function<GameObject*(uint64_t)>& loadedObject);
// After two exchanges with no search running: both copies hold a node for exactly every loaded
// face and vertex and every object the path creator keeps, and the edges of the finest faces in
// copy 0 are the live ones (less edges to nodes that are gone, which the search skips).
void expectCopiesHoldWhatIsLoaded(const ServerTerrain& terrain, PathCreator& creator);

}  // namespace server_test
