// The client terrain's level of detail (the player, the origin, the level cap of the map modes, the
// level gate and each face's target level), its season steps and its per-frame update.
#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "logic/ClientTerrain.h"
#include "objects/GOM.h"
#include "terrain/TerrainGenerator.h"

namespace {

// The map factor of map mode 6.
constexpr double kMapMode6Factor = 0.59;

bool finite(const glm::dvec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

// ---- The player and the origin -------------------------------------------------------------------------

void ClientTerrain::setPlayerInfo(const glm::dvec3& position, double altitude) {
  // A zero position is rejected because it cannot be normalised into a direction.
  if (!finite(position) || position == glm::dvec3(0.0) || !std::isfinite(altitude)) {
    VXLog("ERROR:ClientTerrain::setPlayerInfo ignores the player at (%f, %f, %f), altitude %f", position.x,
          position.y, position.z, altitude);
    return;
  }
  playerPosition = position;
  playerDirection = glm::normalize(position);
  // The altitude is lowered by 1e-6 and floored at 0. Its square is added to every squared
  // distance in the level-of-detail checks.
  const double a = std::max(0.0, altitude - 1e-6);
  altitudeSquared = a * a;

  // The origin stays while the player's direction is within reach of it. For example, altitude
  // 0.001 gives (0.1)^2 + 1.5e-4 = 0.01015, and altitude 0 gives 1.5e-4.
  const double reach = (100.0 * a) * (100.0 * a) + 1.5e-4;
  if (originInitialised && glm::length(origin - playerDirection) <= reach) {
    updateLevelCap();
    return;
  }
  VXLog("client terrain origin shift");
  origin = playerDirection;
  originShifted = true;
  // Every level is marked dirty so levelNeedsUpdate passes for each one. originShifted makes
  // update rewrite all vertex positions against the new origin.
  for (int level = 0; level < std::min<int>(levels, kTerrainMaxLevels); ++level) levelDirty[level] = true;
  originInitialised = true;
  updateLevelCap();
}

void ClientTerrain::updateLevelCap() {
  // Map modes below 1 leave levelCap as it is.
  if (mapMode < 1) return;
  const double k = mapMode == 6 ? kMapMode6Factor : mapDetailFactor;
  const int count = std::min<int>(levels, kTerrainMaxLevels);
  int c = 1;
  for (int i = 0; i < count; ++i) {
    // The first level distance that exceeds altitudeSquared * k sets c. For example, levels 20 and
    // i = 3 give c = 16, unless kMinimumLevel is higher.
    if (levelDistanceSquared[i] > altitudeSquared * k - 2e-10) {
      c = std::min(levels - 1, std::max(kMinimumLevel, levels - 1 - i));
      break;
    }
  }
  c = std::max(c, 6);
  // c is then raised to at least 6, lowered to levels - 3 (map modes above 2) or levels - 6,
  // reduced by one, and floored at 6. For example, levels 20, mode 1 and c = 16 give min(16, 14) -
  // 1 = 13.
  c = (mapMode > 2 ? std::min(c, levels - 3) : std::min(c, levels - 6)) - 1;
  levelCap = std::max(c, 6);
}

// ---- The level gate and the targets ---------------------------------------------------------------------

bool ClientTerrain::levelNeedsUpdate(int level) {
  // While uploads are recorded, no level updates.
  if (uploadsRecorded) return false;
  // The threshold doubles for each step coarser. The finest level (levels - 1) gets 2^-20, and
  // with levels 20, level 10 gets 2^-11.
  const double threshold = std::ldexp(1.0, levels - level - 21);
  if (!levelDirty[level] && glm::length(playerPosition - levelUpdatePositions[level]) <= threshold) return false;
  // Passing resets both the reference position and the dirty flag, so the next pass needs fresh
  // movement or a new dirty mark.
  levelUpdatePositions[level] = playerPosition;
  levelDirty[level] = false;
  return true;
}

void ClientTerrain::updateTargetLevelForFace(TerrainFace* face) {
  int t;
  double c;
  // A negative map mode gives every face target 6, with the altitude square as its distance.
  if (mapMode < 0) {
    t = 6;
    c = altitudeSquared;
  } else if (face->level < kMinimumLevel) {
    t = kMinimumLevel;
    c = 100.0;
  } else {
    const glm::dvec3 d = playerDirection - face->centerNormalized;
    c = glm::dot(d, d);
    double k = detailDistanceFactorSquared;
    if (mapMode != 0) {
      c = std::max(0.0, c);
      k = mapMode == 6 ? kMapMode6Factor : mapDetailFactor;
    }
    c += altitudeSquared;

    // Decals come within the decal distance and go beyond it plus 1 m. Their vertices are written
    // at once: the player may stand still long enough that no later rewrite would write them.
    if (face->level == levels - 1) {
      if (c >= decalFarDistanceSquared && decalFarDistanceSquared > face->lodDistance) {
        // lodDistance is set before the call. buildDecals refuses a face whose stored distance is
        // not below the near square, and the old value here is above it.
        face->lodDistance = c;
        removeDecals(face);
      } else if (c <= decalNearDistanceSquared && face->lodDistance > decalNearDistanceSquared) {
        face->lodDistance = c;
        buildDecals(face, true);
      }
    }

    t = 1;
    const int count = std::min<int>(levels, kTerrainMaxLevels);
    for (int i = 0; i < count; ++i) {
      // The first level distance that exceeds k * c picks the level, so nearer faces (smaller c)
      // get finer levels.
      if (k * c - 1e-10 < levelDistanceSquared[i]) {
        t = std::min(levels - 1, std::max(kMinimumLevel, levels - 1 - i));
        break;
      }
    }
    // Map modes clamp the same way as updateLevelCap, then to levelCap.
    if (mapMode != 0) {
      int m = std::max(t, 6);
      m = mapMode > 2 ? std::min(m, levels - 3) : std::min(m, levels - 6);
      t = std::min(m, levelCap);
    }
  }

  if (t != face->targetLevel) {
    face->targetLevel = static_cast<uint8_t>(t);
    // Neighbours differ by at most one level: a finer neighbour pulls this face up, and this face
    // pulls a coarser neighbour up.
    for (TerrainFaceVert* corner : face->verts) {
      for (auto& [id, neighbour] : corner->faces) {
        // If a neighbour is finer than t, this face is raised to one below that neighbour. If a
        // neighbour is more than one level coarser than t, it is raised to t - 1 and its level is
        // marked dirty so it gets visited again.
        if (neighbour->targetLevel > t) {
          face->targetLevel = static_cast<uint8_t>(neighbour->targetLevel - 1);
        } else if (t > neighbour->targetLevel + 1) {
          neighbour->targetLevel = static_cast<uint8_t>(t - 1);
          levelDirty[neighbour->level] = true;
        }
      }
    }
  }
  // The stored c is what the next call compares against for decal hysteresis, and what buildDecals
  // checks.
  face->lodDistance = c;
}

// ---- Seasons ----------------------------------------------------------------------------------------------

void ClientTerrain::seasonTransitionStep(int step) {
  std::set<TerrainFace*, FaceIDLess> variationChanged;
  std::set<TerrainFace*, FaceIDLess> decalsChanged;
  for (TerrainFaceVert* vert : vertsByTransitionStep[step]) {
    // Copies are taken before the reassignment so that changes can be detected afterwards.
    const std::set<int32_t> variations = vert->variations;
    const int32_t decalGroup = decalGroupTypeIndexForVert(*vert);
    // The hemisphere comes from the sign of y: a vertex exactly on y = 0 takes
    // otherHemisphereSeason.
    const int32_t seasonIndex = vert->normalizedVert.y > 0.0 ? season : otherHemisphereSeason;
    generator->assignTerrainTypesForVert(*vert, seasonIndex);
    if (vert->variations != variations) {
      for (auto& [id, face] : vert->faces) {
        // Faces whose vertex variations changed get their data rewritten and their models reloaded
        // once, through the set.
        faceDataChanged(face);
        variationChanged.insert(face);
      }
    }
    // Decals are rebuilt only when the vertex's decal group actually changed, and only on the
    // finest level.
    if (decalGroupTypeIndexForVert(*vert) != decalGroup && vert->level == levels - 1) {
      for (auto& [id, face] : vert->faces) decalsChanged.insert(face);
    }
    // The clamp keeps levelDirty in range.
    levelDirty[std::clamp(vert->level, 0, kTerrainMaxLevels - 1)] = true;
  }
  for (TerrainFace* face : decalsChanged) {
    if (face->level != levels - 1) continue;
    removeDecals(face);
    buildDecals(face, true);
  }
  GOM* gom = attachedGOM();
  if (gom && !variationChanged.empty()) {
    gom->reloadModelsForTerrainVariationChange({variationChanged.begin(), variationChanged.end()});
  }
}

// ---- The per-frame update ------------------------------------------------------------------------------

void ClientTerrain::update(double dt, double worldTime, double speedMultiplier, bool uploadInFlight,
                           const glm::dvec3& playerPosition_, double heightAboveTerrain, double detailFactor,
                           double decalRenderDistance, int32_t mapMode_) {
  (void)playerPosition_;
  (void)heightAboveTerrain;
  const int count = std::min<int>(levels, kTerrainMaxLevels);

  if (mapMode_ != mapMode) {
    mapMode = mapMode_;
    // A map mode change resets levels 7 and up: their positions are zeroed and they are marked
    // dirty, so they all update. levelCap then follows the new mode.
    for (int level = 7; level < count; ++level) {
      levelUpdatePositions[level] = glm::dvec3(0.0);
      levelDirty[level] = true;
    }
    updateLevelCap();
  }

  if (std::fabs(detailFactor - detailDistanceFactor) >= 1e-4) {
    detailDistanceFactor = detailFactor;
    detailDistanceFactorSquared = detailFactor * detailFactor;
    // For example, detail 2 gives (0.66)^2 = 0.4356, and detail 1 gives 0.1089, which the floor
    // raises to 0.2.
    mapDetailFactor = std::max(0.2, (0.33 * detailFactor) * (0.33 * detailFactor));
    levelUpdatePositions.fill(glm::dvec3(0.0));
  }

  // Script requests and the distance are handled before the base update. The full refresh comes
  // last, so this frame's changes are built within the frame.
  runDecalRequests();
  updateDecalDistance(decalRenderDistance);

  for (FaceID id : setupPendingFaceIDs) {
    if (faceIDLevel(id) >= count) continue;
    const auto& faces = facesByLevel[faceIDLevel(id)];
    auto found = faces.find(id);
    if (found != faces.end()) generator->setupFace(*found->second);
  }
  // Setup IDs of levels out of range or of unloaded faces are dropped.
  setupPendingFaceIDs.clear();

  update(dt, worldTime, speedMultiplier);

  if (originShifted) {
    for (int level = firstUpdateLevel; level < count; ++level) {
      // After an origin shift, every face from firstUpdateLevel up is rewritten against the new
      // origin, including its decals and sea.
      for (auto& [id, face] : facesByLevel[level]) rewritePositions(face);
    }
    originShifted = false;
  }

  // Each set is copied and cleared before the rewrite, so the rewrite works on a fixed list.
  const std::vector<TerrainFace*> dataChanged(dataChangedFaces.begin(), dataChangedFaces.end());
  dataChangedFaces.clear();
  rewriteFaces(dataChanged);
  const std::vector<TerrainFace*> normalsChanged(normalsChangedFaces.begin(), normalsChangedFaces.end());
  normalsChangedFaces.clear();
  rewritePositionsAndNormals(normalsChanged);

  // Nothing is written while an upload is in flight. The virtual detail pass runs only when no
  // level mesh is dirty.
  if (!uploadInFlight) {
    if (uploadsRecorded) {
      publishTerrainFrame();
    } else {
      refreshDecalVerticesIfMoved();
      bool meshDirty = false;
      for (int level = 0; level < count; ++level) meshDirty = meshDirty || levelMeshDirty[level];
      if (!meshDirty) runVirtualDetailPass();
    }
  }

  runDecalRefresh();
}
