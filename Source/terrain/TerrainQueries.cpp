// Face queries of the loaded terrain: neighbours across edges, the faces around a vertex or a
// face, the faces an outline crosses and the faces within a radius of a point.
#include <array>
#include <unordered_set>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainIDSet.h"

namespace {

// The child of `face` that has both corners, or null.
TerrainFace* childHoldingCorners(const TerrainFace* face, const TerrainFaceVert* a,
                                 const TerrainFaceVert* b) {
  for (TerrainFace* child : face->children) {
    bool hasA = false;
    bool hasB = false;
    for (const TerrainFaceVert* corner : child->verts) {
      hasA = hasA || corner == a;
      hasB = hasB || corner == b;
    }
    if (hasA && hasB) return child;
  }
  return nullptr;
}

// X lies on the positive side of the plane through the origin, U and V.
inline bool positiveSide(const glm::dvec3& u, const glm::dvec3& v, const glm::dvec3& x) {
  return glm::dot(glm::cross(u, v), x) >= 0.0;
}

// The great-circle arcs PQ and AB cross.
bool arcsCross(const glm::dvec3& p, const glm::dvec3& q, const glm::dvec3& a,
               const glm::dvec3& b) {
  return positiveSide(p, q, a) != positiveSide(p, q, b) &&
         positiveSide(a, b, p) != positiveSide(a, b, q);
}

}  // namespace

TerrainFace* Terrain::getNeighborFace(TerrainFace* face, int edge) {
  if (edge < 0 || edge > 2) {
    VXLog("oops, terrainFace not found in getNeighborFace.");
    return nullptr;
  }
  TerrainFace* parent = face->parent;

  if (parent) {
    // The centre child's neighbours are its siblings, and each corner child's inner edge borders
    // the centre child (a same-level leaf there is that child).
    static constexpr int kCentreNeighbours[3] = {0, 3, 2};
    static constexpr int kInnerEdge[4] = {2, -1, 1, 0};
    const int index = face->parentSubdivisionIndex;
    if (index == 1) return parent->children[kCentreNeighbours[edge]];
    if (edge == kInnerEdge[index]) return parent->children[1];
  }

  // A same-level leaf across the edge: the other leaf of this level among both corners' faces.
  // (A vertex lists exactly the leaves that have it as a corner, so the corners' lists answer
  // without reading the faces.)
  TerrainFaceVert* from = face->verts[edge];
  TerrainFaceVert* to = face->verts[(edge + 1) % 3];
  for (const auto& [id, other] : from->faces) {
    if (id != face->uniqueID && faceIDLevel(id) == face->level && to->faces.contains(id)) {
      return other;
    }
  }

  if (parent) {
    // Across the parent's edge `parentEdge`, then down to the child holding this edge.
    auto outer = [&](int parentEdge) -> TerrainFace* {
      TerrainFace* neighbour = getNeighborFace(parent, parentEdge);
      if (neighbour && neighbour->isSplit()) {
        if (TerrainFace* child = childHoldingCorners(neighbour, from, to)) return child;
      }
      return neighbour;
    };
    // An outer edge of a corner child lies on the parent's edge of the same number.
    return outer(edge);
  }

  // A base face: the other base face whose centre is nearest the edge's middle.
  const glm::dvec3 middle = 0.5 * (from->normalizedVert + to->normalizedVert);
  TerrainFace* best = nullptr;
  double bestDot = -1.0;
  for (TerrainFace* candidate : baseFaces) {
    if (candidate == face) continue;
    const double d = glm::dot(candidate->centerNormalized, middle);
    if (d > bestDot) {
      bestDot = d;
      best = candidate;
    }
  }
  return best;
}

std::vector<TerrainFace*> Terrain::getFacesSharingVert(VertID id) {
  std::vector<TerrainFace*> result;
  TerrainFaceVert* vert = getVertWithID(id);
  if (!vert) {
    VXLog("No vert found with id:%llx in getFacesSharingVert", static_cast<unsigned long long>(id));
    return result;
  }
  result.reserve(vert->faces.size());
  for (const auto& [faceID, face] : vert->faces) result.push_back(face);
  return result;
}

std::vector<TerrainFace*> Terrain::getFacesAroundFace(TerrainFace* face) {
  std::vector<TerrainFace*> result;
  TerrainIDSet seen;
  for (const TerrainFaceVert* corner : face->verts) {
    for (const auto& [id, other] : corner->faces) {
      if (seen.insert(id)) result.push_back(other);
    }
  }
  return result;
}

std::vector<TerrainFaceVert*> Terrain::getNeighborVertsForVert(VertID id) {
  std::vector<TerrainFaceVert*> result;
  TerrainFaceVert* vert = getVertWithID(id);
  if (!vert) return result;
  std::unordered_set<TerrainFaceVert*> seen;
  for (const auto& [faceID, face] : vert->faces) {
    for (TerrainFaceVert* corner : face->verts) {
      if (corner != vert && seen.insert(corner).second) result.push_back(corner);
    }
  }
  return result;
}

std::vector<TerrainFace*> Terrain::getFacesInArea(const glm::dvec3& c0, const glm::dvec3& c1,
                                                  const glm::dvec3& c2, const glm::dvec3& c3) {
  std::vector<TerrainFace*> result;
  TerrainFace* start = findFaceContainingPoint(c0, nullptr, 99, false);
  if (!start) return result;
  const std::array<glm::dvec3, 4> outline = {glm::normalize(c0), glm::normalize(c1),
                                             glm::normalize(c2), glm::normalize(c3)};
  auto inside = [&](const glm::dvec3& p) {
    return pointInSphericalTriangle(p, start->verts[0]->normalizedVert,
                                    start->verts[1]->normalizedVert,
                                    start->verts[2]->normalizedVert);
  };
  if (inside(outline[0]) && inside(outline[1]) && inside(outline[2]) && inside(outline[3])) {
    result.push_back(start);
    return result;
  }

  auto outlineCrosses = [&](const TerrainFace* face) {
    for (int e = 0; e < 3; ++e) {
      const glm::dvec3& a = face->verts[e]->normalizedVert;
      const glm::dvec3& b = face->verts[(e + 1) % 3]->normalizedVert;
      for (int k = 0; k < 4; ++k) {
        if (arcsCross(outline[k], outline[(k + 1) % 4], a, b)) return true;
      }
    }
    return false;
  };

  // Depth first, each face trying its edges 0, 1, 2 in turn; an explicit stack keeps the order
  // of the recursive walk without its depth.
  struct Frame {
    TerrainFace* face;
    int nextEdge;
  };
  TerrainIDSet seen;
  std::vector<Frame> stack;
  seen.insert(start->uniqueID);
  result.push_back(start);
  stack.push_back({start, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.nextEdge > 2) {
      stack.pop_back();
      continue;
    }
    TerrainFace* neighbour = getNeighborFace(frame.face, frame.nextEdge++);
    if (neighbour && !seen.contains(neighbour->uniqueID) && outlineCrosses(neighbour)) {
      seen.insert(neighbour->uniqueID);
      result.push_back(neighbour);
      stack.push_back({neighbour, 0});
    }
  }
  return result;
}

std::vector<TerrainFace*> Terrain::getFacesWithinRadius(const glm::dvec3& point, double radius,
                                                        int maxLevel) {
  std::vector<TerrainFace*> result;
  TerrainFace* start = findFaceContainingPoint(point, nullptr, 99, false);
  if (!start) return result;
  const glm::dvec3 n = glm::normalize(point);
  const double r2 = radius * radius;

  TerrainIDSet seenVerts(256);
  TerrainIDSet seenFaces(256);

  // Depth first: a vertex frame walks its faces in order; a face taken walks its corners 0, 1, 2
  // before the vertex's next face.
  struct Frame {
    TerrainFaceVert* vert;
    TerrainFaceVert::FaceMap::const_iterator nextFace;
    TerrainFace* face;  // the face whose corners are being visited, or null
    int nextCorner;
  };
  std::vector<Frame> stack;
  auto visit = [&](TerrainFaceVert* v) {
    if (!seenVerts.insert(v->uniqueID)) return;
    const glm::dvec3 d = n - v->normalizedVert;
    if (glm::dot(d, d) < r2) stack.push_back({v, v->faces.cbegin(), nullptr, 0});
  };

  for (TerrainFaceVert* corner : start->verts) {
    visit(corner);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.face) {
        if (frame.nextCorner < 3) {
          visit(frame.face->verts[frame.nextCorner++]);
          continue;
        }
        frame.face = nullptr;
      }
      if (frame.nextFace == frame.vert->faces.cend()) {
        stack.pop_back();
        continue;
      }
      TerrainFace* face = (frame.nextFace++)->second;
      while (face->level > maxLevel && face->parent) face = face->parent;
      if (seenFaces.insert(face->uniqueID)) {
        result.push_back(face);
        frame.face = face;
        frame.nextCorner = 0;
      }
    }
  }
  return result;
}
