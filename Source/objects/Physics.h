#pragma once
// The rigid-body world of one copy of the game world: ServerPhysics on the internal-server thread
// (made by the server world), ClientPhysics on the logic thread. It holds the terrain as one
// static body, static bodies for the colliders of game objects, and dynamic boxes for objects
// that are simulated. The object manager (GOM) decides which objects get bodies and calls the add,
// remove and transform operations; `update` steps the world once per tick and reports every move
// of a dynamic body to the manager (dynamicObjectMoved) and every body that came to rest
// (dynamicObjectSettled). Scripts query it through the Lua class "Physics" (ray, box and model
// tests, physics sets, the terrain vertices a building clears), which `init` registers and hands
// to the module "common/physics".
//
// Life: the owner constructs the world, the manager and the terrain and links them (`gom` here),
// calls `init`, then `setTerrain` once the terrain can be used, then `update` once per tick. The
// manager removes every object's bodies before the world is destroyed (the destructor removes
// whatever is left).
//
// Threads: used only by the thread of its world. The motion reports run inside `update` on that
// thread and call straight into the manager, which may add and remove objects from there.
//
// Units: a physics coordinate is a world coordinate times 2^23. Positions cross the interface in
// world units, half extents and velocities in physics units; model collider sizes are used as
// they are, times the object's scale.
//
// Collision filtering (16-bit groups): terrain group 9, mask -1; static object bodies group 16,
// mask 2; dynamic bodies group 2, mask 19. Dynamic bodies collide with the terrain, the static
// bodies and each other; static bodies touch neither the terrain nor each other. Queries use group
// and mask -1. Every body gets friction 0.8.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "objects/PhysicsCallbacks.h"
#include "terrain/EngineEnums.h"

class GOM;
class Model;
class Physics;
class Terrain;
class Timer;
class VXLuaEnvironment;
struct TerrainFaceVert;
struct lua_State;

// What every body's user pointer points at: the terrain body's tag, or an object's record (which
// begins with these fields).
struct PhysicsBodyTag {
  uint8_t meshType = MeshTypeUndefined;  // MeshTypeTerrain or MeshTypeGameObject
  uint64_t objectID = 0;
};

// The dynamics world of a Physics. Static object bodies live in its broadphase only: collisions,
// rays and contact tests find them there, while the library's per-step work (bounds, simulation
// islands, kinematic state), which walks the world's object list, never meets them. So static
// bodies cost nothing per step however many there are. A static body's bounds follow a move only
// through updateSingleAabb. Static bodies added in a row (a loaded region's objects, each beside
// the last) would grow the broadphase's trees into chains; the trees are rebuilt whenever the static
// bodies added since the last rebuild reach half of the bodies they hold.
class PhysicsDynamicsWorld : public btDiscreteDynamicsWorld {
 public:
  using btDiscreteDynamicsWorld::btDiscreteDynamicsWorld;
  // `body` has mass 0 and stays out of the object list until removeStaticBody.
  void addStaticBody(btRigidBody* body, int group, int mask);
  void removeStaticBody(btRigidBody* body);

 private:
  int staticBodiesSinceRebuild_ = 0;
};

// A body's motion state. Every object body has one; `update` (for active dynamic bodies) and
// setObjectTransform call setWorldTransform, which reports the move to the manager.
class PhysicsDynamicObjectMotionState : public btMotionState {
 public:
  // `objectID` 0 and no physics world for the temporary bodies of queries.
  PhysicsDynamicObjectMotionState(Physics* physics, uint64_t objectID, const btTransform& transform)
      : physics(physics), objectID(objectID), worldTransform(transform) {}

  void getWorldTransform(btTransform& transform) const override { transform = worldTransform; }
  // Stores the transform and reports it. The manager may remove the object while it hears of the
  // move, destroying this motion state: nothing of it is used after the report.
  void setWorldTransform(const btTransform& transform) override;

  Physics* physics;
  uint64_t objectID;
  btTransform worldTransform;
};

// The bodies of one game object.
struct PhysicsObjectRecord : public PhysicsBodyTag {
  uint32_t objectTypeIndex = 0;  // for physics-set filtering
  // One entry per body, in the same order. The first body is the one setObjectTransform moves and
  // motion reports refer to.
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<PhysicsDynamicObjectMotionState>> motionStates;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  int32_t slowCheckCount = 0;  // consecutive settle checks at which the dynamic body was slow
};

// A physics set: object type indices a query is limited to.
using PhysicsObjectTypeSet = std::unordered_set<int32_t>;

// The first hit of a ray that a query accepts.
struct PhysicsRayTestResult {
  bool hitTerrain = false;
  FaceID triID = 0;             // the terrain face hit
  bool hitObject = false;
  uint64_t objectID = 0;
  glm::dvec3 point{0.0};        // world units
};

class Physics {
 public:
  // On the steady clock, or (tests) on a clock of nanoseconds the caller advances.
  Physics();
  explicit Physics(std::function<int64_t()> clockNanoseconds);
  virtual ~Physics();
  Physics(const Physics&) = delete;
  Physics& operator=(const Physics&) = delete;

  // Creates the physics world (gravity zero; only active bodies get their bounds updated),
  // starts the timer, registers the Lua class "Physics" in the environment's state and calls
  // "setBridge" of "common/physics" with this world.
  virtual void init(VXLuaEnvironment* luaEnvironment);
  // The terrain itself becomes the shape of one static body.
  void setTerrain(Terrain* terrain);

  // Static bodies for the model's static colliders; nothing (and no record) when it has none.
  void addModelColliders(uint64_t objectID, uint32_t objectTypeIndex, double scale,
                         const glm::dvec3& pos, const glm::dmat3& rotation, const Model& model);
  // Static bodies for a sub-model's static colliders, added to the object's record; nothing when
  // the object has none.
  void addSubModelColliders(uint64_t objectID, double scale, const glm::dvec3& pos,
                            const glm::dmat3& rotation, const Model& model);
  void addStaticBox(uint64_t objectID, uint32_t objectTypeIndex, const glm::dvec3& halfExtents,
                    const glm::dvec3& pos, const glm::dmat3& rotation);
  // A dynamic box of mass 1 in place of any bodies the object had, starting with `velocity`;
  // gravity 10 physics units per second squared towards the planet's centre, fixed now.
  void addDynamicObject(uint64_t objectID, uint32_t objectTypeIndex, const glm::dvec3& halfExtents,
                        const glm::dvec3& pos, const glm::dvec3& velocity,
                        const glm::dmat3& rotation);
  // Removes and deletes every body of the object; nothing without a record.
  void removeObject(uint64_t objectID);
  // Moves the object's first body and reports the move; nothing without a record.
  void setObjectTransform(uint64_t objectID, const glm::dvec3& pos, const glm::dmat3& rotation);
  // One step: the real time since the last step, between 1e-4 s and 1 s, times min(speed, 5), in
  // substeps of 1/120 s (at most 100). Nothing while `speed` is below 1e-8. Once more than a
  // simulated second has gathered, the dynamic bodies that sleep, or were slow at four checks in
  // a row, are reported settled, in id order.
  void update();

  // --- Queries (the Lua class "Physics") ----------------------------------------------------------
  // The set of the index; an index without a set logs "ERROR: invalid physics object type set
  // index in rayTest. Set one up first or pass nil." and gives no filter (null).
  const PhysicsObjectTypeSet* physicsSetFilter(int32_t setIndex) const;
  // The first hit from `start` to `end` (world units) that is the terrain, or an object passing
  // the set's filter whose id is not `ignoreID`. Start and end within 1e-15: no hit, no set check.
  PhysicsRayTestResult rayTest(const glm::dvec3& start, const glm::dvec3& end,
                               std::optional<int32_t> setIndex, uint64_t ignoreID);
  // The terrain and the objects (passing the filter) touching a box at `centre` (world units)
  // with `halfExtents` in physics units.
  PhysicsContactResult boxTest(const glm::dvec3& centre, const glm::dmat3& rotation,
                               const glm::dvec3& halfExtents, bool useMeshForWorldObjects,
                               std::optional<int32_t> setIndex);
  // The same for the model's collider boxes of `colliderName` at `pos`; nothing when the model
  // has no such list or it is empty.
  PhysicsContactResult modelTest(const glm::dvec3& pos, const glm::dmat3& rotation,
                                 int32_t modelIndex, const std::string& colliderName,
                                 bool useMeshForWorldObjects, std::optional<int32_t> setIndex);
  // The terrain vertices inside the model's "terrainClear" boxes placed at `pos` with `rotation`
  // and `scale` whose altitude exceeds the threshold, in the order the terrain collects them. An
  // empty list when the model has no "terrainClear" list; none (nil for scripts) when the list is
  // empty.
  std::optional<std::vector<TerrainFaceVert*>> getVertsAffectedByBuildModel(
      const glm::dvec3& pos, const glm::dmat3& rotation, double scale, int32_t modelIndex,
      double altitudeThreshold);
  // Replaces the set of the index; an empty list leaves the index undefined.
  void setObjectTypesForPhysicsSet(int32_t setIndex, const std::vector<int32_t>& types);

  static void registerLuaClass(lua_State* L);

  GOM* gom = nullptr;
  Terrain* terrain = nullptr;
  double speed = 1.0;  // the world's speed multiplier; below 1e-8 the world is paused
  std::map<int32_t, PhysicsObjectTypeSet> physicsSets;
  std::unique_ptr<btBroadphaseInterface> broadphase;
  std::unique_ptr<btDefaultCollisionConfiguration> collisionConfiguration;
  std::unique_ptr<btCollisionDispatcher> dispatcher;
  std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
  std::unique_ptr<PhysicsDynamicsWorld> dynamicsWorld;
  std::unique_ptr<Timer> timer;
  PhysicsBodyTag terrainBodyTag{MeshTypeTerrain, 0};
  std::map<uint64_t, PhysicsObjectRecord> objectRecords;
  std::set<uint64_t> dynamicObjectIDs;  // dynamic bodies not settled yet
  double settleCheckTime = 0.0;          // simulated time since the last settle check
  std::unique_ptr<btDefaultMotionState> terrainMotionState;
  std::unique_ptr<btRigidBody> terrainBody;

 private:
  friend class PhysicsDynamicObjectMotionState;
  // Tells the manager of the move of the object's first body and stops the body when the manager
  // answers false.
  void reportMotion(uint64_t objectID, const btTransform& transform);
  PhysicsObjectRecord& recordFor(uint64_t objectID, uint32_t objectTypeIndex);
  void addStaticBody(PhysicsObjectRecord& record, std::unique_ptr<btCollisionShape> shape,
                     const btTransform& transform);
  void removeBodies(PhysicsObjectRecord& record);
  // The contacts of a temporary body (not added to the world) at the transform.
  PhysicsContactResult contactTest(btCollisionShape& shape, const btTransform& transform,
                                   const PhysicsObjectTypeSet* filter);
  bool passesFilter(const PhysicsBodyTag& tag, const PhysicsObjectTypeSet* filter) const;

  std::function<int64_t()> clock_;
};

// The two worlds differ only in their owners.
class ServerPhysics final : public Physics {
 public:
  using Physics::Physics;
};

class ClientPhysics final : public Physics {
 public:
  using Physics::Physics;
};
