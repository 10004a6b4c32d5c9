#pragma once
// A short-lived collision world for the main thread's box and model-shaped queries, which run on
// snapshots of the terrain and the objects that the logic thread hands over (the main thread has
// no physics world of its own). Nothing is simulated in it.
//
// The query service drives it once per query, in this order: clearBodies; objectRecords.clear();
// addTerrainTriangle for every snapshot triangle near the query; addObjectShapes for every object
// of the query's physics set near it; createTerrainBody; then one or more tests.
//
// Unlike the physics world (Physics.h) its bodies carry no manager reports, keep the library's
// default collision filtering and friction (0.5), and have every bounding box updated; objects
// can be added as triangle meshes as well as collider shapes, and the terrain is one static
// triangle-mesh body.
//
// Used only on the main thread. Units: positions in world units, physics units inside (world
// units times 2^23); box half extents in physics units.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "objects/PhysicsCallbacks.h"

class Model;

// A collider body's motion state: it only keeps the transform.
class PhysicsTestDynamicObjectMotionState : public btMotionState {
 public:
  explicit PhysicsTestDynamicObjectMotionState(const btTransform& transform)
      : worldTransform(transform) {}
  void getWorldTransform(btTransform& transform) const override { transform = worldTransform; }
  void setWorldTransform(const btTransform& transform) override { worldTransform = transform; }

  btTransform worldTransform;
};

// The bodies of one object. Every body's user pointer points at its record, whose first field is
// the object id.
struct PhysicsTestObjectRecord {
  uint64_t objectID = 0;
  struct MeshBody {
    std::unique_ptr<btTriangleMesh> mesh;
    std::unique_ptr<btBvhTriangleMeshShape> shape;
    std::unique_ptr<btDefaultMotionState> motionState;
    std::unique_ptr<btRigidBody> body;  // last: released first
  };
  struct ColliderBody {
    std::unique_ptr<btCollisionShape> shape;
    std::unique_ptr<PhysicsTestDynamicObjectMotionState> motionState;
    std::unique_ptr<btRigidBody> body;
  };
  std::vector<MeshBody> meshBodies;
  std::vector<ColliderBody> colliderBodies;
};

class PhysicsTestWorld {
 public:
  PhysicsTestWorld();
  ~PhysicsTestWorld();
  PhysicsTestWorld(const PhysicsTestWorld&) = delete;
  PhysicsTestWorld& operator=(const PhysicsTestWorld&) = delete;

  // Removes every body from the world and deletes it with its shape, motion state and mesh, and
  // the terrain mesh; the records stay until the owner erases them.
  void clearBodies();
  // Adds one triangle (world units) to the terrain mesh of the query, its corners times 2^23,
  // merging corners that are already there.
  void addTerrainTriangle(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c);
  // One object's bodies at `pos` with `rotation` and `scale`. Mesh mode: one static triangle
  // mesh of the model's faces (nothing when it has none). Collider mode: a static body per
  // collider of the lists named `colliderName` (boxGroups, sphereGroups, coneGroups), or of the
  // static collider lists when the name is empty, placed as in the physics world. A model with
  // nothing to add makes no record.
  void addObjectShapes(uint64_t objectID, const Model& model, const glm::dmat3& rotation,
                       const glm::dvec3& pos, double scale, bool useMesh,
                       const std::string& colliderName);
  // The static terrain body over the terrain mesh; nothing without terrain triangles.
  void createTerrainBody();
  // What a box at `centre` with `rotation` and `halfExtents` touches: the terrain, and the ids of
  // the objects in contact order (once per body touched).
  PhysicsContactResult boxTest(const glm::dvec3& centre, const glm::dmat3& rotation,
                               const glm::dvec3& halfExtents);
  // The same for the model's boxes and spheres named `colliderName` at scale 1 (cones are not
  // used); an empty result when the model has neither list. Callers pass a further number after
  // the rotation, which is not used.
  PhysicsContactResult contactTestModelColliders(const glm::dvec3& pos, const glm::dmat3& rotation,
                                                 double unused, const Model& model,
                                                 const std::string& colliderName);

  std::unique_ptr<btBroadphaseInterface> broadphase;
  std::unique_ptr<btDefaultCollisionConfiguration> collisionConfiguration;
  std::unique_ptr<btCollisionDispatcher> dispatcher;
  std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
  std::unique_ptr<btDiscreteDynamicsWorld> dynamicsWorld;
  std::unique_ptr<btTriangleMesh> terrainMesh;  // physics units
  bool hasTerrain = false;
  std::map<uint64_t, PhysicsTestObjectRecord> objectRecords;
  std::unique_ptr<btBvhTriangleMeshShape> terrainShape;
  std::unique_ptr<btDefaultMotionState> terrainMotionState;
  std::unique_ptr<btRigidBody> terrainBody;

 private:
  PhysicsContactResult contactTest(btCollisionShape& shape, const btTransform& transform);
};
