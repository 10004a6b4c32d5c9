// The search threads' findPath beside a plain binary-heap A* over the same graph copy, with the
// same step costs and the same choice of node (smallest F, then smallest key): regions of about
// 2,000 and 16,000 reachable nodes, the goal out of reach, so that both visit every node
// (aim: findPath within 1.5x).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <queue>
#include <random>
#include <tuple>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "server/PathWorker.h"

namespace {

using pathunits::u;
constexpr double kPerU = pathunits::kPerU;
const std::unordered_map<uint8_t, float> kDifficulties{{0, 1.2f}, {1, 1.5f}, {2, 2.0f}, {3, 3.0f}, {4, 5.0f}};

glm::dvec3 at(double east, double north) {
  const glm::dvec3 base = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));
  const glm::dvec3 e = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), base));
  const glm::dvec3 n = glm::cross(base, e);
  // A gentle slope, so that the altitude term of the step difficulty is not zero.
  return glm::normalize(base + e * (east * u) + n * (north * u)) * (1.0 + 0.02 * east * u);
}

// A square grid of vertex nodes 4u apart, each joined to its eight neighbours; every edge into a
// node carries its position and difficulty index. The start joins the corner; the goal joins
// nothing.
struct GridGraph {
  explicit GridGraph(int side) {
    std::mt19937 random(2026);
    auto id = [side](int x, int y) { return static_cast<uint64_t>(1 + y * side + x); };
    std::vector<glm::dvec3> positions(static_cast<size_t>(side * side));
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        positions[id(x, y) - 1] = at(4.0 * x, 4.0 * y);
        PathTerrainNode& node = graph.verts[id(x, y)];
        node.id = id(x, y);
        node.difficultyIndex = static_cast<uint8_t>(random() % 5);
      }
    }
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
            const glm::dvec3& from = positions[id(x, y) - 1];
            const glm::dvec3& to = positions[id(nx, ny) - 1];
            graph.verts[id(x, y)].connections.verts[id(nx, ny)] =
                PathEdge{to, static_cast<float>(glm::distance(from, to) * kPerU), false,
                         graph.verts[id(nx, ny)].difficultyIndex};
          }
        }
      }
    }
    request.start = at(-4.0, -4.0);
    request.goal = at(4.0 * side + 400.0, 4.0 * side + 400.0);
    request.startConnections.verts[id(0, 0)] =
        PathEdge{positions[0], static_cast<float>(glm::distance(request.start, positions[0]) * kPerU), false,
                 graph.verts[id(0, 0)].difficultyIndex};
  }
  PathGraph graph;
  PathRequest request;
};

inline uint32_t truncated(double x) { return static_cast<uint32_t>(static_cast<int64_t>(x)); }

// The baseline: A* with a binary heap of (F, key), one hash map of node states, the same costs.
size_t heapAStar(const PathGraph& graph, const PathRequest& request, const std::array<float, 256>& difficulty) {
  struct State {
    glm::dvec3 pos;
    double altitude;
    double D;
    uint32_t G;
    uint32_t F;
    bool closed;
    const PathConnections* connections;
  };
  std::unordered_map<uint64_t, State> states;
  states.reserve(32768);
  using Entry = std::tuple<uint32_t, uint64_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
  const double startAltitude = glm::length(request.start);
  const uint32_t h0 = truncated(glm::distance(request.start, request.goal) * kPerU * 10.0);
  states[kPathStartKey] = State{request.start, startAltitude, 1.0, 0, h0, false, &request.startConnections};
  open.emplace(h0, kPathStartKey);
  size_t expanded = 0;
  while (!open.empty()) {
    const auto [f, key] = open.top();
    open.pop();
    State& parent = states[key];
    if (parent.closed || parent.F != f) continue;
    parent.closed = true;
    ++expanded;
    const State p = parent;
    for (const auto& [id, edge] : p.connections->verts) {
      auto record = graph.verts.find(id);
      if (record == graph.verts.end()) continue;
      auto [it, isNew] = states.try_emplace(id);
      State& node = it->second;
      if (!isNew && node.closed) continue;
      if (isNew) {
        node.pos = edge.pos;
        node.altitude = glm::length(edge.pos);
        node.D = std::fabs(node.altitude - p.altitude) * kPerU / std::max(1.0, static_cast<double>(edge.length)) +
                 difficulty[std::max(record->second.difficultyIndex, edge.difficultyIndex)];
        node.connections = &record->second.connections;
        node.closed = false;
      }
      const uint32_t g = truncated(static_cast<double>(edge.length) * 10.0 * std::max(p.D, node.D) + p.G);
      if (isNew || g < node.G) {
        node.G = g;
        node.F = g + truncated(glm::distance(node.pos, request.goal) * 10.0 * kPerU);
        open.emplace(node.F, id);
      }
    }
  }
  return expanded;
}

void runFindPath(benchmark::State& state, int side) {
  const GridGraph grid(side);
  PathGraph empty;
  PathWorker worker("/tmp", &grid.graph, &empty, 9, kDifficulties);
  size_t nodes = 0;
  for (auto _ : state) {
    Path path = worker.findPath(grid.request, grid.graph);
    benchmark::DoNotOptimize(path);
    nodes = static_cast<size_t>(side * side);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void runHeapAStar(benchmark::State& state, int side) {
  const GridGraph grid(side);
  std::array<float, 256> difficulty{};
  for (const auto& [index, value] : kDifficulties) difficulty[index] = value;
  size_t expanded = 0;
  for (auto _ : state) {
    expanded = heapAStar(grid.graph, grid.request, difficulty);
    benchmark::DoNotOptimize(expanded);
  }
  state.counters["nodes"] = static_cast<double>(expanded);
}

void BM_FindPath2000Nodes(benchmark::State& state) { runFindPath(state, 45); }
void BM_HeapAStar2000Nodes(benchmark::State& state) { runHeapAStar(state, 45); }
void BM_FindPath16000Nodes(benchmark::State& state) { runFindPath(state, 126); }
void BM_HeapAStar16000Nodes(benchmark::State& state) { runHeapAStar(state, 126); }
BENCHMARK(BM_FindPath2000Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeapAStar2000Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPath16000Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeapAStar16000Nodes)->Unit(benchmark::kMicrosecond);

}  // namespace
