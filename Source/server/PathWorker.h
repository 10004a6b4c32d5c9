#pragma once
// One of the path finder's four search threads. The PathCreator (PathCreator.h) makes four of them
// on the internal-server thread right after the scripts' "setBridge" has set the step
// difficulties, and deletes them first when it is destroyed.
//
// The server thread pushes job batches onto `inputQueue`; each names the graph copy to read and
// carries the requests (each with its own start and goal connections, PathCreator's
// addPointConnections). The thread answers every request of a batch with a best-first search over
// that copy and pushes all results of the batch back onto `outputQueue` as one vector, in batch
// order. A batch with graph index 2 (or more) ends the thread.
//
// Threads: the two queues are the only state shared with the server thread. The worker reads the
// graph copy its batch names and takes no lock on it: the PathCreator never writes a copy that a
// busy worker was given. Its difficulty table is its own copy, taken at construction. Callback
// holders travel through untouched and are used and destroyed on the server thread only.
//
// The search: costs and estimates are 32-bit integers counted in tenths of u (u = 2^-23 world
// units): H = trunc(distance x 10 x 2^23), each step adds trunc(length x 10 x max(D of both ends)).
// The open node with the smallest F is expanded next, on equal F the one with the smaller key;
// a node with F = 0xFFFFFFFF is never expanded (when only such nodes are open, the search ends as
// if none were). At most 16,384 nodes take part in one search.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/ThreadSafeQueue.h"
#include "scripting/VXLuaRef.h"
#include "server/PathGraph.h"
#include "server/PathResult.h"


// One request, made on the server thread and carried by a job batch.
struct PathRequest {
  uint64_t requesterId = 0;
  glm::dvec3 start{0.0};
  glm::dvec3 goal{0.0};
  bool debug = false;             // log every step of the search
  uint8_t proximityType = 0;      // 1 to 5; any other value: the exact goal
  std::unique_ptr<VXLuaRef> callback;  // the script's callback, owned; only carried here
  PathConnections startConnections;    // edges from the start into the graph
  PathConnections goalConnections;     // edges from graph nodes into the goal
  bool directLink = false;        // the start joins the goal straight
  glm::dvec3 directPosition{0.0}; // where the goal lies when reached by the direct link
  double directLength = 99.0;     // world units
  uint8_t goalDifficultyIndex = 0;
};

// Requests in ascending requester id, and the graph copy to read (2 or more: end the thread).
struct PathJobBatch {
  std::vector<PathRequest> requests;
  int32_t graphIndex = 0;
};

struct PathResult {
  uint64_t requesterId = 0;
  Path path;
  std::unique_ptr<VXLuaRef> callback;  // taken from the request
};

// One slot of a search's node pool.
struct PathSearchNode {
  PathSearchNode* parent = nullptr;  // null for the start
  glm::dvec3 pos{0.0};
  double altitude = 0.0;             // |pos|
  glm::dvec3 normal{0.0};
  double D = 0.0;                    // the step difficulty through this node
  uint32_t F = 0;
  uint32_t G = 0;
  uint32_t H = 0;
  const PathConnections* connections = nullptr;
  uint64_t id = 0;                   // vertex, face or object id; 0 for start and goal
  uint64_t key = 0;
  double distanceToGoal = 0.0;
  uint8_t pathNodeIndex = 0;
  bool closed = false;
};

class PathWorker {
 public:
  static constexpr uint32_t kPoolSize = 16384;
  // No slot is bound beyond this many; and a node is no longer expanded once this many are used.
  static constexpr uint32_t kSlotLimit = 0x3FFF;
  static constexpr uint32_t kExpandLimit = 16382;
  static constexpr int32_t kStopGraphIndex = 2;

  // Copies the difficulty table, makes the pool and the queues, and starts the thread (which
  // opens "pathfindingLog_<index>.log" in `logsFolder`).
  PathWorker(const std::string& logsFolder, const PathGraph* graph0, const PathGraph* graph1,
             int index, const std::unordered_map<uint8_t, float>& difficulties);
  // Ends and joins the thread (batches still queued are dropped with the queues).
  ~PathWorker();
  PathWorker(const PathWorker&) = delete;
  PathWorker& operator=(const PathWorker&) = delete;

  ThreadSafeQueue<PathJobBatch> inputQueue;
  ThreadSafeQueue<std::vector<PathResult>> outputQueue;

  // One whole search over `graph` (the worker thread's, or a test's or benchmark's own thread
  // while the worker thread is idle).
  Path findPath(const PathRequest& request, const PathGraph& graph);

  int index() const { return index_; }

 private:
  void run();

  // The steps of a search.
  PathSearchNode* searchStep();
  void addVertNode(const PathTerrainNode& record, const PathEdge& edge, PathSearchNode* parent);
  void addFaceNode(const PathTerrainNode& record, const PathEdge& edge, PathSearchNode* parent);
  void addObjectNode(const PathObjectNodes& record, const std::map<int32_t, PathEdge>& edges,
                     PathSearchNode* parent);
  void addGoalNode(PathSearchNode* parent);

  // Opening a node through an edge: the shared part of the three add*Node.
  enum class NodeKind { Vert, Face, Object };
  void openThrough(NodeKind kind, uint64_t key, uint64_t id, uint8_t difficultyIndex,
                   const PathConnections* connections, uint8_t pathNodeIndex,
                   const PathEdge& edge, PathSearchNode* parent);

  // The slot bound to the key, or null; bindSlot binds a free one (null when none is left).
  PathSearchNode* findSlot(uint64_t key);
  PathSearchNode* bindSlot(uint64_t key);
  // The slot bound to the key, or a new one bound to it (`bound` true); null when a new one is
  // needed and none is left.
  PathSearchNode* findOrBindSlot(uint64_t key, bool& bound);
  void pushOpen(PathSearchNode* node);
  // The key of an object's path node: the graph's key for ids below 2^56; transient objects'
  // nodes get keys of their own for this search, which never collide.
  uint64_t objectNodeKey(uint64_t objectId, int32_t nodeIndex);
  float difficulty(uint8_t index) const { return difficulties_[index]; }
  // "Node: VERT:..." and the like.
  static std::string logName(const PathSearchNode* node);
  void clearSearch();

  std::string logsFolder_;
  int index_;
  const PathGraph* graphs_[2];
  std::array<float, 256> difficulties_{};  // an index the table lacks counts as 0.0
  std::thread thread_;

  // The search in progress.
  const PathRequest* request_ = nullptr;
  const PathGraph* graph_ = nullptr;
  double goalAltitude_ = 0.0;
  std::vector<PathSearchNode> pool_;
  uint32_t used_ = 0;
  // Key -> slot: open addressing over the keys of this search, cleared by a new stamp.
  struct SlotEntry {
    uint64_t key;
    uint32_t slot;
    uint32_t stamp;
  };
  std::vector<SlotEntry> slotTable_;
  uint32_t stamp_ = 0;
  // The open nodes by (F, key), smallest first; entries whose node has closed or whose F has
  // dropped since are skipped when they come up.
  struct OpenEntry {
    uint32_t F;
    uint64_t key;
    PathSearchNode* node;
  };
  std::vector<OpenEntry> open_;
  size_t openCount_ = 0;
  // (object id, node index) of transient objects -> their keys in this search.
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, int32_t>& p) const {
      return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(p.second));
    }
  };
  std::unordered_map<std::pair<uint64_t, int32_t>, uint64_t, PairHash> transientKeys_;
};
