#pragma once
// The globe view's geometry, apart from its drawing: the seed of a seed string, the sphere a globe
// view shows (for ray hits and the angles dragging works with), and the rotation a drag gives.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

// MurmurHash3 x86 32-bit of the text's bytes with the seed 123, as a signed seed.
int32_t globeSeedForString(const std::string& seedString);

// The frame of the unit sphere in view space: the view's finalTransform with its first three
// columns scaled by the radius r = effectiveScale x size.x / 2 and its translation moved by
// (r, effectiveScale x size.y / 2, 0).
glm::dmat4 globeSphereFrame(const glm::dmat4& finalTransform, double effectiveScale, const glm::dvec2& size);

// The frame of the sphere as the globe is drawn (shaders "globeView" and "globeViewRiver"): seen
// from a perspective camera at the origin looking along -z, a sphere away from the middle of the
// picture would show as an ellipse stretched away from it, so the globe is drawn as the sphere
// straight ahead at the same depth is seen, moved across to the view's place, with the radius
// whose outline is the view's width. About the centre c (depth D = -c.z, radius r), a point c + q
// of `sphereFrame`'s sphere is drawn at c + s q', s = D / sqrt(D^2 + r^2), q'.xy = q.xy +
// (c.xy / c.z) q.z, q'.z = q.z. A centre not in front of the camera leaves the frame as it is.
glm::dmat4 globeDrawnFrame(const glm::dmat4& sphereFrame);

struct GlobeSphereHit {
  double t;             // along the normalised ray in sphere units (a view distance is t x r)
  glm::dvec2 angles;    // (-asin(p.y), asin(p.x)) of the hit point p on the unit sphere
  glm::dvec3 point;     // p
};
// The nearest hit in front of the ray's origin, or nothing.
std::optional<GlobeSphereHit> globeSphereHit(const glm::dmat4& sphereFrame, const glm::dvec3& origin,
                                             const glm::dvec3& direction);

// The rotation while dragging: the start rotation turned about x by the change of the first angle,
// then about y by the change of the second, re-orthonormalised so that the north axis stays in
// the y-z plane and never tips below the horizon (its y at least 0.01 before normalising).
glm::dmat3 globeDragRotation(const glm::dmat3& dragStartRotation, const glm::dvec2& dragStartAngles,
                             const glm::dvec2& angles);
