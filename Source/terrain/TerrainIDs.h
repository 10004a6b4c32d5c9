#pragma once
// Identifiers of the subdivided icosahedron: every face and vertex the subdivision can ever make
// has a 64-bit number computed from its place in the subdivision alone, so every thread and every
// process names the same face or vertex with the same number.
//
// FaceID: bits 0-4 base face, bits 5-9 level, bits 2L+10..2L+11 the child index at level L.
// VertID: bits 0-4 index (base vertex, base edge or base face), bits 5-6 kind (0 base vertex,
//         0x20 point on a base edge, 0x40 point inside a base face), bits 7 and up coordinates.

#include <array>
#include <cstdint>

#include <glm/vec3.hpp>

using FaceID = uint64_t;
using VertID = uint64_t;

// Largest number of subdivision levels a terrain can have (level 0 to 21).
inline constexpr int kTerrainMaxLevels = 22;

inline constexpr uint64_t kVertKindMask = 0x60;
inline constexpr uint64_t kVertKindBase = 0x00;
inline constexpr uint64_t kVertKindEdge = 0x20;
inline constexpr uint64_t kVertKindFace = 0x40;

// The twelve unit base vertices, the twenty base faces (corners clockwise seen from outside), the
// base edges of each face (c0-c1, c1-c2, c2-c0) and the thirty base edges (first, second endpoint).
extern const std::array<glm::dvec3, 12> icosahedronVerts;
extern const std::array<std::array<int, 3>, 20> icosahedronFaces;
extern const std::array<std::array<int, 3>, 20> icosahedronFaceEdges;
extern const std::array<std::array<int, 2>, 30> icosahedronEdges;

// Per-level view distances (24 entries); terrains keep the squares of the first `levels`.
extern const std::array<double, 24> terrainLevelDistances;

// --- FaceID arithmetic --------------------------------------------------------------------------

inline constexpr int faceIDLevel(FaceID id) { return static_cast<int>((id >> 5) & 31); }
inline constexpr int faceIDBaseFace(FaceID id) { return static_cast<int>(id & 31); }
// Child index (0-3) of the level-`level` ancestor (or the face itself), 1 <= level <= face level.
inline constexpr int faceIDChildIndexAtLevel(FaceID id, int level) {
  return static_cast<int>((id >> (2 * level + 10)) & 3);
}
// The level-`level` ancestor of the face (the face itself at its own level), 0 <= level <= face
// level: its base face and child indices of levels 1 to `level`.
inline constexpr FaceID faceIDAncestorAtLevel(FaceID id, int level) {
  const FaceID childBits = id & ((static_cast<FaceID>(1) << (2 * level + 12)) - 1) & ~static_cast<FaceID>(0xFFF);
  return (id & 31) | childBits | (static_cast<FaceID>(level) << 5);
}
// Child `childIndex` (0-3) of face `parent` of level `parentLevel`.
inline constexpr FaceID childFaceID(FaceID parent, int parentLevel, int childIndex) {
  return (static_cast<FaceID>(childIndex) << (2 * (parentLevel + 1) + 10)) |
         (static_cast<FaceID>(parentLevel + 1) << 5) | (parent & ~static_cast<FaceID>(0x3E0));
}
// Base face and child indices of levels 1-13, level bits cleared: all faces of level 13 and deeper
// below one level-13 face share the key of that face.
inline constexpr uint64_t kFaceGroupKeyMask = 0x3ffffffc1fULL;
inline constexpr uint64_t faceGroupKey(FaceID id) { return id & kFaceGroupKeyMask; }

// --- VertID arithmetic --------------------------------------------------------------------------

// Mask of one face-lattice coordinate: 2^(levels+1) - 1 (1 when levels <= 0).
uint64_t vertCoordMaskForLevels(int levels);
// Vertex group mask: 127, plus bits 20..levels+6 and levels+20..2*levels+6 when levels > 13.
uint64_t vertGroupMaskForLevels(int levels);

// VertID of the midpoint of the edge (a, b) of a face lying in base face `baseFace`.
// Symmetric in a and b, and the two faces sharing an edge obtain the same ID.
VertID midpointVertID(VertID a, VertID b, uint32_t baseFace, int levels, uint32_t coordMask);

// --- Small geometry shared by every terrain component ---------------------------------------------

// Whether direction p lies in the spherical triangle (t0, t1, t2) given in face order; points on an
// edge count as inside, the antipodal triangle does not.
bool pointInSphericalTriangle(const glm::dvec3& p, const glm::dvec3& t0, const glm::dvec3& t1,
                              const glm::dvec3& t2);

// Corners of child `index` (0-3) of the triangle (t0, t1, t2), midpoints as plain averages.
std::array<glm::dvec3, 3> childTriangleCorners(int index, const glm::dvec3& t0,
                                               const glm::dvec3& t1, const glm::dvec3& t2);
