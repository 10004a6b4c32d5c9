// Object path nodes from the generator's models on a real terrain: walk nodes on an object's own
// colliders, path nodes dropped onto walkable objects or the ground, the sea, and the 32-node
// limit; and the downward ground test itself.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

using pathunits::u;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class PathObjectNodes : public testing::Test {
 protected:
  // The graph over a region around the direction; difficulty indexes for the bridge and the wall.
  void build(const glm::dvec3& direction) {
    centre = direction;
    world.loadAround(direction);
    creator = &world.makeCreator();
    creator->nodeDifficultyIndexByObjectType[kBridgeType] = 2;
    creator->nodeDifficultyIndexByObjectType[kWallType] = 3;
    creator->applyGraphChanges();
    creator->applyGraphChanges();
  }
  // An object placed and its nodes built.
  const PathObject& place(uint64_t id, uint32_t type, const char* model, const glm::dvec3& pos) {
    world.objects.place(id, type, world.model(model), pos, PathWorld::upright(centre));
    creator->applyGraphChanges();
    return *creator->pathObjectFor(id);
  }
  glm::dvec3 modelPoint(const PathObject& object, const glm::dvec3& p) {
    return object.object->pos + object.object->rotation * (p * u);
  }

  PathWorld world;
  PathCreator* creator = nullptr;
  glm::dvec3 centre{0.0};
};

TEST_F(PathObjectNodes, ABridgeHasWalkNodesOnItsDeckAndPathNodesOnTheGroundBeyond) {
  build(landDirection(world.terrain()));
  const PathObject& bridge = place(0x35, kBridgeType, "bridge", world.ground(centre));
  ASSERT_EQ(bridge.pathNodes.size(), 10u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const ObjectPathNode& node = bridge.pathNodes[static_cast<size_t>(i)];
    const glm::dvec3 deckTop = modelPoint(bridge, glm::dvec3(-5.25 + 1.5 * i, 0.2, 0.0));
    EXPECT_LT(glm::distance(node.pos, deckTop), 0.01 * u);
    EXPECT_EQ(node.difficultyIndex, 2);
    EXPECT_EQ(node.faceID, faceIDForDirectionAtLevel(glm::normalize(modelPoint(bridge, glm::dvec3(-5.25 + 1.5 * i, 0.1, 0.0))),
                                                     world.terrain().levels - 1));
  }
  for (int i = 8; i < 10; ++i) {
    SCOPED_TRACE(i);
    const ObjectPathNode& node = bridge.pathNodes[static_cast<size_t>(i)];
    const glm::dvec3 top = modelPoint(bridge, glm::dvec3(i == 8 ? -6.75 : 6.75, 0.1, 0.0));
    EXPECT_TRUE(node.closeToGround);
    // On the terrain under the box, straight below its top.
    EXPECT_LT(glm::length(glm::cross(glm::normalize(node.pos), glm::normalize(top))), 1e-12);
    EXPECT_LT(glm::distance(node.pos, world.ground(top)), 0.01 * u);
    const PathCreator::GroundHit hit = creator->groundTest(top + glm::normalize(top) * (1.2 * u), 2.4 * u,
                                                          glm::normalize(top), bridge.object->currentFace);
    EXPECT_EQ(node.difficultyIndex, hit.difficultyIndex);
  }
}

TEST_F(PathObjectNodes, WalkNodesMoreThanAUnitUnderTheSeaAreDropped) {
  build(deepSeaDirection(world.terrain()));
  const glm::dvec3 seabed = world.ground(centre);
  ASSERT_LT(glm::length(seabed), 1.0 - 10.0 * u);
  struct Case {
    const char* name;
    glm::dvec3 pos;
    size_t nodes;
  };
  const Case cases[] = {
      {"on the sea bed", seabed, 0},
      // Floating at the surface: the deck is above it, the path nodes find the sea surface.
      {"at the surface", glm::normalize(centre), 10},
  };
  uint64_t id = 0x35;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathObject& bridge = place(id, kBridgeType, "bridge", c.pos);
    EXPECT_EQ(bridge.pathNodes.size(), c.nodes);
    id += 32;
  }
}

TEST_F(PathObjectNodes, PathNodesOnAWalkableObjectStandHighAndTakeItsDifficulty) {
  build(landDirection(world.terrain()));
  const glm::dvec3 ground = world.ground(centre);
  place(0x35, kWallType, "stoneWall", ground);

  // A row of 32 node boxes a unit above the wall's top, along it: the twelve over the wall land on
  // it; the others find nothing within reach.
  const glm::dvec3 up = glm::normalize(centre);
  const PathObject& raised = place(0x55, kRowType, "tests/path_nodes_32.glb", ground + up * (3.0 * u));
  ASSERT_EQ(raised.pathNodes.size(), 12u);
  for (const ObjectPathNode& node : raised.pathNodes) {
    EXPECT_FALSE(node.closeToGround);
    EXPECT_EQ(node.difficultyIndex, 3);
    EXPECT_NEAR(glm::length(node.pos) - glm::length(world.ground(node.pos)), 3.0 * u, 0.3 * u);
  }

  // The same row on the ground: every node rests on the terrain.
  const PathObject& onGround = place(0x75, kRowType, "tests/path_nodes_32.glb", world.groundNear(centre, 0.0, 8.0));
  ASSERT_EQ(onGround.pathNodes.size(), 32u);
  for (const ObjectPathNode& node : onGround.pathNodes) {
    EXPECT_TRUE(node.closeToGround);
    EXPECT_LT(glm::distance(node.pos, world.ground(node.pos)), 0.01 * u);
  }
}

TEST_F(PathObjectNodes, AtMostThirtyTwoNodesWithOneErrorLine) {
  build(landDirection(world.terrain()));
  const std::string error = "ERROR:32 or more nodes are not supported in a single model file. problem file:";
  uint64_t id = 0x35;
  for (const char* model : {"tests/path_nodes_32.glb", "tests/path_nodes_33.glb"}) {
    SCOPED_TRACE(model);
    LogCapture log;
    const PathObject& row = place(id, kRowType, model, world.ground(centre));
    EXPECT_EQ(row.pathNodes.size(), 32u);
    EXPECT_EQ(occurrences(log.contents(), error), 1u);
    EXPECT_TRUE(log.contains(error + row.object->model->name));
    world.objects.unload(id);
    id += 32;
  }
}

TEST_F(PathObjectNodes, TheGroundTestFindsWalkableBoxesWithinReachAndTheTerrainWithinTwoPointFourUnits) {
  build(landDirection(world.terrain()));
  const glm::dvec3 up = glm::normalize(centre);
  const glm::dvec3 ground = world.ground(centre);
  place(0x35, kWallType, "stoneWall", ground);
  TerrainFace* hint = world.objects.objects.at(0x35)->currentFace;
  const glm::dvec3 aside = world.groundNear(centre, 0.0, 5.0);
  const glm::dvec3 asideUp = glm::normalize(aside);

  struct Case {
    const char* name;
    glm::dvec3 start;
    glm::dvec3 up;
    double reach;
    bool found;
    double height;  // u
  };
  const Case cases[] = {
      {"the wall top within reach", ground + up * (3.5 * u), up, 1.0 * u, true, 3.0},
      {"the wall top beyond reach, the terrain beyond 2.4", ground + up * (4.5 * u), up, 1.0 * u, false, 0.0},
      {"the terrain 2.3 below, reach 1", aside + asideUp * (2.3 * u), asideUp, 1.0 * u, true, 0.0},
      {"the terrain 2.5 below, reach 10", aside + asideUp * (2.5 * u), asideUp, 10.0 * u, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathCreator::GroundHit hit = creator->groundTest(c.start, c.reach, c.up, hint);
    EXPECT_EQ(hit.found, c.found);
    if (!c.found) continue;
    EXPECT_NEAR(hit.height, c.height * u, 0.05 * u);
    if (c.height == 0.0) {
      // On the terrain: the index of the face's corner nearest the direction.
      EXPECT_EQ(hit.height, 0.0);
      const TerrainFaceVert* nearest = hit.face->verts[0];
      for (const TerrainFaceVert* corner : hit.face->verts) {
        if (glm::dot(corner->normalizedVert, c.up) > glm::dot(nearest->normalizedVert, c.up)) nearest = corner;
      }
      EXPECT_EQ(hit.difficultyIndex, creator->vertDifficultyIndex(nearest));
      EXPECT_GT(hit.difficultyIndex, 0);  // land types are harder than plain ground
    } else {
      EXPECT_EQ(hit.difficultyIndex, 3);
    }
  }
}

}  // namespace
}  // namespace server_test
