#pragma once
// The exact test of a ray against one triangle in single precision (two-sided Moller-Trumbore),
// for queries that test a model's triangles in model space one by one: the main thread's ray
// tests against game objects.

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

// Whether the ray from `origin` along `direction` meets the triangle (v0, v1, v2) from either
// side. On a hit, `t` is the ray parameter of the hit point (in multiples of `direction`, not
// limited: negative behind the origin) and `barycentric` its weights (u, v) of v1 and v2. A ray
// whose determinant lies within 2^-23 of 0 (parallel to the plane, or a degenerate triangle)
// misses. Points on an edge count as inside.
bool rayTriangleIntersectFloat(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& v0,
                               const glm::vec3& v1, const glm::vec3& v2, glm::vec2& barycentric, float& t);
