// How the path graph follows the terrain and the objects: faces merged while queued, objects
// created, entering physics, changing type and leaving, registration on the finest faces around an
// object, and the distances at which object path nodes are joined.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

using pathunits::u;

// Checks how the path creator keeps its graph in step with the terrain and the objects, on a
// PathWorld loaded to the finest level around a land direction. Each test drives the terrain
// through loadAround, or the object recorder through create, enterPhysics, changeType, place and
// unload. It then reads the creator's queues (graphChanges, facesToReconnect), its connection maps
// and its graph copies. A change is written into every entry of graphChanges, and
// applyGraphChanges is called twice before both copies are checked, just as the fixture does once
// so each test starts from a settled graph.
class PathUpkeep : public testing::Test {
 protected:
  // Two exchanges right after building the creator let both graph copies take in the loaded region
  // before any test runs; world owns the creator, so the pointer stays valid until destroyCreator.
  void SetUp() override {
    land = landDirection(world.terrain());
    world.loadAround(land);
    creator = &world.makeCreator();
    creator->applyGraphChanges();
    creator->applyGraphChanges();
  }
  int levels() { return world.terrain().levels; }
  // Normalizes because faces are looked up by unit direction, while ground points are in world
  // units.
  TerrainFace* leaf(const glm::dvec3& p) { return world.terrain().loadedLeafForDirection(glm::normalize(p)); }
  // True only if objectsNearFace lists, for that face, a PathObject whose game object has this id;
  // a face with no entry counts as not registered.
  bool registeredOn(uint64_t id, FaceID face) {
    auto entry = creator->objectsNearFace.find(face);
    if (entry == creator->objectsNearFace.end()) return false;
    for (PathObject* object : entry->second) {
      if (object->object->uniqueID == id) return true;
    }
    return false;
  }
  // Looks at every face key of objectsNearFace; used after unload to show that no face still lists
  // the id.
  bool registeredAnywhere(uint64_t id) {
    for (const auto& [face, objects] : creator->objectsNearFace) {
      if (registeredOn(id, face)) return true;
    }
    return false;
  }
  // The finest faces reachable from the face in at most two steps through shared corners.
  std::set<FaceID> twoStepsAround(TerrainFace* start) {
    // Two rings outward: each step gathers finest-level faces sharing a corner with the current
    // ring. insert().second keeps a face from being expanded twice, and the start face is counted
    // whatever its level.
    std::set<FaceID> found{start->uniqueID};
    std::vector<TerrainFace*> ring{start};
    for (int step = 0; step < 2; ++step) {
      std::vector<TerrainFace*> next;
      for (TerrainFace* face : ring) {
        for (TerrainFaceVert* corner : face->verts) {
          for (const auto& [id, around] : corner->faces) {
            // Only faces at levels() - 1, the finest level, are taken, since those are the faces
            // the creator registers objects on.
            if (around->level == levels() - 1 && found.insert(id).second) next.push_back(around);
          }
        }
      }
      ring = next;
    }
    return found;
  }

  PathWorld world;
  PathCreator* creator = nullptr;
  glm::dvec3 land{0.0};
};

// Queues a finest face, then merges it away before any exchange. The queue keeps the stale id, and
// the change records name the parent instead of the face and list the id as removed. After two
// exchanges the parent is a node with no connections and the id is gone everywhere.
TEST_F(PathUpkeep, AFaceMergedWhileQueuedIsIgnoredAndItsParentBecomesAConnectionlessNode) {
  TerrainFace* face = leaf(land);
  ASSERT_EQ(face->level, levels() - 1);
  const FaceID id = face->uniqueID;
  TerrainFace* parent = face->parent;
  // The assertion below checks that this call put the id into facesToReconnect before the merge.
  creator->faceChanged(face, true);
  ASSERT_TRUE(creator->facesToReconnect.count(id));

  // After this, `face` must not be followed; only `id` and `parent` are used.
  world.loadAround(land, levels() - 2);  // the finest faces merge into their parents
  ASSERT_EQ(world.terrain().getFaceWithID(id), nullptr);
  ASSERT_FALSE(parent->isSplit());
  // The stale id stays queued until applyGraphChanges, which must pass over it, since no face has
  // that id any more.
  EXPECT_TRUE(creator->facesToReconnect.count(id));
  for (const PathGraphChanges& record : creator->graphChanges) {
    EXPECT_TRUE(record.changedFaces.count(parent));
    EXPECT_TRUE(record.removedFaceIds.count(id));
    EXPECT_FALSE(record.changedFaces.count(face));
  }

  creator->applyGraphChanges();
  creator->applyGraphChanges();
  EXPECT_TRUE(creator->facesToReconnect.empty());
  for (const auto& copy : creator->graphs) {
    EXPECT_FALSE(copy->faces.count(id));
    ASSERT_TRUE(copy->faces.count(parent->uniqueID));
    EXPECT_TRUE(copy->faces.at(parent->uniqueID).connections.empty());
  }
  EXPECT_FALSE(creator->faceConnections.count(id));
}

// An object created but not yet in physics only cuts the edges of its finest face. Entering
// physics builds its PathObject, registers it on the faces two steps around and queues those faces
// for reconnection.
TEST_F(PathUpkeep, ACreatedObjectCutsItsFacesUntilItEntersPhysics) {
  const glm::dvec3 where = world.ground(land);
  TerrainFace* current = leaf(where);
  ASSERT_FALSE(creator->faceConnections.at(current->uniqueID).verts.empty());
  PathTestObject& wall = world.objects.create(0x35, kWallType, world.model("stoneWall"), where,
                                              PathWorld::upright(where));
  // Each face gaining the id is marked changed; the finest one is cut and not queued.
  for (TerrainFace* face = current; face->level >= 13; face = face->parent) {
    // The recorder fills object sets from the leaf up to level 13, so each of those faces must
    // show as changed in every record.
    for (const PathGraphChanges& record : creator->graphChanges) EXPECT_TRUE(record.changedFaces.count(face));
  }
  EXPECT_TRUE(creator->faceConnections.at(current->uniqueID).verts.empty());
  EXPECT_TRUE(creator->facesToReconnect.empty());
  // No PathObject exists yet; entering physics is what makes one.
  EXPECT_EQ(creator->pathObjectFor(0x35), nullptr);

  world.objects.enterPhysics(wall);
  // Computed from the same leaf after entering physics, to compare with the faces the creator
  // chose.
  const std::set<FaceID> around = twoStepsAround(current);
  ASSERT_NE(creator->pathObjectFor(0x35), nullptr);
  EXPECT_EQ(creator->pathObjectFor(0x35)->pathFaceIDs, around);
  EXPECT_EQ(creator->facesToReconnect, around);
  for (FaceID id : around) EXPECT_TRUE(registeredOn(0x35, id));
  for (const PathGraphChanges& record : creator->graphChanges) {
    EXPECT_TRUE(record.changedObjects.count(creator->pathObjectFor(0x35)));
  }

  creator->applyGraphChanges();
  EXPECT_TRUE(creator->facesToReconnect.empty());
  // The face is joined again, except across the wall: the wall, 6 units long, stands across the
  // middle of faces about 4.4 units wide, so some of their edges are cut.
  size_t edges = 0;
  for (FaceID id : around) edges += creator->faceConnections[id].verts.size();
  EXPECT_GT(edges, 0u);
  // 3 * around.size() stands for every face keeping three vertex edges, so a lower total shows the
  // wall removed some.
  EXPECT_LT(edges, 3 * around.size());
}

// One object per case: only a static wall with colliders, of a collider-set type and with a model
// that is not skinned, gets a PathObject and a registration on its leaf. After unload, no face
// lists it in any case.
TEST_F(PathUpkeep, OnlyQualifyingObjectsAreRegistered) {
  const glm::dvec3 where = world.ground(land);
  struct Case {
    const char* name;
    uint32_t type;
    bool dynamic;
    int32_t physicsType;
    const char* model;
    bool registered;
  };
  const Case cases[] = {
      {"a wall", kWallType, false, PHYSICS_TYPE_STATIC_MODEL_COLLIDERS, "stoneWall", true},
      {"a type outside the path colliders", kOtherType, false, PHYSICS_TYPE_STATIC_MODEL_COLLIDERS, "stoneWall", false},
      {"a dynamic object", kWallType, true, PHYSICS_TYPE_STATIC_MODEL_COLLIDERS, "stoneWall", false},
      {"no physics", kWallType, false, PHYSICS_TYPE_NONE, "stoneWall", false},
      {"a skinned model", kWallType, false, PHYSICS_TYPE_STATIC_MODEL_COLLIDERS, "walker", false},
  };
  // Each case takes a new id 32 above the last, so a leftover from an earlier case cannot be
  // mistaken for this one.
  uint64_t id = 0x35;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathTestObject& object = world.objects.create(id, c.type, world.model(c.model), where, PathWorld::upright(where),
                                                  c.physicsType);
    // Set between create and enterPhysics, so the flag is already in place when the creator hears
    // of the object entering physics.
    object.dynamicPhysics = c.dynamic;
    world.objects.enterPhysics(object);
    EXPECT_EQ(creator->pathObjectFor(id) != nullptr, c.registered);
    EXPECT_EQ(registeredOn(id, object.currentFace->uniqueID), c.registered);
    world.objects.unload(id);
    EXPECT_EQ(creator->pathObjectFor(id), nullptr);
    EXPECT_FALSE(registeredAnywhere(id));
    id += 32;
  }
}

// An object whose type is outside the collider set is ignored until changeType makes it a wall.
// That registers it on the two-step faces and dirties the change records. Changing it back removes
// the record and queues the same faces again, and after two exchanges the object is gone from both
// graph copies.
TEST_F(PathUpkeep, ATypeChangeBringsAnObjectInAndTakesItOut) {
  const glm::dvec3 where = world.ground(land);
  PathTestObject& object = world.objects.create(0x35, kOtherType, world.model("stoneWall"), where,
                                                PathWorld::upright(where));
  world.objects.enterPhysics(object);
  // Flushes whatever entering physics queued, so leftover work cannot stand in for a registration.
  creator->applyGraphChanges();
  EXPECT_EQ(creator->pathObjectFor(0x35), nullptr);

  world.objects.changeType(object, kWallType);
  PathObject* record = creator->pathObjectFor(0x35);
  ASSERT_NE(record, nullptr);
  // Copied because the second type change destroys the record, and its faces are still needed
  // after that.
  const std::set<FaceID> faces = record->pathFaceIDs;
  EXPECT_EQ(faces, twoStepsAround(object.currentFace));
  for (FaceID id : faces) EXPECT_TRUE(registeredOn(0x35, id));
  for (const PathGraphChanges& record : creator->graphChanges) EXPECT_TRUE(record.dirty);
  creator->applyGraphChanges();
  creator->applyGraphChanges();
  EXPECT_TRUE(creator->graphs[0]->objects.count(0x35));

  world.objects.changeType(object, kOtherType);
  EXPECT_EQ(creator->pathObjectFor(0x35), nullptr);
  EXPECT_EQ(creator->facesToReconnect, faces);
  for (FaceID id : faces) EXPECT_FALSE(registeredOn(0x35, id));
  for (const PathGraphChanges& record : creator->graphChanges) EXPECT_TRUE(record.removedObjectIds.count(0x35));
  creator->applyGraphChanges();
  creator->applyGraphChanges();
  EXPECT_FALSE(creator->graphs[0]->objects.count(0x35));
  EXPECT_FALSE(creator->graphs[1]->objects.count(0x35));
}

// Objects standing where new finest faces appear are registered on them as the faces are made;
// dynamic ones never are.
TEST_F(PathUpkeep, NewFinestFacesTakeTheObjectsStandingOnThem) {
  // With the creator gone, the objects below are placed while no creator hears of them, so
  // makeCreator must find them among the loaded objects.
  world.destroyCreator();
  // A small z offset leads to a spot the fixture's load did not refine to the finest level, as the
  // assertion confirms.
  const glm::dvec3 elsewhere = glm::normalize(land + glm::dvec3(0.0, 0.0, 4e-5));
  ASSERT_LT(leaf(elsewhere)->level, levels() - 1);
  const glm::dvec3 where = world.ground(elsewhere);
  world.objects.place(0x35, kWallType, world.model("stoneWall"), where, PathWorld::upright(where));
  PathTestObject& rolling = world.objects.create(0x55, kWallType, world.model("stoneWall"), where,
                                                 PathWorld::upright(where));
  rolling.dynamicPhysics = true;
  world.objects.enterPhysics(rolling);
  creator = &world.makeCreator();
  // Its face is not of the finest level: it is known, and registered nowhere.
  ASSERT_NE(creator->pathObjectFor(0x35), nullptr);
  EXPECT_TRUE(creator->pathObjectFor(0x35)->pathFaceIDs.empty());

  // Refining here makes finest faces under the wall. The recorder moves the wall into the new
  // child and the creator registers it there; the dynamic object stays out.
  world.loadAround(elsewhere);
  TerrainFace* current = world.objects.objects.at(0x35)->currentFace;
  ASSERT_EQ(current->level, levels() - 1);
  ASSERT_NE(creator->pathObjectFor(0x35), nullptr);
  EXPECT_TRUE(registeredOn(0x35, current->uniqueID));
  EXPECT_EQ(creator->pathObjectFor(0x55), nullptr);
  creator->applyGraphChanges();
  creator->applyGraphChanges();
  EXPECT_TRUE(creator->pathObjectFor(0x35)->pathNodes.empty());  // a wall has no path nodes
  EXPECT_TRUE(creator->graphs[0]->objects.count(0x35));
}

// A model with 32 path nodes on the ground, half a unit apart, gives edges within the one object
// in both directions up to the threshold. Each edge records the target position and a length, and
// is not a terminator.
TEST_F(PathUpkeep, TwoPathNodesOfOneObjectAreJoinedBothWaysWithinTheThreshold) {
  const glm::dvec3 where = world.ground(land);
  world.objects.place(0x35, kRowType, world.model("tests/path_nodes_32.glb"), where, PathWorld::upright(where));
  creator->applyGraphChanges();
  const PathObject* record = creator->pathObjectFor(0x35);
  ASSERT_EQ(record->pathNodes.size(), 32u);
  ASSERT_TRUE(record->pathNodes[0].closeToGround);
  const auto& nodes = creator->objectConnections.at(0x35);
  auto joined = [&](int a, int b) {
    auto from = nodes.find(a);
    if (from == nodes.end()) return false;
    auto edges = from->second.objects.find(0x35);
    return edges != from->second.objects.end() && edges->second.count(b) != 0;
  };
  // Half a unit apart on the ground: joined up to 3.5 units, never to itself.
  struct Pair {
    int a, b;
    bool joined;
  };
  // At half-unit spacing, 10-11 span 0.5 u, 10-16 span 3.0 and 10-18 span 4.0, on either side of
  // 3.5.
  for (const Pair& p : {Pair{10, 11, true}, Pair{10, 16, true}, Pair{10, 18, false}, Pair{10, 10, false}}) {
    SCOPED_TRACE(testing::Message() << p.a << "-" << p.b);
    EXPECT_EQ(joined(p.a, p.b), p.joined);
    EXPECT_EQ(joined(p.b, p.a), p.joined);
  }
  const PathEdge& edge = nodes.at(10).objects.at(0x35).at(11);
  const glm::dvec3 n = record->pathNodes[10].pos;
  const glm::dvec3 m = record->pathNodes[11].pos;
  EXPECT_EQ(edge.pos, m);
  // Length is the change in distance from the planet centre plus the straight distance, scaled by
  // 8388608. For example, two ground nodes of equal height 0.5 u apart give 0.5 u × 8388608,
  // stored as float.
  EXPECT_EQ(edge.length, static_cast<float>((std::fabs(glm::length(m) - glm::length(n)) + glm::length(m - n)) * 8388608.0));
  EXPECT_EQ(edge.terminator, false);
}

// The distances at which path nodes of two objects, and a node and a terrain vertex, are joined,
// on records made for the purpose: objects without colliders, so no sweep is blocked.
TEST_F(PathUpkeep, NodesAreJoinedWithinTheirThresholdsAndNeverNearerThanFourTenths) {
  // Two hand-made PathObjects, one node each, are listed under this face id in objectsNearFace.
  // connectObject is then run on the first with empty further arguments, and disconnectObject
  // undoes each case.
  const FaceID where = 0x2a5;
  const glm::dvec3 base = glm::normalize(land);
  // Crossing base with the z axis gives a direction perpendicular to base, along which b's node is
  // moved distance * u away.
  const glm::dvec3 side = glm::normalize(glm::cross(base, glm::dvec3(0.0, 0.0, 1.0)));
  struct Case {
    const char* name;
    bool closeA, closeB, roadA, roadB;
    double distance;  // u
    bool joined;
  };
  // The pairs fix the thresholds: 3.5 u for two ground nodes, 1.8 u when one is above the ground,
  // 4.5 u for two road nodes, and none under 0.4 u. At 4.4 u with only one road, the ground limit
  // of 3.5 applies.
  const Case cases[] = {
      {"both on the ground", true, true, false, false, 3.4, true},
      {"both on the ground, too far", true, true, false, false, 3.6, false},
      {"one above the ground", true, false, false, false, 1.7, true},
      {"one above the ground, too far", true, false, false, false, 1.9, false},
      {"two roads", false, false, true, true, 4.4, true},
      {"two roads, too far", false, false, true, true, 4.6, false},
      {"one road only", true, true, true, false, 4.4, false},
      {"nearer than 0.4", true, true, false, false, 0.35, false},
      {"just beyond 0.4", true, true, false, false, 0.45, true},
  };
  uint64_t id = 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathTestObject a, b;
    a.uniqueID = id += 32;
    b.uniqueID = id += 32;
    a.objectTypeIndex = c.roadA ? kRoadType : kRowType;
    b.objectTypeIndex = c.roadB ? kRoadType : kRowType;
    a.normalizedPos = b.normalizedPos = base;
    PathObject ra, rb;
    ra.object = &a;
    rb.object = &b;
    // The last field is the node's difficulty index, 1 for a and 4 for b, read back on the edges
    // below.
    ra.pathNodes = {ObjectPathNode{base, where, c.closeA, 1}};
    rb.pathNodes = {ObjectPathNode{base + side * (c.distance * u), where, c.closeB, 4}};
    creator->objectsNearFace[where] = {&ra, &rb};

    creator->connectObject(ra, {}, {}, {});
    // operator[] inserts empty entries where none exist, so a missing edge reads as 0 instead of
    // throwing as at() would.
    const bool forward = creator->objectConnections[a.uniqueID][0].objects[b.uniqueID].count(0) != 0;
    const bool back = creator->objectConnections[b.uniqueID][0].objects[a.uniqueID].count(0) != 0;
    EXPECT_EQ(forward, c.joined);
    EXPECT_EQ(back, c.joined);
    if (forward) {
      // Each direction takes the larger of its target's index and the sweep's.
      EXPECT_EQ(creator->objectConnections[a.uniqueID][0].objects[b.uniqueID][0].difficultyIndex, 4);
      // b to a takes a's index 1, so the sweep's index was no larger than 1 here.
      EXPECT_EQ(creator->objectConnections[b.uniqueID][0].objects[a.uniqueID][0].difficultyIndex, 1);
    }
    creator->disconnectObject(ra);
    creator->disconnectObject(rb);
    // The records are stack objects that die at the end of this iteration, so the face entry is
    // erased to keep later calls from reaching them.
    creator->objectsNearFace.erase(where);
  }

  // A terrain vertex: 3.5 units from a node on the ground, 1.8 from one above it.
  struct VertCase {
    bool close;
    double distance;
    bool joined;
  };
  for (const VertCase& c : {VertCase{true, 3.4, true}, VertCase{true, 3.6, false}, VertCase{false, 1.7, true},
                            VertCase{false, 1.9, false}, VertCase{true, 0.35, false}}) {
    SCOPED_TRACE(testing::Message() << c.close << " " << c.distance);
    PathTestObject a;
    a.uniqueID = id += 32;
    a.normalizedPos = base;
    PathObject ra;
    ra.object = &a;
    ra.pathNodes = {ObjectPathNode{base, where, c.close, 2}};
    // A stack vertex with both normalizedVert and pos set, given to connectObject as its only
    // vertex.
    TerrainFaceVert vert;
    vert.uniqueID = 0x4321;
    vert.normalizedVert = glm::normalize(base + side * (c.distance * u));
    vert.pos = base + side * (c.distance * u);
    creator->connectObject(ra, {}, {}, {&vert});
    EXPECT_EQ(creator->objectConnections[a.uniqueID][0].verts.count(vert.uniqueID) != 0, c.joined);
    EXPECT_EQ(creator->vertConnections[vert.uniqueID].objects.count(a.uniqueID) != 0, c.joined);
    creator->disconnectObject(ra);
    // Disconnecting must clear the vertex's side of the edge too, not only the object's.
    EXPECT_TRUE(creator->vertConnections[vert.uniqueID].objects.empty());
  }
}

}  // namespace
}  // namespace server_test
