// Splitting faces into their four children and merging them back as the subclass's target levels
// change, with the midpoint vertices shared across edges and the hooks told in a fixed order.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "scripting/VXLuaRef.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainGenerator.h"

namespace {

// A zero sum (a vertex without faces) stays zero instead of becoming NaN.
glm::dvec3 normalizedOrZero(const glm::dvec3& v) {
  return glm::dot(v, v) > 0.0 ? glm::normalize(v) : glm::dvec3(0.0);
}

// The two children of a split face along its edge e; each has that edge on its own edge e.
constexpr int kChildrenAlongEdge[3][2] = {{2, 0}, {0, 3}, {3, 2}};
// The centre child's neighbour across each of its edges, and the edge of each corner child that
// borders the centre child.
constexpr int kCentreChildNeighbours[3] = {0, 3, 2};
constexpr int kCornerChildInnerEdge[4] = {2, -1, 1, 0};

// The edge of the face running from corner `from` to corner `to`, or -1.
int edgeRunning(const TerrainFace* face, const TerrainFaceVert* from, const TerrainFaceVert* to) {
  for (int e = 0; e < 3; ++e) {
    if (face->verts[e] == from && face->verts[(e + 1) % 3] == to) return e;
  }
  return -1;
}

// Points the face's edge `edge`, and that edge of every face below it lying along it, at `across`.
void linkAlongEdge(TerrainFace* face, int edge, TerrainFace* across) {
  face->neighbours[edge] = across;
  if (!face->isSplit()) return;
  for (int k : kChildrenAlongEdge[edge]) linkAlongEdge(face->children[k], edge, across);
}

}  // namespace

int32_t Terrain::seasonIndexForVert(const TerrainFaceVert& vert, bool firstHemisphere) const {
  const int32_t current = firstHemisphere ? season : otherHemisphereSeason;
  if (!transitionActive) return current;
  const int32_t previous = (current + 3) & 3;
  const int k = vert.seasonChangeStep;
  const int s = transitionStep;
  if (season == 0 || season == 1) return k <= s ? current : previous;
  return k > 255 - s ? current : previous;
}

bool Terrain::subdivideFace(TerrainFace* face) {
  if (face->isSplit()) return false;
  if (!generator) throw std::logic_error("Terrain: faces cannot be split before init");
  if (face->level + 1 >= std::min<int>(levels, kTerrainMaxLevels)) {
    // A target beyond the finest level: the face stays a leaf.
    if (!finestLevelSplitLogged_) {
      VXLog("ERROR:Terrain: face %llx of the finest level %d cannot be split (target level %d)",
            static_cast<unsigned long long>(face->uniqueID), static_cast<int>(face->level),
            static_cast<int>(face->targetLevel));
      finestLevelSplitLogged_ = true;
    }
    return false;
  }

  TerrainFaceVert* c0 = face->verts[0];
  TerrainFaceVert* c1 = face->verts[1];
  TerrainFaceVert* c2 = face->verts[2];
  for (TerrainFaceVert* corner : face->verts) corner->faces.erase(face->uniqueID);

  faceWillSubdivide(face);

  TerrainFaceVert* m01 = getMidpointVert(c0, c1, face);
  TerrainFaceVert* m12 = getMidpointVert(c1, c2, face);
  TerrainFaceVert* m20 = getMidpointVert(c2, c0, face);

  addChildFace(0, face, m01, c1, m12);
  addChildFace(1, face, m01, m12, m20);
  addChildFace(2, face, c0, m01, m20);
  addChildFace(3, face, m20, m12, c2);
  linkNewChildren(face);

  // The six touched vertices' normals once, now that their faces are final. (Each normal is the
  // sum over the vertex's final faces, and each edge normal is recomputed from both ends' final
  // normals, so the values are those of updating after every single change.)
  const std::array<TerrainFaceVert*, 6> touched = {c0, c1, c2, m01, m12, m20};
  for (TerrainFaceVert* v : touched) updateVertNormal(v);

  // Below level 6 the types are not needed yet; from there on every vertex of a new face has them.
  // Corners (and midpoints shared with a split neighbour) usually have them already.
  if (face->level >= 5) {
    const bool firstHemisphere = face->centerNormalized.y > 0.0;
    for (TerrainFaceVert* v : touched) {
      generator->refreshTerrainTypesForVert(*v, seasonIndexForVert(*v, firstHemisphere));
    }
  }

  for (TerrainFace* child : face->children) faceWasCreated(child);
  return true;
}

TerrainFace* Terrain::createChildFace(int index, TerrainFace* parent, TerrainFaceVert* c0,
                                      TerrainFaceVert* c1, TerrainFaceVert* c2) {
  TerrainFace* face = addChildFace(index, parent, c0, c1, c2);
  bool complete = true;
  for (const TerrainFace* child : parent->children) complete = complete && child;
  if (complete) linkNewChildren(parent);
  for (TerrainFaceVert* corner : face->verts) updateVertNormal(corner);
  return face;
}

void Terrain::treeChanged() {
  static std::atomic<uint64_t> lastTreeVersion{0};
  treeVersion = lastTreeVersion.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Terrain::linkNewChildren(TerrainFace* face) {
  TerrainFace* const* children = face->children;
  for (int e = 0; e < 3; ++e) children[1]->neighbours[e] = children[kCentreChildNeighbours[e]];
  for (int k : {0, 2, 3}) children[k]->neighbours[kCornerChildInnerEdge[k]] = children[1];
  for (int e = 0; e < 3; ++e) {
    TerrainFace* across = face->neighbours[e];
    // Across a split face of the same level lie the children's own neighbours (and, below those,
    // finer faces that faced this face until now); otherwise the face across stays theirs.
    const bool finerAcross = across && across->level == face->level && across->isSplit();
    for (int k : kChildrenAlongEdge[e]) {
      TerrainFace* child = children[k];
      child->neighbours[e] = across;
      if (!finerAcross) continue;
      TerrainFaceVert* from = child->verts[e];
      TerrainFaceVert* to = child->verts[(e + 1) % 3];
      for (TerrainFace* other : across->children) {
        const int edge = edgeRunning(other, to, from);
        if (edge < 0) continue;
        child->neighbours[e] = other;
        linkAlongEdge(other, edge, child);
        break;
      }
    }
  }
}

void Terrain::unlinkChildren(TerrainFace* face) {
  for (int e = 0; e < 3; ++e) {
    TerrainFace* across = face->neighbours[e];
    if (!across || across->level != face->level || !across->isSplit()) continue;
    const int edge = edgeRunning(across, face->verts[(e + 1) % 3], face->verts[e]);
    if (edge < 0) continue;
    for (int k : kChildrenAlongEdge[edge]) linkAlongEdge(across->children[k], edge, face);
  }
}

TerrainFace* Terrain::addChildFace(int index, TerrainFace* parent, TerrainFaceVert* c0,
                                   TerrainFaceVert* c1, TerrainFaceVert* c2) {
  treeChanged();
  TerrainFace* face = allocateFace();
  face->parent = parent;
  face->parentSubdivisionIndex = static_cast<uint8_t>(index);
  face->level = static_cast<uint8_t>(parent->level + 1);
  face->uniqueID = childFaceID(parent->uniqueID, parent->level, index);
  face->hasMeshData = 0;
  face->meshIndex = -1;
  face->targetLevel = 0;
  face->verts[0] = c0;
  face->verts[1] = c1;
  face->verts[2] = c2;

  generator->setupFace(*face);

  facesByLevel[face->level][face->uniqueID] = face;
  parent->children[index] = face;
  for (TerrainFaceVert* corner : face->verts) corner->faces[face->uniqueID] = face;
  return face;
}

TerrainFaceVert* Terrain::getMidpointVert(TerrainFaceVert* a, TerrainFaceVert* b,
                                          TerrainFace* face) {
  const int newLevel = face->level + 1;
  // Vertices of level-5 and level-6 faces are generated again: level 5 is the level of the
  // pre-generated climate, which generation reads for vertices up to that level.
  const bool regenerate = face->level == 4 || face->level == 5;
  TerrainFaceVert* m;

  auto existing = a->edgeMidpoints.find(b);
  if (existing != a->edgeMidpoints.end()) {
    m = existing->second;
    if (m->level < newLevel) {
      m->level = newLevel;
      if (regenerate) {
        vertsByTransitionStep[m->seasonChangeStep].erase(m);
        generator->generateVert(*m);
        vertsByTransitionStep[m->seasonChangeStep].insert(m);
      }
    }
  } else {
    const VertID id = midpointVertID(a->uniqueID, b->uniqueID,
                                     static_cast<uint32_t>(faceIDBaseFace(face->uniqueID)), levels,
                                     static_cast<uint32_t>(vertCoordMask));
    generator->prefetchGeneratedVert(id);
    bool created = false;
    m = &findOrCreateVert(id, &created);
    removedVerts[0].erase(m);
    removedVerts[1].erase(m);
    // A record found again (an orphan whose edge links a purge already cut) leaves its old step
    // set before its step is reset.
    if (!created) vertsByTransitionStep[m->seasonChangeStep].erase(m);
    m->uniqueID = id;
    m->level = newLevel;
    m->offset = 0;
    m->seasonChangeStep = 0;
    a->edgeMidpoints[b] = m;
    b->edgeMidpoints[a] = m;
    m->edgeParentA = a;
    m->edgeParentB = b;
    m->normalizedVert = glm::normalize(a->normalizedVert + b->normalizedVert);
    m->edgeMidpointPos = (a->pos + b->pos) / 2.0;
    m->edgeMidpointAltitude = (a->altitude + b->altitude) / 2.0;
    m->edgeNormal = normalizedOrZero(a->normal + b->normal);
    for (int s = 0; s < 2; ++s) {
      m->wind[s] = (a->wind[s] + b->wind[s]) / 2.0f;
      m->pregenRainfall[s] = (a->pregenRainfall[s] + b->pregenRainfall[s]) / 2.0;
      m->pressure[s] = (a->pressure[s] + b->pressure[s]) / 2.0;
    }
    vertWasCreated(m);
    generator->generateVert(*m);
    vertsByTransitionStep[m->seasonChangeStep].insert(m);
  }

  for (TerrainFaceVert* end : {a, b}) {
    if (end->level < newLevel) {
      end->level = newLevel;
      // The generator keeps a vertex's step once computed, so its step set stays right.
      if (regenerate) generator->generateVert(*end);
    }
  }
  return m;
}

void Terrain::updateVertNormal(TerrainFaceVert* vert) {
  glm::dvec3 sum(0.0);
  for (auto& [id, face] : vert->faces) {
    sum += face->normal;
    faceNormalsChanged(face);
  }
  vert->normal = normalizedOrZero(sum);
  for (auto& [neighbour, midpoint] : vert->edgeMidpoints) {
    midpoint->edgeNormal = normalizedOrZero(neighbour->normal + vert->normal);
    for (auto& [id, face] : midpoint->faces) faceNormalsChanged(face);
  }
}

void Terrain::subdivideToTargetLevel(TerrainFace* face) {
  updateTargetLevelForFace(face);
  if (face->level < face->targetLevel && subdivideFace(face)) {
    for (TerrainFace* child : face->children) subdivideToTargetLevel(child);
  }
}

bool Terrain::updateFacesAtLevel(int level) {
  if (level < 0 || level >= kTerrainMaxLevels) {
    throw std::out_of_range("Terrain::updateFacesAtLevel: no level " + std::to_string(level));
  }
  bool merged = false;
  // Splits and merges change only the maps of finer levels, never the one walked here.
  for (auto& [id, face] : facesByLevel[level]) {
    updateTargetLevelForFace(face);
    if (face->targetLevel > level) {
      subdivideFace(face);
    } else if (face->isSplit()) {
      removeChildFaces(face);
      for (TerrainFaceVert* corner : face->verts) corner->faces[face->uniqueID] = face;
      for (TerrainFaceVert* corner : face->verts) updateVertNormal(corner);
      faceWasMerged(face);
      faceDataChanged(face);
      merged = true;
    }
  }
  return merged;
}

void Terrain::removeChildFaces(TerrainFace* face) {
  if (!face->isSplit()) return;
  for (TerrainFace* child : face->children) {
    removeChildFaces(child);
    faceWillBeRemoved(child);
  }
  unlinkChildren(face);
  treeChanged();
  for (TerrainFace*& child : face->children) {
    facesByLevel[child->level].erase(child->uniqueID);
    releaseFaceSlot(child);
    child = nullptr;
  }
}

void Terrain::faceWillBeRemoved(TerrainFace* face) {
  for (TerrainFaceVert* corner : face->verts) {
    corner->faces.erase(face->uniqueID);
    if (!corner->faces.empty()) {
      updateVertNormal(corner);
    } else if (!removedVerts[removalSetIndex].count(corner)) {
      // The set the next purge does not process: an orphan has at least a whole purge period to
      // be taken back by a split.
      removedVerts[1 - removalSetIndex].insert(corner);
    }
  }
  if (gameObjectManager) gameObjectManager->faceWillBeRemoved(face);
}

void Terrain::faceWasCreated(TerrainFace* face) {
  if (gameObjectManager) gameObjectManager->faceWasCreated(face);
  VXLuaRef* function = subdivisionFunctions[face->level];
  if (function) {
    try {
      callSubdivisionFunction(*function, face);
    } catch (const LuaException&) {
      // Already logged with its traceback. The split goes on, so that the remaining children
      // are announced too and the tree stays whole.
    }
  }
}

void Terrain::setSubdivisionFunction(int level, const LuaRef& function) {
  if (level < 0 || level >= levels) {
    throw std::out_of_range("subdivision level must be 0 to " + std::to_string(levels - 1) +
                            ", got " + std::to_string(level));
  }
  if (subdivisionFunctions[level]) {
    VXLog("WARNING:Terrain::setSubdivisionFunction is overriding level:%d. This probably isn't "
          "intended.",
          level);
    delete subdivisionFunctions[level];
    subdivisionFunctions[level] = nullptr;
  }
  if (!function.isNil()) subdivisionFunctions[level] = new VXLuaRef(function);
}

LuaRef Terrain::callSubdivisionFunction(VXLuaRef& function, TerrainFace* face) {
  return VXLuaRefCall(function, face);
}
