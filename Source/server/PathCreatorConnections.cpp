// Joining a request's free start and goal points to the graph: the edges from the start into the
// nodes around it, and the edges from the nodes around the goal into it, by the proximity type.
//
// Every edge made here carries the start or goal point (or, for proximity types 1, 4 and 5, the
// point on the ground where the goal counts as reached) as its position; the search gives that
// position to the node it reaches through the edge.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "objects/GameObject.h"
#include "server/PathCreator.h"
#include "server/ServerTerrain.h"

using namespace pathunits;

namespace {

// (||a| - |b|| + |a - b|) x 2^23.
float pointEdgeLength(const glm::dvec3& a, const glm::dvec3& b) {
  // The radial term adds the change of altitude on top of the straight distance, so climbing or
  // descending costs extra. Example: b straight above a, 2u higher, gives 2u + 2u, a length of 4.
  return static_cast<float>((std::fabs(glm::length(a) - glm::length(b)) + glm::distance(a, b)) * kPerU);
}

// Proximity types 1, 4 and 5 join the goal at a ground point at the proximity distance. Type 3 is
// handled on its own in addPointConnections.
bool isProximityType(uint8_t type) { return type == 1 || type == 4 || type == 5; }

}  // namespace

// Gathering into one sorted set keeps an object registered on several of the faces only once.
PathObjectSet PathCreator::objectsOnFinestFaces(const std::vector<TerrainFace*>& faces) const {
  PathObjectSet gathered;
  for (TerrainFace* face : faces) {
    if (!isFinest(face)) continue;
    if (const PathObjectSet* near = objectsNear(face->uniqueID)) {
      for (PathObject* object : *near) gathered.insert(object);
    }
  }
  return gathered;
}

void PathCreator::addPointConnections(PathConnections& connections, const glm::dvec3& point,
                                      uint8_t proximityType, double proximityDistance, bool isGoal,
                                      TerrainFace* face, uint64_t goalObjectId) {
  // Type 3 searches by radius around the goal, so it does not need the point's own face to be
  // finest.
  if (isGoal && proximityType == 3) {
    addWithinDistanceGoalConnections(connections, point, proximityDistance, goalObjectId);
    return;
  }
  // A face that is not finest has no nodes in the graph, so nothing is added and this point stays
  // unconnected.
  if (!isFinest(face)) {
    if (isGoal) VXLog("WARNING:Terrain start face not loaded for goal position");
    else VXLog("ERROR:Terrain start face not loaded for start position");
    return;
  }
  const bool proximity = isGoal && isProximityType(proximityType);
  // At the goal, the goal object must not block its own approach. At the start, the requester may
  // stand inside a shape, so shapes holding the start point are passed.
  const uint64_t ignored = isGoal ? goalObjectId : 0;
  const bool ignoreStartInside = !isGoal;
  const PathObjectSet* faceObjects = objectsNear(face->uniqueID);

  connectFace(face, connections, point, proximityType, proximityDistance, isGoal, goalObjectId);

  // Each corner gets an edge unless the standard cylinder is blocked. For a proximity goal, the
  // corner goes through the ground-point test instead.
  for (TerrainFaceVert* vert : face->verts) {
    const glm::dvec3 q = nodePosition(vert);
    if (proximity) {
      doGoalReachableProximityTest(0, proximityType, proximityDistance, q, vert->normalizedVert, point,
                                   connections, face, faceObjects, goalObjectId, vert->uniqueID, 0, true,
                                   vertDifficultyIndex(vert));
      continue;
    }
    uint8_t testIndex = 0;
    if (cylinderBlocked(standardPathCylinder, point, q, vert->normalizedVert, faceObjects,
                        ignoreStartInside, ignored, testIndex)) {
      continue;
    }
    // operator[] creates the entry when it is missing, and overwrites an edge already made for the
    // same vertex.
    PathEdge& edge = connections.verts[vert->uniqueID];
    edge.pos = point;
    // Only edges from the start mark terminal nodes; goal edges never do.
    edge.terminator = !isGoal && isTerminal(vert);
    // The edge is as hard as the harder of the node itself and any passable object the sweep
    // crossed.
    edge.difficultyIndex = std::max(vertDifficultyIndex(vert), testIndex);
    edge.length = pointEdgeLength(q, point);
  }

  // The faces across the face's edges: those sharing the first corner and the second or third,
  // then those sharing the second and the third.
  TerrainFaceVert* const* corners = face->verts;
  auto uses = [](const TerrainFace* f, const TerrainFaceVert* v) {
    return f->verts[0] == v || f->verts[1] == v || f->verts[2] == v;
  };
  // A neighbour across an edge shares two corners with the face. This loop covers the two edges
  // through the first corner, so the second loop checks only the edge between the second and third
  // corners.
  for (const auto& [id, other] : corners[0]->faces) {
    if (other != face && (uses(other, corners[1]) || uses(other, corners[2])) && isFinest(other)) {
      connectFace(other, connections, point, proximityType, proximityDistance, isGoal, goalObjectId);
    }
  }
  for (const auto& [id, other] : corners[1]->faces) {
    if (other != face && uses(other, corners[2]) && isFinest(other)) {
      connectFace(other, connections, point, proximityType, proximityDistance, isGoal, goalObjectId);
    }
  }

  // Path nodes are taken only from objects registered on the point's own face.
  if (!faceObjects) return;
  for (PathObject* x : *faceObjects) {
    const uint64_t objectId = x->object->uniqueID;
    for (size_t i = 0; i < x->pathNodes.size(); ++i) {
      const ObjectPathNode& n = x->pathNodes[i];
      const PathObjectSet* nodeObjects = objectsNear(n.faceID);
      if (proximity) {
        doGoalReachableProximityTest(2, proximityType, proximityDistance, n.pos, glm::normalize(n.pos), point,
                                     connections, face, nodeObjects, goalObjectId, objectId,
                                     static_cast<int32_t>(i), n.closeToGround, n.difficultyIndex);
        continue;
      }
      const glm::dvec3 d = point - n.pos;
      // These are squared reaches: a node close to the ground accepts the point from farther away.
      // Writing the test as !(x < y) also rejects NaN distances.
      const double reach2 = n.closeToGround ? 1.7408297026122455e-13 : 4.6043169277254495e-14;
      if (!(glm::dot(d, d) < reach2)) continue;
      uint8_t testIndex = 0;
      // The sweep uses the object's up direction and the objects registered at the node's own
      // face, not at the point's face.
      if (cylinderBlocked(standardPathCylinder, point, n.pos, x->object->normalizedPos, nodeObjects,
                          ignoreStartInside, ignored, testIndex)) {
        continue;
      }
      PathEdge& edge = connections.objects[objectId][static_cast<int32_t>(i)];
      edge.pos = point;
      edge.terminator = false;
      edge.difficultyIndex = std::max(n.difficultyIndex, testIndex);
      edge.length = pointEdgeLength(point, n.pos);
    }
  }
}

void PathCreator::connectFace(TerrainFace* face, PathConnections& connections,
                              const glm::dvec3& point, uint8_t proximityType,
                              double proximityDistance, bool isGoal, uint64_t goalObjectId) {
  // Unlike addPointConnections, a neighbour that is not finest is skipped without a log entry.
  if (!isFinest(face)) return;
  const PathObjectSet* faceObjects = objectsNear(face->uniqueID);
  // In the proximity test the face takes its first corner's difficulty. The direct edge below uses
  // the corner nearest the point instead.
  if (isGoal && isProximityType(proximityType)) {
    doGoalReachableProximityTest(1, proximityType, proximityDistance, face->center, face->centerNormalized,
                                 point, connections, face, faceObjects, goalObjectId, face->uniqueID, 0,
                                 true, vertDifficultyIndex(face->verts[0]));
    return;
  }
  const glm::dvec3 c = nodePosition(face);
  uint8_t testIndex = 0;
  if (cylinderBlocked(standardPathCylinder, point, c, face->centerNormalized, faceObjects, !isGoal,
                      isGoal ? goalObjectId : 0, testIndex)) {
    return;
  }
  PathEdge& edge = connections.faces[face->uniqueID];
  edge.terminator = !isGoal && isTerminal(face);
  edge.pos = point;
  edge.length = pointEdgeLength(point, c);
  edge.difficultyIndex = std::max(testIndex, vertDifficultyIndex(nearestCorner(face, point)));
}

void PathCreator::addWithinDistanceGoalConnections(PathConnections& connections,
                                                   const glm::dvec3& goal,
                                                   double proximityDistance,
                                                   uint64_t goalObjectId) {
  const std::vector<TerrainFace*> faces = terrain->getFacesWithinRadius(goal, proximityDistance, 99);
  // The objects are gathered once from every finest face in the radius. Each sweep is then tested
  // against all of them, not only those of the face it ends on.
  const PathObjectSet gathered = objectsOnFinestFaces(faces);
  for (TerrainFace* face : faces) {
    const glm::dvec3 c = nodePosition(face);
    const double distance = glm::distance(c, goal);
    // The faces the query returns are filtered again by the distance from each face's node to the
    // goal.
    if (!(distance < proximityDistance)) continue;
    uint8_t testIndex = 0;
    if (cylinderBlocked(narrowPathCylinder, goal, c, face->centerNormalized, &gathered, false, goalObjectId,
                        testIndex)) {
      continue;
    }
    PathEdge& edge = connections.faces[face->uniqueID];
    edge.pos = goal;
    edge.terminator = false;
    edge.difficultyIndex = std::max(vertDifficultyIndex(nearestCorner(face, goal)), testIndex);
    // Unlike pointEdgeLength, the length here is the straight distance alone, with no altitude
    // term.
    edge.length = static_cast<float>(distance * kPerU);
  }
}

bool PathCreator::doGoalReachableProximityTest(
    int kind, uint8_t proximityType, double proximityDistance, const glm::dvec3& candidatePos,
    const glm::dvec3& candidateDir, const glm::dvec3& goal, PathConnections& connections,
    TerrainFace* face, const PathObjectSet* faceObjects, uint64_t goalObjectId, uint64_t candidateId,
    int32_t pathNodeIndex, bool closeToGround, uint8_t difficultyIndex) {
  // t is the goal's radius and goal / t is its direction. a is the length of the chord from the
  // candidate's direction to the goal's direction. When a is no more than the proximity distance,
  // the candidate itself is the test point.
  const double t = glm::length(goal);
  const glm::dvec3 d = goal / t - candidateDir;
  const double a = glm::length(d);
  if (!(a > proximityDistance)) {
    return addProximityEdge(kind, proximityType, candidatePos, candidateDir, goal, t, candidatePos,
                            connections, faceObjects, goalObjectId, candidateId, pathNodeIndex,
                            closeToGround, difficultyIndex);
  }
  // The point on the chord at the proximity distance from the goal's direction.
  const glm::dvec3 p = candidateDir + d / a * (a - proximityDistance);
  // A hit counts only within reach of the candidate. A close-to-ground candidate whose hit lies
  // low is allowed 3.5u instead of 1.8u.
  auto tryHit = [&](const GroundHit& hit) {
    if (!hit.found) return false;
    const double r = closeToGround && hit.height < 4.76837158203125e-08 ? 3.5 * u : 1.8 * u;
    const glm::dvec3 e = hit.point - candidatePos;
    if (!(glm::dot(e, e) < r * r)) return false;
    return addProximityEdge(kind, proximityType, candidatePos, candidateDir, goal, t, hit.point, connections,
                            faceObjects, goalObjectId, candidateId, pathNodeIndex, closeToGround,
                            hit.difficultyIndex);
  };
  // The second test starts higher along p and reaches farther. It runs only when the first one
  // yields no edge.
  if (tryHit(groundTest(p * t, 2.980232238769531e-07, p, face))) return true;
  return tryHit(groundTest(p * t + p * 1.3113021850585939e-07, 4.291534423828125e-07, p, face));
}

bool PathCreator::addProximityEdge(int kind, uint8_t proximityType, const glm::dvec3& candidatePos,
                                   const glm::dvec3& candidateDir, const glm::dvec3& goal,
                                   double goalRadius, const glm::dvec3& testPoint,
                                   PathConnections& connections, const PathObjectSet* faceObjects,
                                   uint64_t goalObjectId, uint64_t candidateId,
                                   int32_t pathNodeIndex, bool /*closeToGround*/,
                                   uint8_t difficultyIndex) {
  // Type 5 skips the altitude band. Example: a goal at radius 1 + 3u and a test point at radius 1
  // differ by 3u, more than 2.5u, so the edge is rejected.
  if (proximityType != 5) {
    // The altitude band: not more than 2.5u below the goal, nor (above the sea) 1.1u above it.
    const double h = glm::length(testPoint);
    if (goalRadius - h > 2.5 * u) return false;
    // The upper bound applies only when the goal lies above kBelowSea.
    if (goalRadius > kBelowSea && goalRadius - h < -1.1 * u) return false;
  }
  uint8_t testIndex = 0;
  // No sweep is needed when the test point is the candidate itself.
  if (!samePoint(testPoint, candidatePos) &&
      cylinderBlocked(standardPathCylinder, candidatePos, testPoint, candidateDir, faceObjects, false,
                      goalObjectId, testIndex)) {
    return false;
  }
  // Only type 1 reaches this check. The edge is rejected only when both sweeps are blocked, and
  // the difficulty those sweeps find is discarded.
  if (proximityType != 4 && proximityType != 5 && !samePoint(testPoint, goal)) {
    // A line of sight from just above the point to the goal, or to just above the goal.
    const glm::dvec3 raised = testPoint + candidateDir * (0.8 * u);
    uint8_t ignoredIndex = 0;
    if (cylinderBlocked(groundPathCylinder, raised, goal, candidateDir, faceObjects, false, goalObjectId,
                        ignoredIndex) &&
        cylinderBlocked(groundPathCylinder, raised, goal + glm::normalize(goal) * (0.4 * u), candidateDir,
                        faceObjects, false, goalObjectId, ignoredIndex)) {
      return false;
    }
  }
  PathEdge* edge = nullptr;
  switch (kind) {
    case 0: edge = &connections.verts[candidateId]; break;
    case 1: edge = &connections.faces[candidateId]; break;
    case 2: edge = &connections.objects[candidateId][pathNodeIndex]; break;
    default: return true;
  }
  // The edge carries the test point, not the goal, so the search places the node where the goal
  // counts as reached. The length is measured from the candidate to that point.
  edge->pos = testPoint;
  edge->terminator = false;
  edge->difficultyIndex = std::max(testIndex, difficultyIndex);
  edge->length = pointEdgeLength(candidatePos, testPoint);
  return true;
}
