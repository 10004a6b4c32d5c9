#pragma once
// What the physics world and the physics test world build alike from a model: the bodies' shapes
// and placements for its collider lists, the compound shape of a collider test, and the
// conversions between the engine's vectors and the physics library's.
//
// Physics coordinates are world coordinates times 2^23; model collider sizes are already in these
// units and are only multiplied by the object's scale.

#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "objects/Model.h"

inline btVector3 toBtVector(const glm::dvec3& v) { return btVector3(v.x, v.y, v.z); }
inline glm::dvec3 toGlmVector(const btVector3& v) { return glm::dvec3(v.x(), v.y(), v.z()); }
// glm matrices are stored column after column, the physics library's row after row.
inline btMatrix3x3 toBtMatrix(const glm::dmat3& m) {
  return btMatrix3x3(m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1], m[0][2], m[1][2],
                     m[2][2]);
}
inline glm::dmat3 toGlmMatrix(const btMatrix3x3& m) {
  return glm::dmat3(m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1], m[0][2], m[1][2],
                    m[2][2]);
}
// A body's transform for a world position (world units) and a rotation.
btTransform physicsTransform(const glm::dvec3& worldPos, const glm::dmat3& rotation);

// One collider of a model, shaped and placed for a body.
struct PlacedCollider {
  std::unique_ptr<btCollisionShape> shape;
  btTransform transform;
};

// The colliders of the lists, boxes first, spheres second, cones last, for an object at
// `physicsPos` (physics units) with `rotation` and `scale` (P, R and s below):
//   box     half extents h·s, origin P + R·(c·s), rotation R·B
//   sphere  radius r·s, origin P + R·(c·s), rotation R
//   cone    radius r·s and height ht·s along its y axis, origin P + R·((c + Q·(0, ht/2, 0))·s) with
//           the inner sum in single precision (c is the centre of the cone's base), rotation R·Q
std::vector<PlacedCollider> placeColliders(const std::vector<ColliderBox>& boxes,
                                           const std::vector<ColliderSphere>& spheres,
                                           const std::vector<ColliderCone>& cones, double scale,
                                           const glm::dvec3& physicsPos,
                                           const glm::dmat3& rotation);

// A compound of a collider group at scale 1: one box per ColliderBox (its half extents at its
// centre with its rotation), then one sphere per ColliderSphere (its radius at its centre). It
// owns its children.
struct ColliderCompound {
  std::vector<std::unique_ptr<btCollisionShape>> children;
  std::unique_ptr<btCompoundShape> compound;  // declared last: released before its children
};
ColliderCompound makeColliderCompound(const std::vector<ColliderBox>& boxes,
                                      const std::vector<ColliderSphere>& spheres);
