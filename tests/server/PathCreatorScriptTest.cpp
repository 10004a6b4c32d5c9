// The script class "PathCreator" as the server scripts use it through "server/pathCreator": the
// bridge handed over during construction, physics sets, difficulties, the cylinder test and the
// debug dump of an object's connections.
#include <gtest/gtest.h>

#include <cstdio>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"

namespace server_test {
namespace {

using pathunits::u;

// Formats with 17 significant digits, which is enough for the Lua literal to read back as exactly
// the same double, so positions and sizes reach the scripts unrounded.
std::string luaNumber(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Each test gets its own world; `creator` points into `world`, which owns it, and is null until
// build() or a test makes it.
class PathCreatorScripts : public testing::Test {
 protected:
  // Used by tests that need no object to exist before the creator does; the first test does these
  // steps by hand so it can place a wall in between.
  void build() {
    centre = landDirection(world.terrain());
    world.loadAround(centre);
    creator = &world.makeCreator();
    creator->applyGraphChanges();
    creator->applyGraphChanges();
  }
  // Runs Lua with `pc` the bridge; the text's result (tostring), or its error message.
  std::string lua(const std::string& body) {
    // On success pcall's second value is the body's first return value, and on an error it is the
    // message, so both come back as text; a body that returns nothing gives "nil", which is why
    // the tests end with `return 'done'`.
    return eval(world.environment(),
                "(function() local pc = vxrequire('server/pathCreator').bridge "
                "local ok, result = pcall(function() " + body + " end) return result end)()");
  }

  PathWorld world;
  PathCreator* creator = nullptr;
  glm::dvec3 centre{0.0};
};

TEST_F(PathCreatorScripts, TheScriptsConfigureThePathCreatorBeforeTheGraphIsSeeded) {
  centre = landDirection(world.terrain());
  world.loadAround(centre);
  // An object loaded before the path creator exists qualifies only through the physics sets that
  // setBridge chooses.
  world.objects.place(0x35, kWallType, world.model("stoneWall"), world.ground(centre), PathWorld::upright(centre));
  creator = &world.makeCreator();
  // A non-nil bridge shows that the scripts ran while the creator was being made.
  EXPECT_EQ(lua("return pc == nil"), "false");
  // ASSERT rather than EXPECT, so the next line never dereferences a null record.
  ASSERT_NE(creator->pathObjectFor(0x35), nullptr);
  EXPECT_FALSE(creator->pathObjectFor(0x35)->pathFaceIDs.empty());
  // The game's step difficulties.
  EXPECT_EQ(creator->nodeDifficulties.at(0), 1.2f);
  EXPECT_EQ(creator->nodeDifficulties.at(4), 5.0f);
  // The terrain's hooks point at the creator while it lives, and destroying it clears these and
  // the object list's back-reference, as the next lines check.
  EXPECT_EQ(world.terrain().pathHooks, creator);

  world.destroyCreator();
  EXPECT_EQ(world.terrain().pathHooks, nullptr);
  EXPECT_EQ(world.objects.creator, nullptr);
}

TEST_F(PathCreatorScripts, NodeDifficultiesAreWrittenFromIndexOneAndIndexZeroIsAlways1_2) {
  build();
  // Index 0 is spoiled first, so that the empty call below is seen to reset it.
  creator->nodeDifficulties[0] = 9.0f;
  EXPECT_EQ(lua("pc:setPathNodeDifficulties({}) return 'done'"), "done");
  EXPECT_EQ(creator->nodeDifficulties.at(0), 1.2f);
  EXPECT_EQ(creator->nodeDifficulties.at(3), 3.0f);  // from setBridge, kept

  // The list's entry i lands at index i: entry 1 goes to 1 and entry 2 to 2, and index 3 keeps its
  // earlier 3.0.
  EXPECT_EQ(lua("pc:setPathNodeDifficulties({ {difficulty = 2}, {difficulty = 7.5} }) return 'done'"), "done");
  EXPECT_EQ(creator->nodeDifficulties.at(1), 2.0f);
  EXPECT_EQ(creator->nodeDifficulties.at(2), 7.5f);
  EXPECT_EQ(creator->nodeDifficulties.at(3), 3.0f);

  struct Bad {
    const char* call;
    const char* message;
  };
  for (const Bad& bad : {Bad{"pc:setPathNodeDifficulties({ {difficulty = 'hard'} })", "number expected, got string"},
                         Bad{"pc:setPathNodeDifficulties({ 4 })", "entry 1: table expected, got number"},
                         Bad{"pc:setPathNodeDifficulties(nil)", "table expected, got nil"}}) {
    SCOPED_TRACE(bad.call);
    // The call runs a second time only to print its full text when the fragment is missing.
    EXPECT_NE(lua(bad.call).find(bad.message), std::string::npos) << lua(bad.call);
  }

  // Indexes are 8 bits: a list of 300 stops at 255 instead of overwriting index 0.
  LogCapture log;
  // Entries 1 to 255 are written, so index 255 holds 255; entry 256 would wrap to index 0, and the
  // test expects it to be dropped with a warning instead.
  EXPECT_EQ(lua("local list = {} for i = 1, 300 do list[i] = {difficulty = i} end "
                "pc:setPathNodeDifficulties(list) return 'done'"),
            "done");
  EXPECT_EQ(creator->nodeDifficulties.at(0), 1.2f);
  EXPECT_EQ(creator->nodeDifficulties.at(255), 255.0f);
  EXPECT_TRUE(log.contains("WARNING:setPathNodeDifficulties"));
}

TEST_F(PathCreatorScripts, DifficultyIndexesByTypeSkipPairsThatAreNotNumbersAndKeepOtherEntries) {
  build();
  // Entries set beforehand show that the call merges into the maps rather than replacing them.
  creator->nodeDifficultyIndexByObjectType[11] = 7;
  creator->passDifficultyIndexByObjectType[30] = 1;
  // `[11] = 'hard'` (value not a number) and `x = 5` (key not a number) are skipped, so type 11
  // keeps 7; 255 and the negative type -4 are inside the accepted ranges.
  EXPECT_EQ(lua("pc:setPathDifficultyIndexesByObjectType({[10] = 3, [11] = 'hard', x = 5, [12] = 255, [-4] = 0}, "
                "{[12] = 4}) return 'done'"),
            "done");
  const std::unordered_map<int32_t, uint8_t> nodeIndexes{{10, 3}, {11, 7}, {12, 255}, {-4, 0}};
  const std::unordered_map<int32_t, uint8_t> passIndexes{{12, 4}, {30, 1}};
  EXPECT_EQ(creator->nodeDifficultyIndexByObjectType, nodeIndexes);
  EXPECT_EQ(creator->passDifficultyIndexByObjectType, passIndexes);

  // A number that is no integer in range is refused before either map changes: the earlier
  // entries of the same call are not kept.
  struct Refused {
    const char* tables;
    const char* mentions;
  };
  // The first case has a valid `[13] = 1` ahead of the bad 256, and the last puts its bad value
  // only in the pass table; in every case neither map changes, so all checks happen before any
  // write.
  const Refused refused[] = {
      {"{[13] = 1, [14] = 256}, {}", "a difficulty index must be an integer from 0 to 255, got 256"},
      {"{[14] = -1}, {}", "difficulty index"},
      {"{[14] = 2.5}, {}", "difficulty index"},
      {"{[14] = 0 / 0}, {}", "difficulty index"},
      {"{[14] = math.huge}, {}", "difficulty index"},
      {"{[13] = 1}, {[14] = 1e300}", "difficulty index"},
      {"{[2^31] = 1}, {}", "an object type must be an integer from -2147483648 to 2147483647"},
      {"{[-2^31 - 1] = 1}, {}", "object type"},
      {"{}, {[1.5] = 1}", "object type"},
      {"{[-math.huge] = 1}, {}", "object type"},
  };
  // After each refused call, both maps must still equal what the accepted call left.
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.tables);
    EXPECT_NE(lua(std::string("pc:setPathDifficultyIndexesByObjectType(") + c.tables + ")").find(c.mentions),
              std::string::npos);
    EXPECT_EQ(creator->nodeDifficultyIndexByObjectType, nodeIndexes);
    EXPECT_EQ(creator->passDifficultyIndexByObjectType, passIndexes);
  }
  for (const char* call : {"pc:setPathDifficultyIndexesByObjectType(nil, {})",
                           "pc:setPathDifficultyIndexesByObjectType({}, 5)"}) {
    SCOPED_TRACE(call);
    EXPECT_NE(lua(call).find("table expected"), std::string::npos);
  }
}

TEST_F(PathCreatorScripts, PhysicsSetsAreCopiedWhenSet) {
  build();
  // The set is changed after it has been copied, to show that the creator keeps its own copy.
  world.physics.setObjectTypesForPhysicsSet(5, {kFenceType});
  EXPECT_EQ(lua("pc:setPathColliderPhysicsSet(5) pc:setWalkablePhysicsSet(5) return 'done'"), "done");
  EXPECT_EQ(creator->pathColliderTypes, (std::unordered_set<int32_t>{kFenceType}));
  EXPECT_EQ(creator->walkableTypes, (std::unordered_set<int32_t>{kFenceType}));
  world.physics.setObjectTypesForPhysicsSet(5, {kPostType});
  EXPECT_EQ(creator->pathColliderTypes, (std::unordered_set<int32_t>{kFenceType}));

  // A set index without a set: an empty set, left behind in the physics world.
  EXPECT_EQ(lua("pc:setRoadObjectsPhysicsSet(9) return 'done'"), "done");
  EXPECT_TRUE(creator->roadObjectTypes.empty());
  // Asking for set 9 left an empty set registered in the physics world.
  EXPECT_TRUE(world.physics.physicsSets.count(9));
  EXPECT_NE(lua("pc:setRoadObjectsPhysicsSet('nine')").find("number expected"), std::string::npos);
}

// A type made passable after the edges were built changes nothing until the faces are rebuilt.
TEST_F(PathCreatorScripts, APassableTypeRestoresEdgesOnlyWhenItsFacesAreRebuilt) {
  build();
  // Counts every vert and face link held by every face and vertex, so that blocking or freeing
  // ground shows up as a change in the total.
  auto edgeCount = [&] {
    size_t count = 0;
    for (const auto& [id, connections] : creator->faceConnections) count += connections.verts.size() + connections.faces.size();
    for (const auto& [id, connections] : creator->vertConnections) count += connections.verts.size() + connections.faces.size();
    return count;
  };
  const size_t open = edgeCount();
  world.objects.place(0x35, kWallType, world.model("stoneWall"), world.ground(centre), PathWorld::upright(centre));
  creator->applyGraphChanges();
  const size_t walled = edgeCount();
  ASSERT_LT(walled, open);

  // Type keys go in as decimal numbers built from the constant, and 6 is the pass difficulty index
  // that the restored edges should carry.
  EXPECT_EQ(lua("pc:setPathDifficultyIndexesByObjectType({}, {[" + std::to_string(kWallType) + "] = 6}) return 'done'"),
            "done");
  creator->applyGraphChanges();
  // No face was marked changed, so applying changes rebuilds nothing and the wall still cuts the
  // same edges.
  EXPECT_EQ(edgeCount(), walled);

  // Marks each face the wall registered as changed, so that the next apply rebuilds exactly those
  // faces under the new passable type.
  for (FaceID id : creator->pathObjectFor(0x35)->pathFaceIDs) creator->faceChanged(world.terrain().getFaceWithID(id), true);
  creator->applyGraphChanges();
  EXPECT_EQ(edgeCount(), open);
  size_t passing = 0;
  for (const auto& [id, connections] : creator->faceConnections) {
    // Only face-to-vert edges are counted; at least one must carry index 6, which shows the freed
    // edges now pass the wall at a cost.
    for (const auto& [vertID, edge] : connections.verts) passing += edge.difficultyIndex == 6;
  }
  EXPECT_GT(passing, 0u);
}

TEST_F(PathCreatorScripts, TheCylinderTestOfTheScripts) {
  build();
  const glm::dvec3 ground = world.ground(centre);
  world.objects.place(0x35, kWallType, world.model("stoneWall"), ground, PathWorld::upright(centre));
  creator->applyGraphChanges();
  // The wall runs along the frame's x; a sweep along z crosses it, one along x beside it does not.
  const std::string across = "startGroundPos = " + luaVec3(world.groundNear(centre, 0.5, -3.0)) +
                             ", endGroundPos = " + luaVec3(world.groundNear(centre, 0.5, 3.0));
  const std::string beside = "startGroundPos = " + luaVec3(world.groundNear(centre, -2.0, 1.5)) +
                             ", endGroundPos = " + luaVec3(world.groundNear(centre, 2.0, 1.5));
  // Radius 0.2 u at height 0.8 u, which is the same single-part cylinder as the sweep defaults in
  // the path cylinder tests.
  const std::string cylinder = "radius = " + luaNumber(0.2 * u) + ", yOffset = " + luaNumber(0.8 * u);
  struct Case {
    std::string table;
    std::string result;
  };
  // Object IDs reach the scripts as hexadecimal strings, so '35' names 0x35; ignoring it clears
  // the crossing sweep.
  const Case cases[] = {
      {cylinder + ", " + across, "true"},
      {cylinder + ", " + beside, "false"},
      {cylinder + ", " + across + ", ignoreObjectID = '35'", "false"},
      // A start on a face that is not of the finest level finds no registered objects.
      {cylinder + ", startGroundPos = " + luaVec3(glm::normalize(centre + glm::dvec3(0.0, 0.0, 4e-5))) +
           ", endGroundPos = " + luaVec3(glm::normalize(centre + glm::dvec3(0.0, 1e-6, 4e-5))),
       "false"},
      {"yOffset = 0, " + across, "'radius': number expected, got nil"},
      {cylinder + ", endGroundPos = " + luaVec3(ground), "'startGroundPos': vec3 expected, got nil"},
      {cylinder + ", startGroundPos = {1, 2, 3}, endGroundPos = " + luaVec3(ground),
       "'startGroundPos': vec3 expected, got table"},
      {cylinder + ", " + across + ", ignoreObjectID = {}", "'ignoreObjectID': string expected, got table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Each result is matched by fragment, so error cases need only name the field and the type
    // that was found.
    const std::string result = lua("return pc:pathFindingCylinderTest({" + c.table + "})");
    EXPECT_NE(result.find(c.result), std::string::npos) << result;
  }
}

TEST_F(PathCreatorScripts, DebugConnectionsListAnObjectsNodesAndEdges) {
  build();
  // Two bridges side by side, a unit and a half apart: their walk nodes join each other.
  const glm::dvec3 a = world.ground(centre);
  const glm::dvec3 b = world.groundNear(centre, 0.0, 1.5);
  world.objects.place(0x35, kBridgeType, world.model("bridge"), a, PathWorld::upright(centre));
  world.objects.place(0x55, kBridgeType, world.model("bridge"), b, PathWorld::upright(centre));
  // A single path node on top of a wall: nothing within reach to join.
  Model lone;
  ColliderBox box;
  box.halfExtents = glm::vec3(0.2f, 0.1f, 0.2f);
  lone.pathNodeBoxes.push_back(box);
  const glm::dvec3 far = world.groundNear(centre, 0.0, -9.0);
  world.objects.place(0x75, kWallType, world.model("stoneWall"), far, PathWorld::upright(centre));
  world.objects.place(0x95, kRowType, &lone, far + glm::normalize(far) * (3.0 * u), PathWorld::upright(centre));
  creator->applyGraphChanges();
  ASSERT_EQ(creator->pathObjectFor(0x95)->pathNodes.size(), 1u);

  // An object with no connections gives nil, the same as an ID that is not known.
  EXPECT_EQ(lua("return pc:getDebugConnectionsForObject('95')"), "nil");
  EXPECT_EQ(lua("return pc:getDebugConnectionsForObject('1234')"), "nil");

  const PathObject& bridge = *creator->pathObjectFor(0x35);
  // Maps each of the bridge's node indexes to that node's links to verts, faces and other objects'
  // nodes.
  const auto& live = creator->objectConnections.at(0x35);
  size_t edges = 0;
  std::set<VertID> verts;
  std::set<FaceID> faces;
  std::set<std::pair<uint64_t, int32_t>> others;
  // Every link counts as an edge, including those back to the bridge itself, but only nodes of
  // other objects go into `others`; the sets make repeated targets count once, which is what the
  // script's lists hold.
  for (const auto& [index, connections] : live) {
    edges += connections.verts.size() + connections.faces.size();
    for (const auto& [id, edge] : connections.verts) verts.insert(id);
    for (const auto& [id, edge] : connections.faces) faces.insert(id);
    for (const auto& [id, nodes] : connections.objects) {
      edges += nodes.size();
      for (const auto& [other, edge] : nodes) {
        if (id != 0x35) others.insert({id, other});
      }
    }
  }
  ASSERT_FALSE(verts.empty());
  ASSERT_FALSE(others.empty());
  const std::string r = "local r = pc:getDebugConnectionsForObject('35') ";
  EXPECT_EQ(lua(r + "return #r.objectNodes .. ' ' .. #r.connections .. ' ' .. #r.verts .. ' ' .. #r.faces .. ' ' .. #r.objects"),
            std::to_string(bridge.pathNodes.size()) + " " + std::to_string(edges) + " " + std::to_string(verts.size()) +
                " " + std::to_string(faces.size()) + " " + std::to_string(others.size()));
  // The first node, the first line from it and the first vertex.
  char expected[200];
  // Both sides print with %.17g, so the x values must agree to the last bit.
  std::snprintf(expected, sizeof expected, "%.17g", bridge.pathNodes[0].pos.x);
  EXPECT_EQ(lua(r + "return string.format('%.17g', r.objectNodes[1].x)"), expected);
  // Each connection is a pair of points: [1] is the node it leaves (the first node) and [2] the
  // far end, which the test expects to be the first vertex linked from the first node in map
  // order.
  EXPECT_EQ(lua(r + "return string.format('%.17g', r.connections[1][1].x)"), expected);
  std::snprintf(expected, sizeof expected, "%.17g", live.begin()->second.verts.begin()->second.pos.x);
  EXPECT_EQ(lua(r + "return string.format('%.17g', r.connections[1][2].x)"), expected);
  // The test expects `r.objects[1]` to be the other object's node with the smallest (ID, node
  // index) pair, along with its closeToGround flag.
  const PathObject& neighbour = *creator->pathObjectFor(others.begin()->first);
  const ObjectPathNode& node = neighbour.pathNodes[static_cast<size_t>(others.begin()->second)];
  std::snprintf(expected, sizeof expected, "%.17g %s", node.pos.x, node.closeToGround ? "true" : "false");
  EXPECT_EQ(lua(r + "return string.format('%.17g', r.objects[1].pos.x) .. ' ' .. tostring(r.objects[1].closeToGround)"),
            expected);

  // An object queued for removal is not shown.
  world.objects.queuedForRemoval.insert(0x35);
  EXPECT_EQ(lua("return pc:getDebugConnectionsForObject('35')"), "nil");
}

}  // namespace
}  // namespace server_test
