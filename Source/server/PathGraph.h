#pragma once
// The records of the path finder's graph: its edges and node connections, one copy of the graph
// as the search threads read it, the record of what a copy has not received yet, the path nodes
// of objects and the cylinder swept between two nodes. The PathCreator (PathCreator.h) keeps the
// live connections and two copies of the graph; the search reads one copy by id only, so a copy
// never points into the terrain or at an object.
//
// Units: positions are world units (the planet is the unit sphere); edge lengths are counted in
// the model unit u = 2^-23 world units.

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "terrain/TerrainIDs.h"

struct TerrainFace;
struct TerrainFaceVert;
struct PathObject;

namespace pathunits {
// One model unit in world units, and the sizes the graph is built with.
inline constexpr double u = 1.1920928955078125e-07;          // 2^-23
inline constexpr double kTenthU = 1.1920928955078126e-08;    // 0.1u
inline constexpr double kPerU = 8388608.0;                   // 2^23: world units to u
// 1 - 0.1u: the radius just under the sea surface, and its square.
inline constexpr double kBelowSea = 0.9999999880790711;
inline constexpr double kBelowSeaSquared = 0.9999999761581423;

// The same point: every coordinate within 1e-15.
inline bool samePoint(const glm::dvec3& a, const glm::dvec3& b) {
  return std::fabs(a.x - b.x) < 1e-15 && std::fabs(a.y - b.y) < 1e-15 && std::fabs(a.z - b.z) < 1e-15;
}
}  // namespace pathunits

// One directed edge, stored at its source node under the target's key.
struct PathEdge {
  glm::dvec3 pos{0.0};        // the target's position as the source saw it
  float length = 0.0f;        // in u
  bool terminator = false;    // the target is at the edge of the loaded finest terrain
  uint8_t difficultyIndex = 0;
  bool operator==(const PathEdge&) const = default;
};

// The outgoing edges of one node, each map in ascending key order.
struct PathConnections {
  std::map<VertID, PathEdge> verts;
  std::map<FaceID, PathEdge> faces;
  std::map<uint64_t, std::map<int32_t, PathEdge>> objects;  // object id -> path node index -> edge
  bool empty() const { return verts.empty() && faces.empty() && objects.empty(); }
  bool operator==(const PathConnections&) const = default;
};

// A vertex or face node of a graph copy.
struct PathTerrainNode {
  uint64_t id = 0;
  uint8_t difficultyIndex = 0;
  PathConnections connections;
  bool operator==(const PathTerrainNode&) const = default;
};

// The path nodes of one object in a graph copy.
struct PathObjectNodes {
  uint64_t objectId = 0;
  std::map<int32_t, PathConnections> nodes;  // path node index -> connections
  bool operator==(const PathObjectNodes&) const = default;
};

// One copy of the graph, as the search reads it.
struct PathGraph {
  std::unordered_map<FaceID, PathTerrainNode> faces;
  std::unordered_map<VertID, PathTerrainNode> verts;
  std::unordered_map<uint64_t, PathObjectNodes> objects;
  bool operator==(const PathGraph&) const = default;
};

// What one copy has not received yet. It never holds a pointer to an unloaded face, vertex or
// object: a removal takes the pointer out of both records as it adds the id.
struct PathGraphChanges {
  std::set<TerrainFace*> changedFaces;
  std::set<FaceID> removedFaceIds;
  std::set<TerrainFaceVert*> changedVerts;
  std::set<VertID> removedVertIds;
  std::set<PathObject*> changedObjects;
  std::set<uint64_t> removedObjectIds;
  bool dirty = false;
};

// A place on an object where characters can stand; its index in the object's list is its path
// node index (0 to 31).
struct ObjectPathNode {
  glm::dvec3 pos{0.0};
  FaceID faceID = 0;          // the finest face holding the node's direction
  bool closeToGround = false;
  uint8_t difficultyIndex = 0;
};

// An upright cylinder swept from one node to another, as {height above the path, radius} pairs in
// world units.
struct PathCylinderPart {
  double yOffset = 0.0;
  double radius = 0.0;
};
using PathCylinder = std::vector<PathCylinderPart>;

// --- Node keys of the search ----------------------------------------------------------------------
// Vertices by their id (below 2^62), faces by id | 0xC000000000000000, the request's start and
// goal, and object path nodes from 0x8000000000000000 up to (not including) 0xC000000000000000.
inline constexpr uint64_t kPathStartKey = 0x4000000000000000ULL;
inline constexpr uint64_t kPathGoalKey = 0x4000000000000001ULL;
inline constexpr uint64_t kPathObjectKeyBase = 0x8000000000000000ULL;
inline constexpr uint64_t kPathFaceKeyBase = 0xC000000000000000ULL;

inline constexpr uint64_t pathVertKey(VertID id) { return id; }
inline constexpr uint64_t pathFaceKey(FaceID id) { return id | kPathFaceKeyBase; }
// Ids of 2^56 and above (transient objects, whose top byte is their index) keep the node index in
// bits 5 to 9 instead of the top byte. That form drops bits 5 to 9 of the id (a transient object's
// face level), so two transient objects can share it; the search (PathWorker) therefore gives the
// nodes of transient objects keys of its own and uses this one only below 2^56.
inline constexpr uint64_t pathObjectNodeKey(uint64_t objectId, int32_t nodeIndex) {
  const auto index = static_cast<uint64_t>(nodeIndex);
  if (objectId < (1ULL << 56)) return kPathObjectKeyBase | (index << 56) | objectId;
  return kPathObjectKeyBase | (index << 5) | (objectId & ~0x3E0ULL);
}
