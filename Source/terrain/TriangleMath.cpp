#include "terrain/TriangleMath.h"

#include <glm/geometric.hpp>

std::array<double, 3> barycentricWeightsForPointInTriangle(const glm::dvec3& p, const glm::dvec3& a,
                                                           const glm::dvec3& b, const glm::dvec3& c) {
  const double ka = glm::length(glm::cross(p - b, c - b));
  const double kb = glm::length(glm::cross(p - c, a - c));
  const double kc = glm::length(glm::cross(p - a, b - a));
  const double sum = ka + kb + kc;
  if (!(sum > 0.0)) return {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
  return {ka / sum, kb / sum, kc / sum};
}

glm::dvec3 randomPointInTriangle(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c,
                                 double r1, double r2) {
  const glm::dvec3 p = a + (b - a) * r1 + (c - a) * r2;
  if (glm::dot(glm::cross(b, c), p) >= 0.0) return b + c - p;
  return p;
}
