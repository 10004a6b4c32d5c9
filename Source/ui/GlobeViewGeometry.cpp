/*
 * Turns a seed string into a signed seed, places a globe view's unit sphere in view space, and
 * corrects that sphere for how the perspective camera draws it. It also intersects a ray with the
 * sphere to get the hit's two angles and turns a change of those angles into a rotation.
 * globeSphereFrame gives the frame that globeSphereHit and globeDrawnFrame take, and the angles of
 * a drag's start hit and current hit feed globeDragRotation.
 */
#include "ui/GlobeViewGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "foundation/Hash.h"

int32_t globeSeedForString(const std::string& seedString) {
  uint32_t hash = 0;
  murmurHash3_x86_32(seedString.data(), static_cast<int>(seedString.size()), 123u, &hash);
  return static_cast<int32_t>(hash);
}

glm::dmat4 globeSphereFrame(const glm::dmat4& finalTransform, double effectiveScale, const glm::dvec2& size) {
  const double r = effectiveScale * size.x / 2.0;
  glm::dmat4 m = finalTransform;
  // Scaling columns 0 to 2 by r makes the unit sphere radius r. For example, scale 2 and size
  // (100, 60) give r = 100, and the centre moves by (100, 60, 0).
  for (int c = 0; c < 3; ++c) m[c] *= r;
  m[3] += glm::dvec4(r, effectiveScale * size.y / 2.0, 0.0, 0.0);
  return m;
}

glm::dmat4 globeDrawnFrame(const glm::dmat4& sphereFrame) {
  const glm::dvec3 centre(sphereFrame[3]);
  const double depth = -centre.z;
  // Written as !(depth > 0) so that a NaN depth also returns the frame unchanged, along with a
  // centre at or behind the camera.
  if (!(depth > 0.0)) return sphereFrame;
  const double radius = glm::length(glm::dvec3(sphereFrame[0]));
  // For example, D = 4 and r = 3 give s = 4 / 5 = 0.8.
  const double s = depth / std::sqrt(depth * depth + radius * radius);
  glm::dmat4 shear(1.0);
  shear[2] = glm::dvec4(centre.x / centre.z, centre.y / centre.z, 1.0, 0.0);
  const glm::dmat4 about = glm::translate(glm::dmat4(1.0), centre) * glm::scale(glm::dmat4(1.0), glm::dvec3(s)) *
                           shear * glm::translate(glm::dmat4(1.0), -centre);
  return about * sphereFrame;
}

std::optional<GlobeSphereHit> globeSphereHit(const glm::dmat4& sphereFrame, const glm::dvec3& origin,
                                             const glm::dvec3& direction) {
  const glm::dmat4 inverse = glm::inverse(sphereFrame);
  const glm::dvec3 o(inverse * glm::dvec4(origin, 1.0));
  // In sphere space the sphere is the unit sphere at the origin. Renormalising the direction makes
  // t count sphere units.
  const glm::dvec3 dir = glm::normalize(glm::dvec3(inverse * glm::dvec4(direction, 0.0)));
  const glm::dvec3 l = -o;
  const double tca = glm::dot(l, dir);
  const double d2 = glm::dot(l, l) - tca * tca;
  // d2 is the squared distance from the centre to the ray's line; above 1 the line misses the
  // sphere.
  if (d2 > 1.0) return std::nullopt;
  const double thc = std::sqrt(1.0 - d2);
  const double epsilon = std::numeric_limits<double>::epsilon();  // 2^-52
  // The near root is taken when the origin is outside and the sphere lies ahead. Otherwise the far
  // root is taken, which is the exit point for an origin inside the sphere.
  const double t = tca > thc + epsilon ? tca - thc : tca + thc;
  // This rejects hits behind the origin and NaN.
  if (!(t > epsilon)) return std::nullopt;
  const glm::dvec3 p = o + t * dir;
  return GlobeSphereHit{t,
                        glm::dvec2(-std::asin(std::clamp(p.y, -1.0, 1.0)), std::asin(std::clamp(p.x, -1.0, 1.0))),
                        p};
}

glm::dmat3 globeDragRotation(const glm::dmat3& dragStartRotation, const glm::dvec2& dragStartAngles,
                             const glm::dvec2& angles) {
  glm::dmat4 r = glm::rotate(glm::dmat4(1.0), angles[0] - dragStartAngles[0], glm::dvec3(1.0, 0.0, 0.0));
  r = glm::rotate(r, angles[1] - dragStartAngles[1], glm::dvec3(0.0, 1.0, 0.0));
  const glm::dmat3 rotation = glm::dmat3(r) * dragStartRotation;
  const glm::dvec3 u = glm::normalize(glm::dvec3(0.0, std::max(rotation[1].y, 0.01), rotation[1].z));
  const glm::dvec3 x = glm::normalize(glm::cross(u, rotation[2]));
  const glm::dvec3 z = glm::normalize(glm::cross(x, u));
  return glm::dmat3(x, u, z);
}
