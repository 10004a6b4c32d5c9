#pragma once
// The outline of one terrain vertex's cell, as the world UI terrain meshes draw it: the polygon
// through the centres of the faces around the vertex and the midpoints of its edges, with an inner
// ring 2 % of the way from the vertex. Built from copies of the faces, so that the physics
// snapshot the faces came from may be exchanged right after the copy.
//
// For each face D around the vertex u (ascending face ID), for each corner G of D other than u not
// yet handled (corner order), the first other face J around u (ascending face ID) that has G as a
// corner closes one segment of 8 vertices: centre of D, midpoint of u and G (twice), centre of J,
// then 0.98 u + 0.02 of each of those four points. A vertex with n faces gives n segments. A
// corner without a second face is logged ("ERROR:Couldn't find matching face for UI terrain mesh
// renderer.") and skipped, leaving a gap.
//
// Pure functions of their arguments; any thread.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <glm/vec3.hpp>

#include "terrain/TerrainIDs.h"

struct SnapshotFace;

// One face around the vertex: its corners' identifiers and positions (world units), its level.
struct OutlineFace {
  FaceID faceID = 0;
  int32_t level = 0;
  std::array<VertID, 3> vertIDs{};
  std::array<glm::dvec3, 3> positions{};
};

// Copies of snapshot faces, in ascending face ID (the map's order).
std::vector<OutlineFace> copyOutlineFaces(const std::map<FaceID, const SnapshotFace*>& faces);

// The vertices of a cell outline, three floats each, (position - origin) x 100000.
struct CellOutline {
  std::vector<float> vertices;  // at least 144 floats (6 segments); longer for more segments
  int32_t vertexCount = 0;      // 8 per segment
};

enum class CellOutlineResult {
  Built,
  TooDeep,       // a face deeper than level 22 (logged "ERROR:faceIDAndFace.second->level > 22")
  TooFewFaces,   // fewer than 5 faces (silent)
};

// Builds the outline of vertex `u` from the faces around it (ascending face ID). `out` is written
// only when the result is Built.
CellOutlineResult buildCellOutline(VertID u, const std::vector<OutlineFace>& faces, const glm::dvec3& origin,
                                   CellOutline& out);
