// The ray test: the start's own terrain column, the renderer's objects against their exact
// triangles, a walk through the raster cells along the ray (snapshot objects and terrain
// triangles), and the sea surface.
#include <cfloat>
#include <cmath>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "objects/Model.h"
#include "objects/RayTriangleIntersect.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "services/PhysicsQueries.h"
#include "terrain/TerrainIDSet.h"
#include "terrain/TriangleMath.h"

namespace {

// For a start outside a record's bounding sphere, the sphere entry distance must exceed this
// value. An entry at or behind the start drops the record.
constexpr double kEpsilonDouble = 2.220446049250313e-16;  // 2^-52
// The segment's world length times this factor is the maxLength limit given to every model-space
// triangle test. Divided by 100000, it is also the factor applied to bone translations.
constexpr double kPhysicsScale = 8388608.0;               // 2^23
// The initial best is the segment length plus this slack. The renderer stage's `t < best` checks
// therefore admit hits slightly past the end point.
constexpr double kBestSlack = 9.5367431640625e-07;        // 2^-20
// objectCount becomes 0 in the cell of the first object hit and counts up by one per later cell.
// Cells at counts 1 to 7 are still scanned for objects, and the eighth is not.
constexpr int32_t kObjectCellsAfterHit = 8;
// Once a terrain hit exists, each later cell decrements the countdown. The eighth later cell still
// gets its object test, and then the loop stops before stepping.
constexpr int32_t kTerrainCellsAfterHit = 8;

bool finite(const glm::dvec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// An animated object's triangles in its current pose, tested without the facing test: hits improve
// `best` only.
bool rayTestPosedTriangles(const Model& model, const ModelSpaceRay& ray, const ObjectRenderRecord& record,
                           double maxLength, double& best) {
  // The inverse rotation and scaled translation of each bone are computed once per record rather
  // than per corner. Sixteen entries match the `& 15` mask on each corner's bone index.
  std::array<glm::quat, 16> inverseRotations;
  std::array<glm::vec3, 16> translations;
  for (size_t b = 0; b < record.bonePoses.size(); ++b) {
    inverseRotations[b] = glm::inverse(record.bonePoses[b].rotation);
    translations[b] = record.bonePoses[b].translation * static_cast<float>(kPhysicsScale / 100000.0);
  }
  bool improved = false;
  for (const ModelFace& face : model.faces) {
    glm::vec3 corners[3];
    for (int c = 0; c < 3; ++c) {
      // Only the first bone reference of a corner is used. The corner is offset by that bone's
      // translation and then turned by the inverse of its rotation.
      const uint8_t bone = face.boneIndices[c][0] & 15;
      corners[c] = inverseRotations[bone] * (face.positions[c] + translations[bone]);
    }
    glm::vec2 weights;
    float t = 0.0f;
    if (!rayTriangleIntersectFloat(ray.origin, ray.dir, corners[0], corners[1], corners[2], weights, t)) continue;
    // t is measured along the model-space ray and bounded by maxLength. ray.toWorld * t converts
    // it to the world distance along the ray, which is what best holds.
    if (!(t > 0.0f && t < maxLength && ray.toWorld * t < best)) continue;
    best = ray.toWorld * t;
    improved = true;
  }
  return improved;
}

}  // namespace

// The whole test, including every stage in rayTestLocked, runs with liveVertsLock held.
RayTestResult PhysicsQueries::rayTest(const glm::dvec3& start, const glm::dvec3& end, const std::string& groupName,
                                      std::optional<int32_t> setIndex, bool includeSeaLevel) {
  std::lock_guard lock(liveVertsLock);
  return rayTestLocked(start, end, groupName, setIndex, includeSeaLevel);
}

// Each renderer record passes a bounding-sphere test first. A static record is then tested against
// its exact triangles. An animated record is tested against its posed triangles within
// animatedExactRange, and against a placeholder sphere beyond it. best, hitID and bestNormal are
// in/out and are only lowered or replaced.
void PhysicsQueries::rendererObjectsStage(const glm::dvec3& start, const glm::dvec3& dir, double length,
                                          const std::set<uint32_t>* filter, double& best, uint64_t& hitID,
                                          glm::dvec3& bestNormal) {
  // Without a renderer, best, hitID and bestNormal stay as they came in.
  if (!renderer) return;
  const double maxLength = length * kPhysicsScale;
  // Tests the model's facing triangles (and then the record's sub-models) of a static record.
  auto testStatic = [&](const ObjectRenderRecord& record, const glm::dvec3& pos, const glm::dmat3& rotation,
                        double scale, int32_t modelIndex) {
    const ModelSpaceRay ray = modelSpaceRay(start, dir, pos, rotation, scale);
    if (rayTestModelTriangles(models(modelIndex), ray, rotation, maxLength, best, bestNormal)) hitID = record.uniqueID;
  };
  // Sub-models of an animated record improve the distance only.
  auto testSubModelsDistanceOnly = [&](const ObjectRenderRecord& record) {
    for (const auto& [key, sub] : record.subModels) {
      // A sub-model with modelIndex -1 has no model and is skipped.
      if (sub.modelIndex == -1) continue;
      const ModelSpaceRay ray = modelSpaceRay(start, dir, sub.pos, sub.rotation, sub.scale);
      // The normal found here is discarded. An animated record's hit therefore keeps the
      // bestNormal of the hit before it.
      glm::dvec3 unusedNormal;
      if (rayTestModelTriangles(models(sub.modelIndex), ray, sub.rotation, maxLength, best, unusedNormal)) {
        hitID = record.uniqueID;
      }
    }
  };

  renderer->forEachObjectRecord([&](const ObjectRenderRecord& record) {
    // A null filter admits every record. With a physics set, records whose object type is outside
    // it are skipped.
    if (filter && !filter->count(record.objectTypeIndex)) return;
    const glm::dvec3& centre = record.animated ? record.animatedCentre : record.renderPos;
    // t stays 0 when the start is inside the bounding sphere, so such a record passes the `t <
    // best` check whenever best is positive.
    double t = 0.0;
    const glm::dvec3 offset = start - centre;
    if (!(glm::dot(offset, offset) < record.radiusSquared)) {
      if (!raySphere(start, dir, centre, record.radiusSquared, t) || t <= kEpsilonDouble) return;
    }
    // Nothing in the record can be hit nearer than its sphere's entry, so a sphere entered at or
    // beyond best is skipped.
    if (!(t < best)) return;

    if (!record.animated) {
      // A static record without a model is skipped together with its sub-models.
      if (record.modelIndex == -1) return;
      testStatic(record, record.renderPos, glm::mat3_cast(record.renderRotation), record.scale, record.modelIndex);
      for (const auto& [key, sub] : record.subModels) {
        if (sub.modelIndex != -1) testStatic(record, sub.pos, sub.rotation, sub.scale, sub.modelIndex);
      }
      return;
    }

    // Beyond animatedExactRange only the distant_sphere placeholder is tested. A hit sets best to
    // the sphere's entry distance, leaves bestNormal untouched and skips the sub-models.
    if (t > animatedExactRange) {
      if (!animationManager) return;
      const PlaceholderTransform sphere =
          animationManager->placeholderTransformForObject(record.uniqueID, record, "distant_sphere");
      double sphereT = 0.0;
      if (raySphere(start, dir, sphere.position, sphere.radiusSquared, sphereT) && sphereT > 0.0 && sphereT < best) {
        best = sphereT;
        hitID = record.uniqueID;
      }
      return;
    }

    // Within range, the model to pose comes from the Lua function modelIndexForGameObjectAndLevel.
    // It is given a table with the record's uniqueID, objectTypeIndex and, when present,
    // compositeModelInfo.
    lua_State* L = luaEnvironment->state();
    LuaRef object = LuaRef::newTable(L);
    luaTableSetUniqueID(object["uniqueID"], record.uniqueID);
    object["objectTypeIndex"] = static_cast<double>(record.objectTypeIndex);
    if (record.compositeModelInfo) object["compositeModelInfo"] = record.compositeModelInfo->get();
    const LuaRef answer = gameObjectModule->callFunction("modelIndexForGameObjectAndLevel", object, 100, 0);
    if (!answer.isNumber()) return;
    const double answerIndex = answer.cast<double>();
    // The answer must be a whole number within int32 magnitude before the cast. For example, 3.0
    // selects model 3, while 2.5 or 3e9 skips the record and its sub-models.
    if (!(answerIndex == std::floor(answerIndex) && std::fabs(answerIndex) <= 2147483647.0)) return;
    const Model& model = models(static_cast<int32_t>(answerIndex));
    const ModelSpaceRay ray =
        modelSpaceRay(start, dir, record.renderPos, glm::mat3_cast(record.renderRotation), record.scale);
    if (rayTestPosedTriangles(model, ray, record, maxLength, best)) hitID = record.uniqueID;
    // Sub-models are tested even when the posed model was missed, and they can lower best on their
    // own.
    testSubModelsDistanceOnly(record);
  });
}

// The endpoints are reduced to unit directions s and e and lengths ls and le from the origin, with
// 1.0 taken as the base radius. Stages 2 and 3 run only when stage 1 finds a face with a nonzero
// id under the start and the start is above it. The sea test runs in every case except an early
// return.
RayTestResult PhysicsQueries::rayTestLocked(const glm::dvec3& start, const glm::dvec3& end,
                                            const std::string& groupName, std::optional<int32_t> setIndex,
                                            bool includeSeaLevel) {
  RayTestResult result;
  // A non-finite point hits nothing.
  if (!finite(start) || !finite(end)) return result;
  const glm::dvec3 segment = end - start;
  // A segment shorter than 1e-15 on every axis hits nothing. This also keeps the later division by
  // its length away from zero.
  if (std::fabs(segment.x) < 1e-15 && std::fabs(segment.y) < 1e-15 && std::fabs(segment.z) < 1e-15) return result;
  const std::set<uint32_t>* filter = resolvePhysicsSet(setIndex, PhysicsSetUser::RayTest);

  const glm::dmat4& view = rasterViewMatrix[readIndex];
  const double ls = glm::length(start);
  const double le = glm::length(end);
  const glm::dvec3 s = start / ls;
  const glm::dvec3 e = end / le;
  // The raster is addressed by direction, so both endpoints are projected through the view matrix
  // after normalising.
  const glm::dvec2 startCoords = rasterCoordinates(view, s);
  const glm::dvec2 endCoords = rasterCoordinates(view, e);

  // Stage 1: the start's own column.
  const std::optional<RasterCell> startCell = rasterCellAt(startCoords);
  // A start outside the raster returns an empty result, skipping even the sea test.
  if (!startCell) return result;
  const FaceHit under = faceUnder(s, RasterFloor::Double);
  double terrainT = -1.0;
  double best = 0.0;
  uint64_t hitID = 0;
  // Without a face or with id 0 under the start, only the sea test below runs.
  if (under.face && under.id != 0) {
    const SnapshotFace& face = *under.face;
    // The altitude at the start's direction is interpolated from the face's three corner
    // altitudes. The weights are the barycentric weights of s in the corner directions.
    const std::array<double, 3> weights = barycentricWeightsForPointInTriangle(
        s, face.verts[0]->direction, face.verts[1]->direction, face.verts[2]->direction);
    double altitude = weights[0] * face.verts[0]->altitude + weights[1] * face.verts[1]->altitude +
                      weights[2] * face.verts[2]->altitude;
    // With sea level included, ground below 0 counts as 0, so a start below the sea surface counts
    // as under ground.
    if (includeSeaLevel) altitude = std::max(altitude, 0.0);
    // For a start under ground, an end also under ground hits nothing. Otherwise the hit lies on
    // the start's own column at ground height. For example, ls = 1.02, le = 1.1 and altitude 0.05
    // give point s * 1.05 and firstHitDistance -0.03.
    if (ls - 1.0 < altitude) {
      if (le - 1.0 < altitude) return result;
      result.hasHitTerrain = true;
      result.terrainCollisionPoint = s * (altitude + 1.0);
      result.firstHitDistance = (ls - 1.0) - altitude;
      result.triID = under.id;
      const SnapshotVert& corner = nearestCorner(face, result.terrainCollisionPoint, result.minLevel);
      result.vertID = corner.vertID;
      result.baseType = corner.baseType;
      return result;
    }

    // From here, distances are world lengths along the unit dir.
    const double length = glm::length(segment);
    const glm::dvec3 dir = segment / length;
    best = length + kBestSlack;
    glm::dvec3 bestNormal(0.0);

    // Stage 2: the objects the renderer holds.
    rendererObjectsStage(start, dir, length, filter, best, hitID, bestNormal);

    // Stage 3: the cells along the ray.
    WindInputs wind;
    if (renderer) {
      wind.renderOrigin = renderer->renderOrigin();
      wind.windVector = renderer->windVector();
    }
    if (world) {
      wind.windStrength = static_cast<float>(world->windStrength());
      wind.windPhase = static_cast<float>(world->windPhase());
    }
    // The walk moves one cell per iteration along either axis, so successive cells share an edge.
    // The axis with the larger raster component is major, and frac is the position within the cell
    // along the minor axis.
    int32_t c = startCell->col, r = startCell->row;
    const std::optional<RasterCell> endCell = rasterCellAt(endCoords);
    glm::dvec2 walk = endCoords - startCoords;
    double dx = 1.0, dz = 0.0;
    // A raster-space walk shorter than about 3e-8 keeps the default +column direction.
    if (walk.x * walk.x + walk.y * walk.y >= 1e-15) {
      walk = glm::normalize(walk);
      dx = walk.x;
      dz = walk.y;
    }
    if (!std::isfinite(dx) || !std::isfinite(dz)) {
      dx = 1.0;  // an end too far away to measure: the walk runs to the raster's edge
      dz = 0.0;
    }
    const int32_t stepC = dx < 0.0 ? -1 : 1;
    const int32_t stepR = dz < 0.0 ? -1 : 1;
    const bool columnMajor = std::fabs(dx) > std::fabs(dz);
    float slope, frac;
    bool up;
    if (columnMajor) {
      slope = static_cast<float>(dz / std::fabs(dx));
      frac = static_cast<float>(startCoords.y - r);
      up = dz >= 0.0;
    } else {
      slope = dz == 0.0 ? 0.0f : static_cast<float>(dx / std::fabs(dz));
      frac = static_cast<float>(startCoords.x - c);
      up = dx >= 0.0;
    }

    const std::map<uint64_t, SnapshotObject>& objects = readObjects[readIndex];
    const double maxLength = length * kPhysicsScale;
    // -1 means that no object hit exists yet.
    int32_t objectCount = -1;
    int32_t terrainCountdown = kTerrainCellsAfterHit;
    // Objects already in testedObjects are skipped here. The same set is also handed to
    // rayTestObject.
    std::unordered_set<uint64_t> testedObjects;
    TerrainIDSet testedFaces;
    // The terrain hit's face; its nearest corner is found once the walk is over.
    const SnapshotFace* terrainFace = nullptr;
    while (true) {
      // Whether this is the end's cell is noted before stepping, so that cell is still processed.
      // Without an end cell, the walk stops only at the raster's edge or by a countdown.
      const bool last = endCell && c == endCell->col && r == endCell->row;
      if (c < kRasterFirstCell || c > kRasterLastCell || r < kRasterFirstCell || r > kRasterLastCell) break;
      const int32_t cell = rasterCellIndex(c, r);

      if (objectCount >= 0) ++objectCount;
      if (objectCount < kObjectCellsAfterHit) {
        forEachObjectInCell(readIndex, cell, [&](uint64_t id) {
          if (testedObjects.count(id)) return;
          auto object = objects.find(id);
          if (object == objects.end()) return;
          if (filter && !filter->count(object->second.objectTypeIndex)) return;
          double t = 0.0;
          glm::dvec3 normal(0.0);
          if (!rayTestObject(object->second, testedObjects, models, start, dir, maxLength, groupName, t, normal,
                             wind)) {
            return;
          }
          objectCount = std::max(objectCount, 0);
          // Only hits within the segment lower best. Any rayTestObject hit, even one beyond the
          // segment, starts the object countdown.
          if (t < best && t < length) {
            best = t;
            hitID = id;
            bestNormal = normal;
          }
        });
      }

      if (result.hasHitTerrain) {
        if (--terrainCountdown == 0) break;
      } else {
        const FaceID* ids = cellFaces(readIndex, cell);
        const uint8_t count = faceCount(readIndex, cell);
        for (uint8_t slot = 0; slot < count; ++slot) {
          // insert returns false for a face already tested in an earlier cell.
          if (!testedFaces.insert(ids[slot])) continue;
          const SnapshotFace* found = readFace(ids[slot]);
          if (!found) continue;
          const SnapshotFace& face = *found;
          glm::dvec2 weights;
          double t = 0.0;
          // Only hits strictly between 0 and the segment length count.
          if (!rayTriangleDouble(start, dir, face.verts[0]->position, face.verts[1]->position,
                                 face.verts[2]->position, weights, t) ||
              !(t > 0.0 && t < length)) {
            continue;
          }
          result.hasHitTerrain = true;
          result.terrainCollisionPoint = start + dir * t;
          result.triID = ids[slot];
          terrainFace = &face;
          terrainT = t;
          // The cell's remaining faces are skipped only when an object hit already exists.
          if (hitID != 0) break;
        }
      }

      // Take dx 0.8, dz 0.6 and frac 0.5, which gives slope 0.75. The steps are: column +1 with
      // frac 1.25, then row +1 with frac 0.25, then column +1 with frac 1.0, then column +1 again.
      if (up ? frac > 1.0f : frac < 0.0f) {
        frac += up ? -1.0f : 1.0f;
        if (columnMajor) r += stepR;
        else c += stepC;
      } else {
        if (columnMajor) c += stepC;
        else r += stepR;
        frac += slope;
      }
      if (last) break;
    }

    // The nearest corner is looked up only for the face finally kept.
    if (terrainFace) {
      const SnapshotVert& corner = nearestCorner(*terrainFace, result.terrainCollisionPoint, result.minLevel);
      result.vertID = corner.vertID;
      result.baseType = corner.baseType;
    }
    if (hitID != 0) {
      result.hasHitObject = true;
      result.objectID = hitID;
      result.objectCollisionPoint = start + dir * best;
      result.firstHitDistance = best;
      result.objectCollisionNormal = bestNormal;
    }
    // Terrain wins when no object was hit or on a tie. For example, terrainT 5 and best 5 report
    // terrain at distance 5.
    if (result.hasHitTerrain && !(result.hasHitObject && terrainT > best)) {
      result.terrainIsCloserThanObject = true;
      result.firstHitDistance = terrainT;
    }
  }

  // The sea, for a segment going down through the planet's base radius.
  if (includeSeaLevel && le < 1.0 && 1.0 < ls) {
    // The crossing is found by interpolating the lengths linearly. For example, ls 1.2 and le 0.8
    // give k 0.5, the segment's midpoint.
    const double k = (1.0 - ls) / (le - ls);
    const glm::dvec3 crossing = start + segment * k;
    const double d = glm::length(crossing - start);
    // The sea is reported only when it is nearer than any terrain or object hit found above.
    if ((!result.hasHitTerrain || terrainT > d) && (!result.hasHitObject || best > d)) {
      const FaceHit sea = faceUnder(crossing, RasterFloor::Single);
      if (sea.face) {
        result.seaDistance = d;
        result.hasHitSeaLevel = true;
        result.seaLevelCollisionPoint = crossing;
        result.seaTriID = sea.id;
        const SnapshotVert& corner = nearestCorner(*sea.face, crossing, result.seaMinLevel);
        result.seaVertID = corner.vertID;
        result.seaBaseType = corner.baseType;
      }
    }
  }
  return result;
}
