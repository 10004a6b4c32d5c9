#pragma once
// Which face of the subdivided icosahedron holds a direction, on the ideal sphere and without any
// loaded terrain. Every side uses these, so that all name the same face for the same point.

#include <cstdint>
#include <set>
#include <vector>

#include <glm/vec3.hpp>

#include "terrain/TerrainIDs.h"

// Base face 0-19 holding direction d (any non-zero length). Points on an edge plane go to the
// neighbouring face of the octant's face.
int icoFaceForDirection(const glm::dvec3& d);

// Child 0-3 of the face (v0, v1, v2) holding d; points on a dividing plane go to the corner child.
uint8_t childIndexForPointInTriangle(const glm::dvec3& d, const glm::dvec3& v0,
                                     const glm::dvec3& v1, const glm::dvec3& v2);

// Descends one level: the corners (v0, v1, v2) become those of child k, each new one the
// normalised sum of the two corners of the edge it halves, as the subdivision makes them.
void cornersOfChild(int k, glm::dvec3& v0, glm::dvec3& v1, glm::dvec3& v2);

// The ideal-sphere path of a direction, followed one level at a time without building it: the
// base face, then at each call the child index of the next level.
class IdealFacePath {
 public:
  explicit IdealFacePath(const glm::dvec3& d);
  int baseFace() const { return baseFace_; }
  // The child holding the direction, one level below the face reached so far; descends into it.
  uint8_t nextChild();

 private:
  glm::dvec3 d_;
  int baseFace_;
  glm::dvec3 v0_, v1_, v2_;
};

// The ideal-sphere paths of two directions at once, `levels` (0-15) levels deep: for each, the base
// face and the child indices of levels 1 to `levels`, two bits a level with the first one highest,
// as IdealFacePath gives them one direction at a time. With `corners`, also each face's corners
// (v0, v1, v2) as cornersOfChild leaves them at the path's end.
void idealFacePathCodes(const glm::dvec3& a, const glm::dvec3& b, int levels, int baseFaces[2],
                        uint32_t codes[2], glm::dvec3 (*corners)[3] = nullptr);
// The same for four directions at once, four lanes wide: only where fourLanesInUse()
// (DoubleLanes.h) says so.
void idealFacePathCodes4(const glm::dvec3 d[4], int levels, int baseFaces[4], uint32_t codes[4],
                         glm::dvec3 (*corners)[3] = nullptr);

// FaceID of the level-`level` face holding d (level clamped to 0-21).
FaceID faceIDForDirectionAtLevel(const glm::dvec3& d, int level);

// Base face index, then the child index at levels 1 to `level` (level + 1 entries).
std::vector<uint8_t> facePathForDirectionAtLevel(const glm::dvec3& d, int level);

// The level-`level` faces that hold any of the three points, within a small tolerance: a point on
// or near a shared edge gives the faces on both sides.
std::set<FaceID> faceIDsContainingPoints(const glm::dvec3& a, const glm::dvec3& b,
                                         const glm::dvec3& c, int level);
