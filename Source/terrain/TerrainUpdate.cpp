// The terrain's per-tick work: the initial tree, the season changes in 256 steps, the level
// passes, the purge of orphaned vertices, and a few reads of terrain data at any direction.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <glm/geometric.hpp>

#include "terrain/Terrain.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TriangleMath.h"
#include "scripting/VXLuaRef.h"

namespace {

// Updates between purges: a purge runs on the update after the 100th.
constexpr int32_t kPurgeInterval = 100;

std::array<double, 3> cornerWeights(const TerrainFace* face, const glm::dvec3& point) {
  return barycentricWeightsForPointInTriangle(point, face->verts[0]->normalizedVert,
                                              face->verts[1]->normalizedVert,
                                              face->verts[2]->normalizedVert);
}

}  // namespace

void Terrain::update(double dt, double worldTime, double speedMultiplier) {
  (void)dt;
  (void)speedMultiplier;
  if (!initialSubdivisionDone) {
    for (TerrainFace* face : baseFaces) subdivideToTargetLevel(face);
    initialSubdivisionDone = true;
  }

  // Seasons: a quarter year each, season 0 starting an eighth of a year before world time 0.
  const double x = (worldTime * yearSpeed + 0.125) * 4.0;
  const uint64_t n = x > 0.0 ? static_cast<uint64_t>(x) : 0;
  const int32_t newSeason = static_cast<int32_t>(n & 3);
  bool interrupted = false;
  if (newSeason != season) {
    interrupted = transitionActive;
    season = newSeason;
    otherHemisphereSeason = (newSeason - 2) & 3;
    transitionActive = true;
    transitionStep = 0;
  }
  if (transitionActive) {
    // The 256 steps are spread over the first 256/260 of the season. A change that replaced one
    // still running is completed at once.
    int due = 256;
    if (!interrupted) {
      const double steps = (x - static_cast<double>(n)) * 260.0;
      due = !(steps > 0.0) ? 0 : steps >= 256.0 ? 256 : static_cast<int>(steps);
    }
    while (transitionActive && transitionStep < due) {
      seasonTransitionStep(season == 0 || season == 1 ? transitionStep : 255 - transitionStep);
      if (++transitionStep >= 256) transitionActive = false;
    }
  }

  // Level passes, coarse to fine; a merge lets the coarser levels follow until one pass merges
  // nothing.
  const int passLevels = std::min<int>(levels, kTerrainMaxLevels);
  for (int level = std::max(firstUpdateLevel, 0); level < passLevels; ++level) {
    if (levelNeedsUpdate(level) && updateFacesAtLevel(level)) {
      for (int coarser = level - 1; coarser >= std::max(firstUpdateLevel, 0); --coarser) {
        if (!updateFacesAtLevel(coarser)) break;
      }
    }
  }
  ++updateCount;
}

void Terrain::purgeRemovedVerts() {
  if (updateCount <= kPurgeInterval) return;
  updateCount = 0;

  std::set<TerrainFaceVert*>& purged = removedVerts[removalSetIndex];
  std::set<TerrainFaceVert*>& other = removedVerts[1 - removalSetIndex];
  for (TerrainFaceVert* v : purged) {
    if (!v->faces.empty()) continue;  // taken back by a split since it was orphaned

    // Edges from v that were split: their midpoints lose v (and its neighbour) as edge parents.
    // Only the neighbours' maps change here, never v's own, so v's map is walked as it is.
    for (const auto& [neighbour, m] : v->edgeMidpoints) {
      if (m->edgeParentA != v && m->edgeParentB != v) continue;
      if (m->edgeParentA) m->edgeParentA->edgeMidpoints.erase(v);
      if (m->edgeParentB) m->edgeParentB->edgeMidpoints.erase(v);
      m->edgeParentA = nullptr;
      m->edgeParentB = nullptr;
    }
    // v as the midpoint of its own edge.
    TerrainFaceVert* a = v->edgeParentA;
    TerrainFaceVert* b = v->edgeParentB;
    if (a && b) {
      auto fromA = a->edgeMidpoints.find(b);
      if (fromA != a->edgeMidpoints.end() && fromA->second == v) a->edgeMidpoints.erase(fromA);
      auto fromB = b->edgeMidpoints.find(a);
      if (fromB != b->edgeMidpoints.end() && fromB->second == v) b->edgeMidpoints.erase(fromB);
    }

    vertsByTransitionStep[v->seasonChangeStep].erase(v);
    vertWillBeRemoved(v);
    other.erase(v);
    delete v->sharedLuaState;
    delete v->privateLuaState;
    v->sharedLuaState = nullptr;
    v->privateLuaState = nullptr;
    verts.erase(v->uniqueID);
  }
  purged.clear();
  removalSetIndex = 1 - removalSetIndex;
}

uint8_t Terrain::generateVertData(TerrainFaceVert* vert) {
  if (!generator) throw std::logic_error("Terrain: vertices cannot be generated before init");
  generator->generateVert(*vert);
  for (auto& [id, face] : vert->faces) {
    levelDirty[face->level] = true;
    faceDataChanged(face);
  }
  return generator->assignTerrainTypesForVert(
      *vert, seasonIndexForVert(*vert, vert->normalizedVert.y > 0.0));
}

glm::dvec3 Terrain::getNormalizedCenterForFaceID(FaceID id) const {
  const int base = faceIDBaseFace(id);
  const int level = faceIDLevel(id);
  if (base >= 20 || level >= kTerrainMaxLevels) {
    throw std::out_of_range("not a face ID: base face " + std::to_string(base) + ", level " +
                            std::to_string(level));
  }
  if (const TerrainFace* loaded = getFaceWithID(id)) return loaded->centerNormalized;

  const TerrainFace* face = baseFaces[base];
  while (face->level < level && face->isSplit()) {
    face = face->children[faceIDChildIndexAtLevel(id, face->level + 1)];
  }
  std::array<glm::dvec3, 3> corners = {face->verts[0]->normalizedVert,
                                       face->verts[1]->normalizedVert,
                                       face->verts[2]->normalizedVert};
  for (int l = face->level + 1; l <= level; ++l) {
    corners = childTriangleCorners(faceIDChildIndexAtLevel(id, l), corners[0], corners[1],
                                   corners[2]);
  }
  return glm::normalize(corners[0] + corners[1] + corners[2]);
}

std::vector<std::string> Terrain::getBiomeTagsForNormalizedPoint(const glm::dvec3& point) {
  const TerrainFace* leaf = loadedLeafForDirection(point);
  const std::array<double, 3> w = cornerWeights(leaf, point);

  TerrainFaceVert probe;
  probe.uniqueID = 0;
  probe.level = levels - 1;
  probe.offset = 0;
  probe.normalizedVert = point;
  for (int s = 0; s < 2; ++s) {
    glm::dvec2 wind(0.0);
    double rainfall = 0.0, temperature = 0.0, pressure = 0.0;
    for (int c = 0; c < 3; ++c) {
      const TerrainFaceVert& corner = *leaf->verts[c];
      wind += glm::dvec2(corner.wind[s]) * w[c];
      rainfall += corner.pregenRainfall[s] * w[c];
      temperature += corner.baseTemperature[s] * w[c];
      pressure += corner.pressure[s] * w[c];
    }
    probe.wind[s] = glm::vec2(wind);
    probe.pregenRainfall[s] = static_cast<float>(rainfall);
    probe.baseTemperature[s] = static_cast<float>(temperature);
    probe.pressure[s] = static_cast<float>(pressure);
  }
  generator->generateVert(probe);
  generator->assignTerrainTypesForVert(probe, 0);

  std::vector<std::string> names;
  names.reserve(probe.biomeTags.size());
  for (uint16_t tag : probe.biomeTags) names.push_back(generator->biomeTagName(tag));
  return names;
}

std::array<double, 2> Terrain::getRainfallForNormalizedPoint(const glm::dvec3& point) const {
  const TerrainFace* leaf = loadedLeafForDirection(point);
  const std::array<double, 3> w = cornerWeights(leaf, point);
  std::array<double, 2> rainfall = {0.0, 0.0};
  for (int c = 0; c < 3; ++c) {
    rainfall[0] += leaf->verts[c]->rainfall[0] * w[c];
    rainfall[1] += leaf->verts[c]->rainfall[1] * w[c];
  }
  return rainfall;
}
