// The terrain under a direction: the face that holds it, the terrain point there (from the loaded
// vertices, or at the finest level from the generator's heights) and the terrain normal.
//
// The finest-level queries descend "virtually" below the loaded face on the direction's path: the
// child holding the direction is picked with the same child test the subdivision uses, and the
// child's corners are the parent's corners and normalised edge midpoints. No face is created.

#include <algorithm>
#include <array>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TriangleMath.h"

namespace {

constexpr double kHeightStep = 1.0 / 8388608.0;  // 2^-23

// Corners (and optionally vertex identifiers) of a triangle followed below the loaded tree.
struct VirtualTriangle {
  glm::dvec3 d[3];
  VertID ids[3] = {0, 0, 0};
};

// One level down toward `n`: the corners become those of the child that holds `n`. With
// `trackIDs`, the midpoints' identifiers are computed on base face `baseFace`.
void descendToward(const glm::dvec3& n, VirtualTriangle& t, bool trackIDs, uint32_t baseFace,
                   int levels, uint32_t coordMask) {
  const int k = childIndexForPointInTriangle(n, t.d[0], t.d[1], t.d[2]);
  const glm::dvec3 m01 = glm::normalize(t.d[0] + t.d[1]);
  const glm::dvec3 m12 = glm::normalize(t.d[1] + t.d[2]);
  const glm::dvec3 m20 = glm::normalize(t.d[2] + t.d[0]);
  VertID i01 = 0, i12 = 0, i20 = 0;
  if (trackIDs) {
    i01 = midpointVertID(t.ids[0], t.ids[1], baseFace, levels, coordMask);
    i12 = midpointVertID(t.ids[1], t.ids[2], baseFace, levels, coordMask);
    i20 = midpointVertID(t.ids[2], t.ids[0], baseFace, levels, coordMask);
  }
  VirtualTriangle c;
  switch (k) {
    case 0:
      c.d[0] = m01, c.d[1] = glm::normalize(t.d[1]), c.d[2] = m12;
      c.ids[0] = i01, c.ids[1] = t.ids[1], c.ids[2] = i12;
      break;
    case 1:
      c.d[0] = m01, c.d[1] = m12, c.d[2] = m20;
      c.ids[0] = i01, c.ids[1] = i12, c.ids[2] = i20;
      break;
    case 2:
      c.d[0] = glm::normalize(t.d[0]), c.d[1] = m01, c.d[2] = m20;
      c.ids[0] = t.ids[0], c.ids[1] = i01, c.ids[2] = i20;
      break;
    default:
      c.d[0] = m20, c.d[1] = m12, c.d[2] = glm::normalize(t.d[2]);
      c.ids[0] = i20, c.ids[1] = i12, c.ids[2] = t.ids[2];
      break;
  }
  t = c;
}

glm::dvec3 blendLoadedCorners(const glm::dvec3& n, const TerrainFace& f) {
  const auto w = barycentricWeightsForPointInTriangle(n, f.verts[0]->normalizedVert,
                                                      f.verts[1]->normalizedVert,
                                                      f.verts[2]->normalizedVert);
  return w[0] * f.verts[0]->pos + w[1] * f.verts[1]->pos + w[2] * f.verts[2]->pos;
}

// Down the loaded children from `face` to the leaf holding the unit direction. Each child's
// corner directions are worked out from its parent's as the subdivision made them (a midpoint's
// is the normalised sum of its edge's ends), giving the very values its vertices hold without
// fetching them: a descent then waits on one record per level, whose fetch starts while the
// level above is still being tested.
TerrainFace* descendToLoadedLeaf(TerrainFace* face, const glm::dvec3& direction) {
  if (!face->isSplit()) return face;
  glm::dvec3 v0 = face->verts[0]->normalizedVert;
  glm::dvec3 v1 = face->verts[1]->normalizedVert;
  glm::dvec3 v2 = face->verts[2]->normalizedVert;
  for (;;) {
    for (const TerrainFace* child : face->children) __builtin_prefetch(child);
    const uint8_t k = childIndexForPointInTriangle(direction, v0, v1, v2);
    face = face->children[k];
    if (!face->isSplit()) return face;
    cornersOfChild(k, v0, v1, v2);
  }
}

}  // namespace

TerrainFace* Terrain::loadedLeafForDirection(const glm::dvec3& direction) const {
  return descendToLoadedLeaf(baseFaces[icoFaceForDirection(direction)], direction);
}

TerrainFace* Terrain::findFaceContainingPoint(const glm::dvec3& point, TerrainFace* startFace,
                                              int maxLevel, bool isNormalized) const {
  const glm::dvec3 p = isNormalized ? point : glm::normalize(point);
  TerrainFace* f = startFace;
  while (f && !pointInSphericalTriangle(p, f->verts[0]->normalizedVert, f->verts[1]->normalizedVert,
                                        f->verts[2]->normalizedVert)) {
    f = f->parent;
  }
  if (!f) f = baseFaces[icoFaceForDirection(point)];
  while (f->isSplit() && f->level < maxLevel) {
    f = f->children[childIndexForPointInTriangle(p, f->verts[0]->normalizedVert,
                                                 f->verts[1]->normalizedVert,
                                                 f->verts[2]->normalizedVert)];
  }
  return f;
}

TerrainFace* Terrain::getFaceOnPathForPoint(const glm::dvec3& point) const {
  const glm::dvec3 n = glm::normalize(point);
  IdealFacePath path(n);
  TerrainFace* f = baseFaces[path.baseFace()];
  const int deepest = std::clamp(levels, 0, kTerrainMaxLevels - 1);
  for (int level = 0; level < deepest && f->isSplit(); ++level) f = f->children[path.nextChild()];
  return f;
}

glm::dvec3 Terrain::getLoadedTerrainPointAtPoint(const glm::dvec3& point) const {
  const glm::dvec3 n = glm::normalize(point);
  return blendLoadedCorners(n, *getFaceOnPathForPoint(n));
}

glm::dvec3 Terrain::getHighestDetailTerrainPointAtPoint(const glm::dvec3& point) {
  const glm::dvec3 n = glm::normalize(point);
  return getHighestDetailTerrainPointAtNormalizedPoint(n, getFaceOnPathForPoint(n), true);
}

glm::dvec3 Terrain::getHighestDetailTerrainPointAtNormalizedPoint(const glm::dvec3& n,
                                                                  const TerrainFace* startFace,
                                                                  bool withOffsets) {
  if (!startFace) {
    VXLog("Error no start face in getHighestDetailTerrainPointAtNormalizedPoint");
    return glm::dvec3(0.0);
  }
  const int finest = levels - 1;
  if (withOffsets && startFace->level == finest) return blendLoadedCorners(n, *startFace);
  if (!generator) {
    // Heights come from the generator, which `init` creates.
    VXLog("Error no terrain generator in getHighestDetailTerrainPointAtNormalizedPoint");
    return glm::dvec3(0.0);
  }

  VirtualTriangle t;
  for (int i = 0; i < 3; ++i) {
    t.d[i] = startFace->verts[i]->normalizedVert;
    t.ids[i] = startFace->verts[i]->uniqueID;
  }
  const uint32_t baseFace = static_cast<uint32_t>(faceIDBaseFace(startFace->uniqueID));
  for (int level = startFace->level; level < finest; ++level) {
    descendToward(n, t, withOffsets, baseFace, levels, static_cast<uint32_t>(vertCoordMask));
  }

  const auto w = barycentricWeightsForPointInTriangle(n, t.d[0], t.d[1], t.d[2]);
  glm::dvec3 result(0.0);
  for (int i = 0; i < 3; ++i) {
    double r = 1.0 + generator->getRawDataAtNormalizedPoint(t.d[i]).height;
    if (withOffsets) {
      // The fill offset is a signed 16-bit count of height steps (65535 reads as -1).
      const int16_t offset = static_cast<int16_t>(static_cast<uint16_t>(getFillOffsetForVert(t.ids[i])));
      r += offset * kHeightStep;
    }
    result += w[i] * r * t.d[i];
  }
  return result;
}

glm::dvec3 Terrain::getTerrainNormalAtPoint(const glm::dvec3& point) const {
  const glm::dvec3 n = glm::normalize(point);
  const TerrainFace* f = getFaceOnPathForPoint(n);
  const int finest = levels - 1;
  if (f->level == finest) return f->normal;
  if (!generator) {
    VXLog("Error no terrain generator in getTerrainNormalAtPoint");
    return glm::dvec3(0.0);
  }
  glm::dvec3 d0 = f->verts[0]->normalizedVert;
  glm::dvec3 d1 = f->verts[1]->normalizedVert;
  glm::dvec3 d2 = f->verts[2]->normalizedVert;
  for (int level = f->level; level < finest; ++level) {
    const int k = childIndexForPointInTriangle(n, d0, d1, d2);
    const auto c = childTriangleCorners(k, d0, d1, d2);
    d0 = glm::normalize(c[0]);
    d1 = glm::normalize(c[1]);
    d2 = glm::normalize(c[2]);
  }
  const glm::dvec3 p0 = (1.0 + generator->getRawDataAtNormalizedPoint(d0).height) * d0;
  const glm::dvec3 p1 = (1.0 + generator->getRawDataAtNormalizedPoint(d1).height) * d1;
  const glm::dvec3 p2 = (1.0 + generator->getRawDataAtNormalizedPoint(d2).height) * d2;
  return glm::normalize(glm::cross(p2 - p0, p1 - p0));
}
