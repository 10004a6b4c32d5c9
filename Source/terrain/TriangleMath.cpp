/*
 * Plain vector geometry on dvec3 points and directions: area-based barycentric weights, a
 * parallelogram sample folded into a triangle, and plane-side tests that find which corner kites
 * of a face a list of quadrilaterals reaches.
 */
#include "terrain/TriangleMath.h"

#include <glm/geometric.hpp>

std::array<double, 3> barycentricWeightsForPointInTriangle(const glm::dvec3& p, const glm::dvec3& a,
                                                           const glm::dvec3& b, const glm::dvec3& c) {
  // Each weight is twice the area of the sub-triangle opposite its corner; for p = a, kb and kc
  // are zero, giving {1, 0, 0}.
  const double ka = glm::length(glm::cross(p - b, c - b));
  const double kb = glm::length(glm::cross(p - c, a - c));
  const double kc = glm::length(glm::cross(p - a, b - a));
  const double sum = ka + kb + kc;
  // Also catches a NaN sum; a degenerate triangle with p on its line gives equal thirds.
  if (!(sum > 0.0)) return {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
  return {ka / sum, kb / sum, kc / sum};
}

glm::dvec3 randomPointInTriangle(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c,
                                 double r1, double r2) {
  const glm::dvec3 p = a + (b - a) * r1 + (c - a) * r2;
  // The sign of the triple product tells which side of the plane through the origin, b and c the
  // point lies on; reflecting through the midpoint of b and c maps r1 = r2 = 1 (p = b + c - a)
  // back onto a.
  if (glm::dot(glm::cross(b, c), p) >= 0.0) return b + c - p;
  return p;
}

std::vector<int> cornerKitesTouchedByQuads(const std::array<glm::dvec3, 3>& corners, const glm::dvec3& centre,
                                           const std::vector<glm::dvec3>& points) {
  std::vector<int> hits;
  const std::array<glm::dvec3, 3>& u = corners;
  std::array<glm::dvec3, 3> m, inner, edge;
  for (int k = 0; k < 3; ++k) m[k] = (u[k] + u[(k + 1) % 3]) / 2.0;
  const glm::dvec3& w = centre;
  for (int k = 0; k < 3; ++k) {
    // inner[k] is the normal of the plane through the origin, midpoint m[k] and the centre, the
    // divider between the kites of corners k and k+1; edge[k] is the normal of the plane through
    // u[k] and m[k], along the face's edge.
    inner[k] = glm::cross(m[k], w);
    edge[k] = glm::cross(u[k], m[k]);
  }

  for (size_t q = 0; q + 4 <= points.size(); q += 4) {
    const glm::dvec3* p = &points[q];
    for (int k = 0; k < 3; ++k) {
      const int k1 = (k + 1) % 3;
      // Only the quad's first corner is tested for lying in the kite of corner k1, between
      // dividers k and k1 and inside edges k and k1; a quad crossing no boundary is caught here
      // alone.
      if (glm::dot(p[0], inner[k]) >= 0.0 && glm::dot(p[0], inner[k1]) < 0.0 &&
          glm::dot(p[0], edge[k]) < 0.0 && glm::dot(p[0], edge[k1]) < 0.0) {
        hits.push_back(k1);
      }
    }
    for (int side = 0; side < 4; ++side) {
      const glm::dvec3& a = p[side];
      const glm::dvec3& b = p[(side + 1) % 4];
      const glm::dvec3 s = glm::cross(a, b);
      for (int k = 0; k < 3; ++k) {
        const bool aSide = glm::dot(a, inner[k]) >= 0.0;
        const bool bSide = glm::dot(b, inner[k]) >= 0.0;
        // The side straddles divider k while m[k] and w lie on opposite sides of the side's
        // great-circle plane, so it crosses the divider segment itself and touches both kites it
        // separates.
        if (aSide != bSide && (glm::dot(s, m[k]) >= 0.0) != (glm::dot(s, w) >= 0.0)) {
          hits.push_back(k);
          hits.push_back((k + 1) % 3);
        }
      }
      for (int k = 0; k < 3; ++k) {
        const bool aSide = glm::dot(a, edge[k]) >= 0.0;
        const bool bSide = glm::dot(b, edge[k]) >= 0.0;
        if (aSide == bSide) continue;
        const bool mSide = glm::dot(s, m[k]) >= 0.0;
        // A side crossing edge plane k is placed on the half-edge u[k] to m[k] or m[k] to u[k+1]
        // by which end falls on the other side of its plane from m[k].
        if ((glm::dot(s, u[k]) >= 0.0) != mSide) {
          hits.push_back(k);
        } else if ((glm::dot(s, u[(k + 1) % 3]) >= 0.0) != mSide) {
          hits.push_back((k + 1) % 3);
        }
      }
    }
  }
  return hits;
}
