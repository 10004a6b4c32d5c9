/*
 * Builds physics shapes for a model's colliders, together with the transforms that place them.
 * placeColliders creates one owned, already scaled shape per box, sphere and cone, each with a
 * transform composed from the object's rotation and position. makeColliderCompound builds an
 * unscaled compound and keeps its children alive in the same result. physicsTransform is the one
 * step here that converts a world position into physics units.
 */
#include "objects/PhysicsShapes.h"

#include "terrain/Terrain.h"

btTransform physicsTransform(const glm::dvec3& worldPos, const glm::dmat3& rotation) {
  // Only the translation is scaled: 1 world unit becomes kPhysicsScale physics units, while the
  // rotation passes through unchanged.
  return btTransform(toBtMatrix(rotation), toBtVector(worldPos * Terrain::kPhysicsScale));
}

std::vector<PlacedCollider> placeColliders(const std::vector<ColliderBox>& boxes,
                                           const std::vector<ColliderSphere>& spheres,
                                           const std::vector<ColliderCone>& cones, double scale,
                                           const glm::dvec3& physicsPos,
                                           const glm::dmat3& rotation) {
  std::vector<PlacedCollider> placed;
  placed.reserve(boxes.size() + spheres.size() + cones.size());
  const btMatrix3x3 r = toBtMatrix(rotation);
  // Scales the local centre, rotates it into the object's frame and offsets it by physicsPos:
  // centre (1,0,0), scale 2 and identity rotation give physicsPos + (2,0,0).
  auto origin = [&](const glm::dvec3& local) {
    return toBtVector(physicsPos + rotation * (local * scale));
  };
  for (const ColliderBox& box : boxes) {
    placed.push_back({std::make_unique<btBoxShape>(toBtVector(glm::dvec3(box.halfExtents) * scale)),
                      btTransform(r * toBtMatrix(box.rotation), origin(glm::dvec3(box.centre)))});
  }
  for (const ColliderSphere& sphere : spheres) {
    placed.push_back({std::make_unique<btSphereShape>(sphere.radius * scale),
                      btTransform(r, origin(glm::dvec3(sphere.centre)))});
  }
  for (const ColliderCone& cone : cones) {
    const glm::mat3 q = glm::mat3_cast(cone.rotation);
    // The physics cone is centred halfway up its height, so the base centre is moved along the
    // cone's own y axis: height 4, base at (0,0,0) and no rotation give (0,2,0).
    const glm::vec3 centre = cone.centre + q * glm::vec3(0.0f, cone.height * 0.5f, 0.0f);
    placed.push_back({std::make_unique<btConeShape>(cone.radius * scale, cone.height * scale),
                      btTransform(r * toBtMatrix(glm::dmat3(q)), origin(glm::dvec3(centre)))});
  }
  return placed;
}

ColliderCompound makeColliderCompound(const std::vector<ColliderBox>& boxes,
                                      const std::vector<ColliderSphere>& spheres) {
  ColliderCompound result;
  // true builds a dynamic bounding-volume tree over the compound's children.
  result.compound = std::make_unique<btCompoundShape>(true);
  for (const ColliderBox& box : boxes) {
    result.children.push_back(std::make_unique<btBoxShape>(toBtVector(glm::dvec3(box.halfExtents))));
    // The compound holds only raw child pointers, which is why result.children owns the shapes.
    result.compound->addChildShape(
        btTransform(toBtMatrix(box.rotation), toBtVector(glm::dvec3(box.centre))),
        result.children.back().get());
  }
  for (const ColliderSphere& sphere : spheres) {
    result.children.push_back(std::make_unique<btSphereShape>(sphere.radius));
    btTransform placement;
    placement.setIdentity();
    placement.setOrigin(toBtVector(glm::dvec3(sphere.centre)));
    result.compound->addChildShape(placement, result.children.back().get());
  }
  return result;
}
