// Path requests: what "getPath" answers at once, how a request is filed per requester, and the
// per-tick hand-over between the server thread and the search threads.
#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "scripting/VXLuaRef.h"
#include "server/PathCreator.h"
#include "server/ServerTerrain.h"
#include "terrain/IcoFaceLookup.h"

using namespace pathunits;

namespace {

// The answer when the start already satisfies the goal: one node there.
Path oneNodePath(const glm::dvec3& start) {
  Path path;
  path.nodes.push_back(PathResultNode{start, 1.0});
  path.difficulty = 1.0;
  path.complete = true;
  return path;
}

// The answer without nodes for an unusable start, or for a goal that cannot be reached.
Path emptyAnswer(bool inaccessible) {
  Path path;
  path.difficulty = 1.0;
  path.complete = true;
  path.inaccessible = inaccessible;
  return path;
}

// The callback called inside getPath: a script error goes on to getPath's caller.
void answerNow(VXLuaRef& callback, const Path& path) { VXLuaRefCall(callback, path); }

constexpr double kNearSquared = 4.298783551348606e-13;     // (5.5u)^2
constexpr double kSameSquared = 1.4210854715202006e-16;    // (0.1u)^2
constexpr double kLowHeight = 4.76837158203125e-08;        // 0.4u

}  // namespace

void PathCreator::getPath(uint64_t requesterId, uint64_t goalObjectId, const glm::dvec3& start,
                          const glm::dvec3& goal, uint8_t proximityType, double proximityDistance,
                          std::unique_ptr<VXLuaRef> callback) {
  const glm::dvec3 apart = start - goal;
  if (glm::dot(apart, apart) <= kSameSquared) {
    answerNow(*callback, oneNodePath(start));
    return;
  }

  const glm::dvec3 startDir = glm::normalize(start);
  const glm::dvec3 goalDir = glm::normalize(goal);
  TerrainFace* startFace = terrain->loadedLeafForDirection(startDir);
  PathRequest request;
  addPointConnections(request.startConnections, start, proximityType, proximityDistance, false, startFace,
                      goalObjectId);
  if (request.startConnections.empty()) {
    VXLog("WARNING:invalid start for getPath");
    answerNow(*callback, emptyAnswer(false));
    return;
  }

  TerrainFace* goalFace = terrain->findFaceContainingPoint(goal, startFace, 99, false);
  addPointConnections(request.goalConnections, goal, proximityType, proximityDistance, true, goalFace,
                      goalObjectId);
  if (goalObjectId != 0 && request.goalConnections.empty()) {
    VXLog("goal node found no connections. Adding anchor and trying again.");
    const int finest = levels - 1;
    terrain->addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(goalDir, finest),
                                         static_cast<uint8_t>(finest));
    goalFace = terrain->findFaceContainingPoint(goal, startFace, 99, false);
    request.goalConnections = PathConnections{};
    addPointConnections(request.goalConnections, goal, proximityType, proximityDistance, true, goalFace,
                        goalObjectId);
    if (request.goalConnections.empty()) {
      VXLog("WARNING:goal node still found no connections. Returning inaccessible");
      answerNow(*callback, emptyAnswer(true));
      return;
    }
  }

  // Short cuts when the start is near the goal already, and the direct link from the start.
  const double distance = std::sqrt(glm::dot(apart, apart));
  const bool near = glm::dot(apart, apart) < kNearSquared || (proximityType == 3 && distance < proximityDistance);
  const PathObjectSet* startObjects = objectsNear(startFace->uniqueID);
  auto blocked = [&](const PathCylinder& cylinder, const glm::dvec3& from, const glm::dvec3& to,
                     const glm::dvec3& up, const PathObjectSet* objects, uint8_t& index) {
    return cylinderBlocked(cylinder, from, to, up, objects, false, goalObjectId, index);
  };
  GroundHit startGround;
  bool onGround = false;
  if (near) {
    startGround = groundTest(start + startDir * 1.430511474609375e-07, 2.86102294921875e-07, startDir, startFace);
    onGround = startGround.found && startGround.height < kLowHeight;
  }
  auto reachOf = [&](const GroundHit& hit) { return onGround && hit.height < kLowHeight ? 3.5 * u : 1.8 * u; };

  if (near && proximityType == 3) {
    // Without ground under the start there is no point to look from: no short cut.
    if (startGround.found) {
      const PathObjectSet around =
          objectsOnFinestFaces(terrain->getFacesWithinRadius(goal, proximityDistance, 99));
      uint8_t index = 0;
      if (!blocked(narrowPathCylinder, goal, startGround.point, goalDir, &around, index)) {
        answerNow(*callback, oneNodePath(start));
        return;
      }
    }
  } else if (near && (proximityType == 1 || proximityType == 4 || proximityType == 5)) {
    const double c = glm::distance(startDir, goalDir);
    const glm::dvec3 d = c > proximityDistance ? startDir + (goalDir - startDir) / c * (c - proximityDistance)
                                               : startDir;
    const glm::dvec3 t = d * glm::length(goal);
    // True when the probe answered or gave the direct link.
    auto probe = [&](const GroundHit& hit) -> int {
      if (!hit.found) return 0;
      if (!(glm::distance(hit.point, start) < reachOf(hit))) return 0;
      const glm::dvec3 raised = hit.point + d * (0.8 * u);
      uint8_t ignoredIndex = 0;
      if (samePoint(hit.point, start)) {
        if (!samePoint(hit.point, goal) && blocked(groundPathCylinder, raised, goal, d, startObjects, ignoredIndex)) {
          return 0;
        }
        return 1;  // already there
      }
      uint8_t index = 0;
      if (blocked(standardPathCylinder, start, hit.point, startDir, startObjects, index)) return 0;
      if (proximityType == 1 && !samePoint(hit.point, goal) &&
          blocked(groundPathCylinder, raised, goal, d, startObjects, ignoredIndex)) {
        return 0;
      }
      request.directLink = true;
      request.directPosition = hit.point;
      request.directLength = glm::distance(start, hit.point);
      request.goalDifficultyIndex = std::max(hit.difficultyIndex, index);
      return 2;
    };
    int outcome = probe(groundTest(t - d * 1.7881393432617188e-07, u, d, goalFace));
    if (outcome == 0) outcome = probe(groundTest(t + d * 1.3113021850585939e-07, 4.291534423828125e-07, d, goalFace));
    if (outcome == 1) {
      answerNow(*callback, oneNodePath(start));
      return;
    }
  }
  if (proximityType == 2) {
    const GroundHit hit = groundTest(goal + goalDir * 1.430511474609375e-07, 2.86102294921875e-07, goalDir, goalFace);
    if (near && hit.found && glm::distance(hit.point, start) < reachOf(hit) &&
        std::fabs(glm::length(start) - glm::length(hit.point)) < 2.384185791015625e-07) {
      if (samePoint(hit.point, start)) {
        answerNow(*callback, oneNodePath(start));
        return;
      }
      uint8_t index = 0;
      if (!blocked(standardPathCylinder, start, hit.point, startDir, startObjects, index)) {
        request.directLink = true;
        request.directPosition = hit.point;
        request.directLength = glm::distance(start, hit.point);
        request.goalDifficultyIndex = std::max(hit.difficultyIndex, index);
      }
    }
    if (!request.directLink) request.goalDifficultyIndex = hit.found ? hit.difficultyIndex : 0;
  }

  // File it: a waiting request of the requester is replaced, a running one cancelled.
  request.requesterId = requesterId;
  request.start = start;
  request.goal = goal;
  // Id 0 names no one: without setDebugObject nothing is logged step by step.
  request.debug = debugObjectId != 0 && requesterId == debugObjectId;
  request.proximityType = proximityType;
  request.callback = std::move(callback);
  int running = -1;
  for (int w = 0; w < kWorkerCount; ++w) {
    if (pendingRequestIds[static_cast<size_t>(w)].count(requesterId)) running = w;
  }
  if (requestTable.count(requesterId)) {
    requestQueue.erase(std::remove(requestQueue.begin(), requestQueue.end(), requesterId), requestQueue.end());
  }
  requestTable[requesterId] = std::move(request);
  requestQueue.push_back(requesterId);
  if (running >= 0) cancelledRequestIds[static_cast<size_t>(running)].insert(requesterId);
}

void PathCreator::update() {
  // Answers that came back.
  for (size_t w = 0; w < static_cast<size_t>(kWorkerCount); ++w) {
    if (pendingRequestIds[w].empty()) continue;
    std::vector<PathResult> results;
    if (!workers[w]->outputQueue.tryPop(results)) continue;
    for (PathResult& result : results) {
      if (cancelledRequestIds[w].count(result.requesterId) || !result.callback) continue;
      try {
        VXLuaRefCall(*result.callback, result.path);
      } catch (...) {
        // A script error is logged by the call; the other answers are still delivered.
      }
    }
    // The callbacks are released here, on the server thread, whatever happened above.
    results.clear();
    pendingRequestIds[w].clear();
    cancelledRequestIds[w].clear();
  }

  applyGraphChanges();
  // An idle tick ends here, without building the hand-out lists below.
  if (requestQueue.empty()) return;

  std::vector<size_t> idle;
  for (size_t w = 0; w < static_cast<size_t>(kWorkerCount); ++w) {
    if (pendingRequestIds[w].empty()) idle.push_back(w);
  }
  if (idle.empty()) return;

  // Requests of a requester whose earlier one is still running wait for a later tick.
  auto running = [&](uint64_t id) {
    for (const auto& pending : pendingRequestIds) {
      if (pending.count(id)) return true;
    }
    return false;
  };
  std::deque<uint64_t> waiting;
  std::vector<char> received(static_cast<size_t>(kWorkerCount), 0);
  size_t next = 0;
  for (uint64_t id : requestQueue) {
    if (running(id)) {
      waiting.push_back(id);
      continue;
    }
    const size_t w = idle[next];
    next = (next + 1) % idle.size();
    pendingRequestIds[w].insert(id);
    received[w] = 1;
  }
  requestQueue.swap(waiting);

  for (size_t w : idle) {
    if (!received[w]) continue;
    PathJobBatch batch;
    batch.requests.reserve(pendingRequestIds[w].size());
    for (uint64_t id : pendingRequestIds[w]) {
      auto entry = requestTable.find(id);
      batch.requests.push_back(std::move(entry->second));
      requestTable.erase(entry);
    }
    batch.graphIndex = currentGraphIndex;
    workerGraphIndex[w] = currentGraphIndex;
    workers[w]->inputQueue.push(std::move(batch));
  }
}
