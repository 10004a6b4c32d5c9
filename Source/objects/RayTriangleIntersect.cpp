/*
 * Solves for the hit with one determinant of edge1 against direction × edge2, rejecting
 * near-parallel rays first; u is checked before the second cross product is taken, so most misses
 * exit early.
 */
#include "objects/RayTriangleIntersect.h"

#include <cmath>

#include <glm/geometric.hpp>

bool rayTriangleIntersectFloat(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& v0,
                               const glm::vec3& v1, const glm::vec3& v2, glm::vec2& barycentric, float& t) {
  constexpr float kEpsilon = 1.0f / 8388608.0f;  // 2^-23
  const glm::vec3 edge1 = v1 - v0;
  const glm::vec3 edge2 = v2 - v0;
  const glm::vec3 p = glm::cross(direction, edge2);
  const float determinant = glm::dot(edge1, p);
  // Negated so that NaN misses as well.
  if (!(std::fabs(determinant) > kEpsilon)) return false;
  const float inverse = 1.0f / determinant;
  const glm::vec3 s = origin - v0;
  const float u = glm::dot(s, p) * inverse;
  if (!(u >= 0.0f && u <= 1.0f)) return false;
  const glm::vec3 q = glm::cross(s, edge1);
  const float v = glm::dot(direction, q) * inverse;
  // With u = 0.6, a v of 0.5 fails because u + v = 1.1 lies outside the triangle.
  if (!(v >= 0.0f && u + v <= 1.0f)) return false;
  t = glm::dot(edge2, q) * inverse;
  barycentric = glm::vec2(u, v);
  return true;
}
