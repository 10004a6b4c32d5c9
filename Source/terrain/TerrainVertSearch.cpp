// Vertex searches: floods over the loaded leaf faces from a vertex or from the corners of the face
// under a position, and the corners a build model's clearing shapes cover.
#include <array>
#include <deque>

#include <glm/geometric.hpp>

#include "terrain/Terrain.h"
#include "terrain/TerrainIDSet.h"
#include "terrain/TriangleMath.h"

namespace {

inline double distanceSquared(const glm::dvec3& a, const glm::dvec3& b) {
  const glm::dvec3 d = a - b;
  return glm::dot(d, d);
}

// One flood over the leaf faces. Pending vertices are taken first in, first out; a vertex is
// pending at most once and never again once taken, so one set of the vertices ever queued serves
// for both. `decide` says whether a vertex taken is expanded and may stop the flood.
class VertFlood {
 public:
  enum class Step { Skip, Expand, Stop };

  void add(TerrainFaceVert* vert) {
    if (queued_.insert(vert->uniqueID)) pending_.push_back(vert);
  }

  template <class Decide>
  void run(Decide decide) {
    while (!pending_.empty()) {
      TerrainFaceVert* vert = pending_.front();
      pending_.pop_front();
      const Step step = decide(vert);
      if (step == Step::Stop) return;
      if (step == Step::Skip) continue;
      for (const auto& [id, face] : vert->faces) {
        if (!expandedFaces_.insert(id)) continue;
        for (TerrainFaceVert* corner : face->verts) {
          if (corner != vert) add(corner);
        }
      }
    }
  }

 private:
  std::deque<TerrainFaceVert*> pending_;
  TerrainIDSet queued_{256};
  TerrainIDSet expandedFaces_{256};
};

// At least five leaf faces, all of the finest level.
bool isFinestInterior(const TerrainFaceVert* vert, int finestLevel) {
  if (vert->faces.size() < 5) return false;
  for (const auto& [id, face] : vert->faces) {
    if (face->level < finestLevel) return false;
  }
  return true;
}

}  // namespace

std::vector<TerrainFaceVert*> Terrain::getVertsForMultiSelectAroundVert(TerrainFaceVert* start) {
  std::vector<TerrainFaceVert*> result;
  if (!start) return result;
  const glm::dvec3 centre = start->normalizedVert;
  VertFlood flood;
  flood.add(start);
  flood.run([&](TerrainFaceVert* v) {
    if (distanceSquared(v->normalizedVert, centre) < kMultiSelectRadiusSquared &&
        isFinestInterior(v, levels - 1)) {
      result.push_back(v);
      return VertFlood::Step::Expand;
    }
    return VertFlood::Step::Skip;
  });
  return result;
}

TerrainFaceVert* Terrain::getClosestVertToPos(const glm::dvec3& position) {
  TerrainFace* face = findFaceContainingPoint(position, nullptr, 99, false);
  if (!face) return nullptr;
  double best = 99.9;
  TerrainFaceVert* chosen = nullptr;
  for (TerrainFaceVert* corner : face->verts) {
    const double d = distanceSquared(corner->normalizedVert, position);
    if (d < best) {
      best = d;
      chosen = corner;
    }
  }
  return chosen;
}

std::vector<TerrainFaceVert*> Terrain::getVertsWithinRadiusOfVert(TerrainFaceVert* start,
                                                                  const glm::dvec3& position,
                                                                  double radius) {
  std::vector<TerrainFaceVert*> result;
  if (!start) return result;
  const double r2 = radius * radius;
  VertFlood flood;
  flood.add(start);
  flood.run([&](TerrainFaceVert* v) {
    if (r2 > distanceSquared(v->pos, position) && isFinestInterior(v, levels - 1)) {
      result.push_back(v);
      return VertFlood::Step::Expand;
    }
    return VertFlood::Step::Skip;
  });
  return result;
}

TerrainFaceVert* Terrain::closeVertWithinRadiusOfTypes(const std::set<int32_t>& types,
                                                       const glm::dvec3& position,
                                                       double radius) {
  const std::vector<TerrainFaceVert*> found =
      getVertsOfTypesWithinRadius(types, position, radius, 1);
  return found.empty() ? nullptr : found.front();
}

std::vector<TerrainFaceVert*> Terrain::getVertsOfTypesWithinRadius(const std::set<int32_t>& types,
                                                                   const glm::dvec3& position,
                                                                   double radius, int maxCount) {
  std::vector<TerrainFaceVert*> result;
  TerrainFace* face = findFaceContainingPoint(position, nullptr, 99, false);
  if (!face) return result;
  const double r2 = radius * radius;
  VertFlood flood;
  for (TerrainFaceVert* corner : face->verts) flood.add(corner);
  flood.run([&](TerrainFaceVert* v) {
    if (!(r2 > distanceSquared(v->pos, position))) return VertFlood::Step::Skip;
    if (types.count(v->baseType)) {
      result.push_back(v);
      if (maxCount > 0 && static_cast<int>(result.size()) >= maxCount) {
        return VertFlood::Step::Stop;
      }
    }
    return VertFlood::Step::Expand;
  });
  return result;
}

namespace {

// The corners of `face` whose kites the quadrilaterals touch, in the order the tests find them
// (a corner may appear more than once).
std::vector<TerrainFaceVert*> kiteHits(const TerrainFace* face,
                                       const std::vector<glm::dvec3>& points) {
  const std::array<glm::dvec3, 3> corners = {face->verts[0]->normalizedVert,
                                             face->verts[1]->normalizedVert,
                                             face->verts[2]->normalizedVert};
  std::vector<TerrainFaceVert*> hits;
  for (int corner : cornerKitesTouchedByQuads(corners, face->centerNormalized, points)) {
    hits.push_back(face->verts[corner]);
  }
  return hits;
}

}  // namespace

void Terrain::collectVertsAffectedByShape(TerrainFace* face, std::vector<TerrainFaceVert*>& out,
                                          std::set<FaceID>& seenFaces,
                                          std::set<TerrainFaceVert*>& seenVerts,
                                          const std::vector<glm::dvec3>& points) {
  // A face's tests depend on geometry alone, so its hits are found first and then handled in
  // order; handling a new corner walks that corner's other faces before the next hit, as a
  // recursive walk would. The explicit stack keeps large shapes off the call stack.
  struct Frame {
    TerrainFace* face;
    std::vector<TerrainFaceVert*> hits;
    size_t nextHit;
    TerrainFaceVert* corner;  // the corner whose faces are being walked, or null
    TerrainFaceVert::FaceMap::const_iterator nextFace;
  };
  std::vector<Frame> stack;
  auto enter = [&](TerrainFace* f) {
    if (!f || !seenFaces.insert(f->uniqueID).second) return;
    stack.push_back({f, kiteHits(f, points), 0, nullptr, {}});
  };

  enter(face);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.corner) {
      if (frame.nextFace == frame.corner->faces.cend()) {
        frame.corner = nullptr;
        continue;
      }
      TerrainFace* next = (frame.nextFace++)->second;
      if (next != frame.face) enter(next);
      continue;
    }
    if (frame.nextHit >= frame.hits.size()) {
      stack.pop_back();
      continue;
    }
    TerrainFaceVert* hit = frame.hits[frame.nextHit++];
    if (!seenVerts.insert(hit).second) continue;
    out.push_back(hit);
    frame.corner = hit;
    frame.nextFace = hit->faces.cbegin();
  }
}
