// Path requests on a real server terrain loaded to its finest level, answered by the path
// creator's four real search threads: the answers "getPath" gives at once, filing per requester,
// the hand-over to idle threads, the start and goal connections, and the "Path" classes as the
// scripts' callbacks receive them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"
#include "common/TestSupport.h"

namespace server_test {
namespace {

using pathunits::u;

class PathRequests : public testing::Test {
 protected:
  void SetUp() override {
    centre = landDirection(world.terrain());
    world.loadAround(centre);
    creator = &world.makeCreator();
    creator->applyGraphChanges();
    creator->applyGraphChanges();
    scripting_test::run(world.environment(),
                        "answers = {} calls = {} "
                        "function record(name) return function(path) answers[name] = path calls[#calls + 1] = name end end");
  }

  // pc:getPath(...) with the callback record(name); the error text, or "" when it returned.
  std::string getPath(const std::string& requester, const std::string& goalObject, const glm::dvec3& start,
                      const glm::dvec3& goal, int type, double distance, const std::string& name) {
    char tail[96];
    std::snprintf(tail, sizeof tail, ", %d, %.17g, record('%s'))", type, distance, name.c_str());
    return lua("pc:getPath('" + requester + "', '" + goalObject + "', " + luaVec3(start) + ", " + luaVec3(goal) + tail +
               " return ''");
  }
  // Runs Lua with `pc` the bridge; its result (tostring) or its error message.
  std::string lua(const std::string& body) {
    return eval(world.environment(),
                "(function() local pc = vxrequire('server/pathCreator').bridge "
                "local ok, result = pcall(function() " + body + " end) return result end)()");
  }
  bool answered(const std::string& name) { return lua("return answers['" + name + "'] ~= nil") == "true"; }
  // Server ticks (update only) until the answer is in.
  bool updateUntil(const std::string& name) {
    for (int i = 0; i < 5000; ++i) {
      if (answered(name)) return true;
      creator->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The answer's fields as "valid nodeCount complete inaccessible difficulty".
  std::string fields(const std::string& name) {
    return lua("local p = answers['" + name + "'] return tostring(p.valid) .. ' ' .. p.nodeCount .. ' ' .. "
               "tostring(p.complete) .. ' ' .. tostring(p.inaccessible) .. ' ' .. p.difficulty");
  }
  glm::dvec3 nodePos(const std::string& name, int index) {
    const std::string at = "answers['" + name + "']:getNode(" + std::to_string(index) + ").pos";
    glm::dvec3 v;
    for (int k = 0; k < 3; ++k) {
      v[k] = std::stod(lua("return string.format('%.17g', " + at + "." + "xyz"[k] + ")"));
    }
    return v;
  }
  TerrainFace* finestFaceAt(const glm::dvec3& direction) { return world.terrain().loadedLeafForDirection(glm::normalize(direction)); }

  PathWorld world;
  PathCreator* creator = nullptr;
  glm::dvec3 centre{0.0};
};

// Each of these answers comes through the callback before getPath returns.
TEST_F(PathRequests, ImmediateAnswersArriveBeforeGetPathReturns) {
  const glm::dvec3 start = world.ground(centre);
  const glm::dvec3 unloaded = world.ground(deepSeaDirection(world.terrain()));
  struct Case {
    const char* name;
    glm::dvec3 start, goal;
    const char* goalObject;
    int type;
    double distance;
    const char* fields;
    std::vector<const char*> logLines;
  };
  const Case cases[] = {
      {"same", start, start + glm::dvec3(0.05 * u, 0.0, 0.0), "0", 0, 0.0, "true 1 true false 1", {}},
      {"invalid", unloaded, start, "0", 0, 0.0, "false 0 true false 1",
       {"ERROR:Terrain start face not loaded for start position", "WARNING:invalid start for getPath"}},
      // Type 3 with a distance below every face's node: the goal joins nothing, even after the
      // anchor has loaded its terrain.
      {"inaccessible", start, world.groundNear(centre, 30.0, 0.0), "35", 3, 1e-9, "false 0 true true 1",
       {"goal node found no connections. Adding anchor and trying again.",
        "WARNING:goal node still found no connections. Returning inaccessible"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const size_t anchorsBefore = world.terrain().temporaryAnchors.size();
    EXPECT_EQ(getPath("30", c.goalObject, c.start, c.goal, c.type, c.distance, c.name), "");
    ASSERT_TRUE(answered(c.name));
    EXPECT_EQ(fields(c.name), c.fields);
    for (const char* line : c.logLines) EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(world.terrain().temporaryAnchors.size(), anchorsBefore + (std::string(c.name) == "inaccessible"));
  }
  EXPECT_EQ(nodePos("same", 0), start);
  EXPECT_TRUE(creator->requestTable.empty());

  // Without a goal object no anchor is added and the request is filed as it is.
  EXPECT_EQ(getPath("31", "0", start, world.groundNear(centre, 30.0, 0.0), 3, 1e-9, "filed"), "");
  EXPECT_FALSE(answered("filed"));
  EXPECT_EQ(world.terrain().temporaryAnchors.size(), 1u);
  EXPECT_TRUE(creator->requestTable.count(0x31));
  // Searched: the goal is never met (the search ends at the edge of the loaded terrain).
  ASSERT_TRUE(updateUntil("filed"));
  EXPECT_EQ(lua("return tostring(answers.filed.complete) .. tostring(answers.filed.inaccessible)"), "falsefalse");
}

// Proximity type 3 with the start within the distance: answered at once when the line from the goal
// to the ground under the start is clear; with no ground under the start (10u up in the air) there
// is nothing to test a line to, and the request is searched.
TEST_F(PathRequests, AProximityType3StartWithinTheDistanceIsAnsweredAtOnceOnlyOnTheGround) {
  const glm::dvec3 goal = world.groundNear(centre, 3.0, 0.0);
  struct Case {
    const char* name;
    glm::dvec3 start;
    bool atOnce;
  };
  const Case cases[] = {{"ground", world.ground(centre), true}, {"air", world.groundNear(centre, 0.0, 0.0, 10.0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getPath("40", "0", c.start, goal, 3, 12.0 * u, c.name), "");
    EXPECT_EQ(answered(c.name), c.atOnce);
    if (c.atOnce) {
      EXPECT_EQ(fields(c.name), "true 1 true false 1");
      EXPECT_EQ(nodePos(c.name, 0), c.start);
    } else {
      EXPECT_TRUE(creator->requestTable.count(0x40));
    }
  }
}

// Start and goal inside one finest face: the start's first node lies at the start point (a node
// reached from the start takes the start edge's position), then the goal.
TEST_F(PathRequests, StartAndGoalInOneFaceGiveANodeAtTheStartThenTheGoal) {
  TerrainFace* face = finestFaceAt(centre);
  ASSERT_EQ(face->level, world.terrain().levels - 1);
  const glm::dvec3 start = world.ground(face->center * 0.7 + face->verts[0]->pos * 0.3);
  const glm::dvec3 goal = world.ground(face->center * 0.7 + face->verts[1]->pos * 0.3);
  ASSERT_EQ(finestFaceAt(start), face);
  ASSERT_EQ(finestFaceAt(goal), face);
  EXPECT_EQ(getPath("50", "0", start, goal, 0, 0.0, "inside"), "");
  EXPECT_FALSE(answered("inside"));
  ASSERT_TRUE(updateUntil("inside"));
  EXPECT_EQ(fields("inside").substr(0, 14), "true 2 true fa");
  EXPECT_EQ(nodePos("inside", 0), start);
  EXPECT_EQ(nodePos("inside", 1), goal);
}

TEST_F(PathRequests, APathAcrossTheRegionEndsAtTheGoalAndItsStepsAreShort) {
  // A wider region, so that the way stays clear of its edge.
  world.loadAround(centre, 0, 17);
  creator->applyGraphChanges();
  creator->applyGraphChanges();
  const glm::dvec3 start = world.groundNear(centre, -10.0, -4.0);
  const glm::dvec3 goal = world.groundNear(centre, 10.0, 5.0);
  EXPECT_EQ(getPath("60", "0", start, goal, 0, 0.0, "across"), "");
  ASSERT_TRUE(updateUntil("across"));
  const int count = std::stoi(lua("return answers.across.nodeCount"));
  ASSERT_GT(count, 3);
  EXPECT_EQ(lua("return tostring(answers.across.complete)"), "true");
  EXPECT_EQ(nodePos("across", count - 1), goal);
  glm::dvec3 previous = start;
  double walked = 0.0;
  for (int i = 0; i < count; ++i) {
    const glm::dvec3 p = nodePos("across", i);
    EXPECT_LT(glm::distance(p, previous), 30.0 * u) << i;
    walked += glm::distance(p, previous);
    previous = p;
  }
  EXPECT_LT(walked, 1.4 * glm::distance(start, goal));
}

TEST_F(PathRequests, ASecondRequestInOneTickReplacesTheFirstUnanswered) {
  const glm::dvec3 start = world.groundNear(centre, -8.0, 0.0);
  EXPECT_EQ(getPath("70", "0", start, world.groundNear(centre, 8.0, 0.0), 0, 0.0, "first"), "");
  EXPECT_EQ(getPath("70", "0", start, world.groundNear(centre, 0.0, 8.0), 0, 0.0, "second"), "");
  EXPECT_EQ(creator->requestQueue, std::deque<uint64_t>{0x70});
  ASSERT_TRUE(updateUntil("second"));
  for (int i = 0; i < 20; ++i) creator->update();
  EXPECT_FALSE(answered("first"));
  EXPECT_EQ(lua("return #calls"), "1");
}

TEST_F(PathRequests, ARequestWhileItsSearchRunsDropsTheRunningAnswer) {
  const glm::dvec3 start = world.groundNear(centre, -8.0, 0.0);
  EXPECT_EQ(getPath("80", "0", start, world.groundNear(centre, 8.0, 0.0), 0, 0.0, "running"), "");
  creator->update();
  int holder = -1;
  for (int w = 0; w < PathCreator::kWorkerCount; ++w) {
    if (creator->pendingRequestIds[static_cast<size_t>(w)].count(0x80)) holder = w;
  }
  ASSERT_GE(holder, 0);
  EXPECT_EQ(getPath("80", "0", start, world.groundNear(centre, 0.0, 8.0), 0, 0.0, "newer"), "");
  EXPECT_TRUE(creator->cancelledRequestIds[static_cast<size_t>(holder)].count(0x80));
  EXPECT_EQ(creator->requestQueue, std::deque<uint64_t>{0x80});
  ASSERT_TRUE(updateUntil("newer"));
  EXPECT_FALSE(answered("running"));
  EXPECT_EQ(lua("return #calls"), "1");
}

// Busy threads are those with requests handed out and not collected; two of them are played here
// by pending ids that no thread holds.
TEST_F(PathRequests, QueuedRequestsGoToIdleThreadsInTurnEachBatchInAscendingId) {
  const glm::dvec3 start = world.groundNear(centre, -8.0, 0.0);
  const glm::dvec3 goal = world.groundNear(centre, 8.0, 0.0);
  for (size_t w = 0; w < 4; ++w) creator->pendingRequestIds[w] = {0xdead0 + w};
  for (const char* id : {"300", "100", "200"}) EXPECT_EQ(getPath(id, "0", start, goal, 0, 0.0, id), "");
  creator->update();
  EXPECT_EQ(creator->requestQueue, (std::deque<uint64_t>{0x300, 0x100, 0x200}));
  for (size_t w = 0; w < 4; ++w) EXPECT_EQ(creator->pendingRequestIds[w], std::set<uint64_t>{0xdead0 + w});

  creator->pendingRequestIds[1].clear();
  creator->pendingRequestIds[3].clear();
  creator->update();
  EXPECT_TRUE(creator->requestQueue.empty());
  EXPECT_TRUE(creator->requestTable.empty());
  EXPECT_EQ(creator->pendingRequestIds[1], (std::set<uint64_t>{0x200, 0x300}));
  EXPECT_EQ(creator->pendingRequestIds[3], std::set<uint64_t>{0x100});
  EXPECT_EQ(creator->workerGraphIndex[1], creator->currentGraphIndex);
  EXPECT_EQ(creator->workerGraphIndex[3], creator->currentGraphIndex);

  creator->pendingRequestIds[0].clear();
  creator->pendingRequestIds[2].clear();
  ASSERT_TRUE(updateUntil("300"));
  ASSERT_TRUE(updateUntil("100"));
  // One thread's answers come back together, in its batch's order.
  const std::string calls = lua("return table.concat(calls, ' ')");
  EXPECT_NE(calls.find("200 300"), std::string::npos) << calls;
}

// A callback that raises: logged, and the rest of the answers are delivered; the thread is idle
// again afterwards.
TEST_F(PathRequests, ACallbackErrorIsLoggedAndTheOtherAnswersAreStillDelivered) {
  scripting_test::run(world.environment(), "function failing(path) error('callback broke') end");
  const glm::dvec3 start = world.groundNear(centre, -8.0, 0.0);
  const glm::dvec3 goal = world.groundNear(centre, 8.0, 0.0);
  for (size_t w = 1; w < 4; ++w) creator->pendingRequestIds[w] = {0xdead0 + w};
  EXPECT_EQ(lua("pc:getPath('90', '0', " + luaVec3(start) + ", " + luaVec3(goal) + ", 0, 0, failing) return ''"), "");
  EXPECT_EQ(getPath("91", "0", start, goal, 0, 0.0, "after"), "");
  creator->update();
  ASSERT_EQ(creator->pendingRequestIds[0], (std::set<uint64_t>{0x90, 0x91}));
  LogCapture log;
  ASSERT_TRUE(updateUntil("after"));
  EXPECT_TRUE(log.contains("Exception calling lua function"));
  EXPECT_TRUE(log.contains("callback broke"));
  EXPECT_TRUE(creator->pendingRequestIds[0].empty());
  EXPECT_TRUE(creator->cancelledRequestIds[0].empty());
}

TEST_F(PathRequests, ThePathClassesHoldCopiesAndRefuseNilAndIndexesOutOfRange) {
  const glm::dvec3 start = world.ground(centre);
  EXPECT_EQ(getPath("a0", "0", start, start, 0, 0.0, "one"), "");
  ASSERT_TRUE(answered("one"));
  EXPECT_EQ(lua("local p = answers.one return tostring(p.valid) .. p.nodeCount .. p:getNode(0).difficulty"), "true11");
  // A node is a copy: changing it leaves the path as it was.
  EXPECT_EQ(lua("local p = answers.one local n = p:getNode(0) n.difficulty = 9 "
                "n.pos = vxrequire('common/vxm').vec3(0, 0, 0) return p:getNode(0).difficulty .. ' ' .. n.difficulty"),
            "1 9");
  EXPECT_EQ(nodePos("one", 0), start);
  struct Case {
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"answers.one.getNode(nil, 0)", "calling function on nil object"},
      {"answers.one:getNode(1)", "out of range"},
      {"answers.one:getNode(-1)", "out of range"},
      {"answers.one.difficulty = 2", "no writable variable"},
      {"return Path()", "attempt to call"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(lua(std::string(c.code)).find(c.error), std::string::npos) << c.code << ": " << lua(c.code);
  }
}

TEST_F(PathRequests, EachThreadLogsToItsOwnFileAndADebugRequesterIsLoggedStepByStep) {
  const std::string logs = world.harness.servers.worldFolder("logs");
  for (int w = 0; w < 4; ++w) {
    const std::string path = logs + "/pathfindingLog_" + std::to_string(w) + ".log";
    EXPECT_TRUE(pelmora_test::waitUntil([&] { return std::filesystem::exists(path); }, std::chrono::seconds(1)))
        << path;
  }
  EXPECT_EQ(lua("pc:setDebugObject('a5') return ''"), "");
  EXPECT_EQ(creator->debugObjectId, 0xa5u);
  EXPECT_EQ(getPath("a5", "0", world.groundNear(centre, -8.0, 0.0), world.groundNear(centre, 8.0, 0.0), 0, 0.0, "traced"), "");
  ASSERT_TRUE(updateUntil("traced"));
  std::string all;
  for (int w = 0; w < 4; ++w) all += pelmora_test::fileContents(logs + "/pathfindingLog_" + std::to_string(w) + ".log");
  for (const char* line : {"Testing node:Node: START", "addGoalNode from parent:Node: START", "addVertNode:", "addFaceNode:",
                           "GOAL difficulty:"}) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
}

// The threads copied the step difficulties when they were made: later changes do not reach them.
TEST_F(PathRequests, StepDifficultiesSetAfterConstructionDoNotReachTheThreads) {
  EXPECT_EQ(lua("pc:setPathNodeDifficulties({ {difficulty = 40} }) return ''"), "");
  EXPECT_EQ(creator->nodeDifficulties.at(1), 40.0f);
  PathGraph graph;
  graph.verts[7].id = 7;
  graph.verts[7].difficultyIndex = 1;
  PathRequest request;
  request.start = world.groundNear(centre, 0.0, 0.0);
  request.goal = world.groundNear(centre, 4.0, 0.0);
  const glm::dvec3 middle = world.groundNear(centre, 2.0, 0.0);
  request.startConnections.verts[7] = PathEdge{middle, 20.0f, false, 1};
  request.goalConnections.verts[7] = PathEdge{request.goal, 20.0f, false, 0};
  const Path path = creator->workers[2]->findPath(request, graph);
  ASSERT_EQ(path.nodes.size(), 2u);
  EXPECT_NEAR(path.nodes[1].difficulty, 1.5, 0.01);  // the game's index 1, not 40
}

// ---- Start and goal connections ------------------------------------------------------------------

TEST_F(PathRequests, AStartWhoseCornersAreAllBlockedStillJoinsThroughItsFace) {
  TerrainFace* face = finestFaceAt(centre);
  const double edge = glm::distance(face->verts[0]->pos, face->verts[1]->pos) / u;
  auto model = std::make_unique<Model>();
  ColliderBox box;
  box.halfExtents = glm::vec3(static_cast<float>(0.12 * edge), 2.0f, static_cast<float>(0.12 * edge));
  model->pathColliderBoxes.push_back(box);
  uint64_t id = 0x400;
  for (TerrainFaceVert* corner : face->verts) {
    world.objects.place(id, kWallType, model.get(), corner->pos, PathWorld::upright(corner->normalizedVert));
    id += 0x20;
  }
  creator->applyGraphChanges();
  const glm::dvec3 start = world.ground(face->center);
  PathConnections record;
  creator->addPointConnections(record, start, 0, 0.0, false, face, 0);
  EXPECT_TRUE(record.verts.empty());
  ASSERT_TRUE(record.faces.count(face->uniqueID));
  EXPECT_EQ(record.faces.at(face->uniqueID).pos, start);
  for (uint64_t object = 0x400; object < id; object += 0x20) world.objects.unload(object);
}

TEST_F(PathRequests, AStartAtTheBorderOfTheLoadedTerrainEndsIncompleteAtOnce) {
  TerrainFace* border = nullptr;
  for (TerrainFace* face : finestFaces(world.terrain(), world.terrain().levels)) {
    if (creator->isTerminal(face->verts[0]) && !border) border = face;
  }
  ASSERT_NE(border, nullptr);
  const glm::dvec3 start = world.ground(border->center);
  PathConnections record;
  creator->addPointConnections(record, start, 0, 0.0, false, border, 0);
  ASSERT_TRUE(record.verts.count(border->verts[0]->uniqueID));
  EXPECT_TRUE(record.verts.at(border->verts[0]->uniqueID).terminator);
  EXPECT_EQ(getPath("b0", "0", start, world.ground(centre), 0, 0.0, "border"), "");
  ASSERT_TRUE(updateUntil("border"));
  EXPECT_EQ(fields("border").substr(0, 13), "false 0 false");
}

// A goal 10u above the ground: a proximity point on the ground lies far below it.
TEST_F(PathRequests, ProximityType5AcceptsAPointFarBelowTheGoalAndType4RefusesIt) {
  const glm::dvec3 goal = world.groundNear(centre, 0.0, 0.0, 10.0);
  TerrainFace* face = finestFaceAt(goal);
  struct Case {
    int type;
    bool joined;
  };
  for (const Case c : {Case{5, true}, Case{4, false}, Case{1, false}}) {
    SCOPED_TRACE(c.type);
    PathConnections record;
    creator->addPointConnections(record, goal, static_cast<uint8_t>(c.type), 3.0 * u, true, face, 0);
    EXPECT_EQ(!record.empty(), c.joined);
  }
  // On the ground, type 4 joins.
  PathConnections onGround;
  creator->addPointConnections(onGround, world.ground(centre), 4, 3.0 * u, true, finestFaceAt(centre), 0);
  EXPECT_FALSE(onGround.empty());
}

TEST(PathSeaConnections, AVertexUnderTheSeaIsReachedJustUnderTheUnitSphere) {
  PathWorld world;
  const glm::dvec3 sea = deepSeaDirection(world.terrain());
  world.loadAround(sea);
  PathCreator& creator = world.makeCreator();
  TerrainFace* face = world.terrain().loadedLeafForDirection(sea);
  ASSERT_EQ(face->level, world.terrain().levels - 1);
  const glm::dvec3 start = face->centerNormalized * pathunits::kBelowSea;
  PathConnections record;
  creator.addPointConnections(record, start, 0, 0.0, false, face, 0);
  for (const TerrainFaceVert* corner : face->verts) {
    ASSERT_LT(corner->altitude, -0.1 * u);
    const glm::dvec3 q = corner->normalizedVert * pathunits::kBelowSea;
    const float expected = static_cast<float>((glm::distance(start, q) + std::fabs(glm::length(q) - glm::length(start))) * pathunits::kPerU);
    ASSERT_TRUE(record.verts.count(corner->uniqueID));
    EXPECT_EQ(record.verts.at(corner->uniqueID).length, expected);
    EXPECT_EQ(record.verts.at(corner->uniqueID).pos, start);
  }
}

}  // namespace
}  // namespace server_test
