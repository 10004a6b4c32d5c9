#pragma once
// Two triangle operations every terrain component shares: barycentric weights of a point and a
// point inside a triangle from two random numbers.

#include <array>

#include <glm/vec3.hpp>

// Weights of p in the triangle (a, b, c) from the areas of the sub-triangles opposite each
// corner; never negative and summing to 1, also for a point off the triangle's plane.
std::array<double, 3> barycentricWeightsForPointInTriangle(const glm::dvec3& p, const glm::dvec3& a,
                                                           const glm::dvec3& b, const glm::dvec3& c);

// a + r1 (b - a) + r2 (c - a); a point beyond the edge bc (for corners in the terrain's clockwise
// order) is folded back through the midpoint of b and c.
glm::dvec3 randomPointInTriangle(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c,
                                 double r1, double r2);
