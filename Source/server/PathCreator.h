#pragma once
// The server's path finder: a graph of the places where characters can walk (the vertices and
// faces of the finest loaded terrain, and the path nodes that the models of some objects carry),
// kept twice so that search threads can read one copy while the server thread changes the world.
//
// The server world makes it on the internal-server thread once its terrain, physics world and
// object manager exist, and destroys it first when the world is torn down. Construction registers
// the script classes "Path" and "PathResultNode" (PathResult.h) and "PathCreator", hands this
// object to "setBridge" of "server/pathCreator" (the scripts choose physics sets and difficulties
// there), starts the four search threads (which copy the difficulties as they are then), attaches
// it to the terrain (pathHooks) and the object manager, and seeds the graph with every loaded face,
// vertex and object.
//
// The live graph: `vertConnections`, `faceConnections` and `objectConnections`, changed only on
// the server thread by the hooks below and by applyGraphChanges. Hooks only cut edges, queue faces
// in `facesToReconnect` and note changes in the two change records; edges are built inside
// applyGraphChanges, which then brings the copy that is not current up to date from its record
// and makes it current, unless a busy search thread was given that copy (`pendingRequestIds` not
// empty and `workerGraphIndex` naming it). So a copy being read is never written, and each copy
// receives every change once.
//
// Objects: only qualifying objects take part (physics type not PHYSICS_TYPE_NONE, not dynamic, a
// model that is not skinned, a type in `pathColliderTypes`). Each is registered on the finest
// faces within two steps of its current face (`objectsNearFace`), which decides which objects the
// cylinder tests look at. What the path creator keeps per object (its registered faces and path
// nodes) lives in `pathObjects`, made when an object is first registered or added and dropped by
// objectRemoved. The object manager must call objectRemoved for every object it unloads (and for
// one leaving physics) before the object is deleted: nothing here then points at it.
//
// Requests: the scripts' "getPath" answers at once when there is nothing to search, and otherwise
// files a request per requester (a newer one replaces a waiting one and cancels a running one).
// update, once per server tick, calls the callbacks of the answers the search threads returned,
// applies the graph changes and hands the waiting requests to idle search threads, one job batch
// each.
//
// Threads: everything here runs on the internal-server thread. The four search threads
// (PathWorker.h) read only the graph copy their job names and meet this one only at their queues;
// nothing else is locked.
//
// Units: world units (the planet is the unit sphere); sizes are multiples of u = 2^-23
// (pathunits::u), edge lengths are counted in u.

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <LinearMath/btTransform.h>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "server/PathGraph.h"
#include "server/PathWorker.h"
#include "server/ServerTerrainHooks.h"
#include "terrain/TerrainFace.h"

class GameObject;
class Model;
class PathCreator;
class ServerPhysics;
class ServerTerrain;
class VXLuaEnvironment;
struct lua_State;

// What the path creator asks of the server's object manager, which implements it.
class PathObjectManager {
 public:
  virtual ~PathObjectManager() = default;
  // The loaded object with the id, unless it is queued for removal; null otherwise.
  virtual GameObject* getGameObjectIfNotRemoved(uint64_t objectID) = 0;
  // Every loaded object, for the seeding of a new graph.
  virtual void forEachLoadedObject(const std::function<void(GameObject*)>& visit) = 0;
  // The path creator attaches itself (null when it is destroyed). The manager then calls
  // objectAdded, objectChanged and objectRemoved, and faceChanged(face, false) for every face
  // that gains or loses an object id.
  virtual void setPathCreator(PathCreator* pathCreator) = 0;
};

// The path creator's data of one object: the finest faces it is registered on, its path nodes,
// and its path-collider shapes placed in the world (refreshed when the object's position,
// rotation or model differ from those they were placed for).
struct PathObject {
  struct PlacedBox {
    btTransform transform;   // origin: the box's centre; basis rows: its axes
    glm::dvec3 halfExtents;  // world units
    double halfDiagonal;     // |halfExtents|: the sphere round the centre that holds the box
    // The axes again, by component: acrossAxes[c] = (axis 0, axis 1, axis 2, 0) component c, so
    // that the cylinder tests take each component of all three axes in one pass.
    alignas(16) double acrossAxes[3][4];
  };
  struct PlacedSphere {
    glm::dvec3 centre;
    double radius;           // world units
  };

  // What the cylinder tests read first.
  GameObject* object = nullptr;
  const Model* placedModel = nullptr;
  alignas(16) glm::dvec3 placedPos{0.0};       // aligned for the placement check's comparisons
  alignas(16) glm::dmat3 placedRotation{0.0};
  std::vector<PlacedBox> boxes;
  std::vector<PlacedSphere> spheres;
  // The placement round (PathCreator::PlacementRound) in which the placement was last checked.
  uint64_t checkedInRound = 0;

  std::set<FaceID> pathFaceIDs;
  std::vector<ObjectPathNode> pathNodes;
};

// The objects registered on one face: a set kept as a sorted list (ascending pointer order), since
// the cylinder tests walk it far more often than objects come and go.
class PathObjectSet {
 public:
  PathObjectSet() = default;
  PathObjectSet(std::initializer_list<PathObject*> objects) {
    for (PathObject* object : objects) insert(object);
  }
  bool insert(PathObject* object) {
    auto at = std::lower_bound(items_.begin(), items_.end(), object);
    if (at != items_.end() && *at == object) return false;
    items_.insert(at, object);
    return true;
  }
  bool erase(PathObject* object) {
    auto at = std::lower_bound(items_.begin(), items_.end(), object);
    if (at == items_.end() || *at != object) return false;
    items_.erase(at);
    return true;
  }
  size_t count(PathObject* object) const {
    return std::binary_search(items_.begin(), items_.end(), object) ? 1 : 0;
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  std::vector<PathObject*>::const_iterator begin() const { return items_.begin(); }
  std::vector<PathObject*>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<PathObject*> items_;
};

class PathCreator : public ServerTerrainPathHooks {
 public:
  static constexpr int kWorkerCount = 4;
  // Path nodes an object can have.
  static constexpr size_t kMaxObjectPathNodes = 32;

  // Construction as described above. `logsFolder`: where the search threads write their logs.
  PathCreator(VXLuaEnvironment* luaEnvironment, const std::string& logsFolder,
              ServerTerrain* terrain, PathObjectManager* objectManager, ServerPhysics* physics);
  // Ends and joins the search threads first, then detaches from the terrain and the object
  // manager. Callbacks of unanswered requests are dropped without a call.
  ~PathCreator() override;
  PathCreator(const PathCreator&) = delete;
  PathCreator& operator=(const PathCreator&) = delete;

  // Rebuilds the edges around `facesToReconnect` (and of the objects registered there) and
  // exchanges the copies when allowed. Called once per server tick, and by the terrain before it
  // tells the scripts that a client's terrain has finished loading.
  void applyGraphChanges() override;

  // --- Terrain hooks (ServerTerrainPathHooks) --------------------------------------------------
  // A new face (queued and registered on when of the finest level) or vertex (its finest faces
  // queued): noted changed in both records.
  void faceAdded(TerrainFace* face) override;
  void vertAdded(TerrainFaceVert* vert) override;
  // A face's edges are void: finest faces are cut (and queued again when `reconnect`).
  void faceChanged(TerrainFace* face, bool reconnect) override;
  // The face or vertex goes: it is cut, noted removed in both records (and out of their changed
  // sets), and its entry of the live graph is dropped; a face's parent is noted changed.
  void faceWillBeRemoved(TerrainFace* face) override;
  void vertWillBeRemoved(TerrainFaceVert* vert) override;
  // The vertex was dug or filled: cut, its finest faces queued, marked changed.
  void vertChanged(TerrainFaceVert* vert) override;

  // --- Object hooks (the object manager) ---------------------------------------------------------
  // The object entered physics (or the graph is seeded): a qualifying object is registered around
  // its current face and marked changed; nothing for any other.
  void objectAdded(GameObject* object);
  // The object's type changed: it is registered afresh, or removed when it no longer qualifies.
  void objectChanged(GameObject* object);
  // The object leaves (physics, or memory): its edges and registrations go, its faces are queued,
  // and the path creator keeps nothing of it.
  void objectRemoved(GameObject* object);

  // --- Edge removal ---------------------------------------------------------------------------------
  // Every terrain edge of the vertex (to and from the corners of its finest faces, and its faces);
  // edges to object path nodes stay.
  void disconnectVert(TerrainFaceVert* vert);
  // Every terrain edge of the face (its corners, and the faces sharing one of its edges).
  void disconnectFace(TerrainFace* face);
  // Every edge of the object's path nodes, both ways; its entry of the live graph goes.
  void disconnectObject(PathObject& object);

  // --- Building edges (applyGraphChanges) --------------------------------------------------------
  // The candidate pairs around one finest face, into the three pair tables.
  void queueFaceConnections(FaceID faceID);
  void connectVerts(TerrainFaceVert* a, TerrainFaceVert* b);
  void connectVertAndFace(TerrainFaceVert* vert, TerrainFace* face);
  void connectFaces(TerrainFace* a, TerrainFace* b);
  // Edges of the object's path nodes to the candidate terrain nodes and to the path nodes of the
  // objects registered where each node stands (skipping objects in `processedIds`).
  void connectObject(PathObject& object, const std::set<uint64_t>& processedIds,
                     const std::vector<TerrainFace*>& candidateFaces,
                     const std::vector<TerrainFaceVert*>& candidateVerts);

  // --- Geometry -----------------------------------------------------------------------------------------
  // Where an edge to the node points: the terrain position, or just under the sea surface for a
  // vertex or face under it.
  static glm::dvec3 nodePosition(const TerrainFaceVert* vert);
  static glm::dvec3 nodePosition(const TerrainFace* face);
  // The vertex's distance from the centre for edge lengths: 1 + max(altitude, -0.1u).
  static double nodeRadius(const TerrainFaceVert* vert);
  // The corner whose direction lies nearest `direction` (the largest dot product): on equal
  // products the second corner beats the first, and the third wins only when strictly nearer than
  // both.
  static const TerrainFaceVert* nearestCorner(const TerrainFace* face, const glm::dvec3& direction);
  // (|a - b| + |ra - rb|) x 2^23, as a float.
  static float edgeLength(const glm::dvec3& a, double radiusA, const glm::dvec3& b, double radiusB);
  // The edge of the loaded finest terrain: a search that meets one stops there.
  bool isTerminal(const TerrainFaceVert* vert) const;
  bool isTerminal(const TerrainFace* face) const;
  bool isFinest(const TerrainFace* face) const { return face->level >= levels - 1; }
  // The vertex's path difficulty index: its base type's, raised by its variations'.
  uint8_t vertDifficultyIndex(const TerrainFaceVert* vert) const;
  // The smallest of the face's corners' indexes.
  uint8_t faceDifficultyIndex(const TerrainFace* face) const;

  // While one lives, objects stand still: nothing moves, turns or re-models an object (no script
  // runs), so the cylinder tests check each object's placement once instead of at every test.
  // applyGraphChanges holds one; outside one every test checks. Not nested.
  class PlacementRound {
   public:
    explicit PlacementRound(PathCreator& creator) : creator_(creator) { creator_.placementRound_ = ++creator_.placementRounds_; }
    ~PlacementRound() { creator_.placementRound_ = 0; }
    PlacementRound(const PlacementRound&) = delete;
    PlacementRound& operator=(const PlacementRound&) = delete;

   private:
    PathCreator& creator_;
  };

  // True when the sweep of the cylinder from `from` to `to` meets a path collider of one of the
  // objects whose type is not passable. Passable objects met raise `difficultyIndex` to their
  // type's index. `ignoreStartInside`: shapes holding the start do not block.
  bool cylinderBlocked(const PathCylinder& cylinder, const glm::dvec3& from, const glm::dvec3& to,
                       const glm::dvec3& up, const PathObjectSet* objects,
                       bool ignoreStartInside, uint64_t ignoredObjectId, uint8_t& difficultyIndex);

  struct GroundHit {
    bool found = false;
    glm::dvec3 point{0.0};
    double height = 0.0;
    TerrainFace* face = nullptr;
    uint8_t difficultyIndex = 0;
  };
  // Down from `start` along -up: the walkable objects' path-collider boxes within `reach`, else
  // the terrain (or the sea surface) when it lies within 2.4u of the start.
  GroundHit groundTest(const glm::dvec3& start, double reach, const glm::dvec3& up,
                       TerrainFace* hintFace);
  struct WalkNodePlacement {
    bool placed = false;
    glm::dvec3 point{0.0};
    double height = 0.0;
    TerrainFace* face = nullptr;
  };
  // Down from `start` onto the object's own path-collider boxes.
  WalkNodePlacement placeWalkNode(PathObject& object, const glm::dvec3& start, const glm::dvec3& up,
                                  TerrainFace* hintFace);
  // Refills the object's path nodes from its model's walk and path node boxes (at most 32).
  void computeObjectPathNodes(PathObject& object);
  // The scripts' cylinder test from the start's finest face, start-inside shapes ignored.
  bool pathFindingCylinderTest(const PathCylinder& cylinder, const glm::dvec3& startGroundPos,
                               const glm::dvec3& endGroundPos, uint64_t ignoredObjectId);

  // Whether the object takes part in the graph now (never once its unloading has begun).
  bool qualifies(const GameObject* object) const;
  // The path creator's data of the object, or null.
  PathObject* pathObjectFor(uint64_t objectID);

  // --- Requests -------------------------------------------------------------------------------------------
  // The scripts' "getPath": answers through `callback` before returning when there is nothing to
  // search (start at the goal, or already there; an invalid start; a goal object whose goal stays
  // unconnected after one temporary anchor), else files a request for `requesterId`. A script
  // error in such an immediate callback is raised to the caller.
  void getPath(uint64_t requesterId, uint64_t goalObjectId, const glm::dvec3& start,
               const glm::dvec3& goal, uint8_t proximityType, double proximityDistance,
               std::unique_ptr<VXLuaRef> callback);
  // Requests of this requester filed from now on log their search step by step.
  void setDebugObject(uint64_t objectID) { debugObjectId = objectID; }
  // Once per server tick: delivers the answers that came back (a script error in a callback is
  // logged and the delivery goes on), applies the graph changes, and hands the waiting requests
  // to the idle search threads.
  void update();

  // --- Start and goal connections ----------------------------------------------------------------------
  // The edges joining a free point to the graph: from the start into nodes near it, or from the
  // nodes near the goal into it (by the proximity type's rule). `face` is the deepest loaded face
  // holding the point.
  void addPointConnections(PathConnections& connections, const glm::dvec3& point,
                           uint8_t proximityType, double proximityDistance, bool isGoal,
                           TerrainFace* face, uint64_t goalObjectId);
  void connectFace(TerrainFace* face, PathConnections& connections, const glm::dvec3& point,
                   uint8_t proximityType, double proximityDistance, bool isGoal,
                   uint64_t goalObjectId);
  // Proximity type 3: every loaded face whose node lies within the distance and sees the goal.
  void addWithinDistanceGoalConnections(PathConnections& connections, const glm::dvec3& goal,
                                        double proximityDistance, uint64_t goalObjectId);
  // Proximity types 1, 4 and 5: a candidate node (kind 0 vertex, 1 face, 2 object path node)
  // joins the goal at a point on the ground at the proximity distance from it.
  bool doGoalReachableProximityTest(int kind, uint8_t proximityType, double proximityDistance,
                                    const glm::dvec3& candidatePos, const glm::dvec3& candidateDir,
                                    const glm::dvec3& goal, PathConnections& connections,
                                    TerrainFace* face, const PathObjectSet* faceObjects,
                                    uint64_t goalObjectId, uint64_t candidateId,
                                    int32_t pathNodeIndex, bool closeToGround,
                                    uint8_t difficultyIndex);
  bool addProximityEdge(int kind, uint8_t proximityType, const glm::dvec3& candidatePos,
                        const glm::dvec3& candidateDir, const glm::dvec3& goal, double goalRadius,
                        const glm::dvec3& testPoint, PathConnections& connections,
                        const PathObjectSet* faceObjects, uint64_t goalObjectId,
                        uint64_t candidateId, int32_t pathNodeIndex, bool closeToGround,
                        uint8_t difficultyIndex);

  // --- Script interface ("PathCreator") --------------------------------------------------------------
  static void registerLuaClass(lua_State* L);
  // `pathColliderTypes` (and the two others) = a copy of the physics world's set of the index
  // (created empty there when missing).
  void setPathColliderPhysicsSet(int32_t setIndex);
  void setWalkablePhysicsSet(int32_t setIndex);
  void setRoadObjectsPhysicsSet(int32_t setIndex);

  // --- Members -----------------------------------------------------------------------------------------------
  VXLuaEnvironment* luaEnvironment;
  ServerTerrain* terrain;
  ServerPhysics* physics;
  PathObjectManager* objectManager;
  std::string logsFolder;
  int32_t levels;

  std::array<std::unique_ptr<PathGraph>, 2> graphs;
  // Record k: the changes copy k has not received.
  std::array<PathGraphChanges, 2> graphChanges;
  // The search threads, and per thread: the requests it was handed and has not answered, the
  // graph index of its last job, and the requests whose answers are to be dropped.
  std::array<std::unique_ptr<PathWorker>, kWorkerCount> workers;
  std::array<std::set<uint64_t>, kWorkerCount> pendingRequestIds;
  std::array<int32_t, kWorkerCount> workerGraphIndex{};
  std::array<std::set<uint64_t>, kWorkerCount> cancelledRequestIds;

  std::unordered_map<uint8_t, float> nodeDifficulties;
  std::unordered_map<int32_t, uint8_t> nodeDifficultyIndexByObjectType;
  std::unordered_map<int32_t, uint8_t> passDifficultyIndexByObjectType;

  const PathCylinder standardPathCylinder{{0.8 * pathunits::u, 0.2 * pathunits::u}};
  const PathCylinder groundPathCylinder{{0.0, 0.05 * pathunits::u}};
  const PathCylinder narrowPathCylinder{{0.8 * pathunits::u, 0.01 * pathunits::u}};

  std::unordered_set<int32_t> pathColliderTypes;
  std::unordered_set<int32_t> walkableTypes;
  std::unordered_set<int32_t> roadObjectTypes;

  // The live graph.
  std::unordered_map<VertID, PathConnections> vertConnections;
  std::unordered_map<FaceID, PathConnections> faceConnections;
  std::unordered_map<uint64_t, std::map<int32_t, PathConnections>> objectConnections;

  // Finest face id -> the qualifying objects registered on it.
  std::unordered_map<FaceID, PathObjectSet> objectsNearFace;
  std::set<FaceID> facesToReconnect;

  // Filled while reconnecting, empty between calls: each member's partners, each pair once (face
  // and vertex pairs under the member with the smaller id). The order in which pairs are joined
  // changes nothing, so these are hashed.
  std::unordered_map<TerrainFace*, std::vector<TerrainFace*>> faceFacePairs;
  std::unordered_map<TerrainFace*, std::vector<TerrainFaceVert*>> faceVertPairs;
  std::unordered_map<TerrainFaceVert*, std::vector<TerrainFaceVert*>> vertVertPairs;
  // The corners and faces queueFaceConnections has expanded in this applyGraphChanges.
  std::unordered_set<const TerrainFaceVert*> expandedVerts_;
  std::unordered_set<const TerrainFace*> expandedFaces_;

  // Requests filed and not yet handed out, by requester, and the order they are handed out in
  // (each requester at most once).
  std::map<uint64_t, PathRequest> requestTable;
  std::deque<uint64_t> requestQueue;

  int32_t currentGraphIndex = 0;
  uint64_t debugObjectId = 0;
  bool initialised = false;

  // Object id -> the path creator's data of the object.
  std::unordered_map<uint64_t, PathObject> pathObjects;

 private:
  // The data of a qualifying object, made when missing.
  PathObject& pathObjectOf(GameObject* object);
  // The finest faces reachable from the finest face in at most two steps through shared corners
  // (the face first); none for a face that is not of the finest level.
  std::vector<TerrainFace*> finestFacesAround(TerrainFace* face) const;
  // Registers the object on every finest face around the face, and queues them.
  void registerObjectNearFace(PathObject& object, TerrainFace* face);
  // A new finest face and the finest faces around it take each other's qualifying objects.
  void registerObjectsAroundFace(TerrainFace* newFace);
  void registerFaceObjects(TerrainFace* face, const std::set<uint64_t>& objectIDs);
  // Registers the object around its current face and notes it changed in both records.
  void registerAndNote(PathObject& record);
  // Takes the object off every face it is registered on, queueing those faces when `queue`.
  void unregisterObject(PathObject& object, bool queue);
  void markObjectChanged(PathObject& object);
  // The copy's exchange from its record (step 9 of applyGraphChanges).
  void exchangeGraphs();
  // The object's path-collider shapes placed where it stands now.
  void placeColliders(PathObject& object);
  // The placement round in force (0: none), and the rounds so far.
  uint64_t placementRound_ = 0;
  uint64_t placementRounds_ = 0;
  // The entry of `objectsNearFace` for the face, or null.
  const PathObjectSet* objectsNear(FaceID faceID) const;
  // The objects registered on those of the faces that are of the finest level.
  PathObjectSet objectsOnFinestFaces(const std::vector<TerrainFace*>& faces) const;
};
