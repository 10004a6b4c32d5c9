/*
 * Runs collision queries in a standalone Bullet world that holds only what callers add to it: one
 * static terrain mesh assembled from triangles, and, per object, either a triangle-mesh body or a
 * set of collider bodies. Every object body points at a record that carries its object id. Terrain
 * triangles accumulate first and become a body only when createTerrainBody is called. Queries
 * build a temporary shape, collect its contacts against every body and split them into a terrain
 * flag and object ids. clearBodies empties the world but keeps the records.
 */
#include "objects/PhysicsTestWorld.h"

#include "objects/Model.h"
#include "objects/PhysicsShapes.h"
#include "terrain/Terrain.h"

namespace {

btTransform identityTransform() {
  btTransform transform;
  transform.setIdentity();
  return transform;
}

// The list of `name` in one of a model's collider group maps, or an empty list.
template <class T>
const std::vector<T>& groupList(const std::map<std::string, std::vector<T>>& groups,
                                const std::string& name) {
  // A static empty list lets the function return a reference on a miss without pointing at a
  // temporary.
  static const std::vector<T> kNone;
  auto found = groups.find(name);
  return found == groups.end() ? kNone : found->second;
}

}  // namespace

PhysicsTestWorld::PhysicsTestWorld() {
  broadphase = std::make_unique<btDbvtBroadphase>();
  btDefaultCollisionConstructionInfo construction;
  // Sizes both the persistent-manifold pool and the collision-algorithm pool at 4096 entries.
  construction.m_defaultMaxPersistentManifoldPoolSize = 4096;
  construction.m_defaultMaxCollisionAlgorithmPoolSize = 4096;
  collisionConfiguration = std::make_unique<btDefaultCollisionConfiguration>(construction);
  dispatcher = std::make_unique<btCollisionDispatcher>(collisionConfiguration.get());
  solver = std::make_unique<btSequentialImpulseConstraintSolver>();
  dynamicsWorld = std::make_unique<btDiscreteDynamicsWorld>(dispatcher.get(), broadphase.get(),
                                                            solver.get(),
                                                            collisionConfiguration.get());
  dynamicsWorld->setGravity(btVector3(0.0, 0.0, 0.0));
  // Makes the world refresh the bounds of every body, static ones included, whenever it updates
  // AABBs.
  dynamicsWorld->setForceUpdateAllAabbs(true);
}

PhysicsTestWorld::~PhysicsTestWorld() {
  // Bodies leave the world before the world is destroyed, and the world goes before the
  // dispatcher, broadphase and configuration it uses; records go last because bodies point at
  // them.
  clearBodies();
  dynamicsWorld.reset();
  solver.reset();
  dispatcher.reset();
  collisionConfiguration.reset();
  broadphase.reset();
  objectRecords.clear();
}

void PhysicsTestWorld::clearBodies() {
  if (terrainBody) dynamicsWorld->removeRigidBody(terrainBody.get());
  terrainBody.reset();
  terrainMotionState.reset();
  terrainShape.reset();
  terrainMesh.reset();
  hasTerrain = false;
  // Records stay in the map with their ids and only lose their bodies, so a later addObjectShapes
  // for the same id appends to an empty record.
  for (auto& [id, record] : objectRecords) {
    for (auto& mesh : record.meshBodies) dynamicsWorld->removeRigidBody(mesh.body.get());
    record.meshBodies.clear();
    for (auto& collider : record.colliderBodies) dynamicsWorld->removeRigidBody(collider.body.get());
    record.colliderBodies.clear();
  }
}

void PhysicsTestWorld::addTerrainTriangle(const glm::dvec3& a, const glm::dvec3& b,
                                          const glm::dvec3& c) {
  // Bullet's flags here select 32-bit indices and four-component vertices.
  if (!terrainMesh) terrainMesh = std::make_unique<btTriangleMesh>(true, true);
  terrainMesh->addTriangle(toBtVector(a * Terrain::kPhysicsScale),
                           toBtVector(b * Terrain::kPhysicsScale),
                           toBtVector(c * Terrain::kPhysicsScale), true);
  hasTerrain = true;
}

void PhysicsTestWorld::createTerrainBody() {
  // Does nothing when no triangle has been added or when the body already exists, so a second call
  // does not build a second body.
  if (!hasTerrain || terrainBody) return;
  terrainShape = std::make_unique<btBvhTriangleMeshShape>(terrainMesh.get(), true, true);
  // The triangles already carry their placement in physics units, so the body sits at the identity
  // transform.
  terrainMotionState = std::make_unique<btDefaultMotionState>(identityTransform());
  btRigidBody::btRigidBodyConstructionInfo info(0.0, terrainMotionState.get(), terrainShape.get());
  terrainBody = std::make_unique<btRigidBody>(info);
  dynamicsWorld->addRigidBody(terrainBody.get());
}

void PhysicsTestWorld::addObjectShapes(uint64_t objectID, const Model& model,
                                       const glm::dmat3& rotation, const glm::dvec3& pos,
                                       double scale, bool useMesh,
                                       const std::string& colliderName) {
  const glm::dvec3 physicsPos = pos * Terrain::kPhysicsScale;
  if (useMesh) {
    // A model without faces adds no body and creates no record.
    if (model.faces.empty()) return;
    // operator[] creates the record on first use; the body's user pointer below points at this
    // record.
    PhysicsTestObjectRecord& record = objectRecords[objectID];
    record.objectID = objectID;
    PhysicsTestObjectRecord::MeshBody mesh;
    mesh.mesh = std::make_unique<btTriangleMesh>(true, true);
    for (const ModelFace& face : model.faces) {
      btVector3 corners[3];
      for (int c = 0; c < 3; ++c) {
        // Each vertex is scaled, then rotated, then offset by the object's physics position, so
        // the finished body stays at identity.
        corners[c] = toBtVector(physicsPos + rotation * (glm::dvec3(face.positions[c]) * scale));
      }
      mesh.mesh->addTriangle(corners[0], corners[1], corners[2], true);
    }
    mesh.shape = std::make_unique<btBvhTriangleMeshShape>(mesh.mesh.get(), true, true);
    mesh.motionState = std::make_unique<btDefaultMotionState>(identityTransform());
    btRigidBody::btRigidBodyConstructionInfo info(0.0, mesh.motionState.get(), mesh.shape.get());
    mesh.body = std::make_unique<btRigidBody>(info);
    // The user pointer is how contactTest maps a touched body back to its object id.
    mesh.body->setUserPointer(&record);
    dynamicsWorld->addRigidBody(mesh.body.get());
    record.meshBodies.push_back(std::move(mesh));
    return;
  }

  // An empty name selects the model's static lists; any other name selects its groups, and a name
  // with no groups yields empty lists and therefore no bodies.
  const bool named = !colliderName.empty();
  std::vector<PlacedCollider> colliders =
      placeColliders(named ? groupList(model.boxGroups, colliderName) : model.staticBoxes,
                     named ? groupList(model.sphereGroups, colliderName) : model.staticSpheres,
                     named ? groupList(model.coneGroups, colliderName) : model.staticCones, scale,
                     physicsPos, rotation);
  for (PlacedCollider& collider : colliders) {
    // The record is looked up inside the loop, so an object with no colliders gets no record.
    PhysicsTestObjectRecord& record = objectRecords[objectID];
    record.objectID = objectID;
    PhysicsTestObjectRecord::ColliderBody body;
    body.shape = std::move(collider.shape);
    body.motionState = std::make_unique<PhysicsTestDynamicObjectMotionState>(collider.transform);
    btRigidBody::btRigidBodyConstructionInfo info(0.0, body.motionState.get(), body.shape.get(),
                                                  btVector3(0.0, 0.0, 0.0));
    body.body = std::make_unique<btRigidBody>(info);
    body.body->setUserPointer(&record);
    dynamicsWorld->addRigidBody(body.body.get());
    record.colliderBodies.push_back(std::move(body));
  }
}

PhysicsContactResult PhysicsTestWorld::contactTest(btCollisionShape& shape,
                                                   const btTransform& transform) {
  PhysicsTestDynamicObjectMotionState motionState(transform);
  PhysicsContactResult result;
  for (const VXContactResultCallback::Contact& contact :
       contactsOfShape(*dynamicsWorld, shape, motionState)) {
    // Terrain contacts only set the flag and add no id.
    if (hasTerrain && contact.body == terrainBody.get()) {
      result.hitTerrain = true;
      continue;
    }
    const auto* record = static_cast<const PhysicsTestObjectRecord*>(contact.body->getUserPointer());
    // A body without a user pointer is neither the terrain nor a recorded object, and it is
    // skipped.
    if (!record) continue;
    result.hitObject = true;
    // An object with several touching bodies appears once per body, in contact order by origin
    // distance.
    result.objectIDs.push_back(record->objectID);
  }
  return result;
}

PhysicsContactResult PhysicsTestWorld::boxTest(const glm::dvec3& centre,
                                               const glm::dmat3& rotation,
                                               const glm::dvec3& halfExtents) {
  // The half extents are used unconverted as physics units; only the centre is converted from
  // world units.
  btBoxShape box(toBtVector(halfExtents));
  return contactTest(box, physicsTransform(centre, rotation));
}

PhysicsContactResult PhysicsTestWorld::contactTestModelColliders(const glm::dvec3& pos,
                                                                 const glm::dmat3& rotation,
                                                                 double, const Model& model,
                                                                 const std::string& colliderName) {
  // The compound has no cones, so a name that only has cone groups produces no shape.
  auto boxes = model.boxGroups.find(colliderName);
  auto spheres = model.sphereGroups.find(colliderName);
  // Returns an empty result when neither group exists; when only one exists, groupList supplies an
  // empty list for the other.
  if (boxes == model.boxGroups.end() && spheres == model.sphereGroups.end()) return {};
  ColliderCompound shape = makeColliderCompound(groupList(model.boxGroups, colliderName),
                                                groupList(model.sphereGroups, colliderName));
  return contactTest(*shape.compound, physicsTransform(pos, rotation));
}
