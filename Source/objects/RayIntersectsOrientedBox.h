#pragma once
// The exact test of a ray against a box with an orientation of its own (the slab method in
// double precision), for queries that check a model's collider boxes one by one instead of asking
// a physics world: the path creator's cylinder and ground tests and the main thread's physics
// queries.

#include <LinearMath/btTransform.h>
#include <glm/vec3.hpp>

// Whether the ray from `origin` along `direction` (any length: distances are in multiples of it)
// meets the box. `boxMin` and `boxMax` give the box's extent along its own axes relative to its
// centre (callers pass minus and plus the half extents); `boxTransform`'s origin is the centre and
// the three ROWS of its basis are the box's x, y and z axes.
//
// On a hit, `distance` is the ray parameter of the entry point and `normal` the entry face's
// normal in the box's frame: the unit vector of the entry axis, pointing along the ray's travel
// through that face (a ray moving towards +x that enters the minimum x face gets (+1, 0, 0)). When
// no entry plane lies ahead of the origin (it starts inside the box), `distance` is 0 and `normal`
// is left as the caller set it. A ray parallel to a pair of planes misses unless it runs between
// them; one that only grazes an edge hits.
bool rayIntersectsOrientedBox(const glm::dvec3& origin, const glm::dvec3& direction,
                              const glm::dvec3& boxMin, const glm::dvec3& boxMax,
                              const btTransform& boxTransform, double& distance,
                              glm::dvec3& normal);
