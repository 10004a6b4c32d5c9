#pragma once
// Triangle operations every terrain component shares: barycentric weights of a point, a point
// inside a triangle from two random numbers, and the corner kites a footprint touches.

#include <array>
#include <vector>

#include <glm/vec3.hpp>

// Weights of p in the triangle (a, b, c) from the areas of the sub-triangles opposite each
// corner; never negative and summing to 1, also for a point off the triangle's plane.
std::array<double, 3> barycentricWeightsForPointInTriangle(const glm::dvec3& p, const glm::dvec3& a,
                                                           const glm::dvec3& b, const glm::dvec3& c);

// a + r1 (b - a) + r2 (c - a); a point beyond the edge bc (for corners in the terrain's clockwise
// order) is folded back through the midpoint of b and c.
glm::dvec3 randomPointInTriangle(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c,
                                 double r1, double r2);

// The corners (0, 1, 2) of a face whose kites a footprint of quadrilaterals touches. A face's kite
// of a corner is the part of the face nearer that corner than the others: the planes through the
// planet's centre, the edge midpoints and the face's centre split the face into three. `corners`
// are the face's unit corner directions (clockwise seen from outside), `centre` its unit centre
// direction, `points` the quadrilaterals' corners (unit directions) four at a time; a partial
// group is ignored. In the order the tests find them; a corner may appear more than once.
std::vector<int> cornerKitesTouchedByQuads(const std::array<glm::dvec3, 3>& corners, const glm::dvec3& centre,
                                           const std::vector<glm::dvec3>& points);
