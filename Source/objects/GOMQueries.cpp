// The spatial side of the manager: radius, type, neighbourhood and direction queries, placeholder
// queries, an object's bounding sphere and world triangles, its physics bodies, and the motion
// reports of dynamic bodies.
//
// A vector "rotated by R" below is R times the vector (R is orthonormal). Model geometry times the
// object's scale times 2^-23 gives world units.
#include <cmath>
#include <optional>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "terrain/EngineEnums.h"

namespace {

// Squared distance, so callers compare against a squared radius and no square root is taken.
double distance2(const glm::dvec3& a, const glm::dvec3& b) {
  const glm::dvec3 d = a - b;
  return glm::dot(d, d);
}

// Checks a float vector, the form model bounds are stored in; any NaN or infinite component fails.
bool isFinite(const glm::vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Quaternion to rotation matrix, widened to double so it can combine with the object's rotation.
glm::dmat3 matrixOf(const glm::quat& q) { return glm::dmat3(glm::mat3_cast(q)); }

// Returns a pointer into the model's placeholder map, valid while that map is unchanged; warn is
// false where a missing placeholder has a fallback, as in placeSubModel.
const NodeTransform* findPlaceholder(const Model& model, const std::string& name, bool warn) {
  auto found = model.placeholders.find(name);
  if (found != model.placeholders.end()) return &found->second;
  if (warn) VXLog("WARNING: no model placeholder found:%s in model:%s", name, model.name);
  return nullptr;
}

// Where a sub-model sits: its base point (world units) and its rotation.
struct SubModelPlacement {
  glm::dvec3 base;
  glm::dmat3 rotation;
};

// With a placeholder, the sub-model's offset is added to the placeholder's translation in model
// space, then scaled by the object's scale, rotated by the object's rotation and taken to world
// units; the rotation is the object's, then the placeholder's, then the sub-model's own. With
// scale 2, identity rotation, translation (1, 0, 0) and offset (0, 1, 0), the base is pos + (2, 2,
// 0) times kModelUnit. An empty name, an unknown name or a missing model places it from the
// object's origin.
SubModelPlacement placeSubModel(const GameObject& object, const SubModel& subModel) {
  const double s = object.scale;
  const glm::dmat3& R = object.rotation;
  const glm::dmat3 Q = matrixOf(subModel.rotation);
  const NodeTransform* placeholder =
      subModel.placeholderName.empty() || !object.model
          ? nullptr
          : findPlaceholder(*object.model, subModel.placeholderName, false);
  if (placeholder) {
    const glm::dvec3 local = glm::dvec3(placeholder->translation) + subModel.offset;
    return {object.pos + R * (local * s) * kModelUnit, R * matrixOf(placeholder->rotation) * Q};
  }
  return {object.pos + R * (subModel.offset * s) * kModelUnit, R * Q};
}

}  // namespace

// Tests p against the plane through the origin spanned by a and b, with the positive side given by
// a cross b; a point on the plane counts as positive. With a = (1, 0, 0) and b = (0, 1, 0), p =
// (0, 0, 2) is on the positive side and (0, 0, -1) is not.
bool isOnPositiveSideOfPlane(const glm::dvec3& p, const glm::dvec3& a, const glm::dvec3& b) {
  return glm::dot(p, glm::cross(a, b)) >= 0.0;
}

// --- Radius queries ------------------------------------------------------------------------------

std::vector<GameObject*> GOM::objectsInFacesNear(const glm::dvec3& pos, double radius) {
  // Every resolvable object listed by a face the terrain finds within the radius; distances are
  // not checked here, so callers filter with their own measure.
  std::vector<GameObject*> found;
  for (TerrainFace* face : terrain->getFacesWithinRadius(pos, radius, 99)) {
    for (uint64_t objectID : *face->objectIDs) {
      if (GameObject* object = getObject(objectID)) found.push_back(object);
    }
  }
  return found;
}

// The comparison is strict, so an object exactly at the radius is left out: radius 3 gives radius2
// 9, and an object at squared distance 9 is not reported.
std::vector<GOMObjectDistance> GOM::getAllGameObjectsWithinRadiusOfPos(const glm::dvec3& pos,
                                                                       double radius) {
  const double radius2 = radius * radius;
  std::vector<GOMObjectDistance> result;
  auto consider = [&](const GameObject& object) {
    const double d2 = distance2(object.pos, pos);
    if (d2 < radius2) result.push_back({object.uniqueID, d2});
  };
  // Small radii search only the nearby faces; larger ones scan every object the manager holds.
  if (radius < kSmallRadiusThreshold) {
    for (const GameObject* object : objectsInFacesNear(pos, radius)) consider(*object);
  } else {
    for (const auto& [objectID, object] : objects) consider(*object);
  }
  return result;
}

namespace {

// The members of `members` within the radius (squared) of `pos`, measured from pos or normalizedPos,
// in the order the search meets them; stops at the first when `firstOnly`.
template <typename Near>
std::vector<GOMObjectDistance> searchSet(const GOM& manager, const std::set<uint64_t>& members,
                                         const glm::dvec3& pos, double radius, bool normalized,
                                         bool firstOnly, Near nearObjects) {
  std::vector<GOMObjectDistance> result;
  const double radius2 = radius * radius;
  // consider returns true once the search may stop, which happens only with firstOnly after a
  // first hit.
  auto consider = [&](const GameObject& object) {
    // With normalized set, the object's normalizedPos is measured, so pos must be given in that
    // same space.
    const double d2 = distance2(normalized ? object.normalizedPos : object.pos, pos);
    if (d2 < radius2) result.push_back({object.uniqueID, d2});
    return firstOnly && !result.empty();
  };
  // Small radii walk the objects of nearby faces and keep set members; larger ones walk the set's
  // members directly and skip ids that name no object.
  if (radius < GOM::kSmallRadiusThreshold) {
    for (const GameObject* object : nearObjects()) {
      if (members.count(object->uniqueID) && consider(*object)) break;
    }
  } else {
    for (uint64_t objectID : members) {
      const GameObject* object = manager.getObject(objectID);
      if (object && consider(*object)) break;
    }
  }
  return result;
}

}  // namespace

std::vector<GOMObjectDistance> GOM::getGameObjectsInSetWithinRadiusOfPos(int32_t setIndex,
                                                                         const glm::dvec3& pos,
                                                                         double radius) {
  auto set = sets.find(setIndex);
  // A missing or empty set answers empty without touching the terrain.
  if (set == sets.end() || set->second.objectIDs.empty()) return {};
  return searchSet(*this, set->second.objectIDs, pos, radius, false, false,
                   [&] { return objectsInFacesNear(pos, radius); });
}

bool GOM::getGameObjectExistsInSetWithinRadiusOfPos(int32_t setIndex, const glm::dvec3& pos,
                                                    double radius) {
  auto set = sets.find(setIndex);
  if (set == sets.end() || set->second.objectIDs.empty()) return false;
  // firstOnly stops the search at the first hit, which is all an existence check needs.
  return !searchSet(*this, set->second.objectIDs, pos, radius, false, true,
                    [&] { return objectsInFacesNear(pos, radius); })
              .empty();
}

std::map<int32_t, std::vector<GOMObjectDistance>> GOM::getGameObjectsInSetsWithinNormalizedRadiusOfPos(
    const std::set<int32_t>& setIndices, const glm::dvec3& pos, double radius) {
  std::map<int32_t, std::vector<GOMObjectDistance>> result;
  // The faces near the point are looked up once for every set that needs them.
  std::optional<std::vector<GameObject*>> nearObjects;
  // Computed on first use only, so a large radius, or a request whose sets are all missing or
  // empty, never searches faces.
  auto near = [&]() -> const std::vector<GameObject*>& {
    if (!nearObjects) nearObjects = objectsInFacesNear(pos, radius);
    return *nearObjects;
  };
  for (int32_t setIndex : setIndices) {
    // The entry is created before the checks, so every requested index is a key in the result,
    // empty when its set is missing or empty.
    std::vector<GOMObjectDistance>& entry = result[setIndex];
    auto set = sets.find(setIndex);
    if (set == sets.end() || set->second.objectIDs.empty()) continue;
    entry = searchSet(*this, set->second.objectIDs, pos, radius, true, false, near);
  }
  return result;
}

std::vector<uint64_t> GOM::getGameObjectsOfTypesWithinRadiusOfPos(const std::set<uint32_t>& types,
                                                                  const glm::dvec3& pos,
                                                                  double radius) {
  std::vector<uint64_t> result;
  // Objects are picked by the faces near pos and by type alone; their own distance to pos is not
  // measured.
  if (types.empty()) return result;
  for (const GameObject* object : objectsInFacesNear(pos, radius)) {
    if (types.count(object->objectTypeIndex)) result.push_back(object->uniqueID);
  }
  return result;
}

std::vector<uint64_t> GOM::getGameObjectsCloseToObject(uint64_t objectID) {
  std::vector<uint64_t> result;
  const GameObject* object = getObject(objectID);
  if (!object || !object->currentFace) return result;
  // The surrounding faces come first and the current face last; seen keeps the first sighting of
  // each id, so the result follows that face order.
  std::vector<TerrainFace*> faces = terrain->getFacesAroundFace(object->currentFace);
  faces.push_back(object->currentFace);
  std::set<uint64_t> seen;
  for (const TerrainFace* face : faces) {
    for (uint64_t id : *face->objectIDs) {
      if (getObject(id) && seen.insert(id).second) result.push_back(id);
    }
  }
  return result;
}

std::vector<GOMObjectInDirection> GOM::findObjectsInDirectionInSet(const glm::dvec3& pos,
                                                                   const glm::dvec3& target,
                                                                   double minDot, int32_t setIndex,
                                                                   double nearRadius) {
  std::vector<GOMObjectInDirection> result;
  auto set = sets.find(setIndex);
  if (set == sets.end()) return result;
  // length2 is the squared distance to the target and also the reach of the search: only objects
  // nearer than the target are kept.
  const glm::dvec3 direction = target - pos;
  const double length2 = glm::dot(direction, direction);
  const glm::dvec3 unitDirection = direction / std::sqrt(length2);
  const double nearRadius2 = nearRadius * nearRadius;
  for (uint64_t objectID : set->second.objectIDs) {
    const GameObject* object = getObject(objectID);
    if (!object) continue;
    const glm::dvec3 v = object->pos - pos;
    const double t = glm::dot(v, v);
    // Written as a negation so that a NaN squared distance is skipped as well.
    if (!(t < length2)) continue;
    const double distance = std::sqrt(t);
    // An object at the point itself lies in every direction.
    const double dot = distance > 0.0 ? glm::dot(v / distance, unitDirection) : 1.0;
    // Kept when inside nearRadius whatever its direction, or when the cosine of its angle to the
    // target direction exceeds minDot. From pos at the origin toward (10, 0, 0), an object at (3,
    // 4, 0) has t 25, distance 5 and dot 0.6, so it passes minDot 0.5; one at (0, 3, 0) has dot 0
    // and passes only if nearRadius exceeds 3.
    if (nearRadius2 > t || dot > minDot) result.push_back({objectID, dot, distance});
  }
  return result;
}

// --- Placeholders ----------------------------------------------------------------------------------

glm::dvec3 GOM::getOffsetForPlaceholderInObject(uint64_t objectID, const std::string& name) {
  // An offset from the object's position in world units, rotated and scaled as the object is, not
  // a world point; a missing object, model or placeholder gives (0, 0, 0).
  const GameObject* object = getObject(objectID);
  if (!object || !object->model) return glm::dvec3(0.0);
  const NodeTransform* placeholder = findPlaceholder(*object->model, name, true);
  if (!placeholder) return glm::dvec3(0.0);
  return object->rotation * (glm::dvec3(placeholder->translation) * object->scale) * kModelUnit;
}

glm::dmat3 GOM::getPlaceholderRotationForObject(uint64_t objectID, const std::string& name) {
  const GameObject* object = getObject(objectID);
  if (!object || !object->model) return glm::dmat3(1.0);
  const NodeTransform* placeholder = findPlaceholder(*object->model, name, true);
  // The placeholder's rotation in model space, not combined with the object's rotation; identity
  // when anything is missing.
  return placeholder ? matrixOf(placeholder->rotation) : glm::dmat3(1.0);
}

glm::dvec3 GOM::getOffsetForPlaceholderInModel(int32_t modelIndex, const glm::dmat3& rotation,
                                               double scale, const std::string& name) {
  // getModel's result is dereferenced directly; the caller supplies the rotation and scale an
  // object would have.
  const NodeTransform* placeholder = findPlaceholder(*getModel(modelIndex), name, true);
  if (!placeholder) return glm::dvec3(0.0);
  return rotation * (glm::dvec3(placeholder->translation) * scale) * kModelUnit;
}

glm::dmat3 GOM::getPlaceholderRotationForModel(int32_t modelIndex, const std::string& name) {
  const NodeTransform* placeholder = findPlaceholder(*getModel(modelIndex), name, true);
  return placeholder ? matrixOf(placeholder->rotation) : glm::dmat3(1.0);
}

glm::dvec3 GOM::getLocalOffsetForPlaceholderInModel(int32_t modelIndex, const std::string& name) {
  const NodeTransform* placeholder = findPlaceholder(*getModel(modelIndex), name, true);
  // The raw translation in model units, with no scale or rotation applied.
  return placeholder ? glm::dvec3(placeholder->translation) : glm::dvec3(0.0);
}

glm::dvec3 GOM::getPlaceholderScaleForModel(int32_t modelIndex, const std::string& name) {
  const NodeTransform* placeholder = findPlaceholder(*getModel(modelIndex), name, true);
  // A missing placeholder gives (0, 0, 0), not a unit scale.
  return placeholder ? glm::dvec3(placeholder->scale) : glm::dvec3(0.0);
}

// --- Bounds, world triangles and bodies ----------------------------------------------------------

bool GOM::finiteHalfExtents(const Model& model, double scale, glm::dvec3& halfExtents) {
  // Each model is logged once, through the set of models already reported; later calls for it fail
  // silently.
  if (!isFinite(model.boundsMin) || !isFinite(model.boundsMax) || !isFinite(model.boundsCentre)) {
    if (nonFiniteBoundsLogged_.insert(&model).second) {
      VXLog("ERROR: model %d (%s) has no finite bounds: its objects get no bounding sphere and no "
            "box body",
            model.modelIndex, model.name);
    }
    return false;
  }
  // Half the box size times scale, still in model units: bounds from (-2, 0, -2) to (2, 4, 2) at
  // scale 3 give (6, 6, 6).
  halfExtents = glm::dvec3(model.boundsMax - model.boundsMin) * scale * 0.5;
  return true;
}

void GOM::updateGameObjectBounds(GameObject* object) {
  if (!object->model) return;
  const Model& model = *object->model;
  const double s = object->scale;
  // A model's own sphere is placed by rotating its centre with the object; its radius needs only
  // scale and units.
  if (model.hasBoundingSphere) {
    object->boundingSphereCentre =
        object->pos + object->rotation * (glm::dvec3(model.boundingSphereCentre) * s) * kModelUnit;
    object->boundingRadius = static_cast<double>(model.boundingSphereRadius) * s * kModelUnit;
  } else {
    glm::dvec3 halfExtents;
    if (!finiteHalfExtents(model, s, halfExtents)) {
      // Without finite bounds the flag is cleared and the previous centre and radius are left as
      // they were.
      object->hasBoundingSphere = false;
      return;
    }
    object->boundingSphereCentre = object->pos + glm::dvec3(model.boundsCentre) * s * kModelUnit;
    // The radius is the length of the rotated half-diagonal; rotation keeps lengths, so half
    // extents (3, 4, 0) give 5 times kModelUnit.
    object->boundingRadius = glm::length(object->rotation * (halfExtents * kModelUnit));
  }
  object->boundingRadiusSquared = object->boundingRadius * object->boundingRadius;
  object->hasBoundingSphere = true;
}

void GOM::updateWorldTrianglesForObject(GameObject* object) {
  // Bounds are refreshed first, so the sphere matches the pose the triangles are built in.
  updateGameObjectBounds(object);
  const double s = object->scale;
  const glm::dmat3& R = object->rotation;
  // Corners are appended to the existing list and never cleared here; the callers in this file
  // build it only when it is empty.
  std::vector<glm::dvec3>& triangles = object->worldTriangles;
  // Only the static render types add the object's own model; sub-models add theirs whatever the
  // render type.
  if (object->model && (object->renderType == RENDER_TYPE_STATIC ||
                        object->renderType == RENDER_TYPE_STATIC_TRANSPARENT_BUILD)) {
    for (const ModelFace& face : object->model->faces) {
      for (const glm::vec3& corner : face.positions) {
        triangles.push_back(object->pos + R * (glm::dvec3(corner) * s) * kModelUnit);
      }
    }
  }
  for (const auto& [key, subModel] : object->subModels) {
    if (!subModel.model) continue;
    const SubModelPlacement placement = placeSubModel(*object, subModel);
    // Sub-model corners carry both scales: object scale 2 with sub-model scale 0.5 leaves corners
    // at model size.
    const double cornerScale = s * subModel.scale;
    for (const ModelFace& face : subModel.model->faces) {
      for (const glm::vec3& corner : face.positions) {
        triangles.push_back(placement.base +
                            placement.rotation * (glm::dvec3(corner) * cornerScale) * kModelUnit);
      }
    }
  }
}

void GOM::addMeshToPhysicsIfNeededForObject(GameObject* object) {
  // Nothing is done for an unloading object, one already in physics or one without a model;
  // inPhysics is what keeps a second body from being added.
  if (object->isUnloading || object->inPhysics || !object->model) return;
  const Model& model = *object->model;
  const double s = object->scale;
  const glm::dmat3& R = object->rotation;

  // A dynamic object gets one box body and returns here, so its sub-models add no colliders.
  if (object->dynamicPhysics) {
    glm::dvec3 halfExtents;
    glm::dvec3 centre;
    glm::dmat3 rotation;
    // The model's dynamic box gives size, centre and rotation; otherwise the bounds box is used,
    // aligned with the object.
    if (model.hasDynamicBox) {
      halfExtents = glm::dvec3(model.dynamicBox.halfExtents) * s;
      centre = object->pos + glm::dvec3(model.dynamicBox.centre) * s * kModelUnit;
      rotation = R * model.dynamicBox.rotation;
    } else {
      if (!finiteHalfExtents(model, s, halfExtents)) return;
      centre = object->pos + glm::dvec3(model.boundsCentre) * s * kModelUnit;
      rotation = R;
    }
    // World triangles are built before the body if the object has none yet.
    if (object->worldTriangles.empty()) updateWorldTrianglesForObject(object);
    object->inPhysics = true;
    physics->addDynamicObject(object->uniqueID, object->objectTypeIndex, halfExtents, centre,
                              object->velocity, rotation);
    objectPhysicsStateChanged(object, true);
    return;
  }

  // Static bodies need a physics type and a current face at least subdivisions - 2 deep: with
  // subdivisions 20, faces of level 18 or more.
  if (object->physicsType == PHYSICS_TYPE_NONE || !object->currentFace ||
      object->currentFace->level < subdivisions - 2) {
    return;
  }
  switch (object->physicsType) {
    case PHYSICS_TYPE_STATIC_BOX: {
      glm::dvec3 halfExtents;
      // Non-finite bounds skip the box, but the sub-model colliders below are still added.
      if (!finiteHalfExtents(model, s, halfExtents)) break;
      if (object->worldTriangles.empty()) updateWorldTrianglesForObject(object);
      object->inPhysics = true;
      physics->addStaticBox(object->uniqueID, object->objectTypeIndex, halfExtents, object->pos, R);
      objectPhysicsStateChanged(object, true);
      break;
    }
    case PHYSICS_TYPE_STATIC_MODEL_COLLIDERS:
      // Bounds are refreshed, but no world triangles are built for this type.
      updateGameObjectBounds(object);
      object->inPhysics = true;
      physics->addModelColliders(object->uniqueID, object->objectTypeIndex, s, object->pos, R, model);
      objectPhysicsStateChanged(object, true);
      break;
    default:
      VXLog("GOM addMeshToPhysicsIfNeededForObject - unknown physics type:%d", object->physicsType);
      break;
  }
  bool subModelBodies = false;
  for (const auto& [key, subModel] : object->subModels) {
    if (!subModel.addsPhysics || !subModel.model) continue;
    const SubModelPlacement placement = placeSubModel(*object, subModel);
    physics->addSubModelColliders(object->uniqueID, s * subModel.scale, placement.base,
                                  placement.rotation, *subModel.model);
    subModelBodies = true;
  }
  // Sub-model bodies without a body of the object's own still leave with the object.
  if (subModelBodies && !object->inPhysics) {
    object->inPhysics = true;
    objectPhysicsStateChanged(object, true);
  }
}

bool GOM::dynamicObjectMoved(uint64_t objectID, const glm::dvec3& newPos,
                             const glm::dvec3& velocity, const glm::dmat3& reportedRotation,
                             bool checkTerrain) {
  GameObject* object = getObject(objectID);
  if (!object) return false;
  glm::dmat3 rotation = reportedRotation;
  // The body was given the object's rotation times the dynamic box's rotation, so multiplying by
  // the box's inverse recovers the object's own rotation.
  if (object->dynamicPhysics && object->model && object->model->hasDynamicBox) {
    rotation = rotation * object->model->dynamicBox.inverseRotation;
  }
  // When checking terrain, a position nearer the origin than the loaded surface point counts as
  // having fallen through; squared lengths from the origin are compared.
  if (object->dynamicPhysics && checkTerrain) {
    const glm::dvec3 surface = terrain->getLoadedTerrainPointAtPoint(newPos);
    if (glm::dot(surface, surface) > glm::dot(newPos, newPos)) {
      VXLog("fall through terrain:%llx", static_cast<unsigned long long>(objectID));
      // The object is put back on the surface, lifted along the direction from the origin to the
      // surface point by its bounding radius, and the physics move is refused by returning false.
      object->setPos(surface + glm::normalize(surface) * object->boundingRadius);
      object->rotation = rotation;
      object->velocity = velocity;
      applyObjectTransformToWorld(object);
      // Applying the transform can leave the id naming a different object or none, so the report
      // is made only if the same object is still there.
      if (getObject(objectID) == object) reportMatrixChange(object);
      return false;
    }
  }
  // Accepted moves go through the physics setter and are reported to the script callback.
  object->setPosAndRotationFromPhysics(newPos, rotation);
  reportMatrixChange(object);
  return true;
}

void GOM::reportMatrixChange(GameObject* object) {
  // Without a script callback nothing is reported.
  if (!objectMatrixChangedFunction) return;
  try {
    VXLuaRefCall(*objectMatrixChangedFunction, object->uniqueID, object->pos, object->rotation,
                 object->normalizedPos);
  } catch (const LuaException&) {
    // Logged with its traceback by the call. The report comes from inside the physics world's
    // step, which must not be left half done: the move stands.
  }
}
