// The search threads on graph copies made by hand: a real PathWorker thread answers job batches
// through its queues. Positions lie on the unit sphere around one place, so that the step
// difficulty of a node is its difficulty index's alone and the costs can be worked out here.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <glm/geometric.hpp>

#include "common/TestSupport.h"
#include "server/PathWorker.h"

namespace server_test {
namespace {

using pathunits::u;
constexpr double kPerU = pathunits::kPerU;
const std::unordered_map<uint8_t, float> kDifficulties{{0, 1.2f}, {1, 1.5f}, {2, 2.0f}, {3, 3.0f}, {4, 5.0f}};

// A point on the unit sphere `east` and `north` units (u) from the place.
glm::dvec3 at(double east, double north) {
  const glm::dvec3 base = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));
  const glm::dvec3 e = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), base));
  const glm::dvec3 n = glm::cross(base, e);
  return glm::normalize(base + e * (east * u) + n * (north * u));
}

float lengthBetween(const glm::dvec3& a, const glm::dvec3& b) {
  return static_cast<float>(glm::distance(a, b) * kPerU);
}

// A graph copy of vertex nodes, each edge into a node carrying its position and difficulty index.
struct HandGraph {
  PathGraph graph;
  std::map<uint64_t, glm::dvec3> positions;

  void node(uint64_t id, const glm::dvec3& pos, uint8_t difficultyIndex = 0) {
    positions[id] = pos;
    PathTerrainNode& record = graph.verts[id];
    record.id = id;
    record.difficultyIndex = difficultyIndex;
  }
  PathEdge edgeInto(uint64_t from, uint64_t to) const {
    return PathEdge{positions.at(to), lengthBetween(positions.at(from), positions.at(to)), false,
                    graph.verts.at(to).difficultyIndex};
  }
  void join(uint64_t from, uint64_t to) { graph.verts.at(from).connections.verts[to] = edgeInto(from, to); }
  // The request's edges: from the start into `first`, and from `last` into the goal.
  void startInto(PathRequest& request, uint64_t to) const {
    request.startConnections.verts[to] =
        PathEdge{positions.at(to), lengthBetween(request.start, positions.at(to)), false,
                 graph.verts.at(to).difficultyIndex};
  }
  void goalFrom(PathRequest& request, uint64_t from) const {
    request.goalConnections.verts[from] =
        PathEdge{request.goal, lengthBetween(positions.at(from), request.goal), false, 0};
  }
};

// One search thread over two copies, fed one batch at a time.
class SearchThread {
 public:
  SearchThread() : logs_(pelmora_test::makeTempDir("pathsearch")) {
    worker_ = std::make_unique<PathWorker>(logs_, &graphs[0], &graphs[1], 0, kDifficulties);
  }
  std::vector<PathResult> answer(std::vector<PathRequest> requests, int32_t graphIndex = 0) {
    PathJobBatch batch;
    batch.requests = std::move(requests);
    batch.graphIndex = graphIndex;
    worker_->inputQueue.push(std::move(batch));
    std::vector<PathResult> results;
    worker_->outputQueue.pop(results);
    return results;
  }
  Path answer(PathRequest request, int32_t graphIndex = 0) {
    std::vector<PathRequest> one;
    one.push_back(std::move(request));
    return answer(std::move(one), graphIndex).at(0).path;
  }
  std::string log() const { return pelmora_test::fileContents(logs_ + "/pathfindingLog_0.log"); }
  PathWorker& worker() { return *worker_; }

  PathGraph graphs[2];

 private:
  std::string logs_;
  std::unique_ptr<PathWorker> worker_;
};

// The cost of a route under the search's step rule, from the start (D = 1.0) through `route` (each
// node's D its altitude step plus its difficulty) into the goal.
uint32_t routeCost(const HandGraph& g, const PathRequest& request, const std::vector<uint64_t>& route,
                   bool intoGoal = true) {
  auto d = [&](double from, double to, double length, uint8_t index) {
    return std::fabs(to - from) * kPerU / std::max(1.0, length) + kDifficulties.at(index);
  };
  glm::dvec3 previous = request.start;
  double previousD = 1.0;
  uint32_t cost = 0;
  for (uint64_t id : route) {
    const glm::dvec3 pos = g.positions.at(id);
    const double length = lengthBetween(previous, pos);
    const double nodeD = d(glm::length(previous), glm::length(pos), length, g.graph.verts.at(id).difficultyIndex);
    cost = static_cast<uint32_t>(static_cast<int64_t>(length * 10.0 * std::max(previousD, nodeD) + cost));
    previous = pos;
    previousD = nodeD;
  }
  if (!intoGoal) return cost;
  const double length = lengthBetween(previous, request.goal);
  const double goalD = d(glm::length(previous), glm::length(request.goal), length, request.goalDifficultyIndex);
  return static_cast<uint32_t>(static_cast<int64_t>(std::max(previousD, goalD) * (length * 10.0) + cost));
}

// Every simple route from the start's edges to a node joined to the goal (bounded by the best so
// far: every step costs more than nothing).
bool cheapestRoute(const HandGraph& g, const PathRequest& request, uint32_t& best) {
  bool found = false;
  std::vector<uint64_t> route;
  std::set<uint64_t> on;
  std::function<void(uint64_t)> walk = [&](uint64_t id) {
    route.push_back(id);
    on.insert(id);
    if (found && routeCost(g, request, route, false) >= best) {
      // Longer routes through here cost more still.
    } else {
      if (request.goalConnections.verts.count(id)) {
        const uint32_t cost = routeCost(g, request, route);
        if (!found || cost < best) best = cost;
        found = true;
      }
      for (const auto& [next, edge] : g.graph.verts.at(id).connections.verts) {
        if (!on.count(next)) walk(next);
      }
    }
    on.erase(id);
    route.pop_back();
  };
  for (const auto& [first, edge] : request.startConnections.verts) walk(first);
  return found;
}

TEST(PathSearch, TheCostOfEveryAnswerIsTheLeastOverAllRoutesAndItsNodesFormSuchARoute) {
  SearchThread thread;
  std::vector<HandGraph> graphs;
  std::vector<PathRequest> requests;
  std::mt19937 random(20261212);
  std::uniform_real_distribution<double> spread(-40.0, 40.0);
  std::uniform_int_distribution<int> difficulty(0, 4);
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    HandGraph g;
    const uint64_t base = seed << 8;
    const int count = 14 + static_cast<int>(seed % 10);
    for (int i = 0; i < count; ++i) {
      g.node(base + static_cast<uint64_t>(i), at(spread(random), spread(random)),
             static_cast<uint8_t>(difficulty(random)));
    }
    // Each node reaches its three nearest; some of the edges back are left out.
    for (const auto& [id, pos] : g.positions) {
      std::vector<std::pair<double, uint64_t>> others;
      for (const auto& [other, q] : g.positions) {
        if (other != id) others.emplace_back(glm::distance(pos, q), other);
      }
      std::sort(others.begin(), others.end());
      for (size_t k = 0; k < 3; ++k) {
        g.join(id, others[k].second);
        if (random() % 3 != 0) g.join(others[k].second, id);
      }
    }
    PathRequest request;
    request.requesterId = seed;
    request.start = at(-45.0, -45.0);
    request.goal = at(45.0, 45.0);
    request.goalDifficultyIndex = static_cast<uint8_t>(difficulty(random));
    // The start and goal join the nodes nearest them; every seventh goal joins nothing.
    std::vector<std::pair<double, uint64_t>> byStart, byGoal;
    for (const auto& [id, pos] : g.positions) {
      byStart.emplace_back(glm::distance(pos, request.start), id);
      byGoal.emplace_back(glm::distance(pos, request.goal), id);
    }
    std::sort(byStart.begin(), byStart.end());
    std::sort(byGoal.begin(), byGoal.end());
    for (size_t k = 0; k < 2; ++k) g.startInto(request, byStart[k].second);
    if (seed % 7 != 0) {
      for (size_t k = 0; k < 2; ++k) g.goalFrom(request, byGoal[k].second);
    }
    for (auto& [id, record] : g.graph.verts) thread.graphs[0].verts[id] = record;
    graphs.push_back(std::move(g));
    requests.push_back(std::move(request));
  }
  std::vector<PathRequest> copies;
  for (const PathRequest& r : requests) {
    PathRequest copy;
    copy.requesterId = r.requesterId;
    copy.start = r.start;
    copy.goal = r.goal;
    copy.proximityType = r.proximityType;
    copy.startConnections = r.startConnections;
    copy.goalConnections = r.goalConnections;
    copy.goalDifficultyIndex = r.goalDifficultyIndex;
    copies.push_back(std::move(copy));
  }

  const std::vector<PathResult> results = thread.answer(std::move(copies));
  ASSERT_EQ(results.size(), requests.size());
  int reachable = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    SCOPED_TRACE(k);
    const HandGraph& g = graphs[k];
    const PathRequest& request = requests[k];
    const Path& path = results[k].path;
    EXPECT_EQ(results[k].requesterId, request.requesterId);
    EXPECT_TRUE(path.complete);
    uint32_t best = 0;
    if (!cheapestRoute(g, request, best)) {
      EXPECT_TRUE(path.nodes.empty());
      EXPECT_EQ(path.difficulty, Path::kNoDifficulty);
      continue;
    }
    ++reachable;
    ASSERT_GE(path.nodes.size(), 2u);  // at least one graph node, then the goal
    // Read from the start side: graph nodes joined edge by edge, then the goal.
    std::vector<uint64_t> route;
    for (size_t i = path.nodes.size() - 1; i > 0; --i) {
      uint64_t id = 0;
      for (const auto& [candidate, pos] : g.positions) {
        if (pos == path.nodes[i].pos) id = candidate;
      }
      ASSERT_NE(id, 0u);
      route.push_back(id);
    }
    EXPECT_EQ(path.nodes.front().pos, request.goal);
    EXPECT_TRUE(request.startConnections.verts.count(route.front()));
    for (size_t i = 1; i < route.size(); ++i) {
      EXPECT_TRUE(g.graph.verts.at(route[i - 1]).connections.verts.count(route[i]));
    }
    EXPECT_TRUE(request.goalConnections.verts.count(route.back()));
    const double tolerance = static_cast<double>(route.size() + 1);
    EXPECT_NEAR(path.difficulty, static_cast<double>(best), tolerance);
    EXPECT_NEAR(static_cast<double>(routeCost(g, request, route)), static_cast<double>(best), tolerance);
  }
  EXPECT_GT(reachable, 25);
}

// A chain start - A - B - C - goal with the difficulties 1.5, 5.0, 1.2 and 3.0: each node carries
// the larger of its own and the next node's; proximity type 3 leaves the goal out.
TEST(PathSearch, EachNodeCarriesTheLargerDifficultyOfItselfAndTheNextAndType3LeavesTheGoalOut) {
  SearchThread thread;
  HandGraph g;
  g.node(1, at(10.0, 0.0), 1);
  g.node(2, at(20.0, 0.0), 4);
  g.node(3, at(30.0, 0.0), 0);
  g.join(1, 2);
  g.join(2, 3);
  thread.graphs[1] = g.graph;

  struct Case {
    uint8_t type;
    bool directLink;
    std::vector<double> fromStart;  // the difficulties read from the start side
  };
  const Case cases[] = {
      {0, false, {5.0, 5.0, 3.0, 3.0}},
      {1, false, {5.0, 5.0, 3.0, 3.0}},
      {3, false, {5.0, 5.0, 3.0}},     // the goal left out; C keeps max(D goal, D C)
      {3, true, {5.0, 5.0, 3.0, 3.0}}, // a request with a direct link keeps it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    PathRequest request;
    request.start = at(0.0, 0.0);
    request.goal = at(40.0, 0.0);
    request.proximityType = c.type;
    request.goalDifficultyIndex = 3;
    request.directLink = c.directLink;  // the start lies too far for the link to be cheaper
    request.directPosition = request.goal;
    request.directLength = 1.0;
    g.startInto(request, 1);
    g.goalFrom(request, 3);
    const Path path = thread.answer(std::move(request), 1);
    EXPECT_TRUE(path.complete);
    ASSERT_EQ(path.nodes.size(), c.fromStart.size());
    for (size_t i = 0; i < c.fromStart.size(); ++i) {
      EXPECT_NEAR(path.nodes[path.nodes.size() - 1 - i].difficulty, c.fromStart[i], 1e-6) << i;
    }
    EXPECT_EQ(path.nodes.back().pos, g.positions.at(1));
  }
}

// A hub with 16,390 dead-end leaves in a circle and an unreachable goal far east: the hub opens
// leaves in ascending id until no slot is left, the cheapest leaf is expanded at 16,382 slots and
// ends the search, and the path ends at the open leaf nearest the goal (a costly one).
TEST(PathSearch, TheNodeLimitEndsTheSearchAtTheOpenNodeNearestTheGoal) {
  SearchThread thread;
  HandGraph g;
  g.node(1, at(0.0, 0.0));
  const int leaves = 16390;
  for (int i = 0; i < leaves; ++i) {
    const double angle = 6.283185307179586 * (i + 0.5) / leaves;
    // Leaf 100 lies nearest the goal but is costly; the last leaf lies nearer still but never
    // gets a slot.
    const double radius = i == 100 ? 6.0 : i == leaves - 1 ? 7.0 : 5.0;
    g.node(1000 + static_cast<uint64_t>(i), at(radius * std::cos(angle), radius * std::sin(angle)), i == 100 ? 4 : 0);
    g.join(1, 1000 + static_cast<uint64_t>(i));
  }
  thread.graphs[0] = g.graph;
  PathRequest request;
  request.start = at(-3.0, 0.0);
  request.goal = at(500.0, 0.0);
  g.startInto(request, 1);
  const Path path = thread.answer(std::move(request));
  EXPECT_FALSE(path.complete);
  ASSERT_EQ(path.nodes.size(), 2u);
  EXPECT_EQ(path.nodes[0].pos, g.positions.at(1100));
  EXPECT_EQ(path.nodes[1].pos, g.positions.at(1));
  EXPECT_NE(thread.log().find("returning incomplete path due to max node limit reached"), std::string::npos);
}

// A request from at(0, 0) to at(60, 0) entering the graph at node 10, whose search a terminator
// cuts short: the path is incomplete and leads from node 10 to `end`.
void expectCutShortAt(SearchThread& thread, const HandGraph& g, uint64_t end) {
  PathRequest request;
  request.start = at(0.0, 0.0);
  request.goal = at(60.0, 0.0);
  g.startInto(request, 10);
  const Path path = thread.answer(std::move(request));
  EXPECT_FALSE(path.complete);
  ASSERT_EQ(path.nodes.size(), 2u);
  EXPECT_EQ(path.nodes[0].pos, g.positions.at(end));
  EXPECT_EQ(path.nodes[1].pos, g.positions.at(10));
}

// A node whose vertex edges hold a terminator: the smaller ids before it are opened, nothing after
// it, no face and no object edge; the path ends at the open node nearest the goal.
TEST(PathSearch, ATerminatorEndsTheSearchAfterTheSmallerVertexIdsOnly) {
  SearchThread thread;
  HandGraph g;
  g.node(10, at(10.0, 0.0));
  g.node(5, at(15.0, 3.0));    // opened, nearer the goal than 10
  g.node(9, at(16.0, 0.0));    // the terminator
  g.node(12, at(19.0, 0.0));   // nearer still, but after the terminator
  g.join(10, 5);
  g.join(10, 9);
  g.graph.verts.at(10).connections.verts.at(9).terminator = true;
  g.join(10, 12);
  // A face and an object node nearer the goal than anything, behind the terminator too.
  PathTerrainNode& face = g.graph.faces[0x2a5];
  face.id = 0x2a5;
  g.graph.verts.at(10).connections.faces[0x2a5] = PathEdge{at(25.0, 0.0), 150.0f, false, 0};
  g.graph.objects[0x35].objectId = 0x35;
  g.graph.objects[0x35].nodes[0];
  g.graph.verts.at(10).connections.objects[0x35][0] = PathEdge{at(26.0, 0.0), 160.0f, false, 0};
  thread.graphs[0] = g.graph;
  expectCutShortAt(thread, g, 5);
  EXPECT_NE(thread.log().find("returning incomplete path due to vert terminator reached:9"), std::string::npos);
}

// A search cut short ends at the open node nearest the goal; when two are equally near, the one
// with the smaller key, wherever each lies.
TEST(PathSearch, ASearchCutShortBetweenEquallyNearNodesEndsAtTheSmallerKey) {
  for (const double smallerKeyNorth : {4.0, -4.0}) {
    SCOPED_TRACE(smallerKeyNorth);
    SearchThread thread;
    HandGraph g;
    g.node(10, at(10.0, 0.0));
    // Mirrored about the line from start to goal: the same distance from the goal.
    g.node(0x50, at(15.0, smallerKeyNorth));
    g.node(0x70, at(15.0, -smallerKeyNorth));
    g.node(0x90, at(16.0, 0.0));  // the terminator that cuts the search short
    g.join(10, 0x50);
    g.join(10, 0x70);
    g.join(10, 0x90);
    g.graph.verts.at(10).connections.verts.at(0x90).terminator = true;
    thread.graphs[0] = g.graph;
    expectCutShortAt(thread, g, 0x50);
  }
}

// Equal F: the smaller key is expanded first, whatever the order the nodes were opened in; with
// the debug flag every step is in the thread's log.
TEST(PathSearch, OnEqualFTheSmallerKeyIsExpandedFirstAndADebugSearchIsLoggedStepByStep) {
  SearchThread thread;
  HandGraph g;
  // Two nodes mirrored about the line from start to goal: equal G and H.
  g.node(0x70, at(10.0, 4.0));
  g.node(0x50, at(10.0, -4.0));
  thread.graphs[0] = g.graph;
  PathRequest request;
  request.start = at(0.0, 0.0);
  request.goal = at(20.0, 0.0);
  request.debug = true;
  g.startInto(request, 0x70);
  g.startInto(request, 0x50);
  g.goalFrom(request, 0x70);
  g.goalFrom(request, 0x50);
  const Path path = thread.answer(std::move(request));
  ASSERT_EQ(path.nodes.size(), 2u);
  EXPECT_EQ(path.nodes[1].pos, g.positions.at(0x50));
  const std::string log = thread.log();
  const size_t first = log.find("Testing node:Node: VERT:50");
  const size_t second = log.find("Testing node:Node: VERT:70");
  EXPECT_NE(log.find("Testing node:Node: START"), std::string::npos);
  EXPECT_NE(first, std::string::npos);
  EXPECT_TRUE(second == std::string::npos || first < second);
  for (const char* line : {"addVertNode:50 from parent:Node: START distance:", "addGoalNode from parent:Node: VERT:50",
                           "parentNode->vert", "GOAL difficulty:1.2 length:",
                           "VERT 50 difficulty:1.2 length:"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Transient objects of one index on a face and on its child 0 have ids that differ only in the
// face's level bits; their path nodes are still told apart. An edge naming a node the copy lacks
// is skipped and the copy is left as it was.
TEST(PathSearch, TransientObjectsOnAFaceAndItsChildAreToldApartAndMissingNodesAreSkipped) {
  SearchThread thread;
  const uint64_t parentFace = (3ULL << 5) | 7ULL;             // level 3, base face 7
  const uint64_t childFace = (4ULL << 5) | 7ULL;              // its child 0
  const uint64_t onParent = (5ULL << 56) | parentFace;
  const uint64_t onChild = (5ULL << 56) | childFace;
  ASSERT_EQ(pathObjectNodeKey(onParent, 0), pathObjectNodeKey(onChild, 0));

  PathGraph& graph = thread.graphs[0];
  for (uint64_t id : {onParent, onChild}) graph.objects[id].objectId = id;
  graph.objects[onParent].nodes[0];  // a dead end
  graph.objects[onChild].nodes[0];
  graph.objects[0x35].objectId = 0x35;
  graph.objects[0x35].nodes[0];
  const PathGraph before = graph;

  PathRequest request;
  request.start = at(0.0, 0.0);
  request.goal = at(12.0, 0.0);
  request.startConnections.objects[onParent][0] = PathEdge{at(4.0, 1.0), 40.0f, false, 0};
  request.startConnections.objects[onChild][0] = PathEdge{at(6.0, -1.0), 60.0f, false, 0};
  // Node 7 of object 0x35 is not in the copy.
  request.startConnections.objects[0x35][7] = PathEdge{at(11.0, 0.0), 110.0f, false, 0};
  request.goalConnections.objects[onChild][0] = PathEdge{request.goal, 60.0f, false, 0};
  request.goalConnections.objects[0x35][7] = PathEdge{request.goal, 10.0f, false, 0};
  const Path path = thread.answer(std::move(request));
  EXPECT_TRUE(path.complete);
  ASSERT_EQ(path.nodes.size(), 2u);
  EXPECT_EQ(path.nodes[1].pos, at(6.0, -1.0));
  EXPECT_EQ(path.nodes[0].pos, at(12.0, 0.0));
  EXPECT_EQ(graph, before);
}

// A batch of graph index 2 ends the thread; a batch queued behind it is never answered.
TEST(PathSearch, ABatchOfGraphIndexTwoEndsTheThreadBeforeTheBatchesBehindIt) {
  SearchThread thread;
  PathJobBatch stop;
  stop.graphIndex = 2;
  thread.worker().inputQueue.push(std::move(stop));
  PathJobBatch behind;
  behind.requests.emplace_back();
  behind.requests.back().start = at(0.0, 0.0);
  behind.requests.back().goal = at(10.0, 0.0);
  thread.worker().inputQueue.push(std::move(behind));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(thread.worker().outputQueue.empty());
  // The destructor's own batch of index 2 finds the thread gone: it still returns.
}

}  // namespace
}  // namespace server_test
