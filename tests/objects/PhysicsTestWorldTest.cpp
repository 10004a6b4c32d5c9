// The main thread's physics test world: filled as the query service fills it (terrain triangles
// near the query, objects as colliders or meshes), tested with boxes and model colliders, and
// checked against the physics world's own box test for the same bodies.

#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "PhysicsTestSupport.h"
#include "objects/PhysicsTestWorld.h"
#include "terrain/TerrainFace.h"

namespace {

using namespace physics_test;

// Each test gets a fresh recording manager and test world. The frame is the shared surface frame,
// so the placeAbove offsets and the box orientations agree.
class PhysicsTestWorldTest : public testing::Test {
 protected:
  PhysicsTestWorldTest() : frame(surfaceFrame()) {}

  // Goes through the scripts' index and the manager's cache, so repeated calls for one name return
  // the same Model object.
  const Model& model(const char* name) { return *gom.getModel(modelIndex(name)); }
  // The leaf faces of the region terrain within `radius` physics units of the surface point.
  void addTerrainNearby(double radius) {
    // Only level-21 faces are taken. A face is kept when its centre, converted to physics units,
    // lies within radius of the surface point; radius 20 keeps centres within 20 / 8388608 world
    // units.
    for (const auto& [id, face] : regionTerrain().facesByLevel[21]) {
      if (glm::length(face->center - surfacePoint()) * kPhysicsScale > radius) continue;
      testWorld.addTerrainTriangle(face->verts[0]->pos, face->verts[1]->pos, face->verts[2]->pos);
    }
  }
  // A copy of the ids in the order they were found. The comparisons below are vector equality, so
  // both order and repeats count.
  std::vector<uint64_t> hitIDs(const PhysicsContactResult& result) { return result.objectIDs; }

  RecordingGOM gom;
  PhysicsTestWorld testWorld;
  glm::dmat3 frame;
};

TEST_F(PhysicsTestWorldTest, WithoutTerrainTrianglesThereIsNoTerrainBody) {
  // The test world has no triangles yet, so creating the terrain body must leave it null and the
  // terrain flag false.
  testWorld.createTerrainBody();
  EXPECT_EQ(testWorld.terrainBody, nullptr);
  EXPECT_FALSE(testWorld.hasTerrain);
  const PhysicsContactResult result =
      testWorld.boxTest(onSurface(0.0), frame, glm::dvec3(2.0, 2.0, 2.0));
  EXPECT_FALSE(result.hitTerrain);
  EXPECT_FALSE(result.hitObject);

  // With the triangles around the query the same box meets the ground.
  addTerrainNearby(20.0);
  testWorld.createTerrainBody();
  ASSERT_NE(testWorld.terrainBody, nullptr);
  EXPECT_TRUE(testWorld.boxTest(onSurface(0.0), frame, glm::dvec3(2.0, 2.0, 2.0)).hitTerrain);
  // With half-extent 2 along up, the box centred 5 units above the ground spans 3 to 7 units above
  // it, so it clears the ground. The box at 0 straddles the ground.
  EXPECT_FALSE(testWorld.boxTest(onSurface(5.0), frame, glm::dvec3(2.0, 2.0, 2.0)).hitTerrain);
}

TEST_F(PhysicsTestWorldTest, ModelsWithNothingToAddMakeNoRecord) {
  // None of these three calls should add anything: grass as colliders, an empty Model as a mesh,
  // and the crate asked for a group it has no entry for.
  testWorld.addObjectShapes(1, model("grass"), frame, placeAbove(5.0), 1.0, false, "");
  testWorld.addObjectShapes(2, Model(), frame, placeAbove(5.0), 1.0, true, "");
  testWorld.addObjectShapes(3, model("crate"), frame, placeAbove(5.0), 1.0, false, "noSuchGroup");
  EXPECT_TRUE(testWorld.objectRecords.empty());
  EXPECT_EQ(testWorld.dynamicsWorld->getNumCollisionObjects(), 0);
}

TEST_F(PhysicsTestWorldTest, CollidersAndMeshesAreFoundWithDefaultSettings) {
  // The crate as its static box, twice (an object with two collider bodies), and as its mesh.
  testWorld.addObjectShapes(4, model("crate"), frame, placeAbove(5.0), 1.0, false, "");
  // The same id is placed again 1.2 units east, so one record holds two collider bodies.
  testWorld.addObjectShapes(4, model("crate"), frame, placeAbove(5.0, 1.2), 1.0, false, "");
  // Scale 2 as a mesh puts object 5 at east 10 with its surface 1 unit either side of its axis.
  testWorld.addObjectShapes(5, model("crate"), frame, placeAbove(5.0, 10.0), 2.0, true, "");
  ASSERT_EQ(testWorld.objectRecords.at(4).colliderBodies.size(), 2u);
  ASSERT_EQ(testWorld.objectRecords.at(5).meshBodies.size(), 1u);
  const btRigidBody& collider = *testWorld.objectRecords.at(4).colliderBodies[0].body;
  const btRigidBody& mesh = *testWorld.objectRecords.at(5).meshBodies[0].body;
  // The test world gives both kinds of body a friction of 0.5.
  EXPECT_EQ(collider.getFriction(), 0.5);
  EXPECT_EQ(mesh.getFriction(), 0.5);
  // Here the user pointer holds the object id itself as a uint64_t.
  EXPECT_EQ(*static_cast<const uint64_t*>(collider.getUserPointer()), 4u);
  EXPECT_EQ(*static_cast<const uint64_t*>(mesh.getUserPointer()), 5u);

  // The query spans east −0.4 to 1.6, so it reaches both crate bodies, at east 0 and at east 1.2.
  // Each body contributes its id once, which gives 4 twice.
  EXPECT_EQ(hitIDs(testWorld.boxTest(placeAbove(5.5, 0.6), frame, glm::dvec3(1.0, 0.2, 0.2))),
            (std::vector<uint64_t>{4, 4}));
  // The mesh is the crate's surface at twice its size: 1 unit either side of its axis.
  EXPECT_EQ(hitIDs(testWorld.boxTest(placeAbove(6.0, 11.0), frame, glm::dvec3(0.1, 0.1, 0.1))),
            (std::vector<uint64_t>{5}));
  // The mesh spans east 9 to 11, so the query box, 12.4 to 12.6, is 1.4 units clear of it. The
  // earlier query, 10.9 to 11.1, straddles the surface at 11.
  EXPECT_TRUE(testWorld.boxTest(placeAbove(6.0, 12.5), frame, glm::dvec3(0.1, 0.1, 0.1)).objectIDs.empty());
}

TEST_F(PhysicsTestWorldTest, ModelCollidersTestBoxesAndSpheresOfTheGroup) {
  testWorld.addObjectShapes(6, model("crate"), frame, placeAbove(5.0), 1.0, false, "");
  // A hand-made probe with one entry in each of three groups, named "probe", "slab" and "cone".
  // The slab reuses the crate's first static box and the cone reuses the tree's first static cone.
  Model probe;
  probe.sphereGroups["probe"].push_back(ColliderSphere{glm::vec3(0.0f, 0.0f, 0.0f), 1.0f});
  probe.boxGroups["slab"].push_back(model("crate").staticBoxes.front());
  probe.coneGroups["cone"].push_back(model("tree").staticCones.front());

  struct Case {
    const char* name;
    glm::dvec3 at;
    bool touches;
  };
  // Each case selects a probe group by name and says whether it should reach crate 6. "none" names
  // a group the probe lacks, so it expects no contact.
  for (const Case& c : std::vector<Case>{{"probe", placeAbove(5.5, 1.3), true},
                                         {"probe", placeAbove(5.5, 1.8), false},
                                         {"slab", placeAbove(5.0, 0.8), true},
                                         {"cone", placeAbove(5.0), false},
                                         {"none", placeAbove(5.0), false}}) {
    SCOPED_TRACE(std::string(c.name) + (c.touches ? " touching" : " apart"));
    const PhysicsContactResult result = testWorld.contactTestModelColliders(c.at, frame, 0.0, probe, c.name);
    EXPECT_EQ(result.hitObject, c.touches);
    EXPECT_EQ(hitIDs(result), c.touches ? std::vector<uint64_t>{6} : std::vector<uint64_t>{});
  }
}

TEST_F(PhysicsTestWorldTest, BoxTestFindsWhatThePhysicsWorldFindsForTheSameBodies) {
  TestClock clock;
  auto physics = makePhysics(clock, gom);
  struct Placed {
    uint64_t id;
    const char* model;
    glm::dvec3 pos;
    double scale;
  };
  const std::vector<Placed> objects = {{3, "crate", placeAbove(4.0), 1.0},
                                       {4, "rock", placeAbove(4.0, 1.5), 1.5},
                                       {5, "tree", placeAbove(3.0, -2.0), 1.0},
                                       {9, "crate", placeAbove(4.0, 0.0, 1.3), 0.8},
                                       {9, "rock", placeAbove(4.2, 0.0, 2.4), 1.0}};
  for (const Placed& o : objects) {
    // The first placement of an id creates its record through addModelColliders. The second
    // placement of id 9 joins that record through addSubModelColliders, which mirrors the two
    // addObjectShapes calls under one id in the test world.
    if (physics->objectRecords.count(o.id)) {
      physics->addSubModelColliders(o.id, o.scale, o.pos, frame, model(o.model));
    } else {
      physics->addModelColliders(o.id, 1, o.scale, o.pos, frame, model(o.model));
    }
    testWorld.addObjectShapes(o.id, model(o.model), frame, o.pos, o.scale, false, "");
  }
  // A radius of 30 units covers every query, and the farthest one is only 6 units east.
  addTerrainNearby(30.0);
  testWorld.createTerrainBody();

  struct Query {
    glm::dvec3 centre;
    glm::dvec3 halfExtents;
  };
  int withObjects = 0, withTerrain = 0;
  for (const Query& q : std::vector<Query>{{placeAbove(4.5), {0.3, 0.3, 0.3}},
                                           {placeAbove(4.5, 0.5, 1.0), {2.0, 1.0, 2.0}},
                                           {placeAbove(4.0, -2.0), {0.5, 2.0, 0.5}},
                                           {onSurface(0.0, 6.0), {1.0, 1.0, 1.0}},
                                           {onSurface(1.0, 0.0), {3.0, 3.5, 3.0}},
                                           {placeAbove(20.0), {1.0, 1.0, 1.0}}}) {
    const PhysicsContactResult inTestWorld = testWorld.boxTest(q.centre, frame, q.halfExtents);
    const PhysicsContactResult inPhysics = physics->boxTest(q.centre, frame, q.halfExtents, false, std::nullopt);
    // The comparison includes order, so both worlds must report the bodies in the same sequence.
    EXPECT_EQ(inTestWorld.objectIDs, inPhysics.objectIDs);
    EXPECT_EQ(inTestWorld.hitObject, inPhysics.hitObject);
    EXPECT_EQ(inTestWorld.hitTerrain, inPhysics.hitTerrain);
    // The bools add as 0 or 1, which counts the queries that had each kind of contact.
    withObjects += inPhysics.hitObject;
    withTerrain += inPhysics.hitTerrain;
  }
  // The queries cover both kinds of contact.
  EXPECT_GE(withObjects, 3);
  EXPECT_GE(withTerrain, 2);
}

TEST_F(PhysicsTestWorldTest, ClearBodiesEmptiesTheWorldAndKeepsTheRecords) {
  addTerrainNearby(10.0);
  testWorld.createTerrainBody();
  testWorld.addObjectShapes(7, model("crate"), frame, placeAbove(5.0), 1.0, false, "");
  testWorld.addObjectShapes(8, model("rock"), frame, placeAbove(5.0, 3.0), 1.0, true, "");
  // Clearing removes the bodies, including the terrain's, but keeps each record with its body
  // lists emptied.
  testWorld.clearBodies();
  EXPECT_EQ(testWorld.dynamicsWorld->getNumCollisionObjects(), 0);
  EXPECT_EQ(testWorld.terrainMesh, nullptr);
  EXPECT_FALSE(testWorld.hasTerrain);
  EXPECT_EQ(testWorld.objectRecords.size(), 2u);
  EXPECT_TRUE(testWorld.objectRecords.at(7).colliderBodies.empty());
  EXPECT_TRUE(testWorld.objectRecords.at(8).meshBodies.empty());

  // The next query starts afresh.
  testWorld.objectRecords.clear();
  testWorld.addObjectShapes(7, model("crate"), frame, placeAbove(5.0), 1.0, false, "");
  // The earlier triangles went with clearBodies and no new ones were added, so no terrain body is
  // created.
  testWorld.createTerrainBody();
  EXPECT_EQ(testWorld.terrainBody, nullptr);
  EXPECT_EQ(hitIDs(testWorld.boxTest(placeAbove(5.5), frame, glm::dvec3(0.2, 0.2, 0.2))),
            std::vector<uint64_t>{7});
}

}  // namespace
