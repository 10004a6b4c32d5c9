/*
 * Narrows the ray's parameter range, which starts at 0 and the largest float, slab by slab along
 * the box's three axes, and remembers the axis of the latest entry for the normal; a range that
 * empties on any axis is a miss, so hits behind the origin are never reported.
 */
#include "objects/RayIntersectsOrientedBox.h"

#include <algorithm>
#include <cmath>

bool rayIntersectsOrientedBox(const glm::dvec3& origin, const glm::dvec3& direction,
                              const glm::dvec3& boxMin, const glm::dvec3& boxMax,
                              const btTransform& boxTransform, double& distance,
                              glm::dvec3& normal) {
  double tMin = 0.0;
  double tMax = 3.4028234663852886e38;  // the largest single-precision value
  const btVector3& centre = boxTransform.getOrigin();
  const glm::dvec3 delta(centre.x() - origin.x, centre.y() - origin.y, centre.z() - origin.z);
  const btMatrix3x3& basis = boxTransform.getBasis();
  for (int i = 0; i < 3; ++i) {
    const glm::dvec3 axis(basis[i].x(), basis[i].y(), basis[i].z());
    // e is the centre's offset from the origin along this axis and f the direction's component;
    // with e = 5, f = 1 and extents -1 and 1 the slab spans t = 4 to 6.
    const double e = axis.x * delta.x + axis.y * delta.y + axis.z * delta.z;
    const double f = axis.x * direction.x + axis.y * direction.y + axis.z * direction.z;
    if (std::fabs(f) > 1e-6) {
      const double t1 = (e + boxMin[i]) / f;
      const double t2 = (e + boxMax[i]) / f;
      const double nearT = std::min(t1, t2);
      const double farT = std::max(t1, t2);
      tMax = std::min(tMax, farT);
      if (nearT > tMin) {
        tMin = nearT;
        normal = glm::dvec3(0.0);
        normal[i] = t1 > t2 ? -1.0 : 1.0;
      }
      if (tMin > tMax) return false;
    } else if (boxMin[i] - e > 0.0 || boxMax[i] - e < 0.0) {
      return false;
    }
  }
  distance = tMin;
  return true;
}
