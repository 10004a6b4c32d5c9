/*
 * Turns the specially named nodes of a model file into what they mean in the Model: the bounding
 * sphere, the dynamic sphere and box, collider shapes filed into per-group lists and into the
 * static, path and walk lists, placeholders, the icon camera and the model's bounds. The three
 * ...FromTransform helpers read a node's transform as a shape. A sphere's radius is scale.x, a
 * box's half extents are the scale, and a cone has radius scale.x and height twice scale.z.
 * applyRootSpecialNode stores the placeholder first, then makes a shape or grows the bounds.
 * applyColliderFallbacks runs once after every node of every file, so it sees the final lists.
 */
#include "objects/ModelSpecialNodes.h"

#include <glm/gtc/matrix_inverse.hpp>

#include "foundation/Paths.h"

namespace {

// rfind starting at position 0 can only match at index 0, so this is a prefix test that never
// searches the rest of the string.
bool beginsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Grows the bounds by the node's box: its translation plus and minus the absolute value of its
// scale turned by its rotation, in double precision.
void growBounds(Model& model, const NodeTransform& transform) {
  // Example: identity rotation, scale (1,2,3) and translation (10,0,0) give half extent (1,2,3),
  // so boundsMax grows to at least (11,2,3) and boundsMin shrinks to at most (9,-2,-3).
  const glm::dquat q(transform.rotation);
  const glm::dvec3 halfExtent = glm::abs(q * glm::dvec3(transform.scale));
  const glm::dvec3 t(transform.translation);
  // The comparison is done in double and the result is narrowed back to the float bounds.
  model.boundsMax = glm::vec3(glm::max(glm::dvec3(model.boundsMax), t + halfExtent));
  model.boundsMin = glm::vec3(glm::min(glm::dvec3(model.boundsMin), t - halfExtent));
}

// The "<group>_<shape>" rules; true when the name made a shape.
bool applyGroupShape(Model& model, const std::string& name, const NodeTransform& transform) {
  // Example: "static_box01" gives group "static" and shape "box01". Parts after the second are
  // ignored, and a shape part of under three characters, such as "static_bo", makes no shape, so
  // the caller grows the bounds instead.
  const std::vector<std::string> parts = splitString(name, '_');
  if (parts.size() < 2 || parts[1].size() < 3) return false;
  const std::string& group = parts[0];
  const std::string& shape = parts[1];

  if (beginsWith(shape, "sphere")) {
    const ColliderSphere sphere = sphereFromTransform(transform);
    // Spheres go into their group's list, and only the "static" group also fills a typed list.
    model.sphereGroups[group].push_back(sphere);
    if (group == "static") model.staticSpheres.push_back(sphere);
    return true;
  }
  if (beginsWith(shape, "box")) {
    const ColliderBox box = boxFromTransform(transform);
    // A box of one of these four groups is stored twice: once in the typed list and once in its
    // group's list below.
    if (group == "static") model.staticBoxes.push_back(box);
    else if (group == "pathNode") model.pathNodeBoxes.push_back(box);
    else if (group == "walkNode") model.walkNodeBoxes.push_back(box);
    else if (group == "pathCollider") model.pathColliderBoxes.push_back(box);
    model.boxGroups[group].push_back(box);
    return true;
  }
  if (beginsWith(shape, "cone")) {
    const ColliderCone cone = coneFromTransform(transform);
    if (group == "static") model.staticCones.push_back(cone);
    model.coneGroups[group].push_back(cone);
    return true;
  }
  return false;
}

}  // namespace

glm::quat turnedToConeAxis(const glm::quat& rotation) {
  return rotation * glm::angleAxis(-glm::half_pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f));
}

ColliderSphere sphereFromTransform(const NodeTransform& transform) {
  return ColliderSphere{transform.translation, transform.scale.x};
}

ColliderBox boxFromTransform(const NodeTransform& transform) {
  ColliderBox box;
  box.centre = transform.translation;
  // The matrix is built from the quaternion in double precision, and its inverse is stored so that
  // users of the box need not invert it.
  box.rotation = glm::mat3_cast(glm::dquat(transform.rotation));
  box.inverseRotation = glm::inverse(box.rotation);
  box.halfExtents = transform.scale;
  return box;
}

ColliderCone coneFromTransform(const NodeTransform& transform) {
  ColliderCone cone;
  cone.centre = transform.translation;
  cone.rotation = turnedToConeAxis(transform.rotation);
  cone.radius = transform.scale.x;
  cone.height = 2.0f * transform.scale.z;
  return cone;
}

void applyIconCameraNode(Model& model, const std::string& name, const NodeTransform& transform) {
  // Both names write the same key by assignment, so whichever of the two nodes is handled last
  // decides the icon camera.
  if (name == "icon_camera") {
    NodeTransform camera = transform;
    camera.rotation = turnedToConeAxis(transform.rotation);
    model.placeholders["icon_camera"] = camera;
  } else if (name == "icon_camera2") {
    model.placeholders["icon_camera"] = transform;
  }
}

void applyRootSpecialNode(Model& model, const std::string& name, const NodeTransform& nodeTransform) {
  // These names return before any placeholder is stored.
  if (name == "Lamp" || name == "Camera" || name == "Light") return;

  // The first file or node to use a name keeps it.
  NodeTransform stored = nodeTransform;
  stored.jointIndex = 0;
  // try_emplace keeps an existing entry, so `transform` is the first stored transform for this
  // name. A second node with the same name repeats the first node's shape instead of using its
  // own.
  const NodeTransform& transform = model.placeholders.try_emplace(name, stored).first->second;

  if (name == "bounding_sphere" || name == "bounding_radius" || name == "bouding_sphere") {
    model.hasBoundingSphere = true;
    model.boundingSphereCentre = transform.translation;
    model.boundingSphereRadius = transform.scale.x;
    return;
  }
  if (name == "dynamic_sphere") {
    model.hasDynamicSphere = true;
    model.dynamicSphere = sphereFromTransform(transform);
    model.sphereGroups["dynamic"].push_back(model.dynamicSphere);
    return;
  }
  if (name == "dynamic_box") {
    model.hasDynamicBox = true;
    model.dynamicBox = boxFromTransform(transform);
    model.boxGroups["dynamic"].push_back(model.dynamicBox);
    return;
  }
  // Only names that are neither special nor a valid group shape grow the bounds. Shape nodes leave
  // the bounds alone.
  if (!applyGroupShape(model, name, transform)) growBounds(model, transform);
}

void applyColliderFallbacks(Model& model) {
  // The box check runs first: when both dynamic shapes exist, staticBoxes is no longer empty by
  // the sphere check, so only the box is copied.
  if (model.hasDynamicBox && model.staticBoxes.empty() && model.staticSpheres.empty()) {
    model.staticBoxes.push_back(model.dynamicBox);
  }
  if (model.hasDynamicSphere && model.staticBoxes.empty() && model.staticSpheres.empty()) {
    model.staticSpheres.push_back(model.dynamicSphere);
  }
  if (model.pathColliderBoxes.empty()) model.pathColliderBoxes = model.staticBoxes;
  if (model.pathColliderSpheres.empty()) model.pathColliderSpheres = model.staticSpheres;
}
