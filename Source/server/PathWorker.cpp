// The path finder's search threads: the thread loop, the search and its debug log.
#include "server/PathWorker.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/printf.h>
#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "platform/EngineThread.h"
#include "platform/ThreadPriority.h"
#include "scripting/VXLuaRef.h"

using namespace pathunits;

namespace {

constexpr uint32_t kNoF = 0xFFFFFFFFu;
constexpr size_t kSlotTableSize = 32768;  // twice the pool: open addressing stays short
// Keys of transient objects' path nodes, handed out in this search: above every key the graph's
// rule gives an object below 2^56 (whose top byte is 0x80 plus a node index below 32), below the
// faces' keys.
constexpr uint64_t kTransientKeyBase = 0xA000000000000000ULL;
constexpr uint64_t kTransientIdStart = 1ULL << 56;

// trunc(x) in 64 bits, kept as its low 32 bits.
inline uint32_t truncated(double x) {
  // Negated comparisons also send NaN to the upper clamp, and clamping keeps the int64 cast
  // defined. For example, 12.7 gives 12, and -3.5 gives -3, kept as 4294967293.
  if (!(x < 9.2e18)) return static_cast<uint32_t>(static_cast<uint64_t>(9.2e18));
  if (!(x > -9.2e18)) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(x));
}

// The table keeps only the low 15 bits of the hash. Without this mixing, the nodes of one object
// below 2^56 differ only in bits 56 to 60, so they would all start probing at the same entry.
inline size_t slotHash(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<size_t>(key);
}

// The open set's order: smaller F first, and on equal F the smaller key, so equal costs are picked
// in a fixed order.
inline bool openBefore(uint32_t fa, uint64_t ka, uint32_t fb, uint64_t kb) {
  return fa < fb || (fa == fb && ka < kb);
}

// For the heap: "a comes after b".
struct OpenAfter {
  // The std heap functions keep the largest element by their comparator at the front. Answering "a
  // comes after b" therefore puts the entry that openBefore ranks first at open_.front().
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return openBefore(b.F, b.key, a.F, a.key);
  }
};

}  // namespace

// Entries start with stamp 0, which clearSearch never leaves as the current stamp, so every entry
// reads as empty. The thread is started last because run uses the pool, the table and
// difficulties_ at once.
PathWorker::PathWorker(const std::string& logsFolder, const PathGraph* graph0,
                       const PathGraph* graph1, int index,
                       const std::unordered_map<uint8_t, float>& difficulties)
    : logsFolder_(logsFolder), index_(index), graphs_{graph0, graph1} {
  for (const auto& [difficultyIndex, value] : difficulties) difficulties_[difficultyIndex] = value;
  pool_.resize(kPoolSize);
  slotTable_.resize(kSlotTableSize, SlotEntry{0, 0, 0});
  open_.reserve(kPoolSize * 2);
  thread_ = platform::startEngineThread(&PathWorker::run, this);
}

// run returns when it pops this batch, whose graphIndex is kStopGraphIndex. join then waits for
// that.
PathWorker::~PathWorker() {
  PathJobBatch stop;
  stop.graphIndex = kStopGraphIndex;
  inputQueue.push(std::move(stop));
  if (thread_.joinable()) thread_.join();
}

void PathWorker::run() {
  platform::setCurrentThreadPriority(platform::ThreadPriority::BelowNormal);
  std::error_code ignored;
  std::filesystem::create_directories(logsFolder_, ignored);
  // Each worker writes its own log, e.g. index 2 writes pathfindingLog_2.log.
  openThreadLog(logsFolder_ + "/" + fmt::sprintf("pathfindingLog_%d.log", index_));
  for (;;) {
    PathJobBatch batch;
    inputQueue.pop(batch);
    // Any index at or above kStopGraphIndex, or below zero, ends the thread. Any other index picks
    // one of the two graph copies.
    if (batch.graphIndex >= kStopGraphIndex || batch.graphIndex < 0) return;
    const PathGraph& graph = *graphs_[batch.graphIndex];
    std::vector<PathResult> results;
    results.reserve(batch.requests.size());
    // Every request of a batch is searched against the same copy. Results keep the request order
    // and carry the request's callback, and the whole batch is pushed to outputQueue at once.
    for (PathRequest& request : batch.requests) {
      PathResult result;
      result.requesterId = request.requesterId;
      result.path = findPath(request, graph);
      result.callback = std::move(request.callback);
      results.push_back(std::move(result));
    }
    outputQueue.push(std::move(results));
  }
}

// ---- Slots and the open set ---------------------------------------------------------------------

void PathWorker::clearSearch() {
  // Resetting used_ frees the pool. Bumping the stamp makes every table entry stale at once,
  // instead of refilling all 32768 entries for each search.
  used_ = 0;
  if (++stamp_ == 0) {
    // The stamp wrapped: forget every entry once.
    std::fill(slotTable_.begin(), slotTable_.end(), SlotEntry{0, 0, 0});
    stamp_ = 1;
  }
  open_.clear();
  openCount_ = 0;
  transientKeys_.clear();
}

// Linear probing. The first entry without the current stamp ends the chain, so a key not bound in
// this search gives nullptr. The probe ends only if the table keeps a stale entry.
PathSearchNode* PathWorker::findSlot(uint64_t key) {
  const size_t mask = slotTable_.size() - 1;
  for (size_t i = slotHash(key) & mask;; i = (i + 1) & mask) {
    const SlotEntry& entry = slotTable_[i];
    if (entry.stamp != stamp_) return nullptr;
    if (entry.key == key) return &pool_[entry.slot];
  }
}

// Probes as findSlot does. On a miss, the stale entry where the probe stopped takes the new key,
// so its chain stays unbroken. The function gives nullptr once kSlotLimit slots are used. bound
// tells the caller that the node is new and its fields still need filling.
PathSearchNode* PathWorker::findOrBindSlot(uint64_t key, bool& bound) {
  const size_t mask = slotTable_.size() - 1;
  size_t i = slotHash(key) & mask;
  for (;; i = (i + 1) & mask) {
    const SlotEntry& entry = slotTable_[i];
    if (entry.stamp != stamp_) break;
    if (entry.key == key) {
      bound = false;
      return &pool_[entry.slot];
    }
  }
  if (used_ >= kSlotLimit) return nullptr;
  slotTable_[i] = SlotEntry{key, used_, stamp_};
  PathSearchNode* node = &pool_[used_++];
  *node = PathSearchNode{};
  node->key = key;
  bound = true;
  return node;
}

// For keys the caller knows are absent, such as the start right after clearSearch, or the goal
// after findSlot missed. It skips the key compare and takes the first stale entry.
PathSearchNode* PathWorker::bindSlot(uint64_t key) {
  if (used_ >= kSlotLimit) return nullptr;
  const size_t mask = slotTable_.size() - 1;
  size_t i = slotHash(key) & mask;
  while (slotTable_[i].stamp == stamp_) i = (i + 1) & mask;
  slotTable_[i] = SlotEntry{key, used_, stamp_};
  PathSearchNode* node = &pool_[used_++];
  *node = PathSearchNode{};
  node->key = key;
  return node;
}

// F and key are copied into the entry. A node whose F later drops gets a second entry, and the old
// one is then known as stale because its F no longer matches the node's.
void PathWorker::pushOpen(PathSearchNode* node) {
  open_.push_back(OpenEntry{node->F, node->key, node});
  std::push_heap(open_.begin(), open_.end(), OpenAfter{});
}

// Within one search, transient pairs get keys in the order first seen: the first (object, node
// index) pair gets kTransientKeyBase, the next one +1. The same pair always gets the same key
// until clearSearch empties the map.
uint64_t PathWorker::objectNodeKey(uint64_t objectId, int32_t nodeIndex) {
  if (objectId < kTransientIdStart) return pathObjectNodeKey(objectId, nodeIndex);
  auto [entry, isNew] = transientKeys_.try_emplace({objectId, nodeIndex}, 0);
  if (isNew) entry->second = kTransientKeyBase + (transientKeys_.size() - 1);
  return entry->second;
}

// Ranges are tested from the top. Keys above the goal key but below the object base belong to no
// kind.
std::string PathWorker::logName(const PathSearchNode* node) {
  const uint64_t key = node->key;
  const auto id = static_cast<unsigned long long>(node->id);
  if (key >= kPathFaceKeyBase) return fmt::sprintf("Node: FACE:%llx", id);
  if (key >= kPathObjectKeyBase) return fmt::sprintf("Node: OBJECT:%llx", id);
  if (key == kPathStartKey) return "Node: START";
  if (key == kPathGoalKey) return "Node: GOAL";
  if (key > kPathGoalKey) return "Error, node hash invalid.";
  return fmt::sprintf("Node: VERT:%llx", id);
}

// ---- The search ---------------------------------------------------------------------------------

Path PathWorker::findPath(const PathRequest& request, const PathGraph& graph) {
  Path path;
  request_ = &request;
  graph_ = &graph;
  // Kept for addGoalNode's proximity tests.
  goalAltitude_ = glm::length(request.goal);
  const double n = glm::distance(request.start, request.goal);
  clearSearch();

  PathSearchNode* start = bindSlot(kPathStartKey);
  start->G = 0;
  // H is the straight distance in u times ten. For example, 2^-20 world units is 8u, which gives H
  // = 80.
  start->H = truncated(n * kPerU * 10.0);
  start->F = start->H;
  start->pos = request.start;
  start->altitude = glm::length(request.start);
  start->normal = request.start / start->altitude;
  start->distanceToGoal = n;
  start->connections = &request.startConnections;
  start->D = 1.0;
  start->id = 0;
  pushOpen(start);
  // openCount_ counts nodes still open. open_ may also hold stale entries.
  openCount_ = 1;

  PathSearchNode* end = nullptr;
  // The loop stops when searchStep hands back a node: the goal, or the node at which it cut the
  // search short. It also stops when no open node is left.
  while (openCount_ > 0) {
    end = searchStep();
    if (end) break;
  }

  // The search stopped at the start itself, so the path is incomplete, has no nodes and keeps
  // kNoDifficulty.
  if (end == start) {
    path.complete = false;
    request_ = nullptr;
    return path;
  }
  path.complete = true;
  // With the open set used up and the goal never reached, the path keeps complete set, with no
  // nodes and kNoDifficulty.
  if (!end) {
    request_ = nullptr;
    return path;
  }
  if (end->key == kPathGoalKey) {
    path.difficulty = static_cast<double>(end->G);
  } else {
    // Cut short: end at the open node nearest the goal by H (on equal H the smaller key).
    path.complete = false;
    PathSearchNode* best = end;
    for (uint32_t slot = 0; slot < used_; ++slot) {
      PathSearchNode* node = &pool_[slot];
      if (node->closed) continue;
      // best starts at end, which is closed. Only an open node with strictly smaller H replaces
      // it, so end wins ties and stays when nothing open is closer.
      if (node->H < best->H || (node->H == best->H && best != end && node->key < best->key)) {
        best = node;
      }
    }
    end = best;
    path.difficulty = static_cast<double>(end->G);
    // If the start is still the best, the path has no nodes, but its difficulty is the start's G
    // of 0.
    if (end == start) {
      request_ = nullptr;
      return path;
    }
  }

  // For proximity type 3 without a direct link, the goal is walked but not written. Every other
  // node on the way still is.
  const bool leaveOutGoal = !request.directLink && request.proximityType == 3;
  double previousD = end->D;
  for (PathSearchNode* node = end; node && node != start; node = node->parent) {
    // Each node written gets the larger of its D and the D of the node written before it, which is
    // nearer the end. For example, with end D 2.0 and next D 1.0, both are written as 2.0.
    const double written = std::max(previousD, node->D);
    const bool isGoal = node->key == kPathGoalKey;
    if (!(isGoal && leaveOutGoal)) path.nodes.push_back(PathResultNode{node->pos, written});
    previousD = node->D;
    if (request.debug) {
      const double length = node->altitude * kPerU;
      if (isGoal) {
        VXLog("GOAL difficulty:%.1f length:%.4f", written, length);
      } else if (node->key >= kPathFaceKeyBase) {
        VXLog("TRI CENTER %llx difficulty:%.1f length:%.4f", static_cast<unsigned long long>(node->id),
              written, length);
      } else if (node->key >= kPathObjectKeyBase) {
        VXLog("OBJECT %llx nodeIndex:%d, difficulty:%.1f length:%.4f",
              static_cast<unsigned long long>(node->id), static_cast<int>(node->pathNodeIndex), written,
              length);
      } else {
        VXLog("VERT %llx difficulty:%.1f length:%.4f", static_cast<unsigned long long>(node->id), written,
              length);
      }
    }
  }
  request_ = nullptr;
  return path;
}

PathSearchNode* PathWorker::searchStep() {
  // The open node with the smallest F, on equal F the smaller key; stale entries are passed over.
  PathSearchNode* node = nullptr;
  while (!open_.empty()) {
    const OpenEntry top = open_.front();
    // This entry is stale: its node is closed, or the node's F changed after this entry was
    // pushed.
    if (top.node->closed || top.node->F != top.F) {
      std::pop_heap(open_.begin(), open_.end(), OpenAfter{});
      open_.pop_back();
      continue;
    }
    if (top.F == kNoF) {
      // Nothing below the scan's bound: the search cannot go on.
      openCount_ = 0;
      return nullptr;
    }
    std::pop_heap(open_.begin(), open_.end(), OpenAfter{});
    open_.pop_back();
    node = top.node;
    break;
  }
  if (!node) {
    openCount_ = 0;
    return nullptr;
  }
  // The node is closed before expanding, so openThrough never reopens or re-parents it.
  node->closed = true;
  --openCount_;
  if (node->key == kPathGoalKey) return node;

  const bool debug = request_->debug;
  if (debug) VXLog("Testing node:%s", logName(node).c_str());
  // Once kExpandLimit slots are used, the node just closed becomes the end, and findPath takes its
  // cut-short branch.
  if (used_ >= kExpandLimit) {
    VXLog("returning incomplete path due to max node limit reached");
    return node;
  }
  // The goal edge is tried before the neighbours.
  addGoalNode(node);

  const PathConnections& connections = *node->connections;
  for (const auto& [vertID, edge] : connections.verts) {
    // Edges run in key order, so neighbours with smaller ids may already be open. The node is
    // still handed back as the end of a cut-short search.
    if (edge.terminator) {
      VXLog("returning incomplete path due to vert terminator reached:%llx",
            static_cast<unsigned long long>(vertID));
      return node;
    }
    // Targets that this copy lacks are skipped.
    auto record = graph_->verts.find(vertID);
    if (record != graph_->verts.end()) addVertNode(record->second, edge, node);
  }
  for (const auto& [faceID, edge] : connections.faces) {
    if (edge.terminator) {
      VXLog("returning incomplete path due to face terminator reached:%llx",
            static_cast<unsigned long long>(faceID));
      return node;
    }
    auto record = graph_->faces.find(faceID);
    if (record != graph_->faces.end()) addFaceNode(record->second, edge, node);
  }
  for (const auto& [objectID, edges] : connections.objects) {
    auto record = graph_->objects.find(objectID);
    if (record != graph_->objects.end()) addObjectNode(record->second, edges, node);
  }
  return nullptr;
}

void PathWorker::openThrough(NodeKind kind, uint64_t key, uint64_t id, uint8_t difficultyIndex,
                             const PathConnections* connections, uint8_t pathNodeIndex,
                             const PathEdge& edge, PathSearchNode* parent) {
  bool opened = false;
  PathSearchNode* node = findOrBindSlot(key, opened);
  // A closed node is never improved or re-parented. Without a free slot the edge is dropped.
  if (!node || node->closed) return;
  if (opened) {
    node->pos = edge.pos;
    node->altitude = glm::length(edge.pos);
    node->normal = edge.pos / node->altitude;
    // D is the climb in u per u of edge length, with the length taken as at least 1u, plus
    // difficulty() of the index. For example, 2u up over 4u with difficulty 1.5 gives 0.5 + 1.5 =
    // 2.0. D is set only by the first parent that reaches the node.
    node->D = std::fabs(node->altitude - parent->altitude) * kPerU /
                  std::max(1.0, static_cast<double>(edge.length)) +
              static_cast<double>(difficulty(difficultyIndex));
    node->connections = connections;
    node->id = id;
    node->pathNodeIndex = pathNodeIndex;
  }
  // The step cost is ten times the length, times the larger D of the two ends. For example, 4u at
  // D 2.0 from a parent with G 100 gives 180.
  const uint32_t g =
      truncated(static_cast<double>(edge.length) * 10.0 * std::max(parent->D, node->D) + parent->G);
  if (request_->debug) {
    const std::string from = logName(parent);
    const auto shownId = static_cast<unsigned long long>(id);
    const double length = edge.length;
    switch (kind) {
      case NodeKind::Vert:
        VXLog("addVertNode:%llx from parent:%s distance:%.2f G:%d nextD:%.2f, parentD:%.2f", shownId,
              from.c_str(), length, g, node->D, parent->D);
        break;
      case NodeKind::Face:
        VXLog("addFaceNode:%llx from parent:%s distance:%.2f G:%d nextD:%.2f, parentD:%.2f", shownId,
              from.c_str(), length, g, node->D, parent->D);
        break;
      case NodeKind::Object:
        VXLog("addObjectNode:%llx nodeIndex:%d from parent:%s distance:%.2f G:%d nextD:%.2f, parentD:%.2f",
              shownId, static_cast<int>(pathNodeIndex), from.c_str(), length, g, node->D, parent->D);
        break;
    }
  }
  // A smaller G re-parents the node and pushes it again, which leaves its old entry stale.
  // openCount_ grows only for new nodes.
  if (opened || g < node->G) {
    node->distanceToGoal = glm::distance(node->pos, request_->goal);
    node->parent = parent;
    node->G = g;
    node->H = truncated(node->distanceToGoal * 10.0 * kPerU);
    node->F = node->G + node->H;
    pushOpen(node);
    if (opened) ++openCount_;
  }
}

void PathWorker::addVertNode(const PathTerrainNode& record, const PathEdge& edge,
                             PathSearchNode* parent) {
  // A terrain node's difficulty index is the larger of the record's and the edge's. Object nodes
  // use the edge's alone.
  openThrough(NodeKind::Vert, pathVertKey(record.id), record.id,
              std::max(record.difficultyIndex, edge.difficultyIndex), &record.connections, 0, edge,
              parent);
}

void PathWorker::addFaceNode(const PathTerrainNode& record, const PathEdge& edge,
                             PathSearchNode* parent) {
  openThrough(NodeKind::Face, pathFaceKey(record.id), record.id,
              std::max(record.difficultyIndex, edge.difficultyIndex), &record.connections, 0, edge,
              parent);
}

void PathWorker::addObjectNode(const PathObjectNodes& record,
                               const std::map<int32_t, PathEdge>& edges, PathSearchNode* parent) {
  for (const auto& [nodeIndex, edge] : edges) {
    // An edge made before the object's nodes changed may name a node this copy lacks: skipped.
    auto target = record.nodes.find(nodeIndex);
    if (target == record.nodes.end()) continue;
    openThrough(NodeKind::Object, objectNodeKey(record.objectId, nodeIndex), record.objectId,
                edge.difficultyIndex, &target->second, static_cast<uint8_t>(nodeIndex), edge, parent);
  }
}

void PathWorker::addGoalNode(PathSearchNode* parent) {
  const PathRequest& request = *request_;
  const uint8_t type = request.proximityType;
  // Type 2 accepts only parents within 2u (2.384185791015625e-07 world units) of the goal's
  // altitude.
  if (type == 2) {
    if (std::fabs(parent->altitude - goalAltitude_) > 2.384185791015625e-07) return;
  } else if (type == 1 || type == 4 || type == 5) {
    // Types 1, 4 and 5 skip parents farther than 10u from the goal when the goal lies above radius
    // 1. Goals at or below radius 1 accept any distance. Other types test nothing here.
    if (parent->distanceToGoal > 1.1920928955078125e-06 && goalAltitude_ > 1.0) return;
  }
  if (request.debug) VXLog("addGoalNode from parent:%s", logName(parent).c_str());

  glm::dvec3 position(0.0);
  double length = 0.0;
  const PathEdge* edge = nullptr;
  // From the start, only a direct link reaches the goal. Its length is converted from world units
  // to u.
  if (parent->key == kPathStartKey) {
    if (!request.directLink) return;
    position = request.directPosition;
    length = request.directLength * kPerU;
  } else if (parent->key < kPathStartKey) {
    if (request.debug) VXLog("parentNode->vert");
    auto found = request.goalConnections.verts.find(parent->id);
    if (found != request.goalConnections.verts.end()) edge = &found->second;
  } else if (parent->key >= kPathFaceKeyBase) {
    if (request.debug) VXLog("parentNode->face");
    auto found = request.goalConnections.faces.find(parent->id);
    if (found != request.goalConnections.faces.end()) edge = &found->second;
  } else if ((parent->key & kPathFaceKeyBase) == kPathObjectKeyBase) {
    if (request.debug) VXLog("parentNode->object");
    auto object = request.goalConnections.objects.find(parent->id);
    if (object != request.goalConnections.objects.end()) {
      auto found = object->second.find(parent->pathNodeIndex);
      if (found != object->second.end()) edge = &found->second;
    }
  } else {
    return;
  }
  if (parent->key != kPathStartKey) {
    if (!edge) return;
    position = edge->pos;
    length = edge->length;
  }

  // There is one goal node per search. Later parents only re-parent it when they give a smaller G.
  PathSearchNode* goal = findSlot(kPathGoalKey);
  const bool opened = goal == nullptr;
  if (opened) {
    goal = bindSlot(kPathGoalKey);
    if (!goal) return;
    goal->pos = position;
    goal->altitude = glm::length(position);
    goal->normal = position / goal->altitude;
    // This is the same climb-per-length rule as openThrough, using the request's goal difficulty
    // index.
    goal->D = std::fabs(goal->altitude - parent->altitude) * kPerU / std::max(1.0, length) +
              static_cast<double>(difficulty(request.goalDifficultyIndex));
    goal->id = 0;
  }
  const uint32_t g = truncated(std::max(parent->D, goal->D) * (length * 10.0) + parent->G);
  if (opened || g < goal->G) {
    goal->distanceToGoal = 0.0;
    goal->parent = parent;
    goal->G = g;
    // With H at 0 the goal's F is its G, so it is popped once no open node has a smaller F.
    goal->H = 0;
    goal->F = g;
    pushOpen(goal);
    if (opened) ++openCount_;
  }
}
