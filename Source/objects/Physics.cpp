/*
 * Implements the rigid-body world: setup and teardown of the library objects, static and dynamic
 * bodies per game object, stepping with settle detection, and the script queries. Each body's user
 * pointer leads back to a PhysicsBodyTag, either the terrain tag or the object's record in
 * objectRecords, and the queries use it to turn library hits into terrain faces and object ids.
 * Static object bodies bypass the object list through PhysicsDynamicsWorld, so removal must go
 * through removeStaticBody. Motion reports call into the manager, which may change objectRecords,
 * so each caller looks its record up again afterwards or touches nothing more.
 */
#include "objects/Physics.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "objects/GOM.h"
#include "objects/Model.h"
#include "objects/PhysicsShapes.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainCollision.h"

namespace {

// Converts physics coordinates back to world units; positions are multiplied by kPhysicsScale on
// the way in.
constexpr double kToWorld = 1.0 / Terrain::kPhysicsScale;

// The library makes a pair collide only when each body's group shares a bit with the other's mask.
// Dynamic mask 19 (16|2|1) and terrain group 9 (8|1) share bit 1. Static mask 2 shares nothing
// with group 9 or with group 16, so static bodies touch neither the terrain nor each other.
constexpr int kTerrainGroup = 9;
constexpr int kTerrainMask = -1;
constexpr int kStaticGroup = 16;
constexpr int kStaticMask = 2;
constexpr int kDynamicGroup = 2;
constexpr int kDynamicMask = 19;
constexpr double kFriction = 0.8;

}  // namespace

// --- Static bodies outside the object list ----------------------------------------------------

void PhysicsDynamicsWorld::addStaticBody(btRigidBody* body, int group, int mask) {
  // As the library keeps a static body: asleep, its bounds those of its shape.
  body->setActivationState(ISLAND_SLEEPING);
  // The bounds are computed once here. A static body is not in the object list, so later moves
  // reach the broadphase only through updateSingleAabb.
  btVector3 lo, hi;
  body->getCollisionShape()->getAabb(body->getWorldTransform(), lo, hi);
  // The proxy is created directly instead of through addRigidBody, which keeps the body out of the
  // object list.
  body->setBroadphaseHandle(getBroadphase()->createProxy(
      lo, hi, body->getCollisionShape()->getShapeType(), body, group, mask, getDispatcher()));
  // The tree is never rebalanced on insertion: a top-down rebuild after every growth by half keeps
  // an addition's share of the rebuilds logarithmic.
  auto& broadphase = static_cast<btDbvtBroadphase&>(*getBroadphase());
  // The leaves of both trees of the broadphase are counted. Example: holding 1000 leaves, a
  // rebuild comes after 500 additions; below 128 leaves, one comes every 64.
  const int held = broadphase.m_sets[0].m_leaves + broadphase.m_sets[1].m_leaves;
  if (++staticBodiesSinceRebuild_ >= std::max(64, held / 2)) {
    broadphase.m_sets[0].optimizeTopDown(16);
    broadphase.m_sets[1].optimizeTopDown(16);
    staticBodiesSinceRebuild_ = 0;
  }
}

void PhysicsDynamicsWorld::removeStaticBody(btRigidBody* body) {
  btBroadphaseProxy* proxy = body->getBroadphaseHandle();
  // A body without a proxy was never added or is already removed, so a second call does nothing.
  if (!proxy) return;
  // Pairs are cleaned before the proxy is destroyed, so the pair cache keeps no pointer to the
  // freed proxy.
  getBroadphase()->getOverlappingPairCache()->cleanProxyFromPairs(proxy, getDispatcher());
  getBroadphase()->destroyProxy(proxy, getDispatcher());
  body->setBroadphaseHandle(nullptr);
}

// --- Motion reports ----------------------------------------------------------------------------

void PhysicsDynamicObjectMotionState::setWorldTransform(const btTransform& transform) {
  // Stored first, so that getWorldTransform already answers with the new transform during the
  // report.
  worldTransform = transform;
  // The report may destroy this motion state: only copies are used from here on.
  Physics* world = physics;
  const uint64_t id = objectID;
  if (world) world->reportMotion(id, transform);
}

void Physics::reportMotion(uint64_t objectID, const btTransform& transform) {
  auto found = objectRecords.find(objectID);
  if (found == objectRecords.end() || found->second.bodies.empty() || !gom) return;
  // The velocity of the first body stays in physics units; only the position is converted to world
  // units.
  const glm::dvec3 velocity = toGlmVector(found->second.bodies.front()->getLinearVelocity());
  const glm::dvec3 pos = toGlmVector(transform.getOrigin()) * kToWorld;
  const glm::dmat3 rotation = toGlmMatrix(transform.getBasis());
  // A true answer ends the report. A false one stops the body below.
  if (gom->dynamicObjectMoved(objectID, pos, velocity, rotation, true)) return;
  // The manager may have removed the object, or replaced its bodies, while it heard of the move.
  found = objectRecords.find(objectID);
  if (found == objectRecords.end() || found->second.bodies.empty()) return;
  btRigidBody& body = *found->second.bodies.front();
  body.setLinearVelocity(btVector3(0.0, 0.0, 0.0));
  body.setAngularVelocity(btVector3(0.0, 0.0, 0.0));
  body.clearForces();
}

// --- Life --------------------------------------------------------------------------------------

Physics::Physics() = default;

Physics::Physics(std::function<int64_t()> clockNanoseconds) : clock_(std::move(clockNanoseconds)) {}

// Bodies leave the world while it still exists. The world is reset before the solver, dispatcher,
// configuration and broadphase it was built on.
Physics::~Physics() {
  if (dynamicsWorld) {
    for (auto& [id, record] : objectRecords) removeBodies(record);
    if (terrainBody) dynamicsWorld->removeRigidBody(terrainBody.get());
  }
  objectRecords.clear();
  timer.reset();
  dynamicsWorld.reset();
  solver.reset();
  dispatcher.reset();
  collisionConfiguration.reset();
  broadphase.reset();
  terrainBody.reset();
  terrainMotionState.reset();
}

void Physics::init(VXLuaEnvironment* luaEnvironment) {
  broadphase = std::make_unique<btDbvtBroadphase>();
  btDefaultCollisionConstructionInfo construction;
  construction.m_defaultMaxPersistentManifoldPoolSize = 4096;
  construction.m_defaultMaxCollisionAlgorithmPoolSize = 4096;
  construction.m_customCollisionAlgorithmMaxElementSize = 0;
  construction.m_useEpaPenetrationAlgorithm = 1;
  collisionConfiguration = std::make_unique<btDefaultCollisionConfiguration>(construction);
  // The dispatcher is made from the configuration, and the world from all four, so this order of
  // creation is required.
  dispatcher = std::make_unique<btCollisionDispatcher>(collisionConfiguration.get());
  // Without it the packaged library never asks the terrain for triangles.
  registerTerrainCollisionAlgorithms(*dispatcher);
  solver = std::make_unique<btSequentialImpulseConstraintSolver>();
  dynamicsWorld = std::make_unique<PhysicsDynamicsWorld>(dispatcher.get(), broadphase.get(),
                                                            solver.get(),
                                                            collisionConfiguration.get());
  // Zero world gravity: each dynamic body sets its own, pointing at the planet's centre.
  dynamicsWorld->setGravity(btVector3(0.0, 0.0, 0.0));
  // Only active bodies get their bounds updated each step, so sleeping ones keep theirs.
  dynamicsWorld->setForceUpdateAllAabbs(false);
  // An injected clock, when one was given, drives the timer.
  timer = clock_ ? std::make_unique<Timer>(clock_) : std::make_unique<Timer>();

  registerLuaClass(luaEnvironment->state());
  // Called after registration, so the module receives an object of a class that is already
  // registered.
  luaEnvironment->getModule("common/physics")->callFunction("setBridge", this);
}

void Physics::setTerrain(Terrain* newTerrain) {
  // The previous terrain body is taken out of the world before its replacement is built.
  if (terrainBody) dynamicsWorld->removeRigidBody(terrainBody.get());
  terrain = newTerrain;
  btTransform identity;
  identity.setIdentity();
  terrainMotionState = std::make_unique<btDefaultMotionState>(identity);
  // Mass 0 makes the body static. The terrain object itself is passed as its collision shape.
  btRigidBody::btRigidBodyConstructionInfo info(0.0, terrainMotionState.get(), newTerrain);
  terrainBody = std::make_unique<btRigidBody>(info);
  // The tag's MeshTypeTerrain lets rayTest and contactTest tell terrain hits apart.
  terrainBody->setUserPointer(&terrainBodyTag);
  terrainBody->setFriction(kFriction);
  dynamicsWorld->addRigidBody(terrainBody.get(), kTerrainGroup, kTerrainMask);
}

// --- Object bodies ------------------------------------------------------------------------------

PhysicsObjectRecord& Physics::recordFor(uint64_t objectID, uint32_t objectTypeIndex) {
  // operator[] creates a record when none exists. An existing record keeps its bodies and only has
  // these fields overwritten.
  PhysicsObjectRecord& record = objectRecords[objectID];
  record.meshType = MeshTypeGameObject;
  record.objectID = objectID;
  record.objectTypeIndex = objectTypeIndex;
  return record;
}

void Physics::addStaticBody(PhysicsObjectRecord& record, std::unique_ptr<btCollisionShape> shape,
                            const btTransform& transform) {
  // Static bodies also get a motion state, so that setObjectTransform can report moves of them.
  auto motionState = std::make_unique<PhysicsDynamicObjectMotionState>(this, record.objectID,
                                                                       transform);
  // Mass 0 makes isStaticObject true, which removeBodies relies on to choose removeStaticBody.
  btRigidBody::btRigidBodyConstructionInfo info(0.0, motionState.get(), shape.get(),
                                                btVector3(0.0, 0.0, 0.0));
  auto body = std::make_unique<btRigidBody>(info);
  // The user pointer is the record inside the std::map, whose nodes keep their address until they
  // are erased.
  body->setUserPointer(&record);
  body->setFriction(kFriction);
  dynamicsWorld->addStaticBody(body.get(), kStaticGroup, kStaticMask);
  // The three vectors grow together, so index i of each belongs to the same body.
  record.shapes.push_back(std::move(shape));
  record.motionStates.push_back(std::move(motionState));
  record.bodies.push_back(std::move(body));
}

void Physics::addModelColliders(uint64_t objectID, uint32_t objectTypeIndex, double scale,
                                const glm::dvec3& pos, const glm::dmat3& rotation,
                                const Model& model) {
  // A model without static colliders returns before recordFor, so no record is created.
  if (model.staticBoxes.empty() && model.staticSpheres.empty() && model.staticCones.empty()) {
    return;
  }
  PhysicsObjectRecord& record = recordFor(objectID, objectTypeIndex);
  // The position goes into placeColliders in physics units, while scale applies to the collider
  // sizes.
  for (PlacedCollider& collider :
       placeColliders(model.staticBoxes, model.staticSpheres, model.staticCones, scale,
                      pos * Terrain::kPhysicsScale, rotation)) {
    addStaticBody(record, std::move(collider.shape), collider.transform);
  }
}

void Physics::addSubModelColliders(uint64_t objectID, double scale, const glm::dvec3& pos,
                                   const glm::dmat3& rotation, const Model& model) {
  auto found = objectRecords.find(objectID);
  // A sub-model never creates a record: without one from earlier adds, its colliders are dropped.
  if (found == objectRecords.end()) return;
  for (PlacedCollider& collider :
       placeColliders(model.staticBoxes, model.staticSpheres, model.staticCones, scale,
                      pos * Terrain::kPhysicsScale, rotation)) {
    addStaticBody(found->second, std::move(collider.shape), collider.transform);
  }
}

void Physics::addStaticBox(uint64_t objectID, uint32_t objectTypeIndex,
                           const glm::dvec3& halfExtents, const glm::dvec3& pos,
                           const glm::dmat3& rotation) {
  addStaticBody(recordFor(objectID, objectTypeIndex),
                std::make_unique<btBoxShape>(toBtVector(halfExtents)),
                physicsTransform(pos, rotation));
}

void Physics::addDynamicObject(uint64_t objectID, uint32_t objectTypeIndex,
                               const glm::dvec3& halfExtents, const glm::dvec3& pos,
                               const glm::dvec3& velocity, const glm::dmat3& rotation) {
  PhysicsObjectRecord& record = recordFor(objectID, objectTypeIndex);
  // Any earlier bodies are removed, whether static colliders or an older dynamic box, so the
  // record ends with this box as its only body.
  removeBodies(record);
  record.slowCheckCount = 0;
  auto shape = std::make_unique<btBoxShape>(toBtVector(halfExtents));
  auto motionState = std::make_unique<PhysicsDynamicObjectMotionState>(
      this, objectID, physicsTransform(pos, rotation));
  btVector3 inertia(0.0, 0.0, 0.0);
  // The inertia comes from the box shape for mass 1.
  shape->calculateLocalInertia(1.0, inertia);
  btRigidBody::btRigidBodyConstructionInfo info(1.0, motionState.get(), shape.get(), inertia);
  auto body = std::make_unique<btRigidBody>(info);
  body->setLinearVelocity(toBtVector(velocity));
  body->setUserPointer(&record);
  dynamicsWorld->addRigidBody(body.get(), kDynamicGroup, kDynamicMask);
  // Adding gives the body the world's gravity; its own is set afterwards.
  body->setGravity(toBtVector(-10.0 * pos / glm::length(pos)));
  body->setDamping(0.01, 0.01);
  body->setFriction(kFriction);
  record.shapes.push_back(std::move(shape));
  record.motionStates.push_back(std::move(motionState));
  record.bodies.push_back(std::move(body));
  // Only ids in this set are examined by the settle checks in update.
  dynamicObjectIDs.insert(objectID);
}

void Physics::removeBodies(PhysicsObjectRecord& record) {
  for (auto& body : record.bodies) {
    // Static bodies exist only in the broadphase, so they are removed there. removeRigidBody is
    // for bodies in the object list.
    if (body->isStaticObject()) dynamicsWorld->removeStaticBody(body.get());
    else dynamicsWorld->removeRigidBody(body.get());
  }
  // The bodies are cleared before the motion states and shapes they point to.
  record.bodies.clear();
  record.motionStates.clear();
  record.shapes.clear();
}

void Physics::removeObject(uint64_t objectID) {
  auto found = objectRecords.find(objectID);
  if (found == objectRecords.end()) return;
  removeBodies(found->second);
  // The record is erased only after its bodies are gone, because the bodies' user pointers point
  // at it.
  objectRecords.erase(found);
  dynamicObjectIDs.erase(objectID);
}

void Physics::setObjectTransform(uint64_t objectID, const glm::dvec3& pos,
                                 const glm::dmat3& rotation) {
  auto found = objectRecords.find(objectID);
  if (found == objectRecords.end() || found->second.bodies.empty()) return;
  // The position is converted to physics units together with the rotation.
  const btTransform transform = physicsTransform(pos, rotation);
  btRigidBody* body = found->second.bodies.front().get();
  // The interpolation transform too, so that a report without a step does not move it back.
  body->setCenterOfMassTransform(transform);
  // Static bodies sleep: their bounds follow only when asked.
  dynamicsWorld->updateSingleAabb(body);
  // Last: the report may remove the object.
  found->second.motionStates.front()->setWorldTransform(transform);
}

// --- Stepping ----------------------------------------------------------------------------------

void Physics::update() {
  // While paused the timer is not read. After a pause, the first step measures the whole pause,
  // and the clamp cuts it to 1 s.
  if (speed < 1e-8) return;
  const double elapsed = std::clamp(timer->secondsSinceLastCall(), 1e-4, 1.0);
  // Example: a 3 s stall at speed 10 gives dt = 1 × 5 = 5 s. That needs 600 substeps of 1/120 s,
  // but only 100 run, so about 0.83 s is simulated and the rest is dropped.
  const double dt = elapsed * std::min(speed, 5.0);
  dynamicsWorld->stepSimulation(dt, 100, 1.0 / 120.0);

  // Simulated time accumulates here, not real time, so a faster world checks more often.
  settleCheckTime += dt;
  // The check is strictly over one second, and the negated form also returns when the value is
  // NaN.
  if (!(settleCheckTime > 1.0)) return;
  settleCheckTime = 0.0;
  std::vector<uint64_t> settled;
  for (uint64_t id : dynamicObjectIDs) {
    auto found = objectRecords.find(id);
    if (found == objectRecords.end() || found->second.bodies.empty()) continue;
    PhysicsObjectRecord& record = found->second;
    const btRigidBody& body = *record.bodies.front();
    const int state = body.getActivationState();
    // A sleeping or disabled body counts as settled at once, whatever its counter.
    if (state == ISLAND_SLEEPING || state == DISABLE_SIMULATION) {
      settled.push_back(id);
    } else if (body.getLinearVelocity().length2() < 0.2 &&
               body.getAngularVelocity().length2() < 0.2) {
      // The counter reaches 4 only at the fourth slow check in a row. Any fast check resets it to
      // 0.
      if (++record.slowCheckCount > 3) settled.push_back(id);
    } else {
      record.slowCheckCount = 0;
    }
  }
  // Collected first: the manager may change the objects while it hears of them.
  for (uint64_t id : settled) {
    // The id is erased before the manager hears of it, so if the manager adds the object again,
    // the insert that addDynamicObject makes survives.
    dynamicObjectIDs.erase(id);
    if (gom) gom->dynamicObjectSettled(id);
  }
}

// --- Queries -------------------------------------------------------------------------------------

const PhysicsObjectTypeSet* Physics::physicsSetFilter(int32_t setIndex) const {
  auto found = physicsSets.find(setIndex);
  if (found != physicsSets.end()) return &found->second;
  VXLog("ERROR: invalid physics object type set index in rayTest. Set one up first or pass nil.");
  return nullptr;
}

bool Physics::passesFilter(const PhysicsBodyTag& tag, const PhysicsObjectTypeSet* filter) const {
  // A null filter accepts every object.
  if (!filter) return true;
  // Callers pass only tags whose meshType is MeshTypeGameObject, and those are always object
  // records, so the downcast holds.
  const auto& record = static_cast<const PhysicsObjectRecord&>(tag);
  return filter->count(static_cast<int32_t>(record.objectTypeIndex)) != 0;
}

PhysicsRayTestResult Physics::rayTest(const glm::dvec3& start, const glm::dvec3& end,
                                      std::optional<int32_t> setIndex, uint64_t ignoreID) {
  PhysicsRayTestResult result;
  const glm::dvec3 difference = glm::abs(end - start);
  // A ray of near-zero length returns before the set lookup, so it also logs no error.
  if (difference.x < 1e-15 && difference.y < 1e-15 && difference.z < 1e-15) return result;
  // An unknown set index logs an error and yields a null filter, so every object is accepted.
  const PhysicsObjectTypeSet* filter = setIndex ? physicsSetFilter(*setIndex) : nullptr;

  const btVector3 from = toBtVector(start * Terrain::kPhysicsScale);
  const btVector3 to = toBtVector(end * Terrain::kPhysicsScale);
  VXOrderedAllHitsRayResultCallback callback(from, to);
  dynamicsWorld->rayTest(from, to, callback);
  // Hits are taken in the order the callback holds them. The first terrain hit, or the first
  // accepted object hit, ends the loop.
  for (const VXOrderedAllHitsRayResultCallback::Hit& hit : callback.hits) {
    const auto* tag = static_cast<const PhysicsBodyTag*>(hit.body->getUserPointer());
    // Bodies without a tag are passed over.
    if (!tag) continue;
    if (tag->meshType == MeshTypeTerrain) {
      result.hitTerrain = true;
      result.triID = hit.faceID;
    } else if (tag->meshType == MeshTypeGameObject && passesFilter(*tag, filter) &&
               tag->objectID != ignoreID) {
      result.hitObject = true;
      result.objectID = tag->objectID;
    } else {
      // A rejected object hit is skipped, so the ray goes on to later hits.
      continue;
    }
    // The point is converted back to world units before returning.
    result.point = toGlmVector(hit.point) * kToWorld;
    break;
  }
  return result;
}

PhysicsContactResult Physics::contactTest(btCollisionShape& shape, const btTransform& transform,
                                          const PhysicsObjectTypeSet* filter) {
  // A null world and id 0 mean this motion state never reports a move.
  PhysicsDynamicObjectMotionState motionState(nullptr, 0, transform);
  PhysicsContactResult result;
  for (const VXContactResultCallback::Contact& contact :
       contactsOfShape(*dynamicsWorld, shape, motionState)) {
    const auto* tag = static_cast<const PhysicsBodyTag*>(contact.body->getUserPointer());
    if (!tag) continue;
    if (tag->meshType == MeshTypeTerrain) {
      result.hitTerrain = true;
    } else if (tag->meshType == MeshTypeGameObject && passesFilter(*tag, filter)) {
      result.hitObject = true;
      result.objectIDs.push_back(tag->objectID);
    }
  }
  return result;
}

PhysicsContactResult Physics::boxTest(const glm::dvec3& centre, const glm::dmat3& rotation,
                                      const glm::dvec3& halfExtents, bool useMeshForWorldObjects,
                                      std::optional<int32_t> setIndex) {
  const PhysicsObjectTypeSet* filter = setIndex ? physicsSetFilter(*setIndex) : nullptr;
  if (useMeshForWorldObjects) VXLog("WARNING: useMeshForWorldObjects unimplemented in Physics:boxTest");
  btBoxShape box(toBtVector(halfExtents));
  return contactTest(box, physicsTransform(centre, rotation), filter);
}

PhysicsContactResult Physics::modelTest(const glm::dvec3& pos, const glm::dmat3& rotation,
                                        int32_t modelIndex, const std::string& colliderName,
                                        bool useMeshForWorldObjects,
                                        std::optional<int32_t> setIndex) {
  const PhysicsObjectTypeSet* filter = setIndex ? physicsSetFilter(*setIndex) : nullptr;
  if (useMeshForWorldObjects) {
    VXLog("WARNING: useMeshForWorldObjects unimplemented in Physics:modelTest");
  }
  // Without a manager or a known model, the result is empty.
  const Model* model = gom ? gom->getModel(modelIndex) : nullptr;
  if (!model) return {};
  auto list = model->boxGroups.find(colliderName);
  if (list == model->boxGroups.end() || list->second.empty()) return {};
  // The compound is built from the list's boxes and an empty sphere list.
  ColliderCompound shape = makeColliderCompound(list->second, {});
  return contactTest(*shape.compound, physicsTransform(pos, rotation), filter);
}

std::optional<std::vector<TerrainFaceVert*>> Physics::getVertsAffectedByBuildModel(
    const glm::dvec3& pos, const glm::dmat3& rotation, double scale, int32_t modelIndex,
    double altitudeThreshold) {
  const Model* model = gom ? gom->getModel(modelIndex) : nullptr;
  // The missing-list case returns an empty vector, while the empty-list case below returns
  // std::nullopt, which scripts see as nil.
  if (!model) return std::vector<TerrainFaceVert*>();
  auto list = model->boxGroups.find("terrainClear");
  if (list == model->boxGroups.end()) return std::vector<TerrainFaceVert*>();
  if (list->second.empty()) return std::nullopt;
  // The terrain is needed only once there are boxes to place, so the check comes after the list
  // checks.
  if (!terrain) throw std::runtime_error("the physics world has no terrain");

  std::vector<glm::dvec3> corners;
  corners.reserve(list->second.size() * 4);
  // Collider sizes are in model units times scale. Dividing by kPhysicsScale puts them in world
  // units to add to `pos`.
  const double toWorld = scale * kToWorld;
  for (const ColliderBox& box : list->second) {
    const double hx = box.halfExtents.x;
    const double hz = box.halfExtents.z;
    // Only the four corners of the box's y = 0 cross-section are used, so half extent y plays no
    // part.
    for (const glm::dvec3& corner : {glm::dvec3(-hx, 0.0, -hz), glm::dvec3(-hx, 0.0, hz),
                                     glm::dvec3(hx, 0.0, hz), glm::dvec3(hx, 0.0, -hz)}) {
      const glm::dvec3 local = box.rotation * corner + glm::dvec3(box.centre);
      // Normalising projects each corner onto the unit sphere, giving its direction from the
      // planet's centre.
      corners.push_back(glm::normalize(pos + rotation * (local * toWorld)));
    }
  }
  // The search starts from the face under the first corner, and the terrain collects outward from
  // there.
  TerrainFace* face = terrain->findFaceContainingPoint(corners.front(), nullptr, 99, true);
  std::vector<TerrainFaceVert*> collected;
  std::set<FaceID> seenFaces;
  std::set<TerrainFaceVert*> seenVerts;
  terrain->collectVertsAffectedByShape(face, collected, seenFaces, seenVerts, corners);
  std::vector<TerrainFaceVert*> result;
  for (TerrainFaceVert* vert : collected) {
    // Only vertices strictly above the threshold are kept.
    if (vert->altitude > altitudeThreshold) result.push_back(vert);
  }
  return result;
}

void Physics::setObjectTypesForPhysicsSet(int32_t setIndex, const std::vector<int32_t>& types) {
  // The old set is erased first, so the new types replace it instead of merging. An empty list
  // leaves no set for the index.
  physicsSets.erase(setIndex);
  if (types.empty()) return;
  PhysicsObjectTypeSet& set = physicsSets[setIndex];
  set.insert(types.begin(), types.end());
}
