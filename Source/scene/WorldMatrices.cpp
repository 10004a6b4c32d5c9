// The world's projection, shadow and mirror matrices.
#include <cmath>

#include <glm/geometric.hpp>

#include "render/ScreenInfo.h"
#include "scene/World.h"
#include "scene/WorldHost.h"

namespace {
// The Vulkan Y flip, diag(1, -1, 1, 1).
const glm::dmat4 kFlipY(glm::dvec4(1.0, 0.0, 0.0, 0.0), glm::dvec4(0.0, -1.0, 0.0, 0.0),
                        glm::dvec4(0.0, 0.0, 1.0, 0.0), glm::dvec4(0.0, 0.0, 0.0, 1.0));
// 1000 x 2^-23, the view distance at which depth reaches 1.
constexpr double kNearPlane = 1000.0 / 8388608.0;
// 10^6 / 2^23: the render scale of one planet unit over the depth range.
constexpr double kShadowScale = 1000000.0 / 8388608.0;
constexpr double kCascadeExtents[4] = {1.0, 20.0, 100.0, 1000.0};

// Y x O(e): x and y from -e to e, depth 0 at view z = -32e rising to 1 at view z = 512e.
glm::dmat4 shadowProjection(double e) {
  // The depth row is z / (544e) + 1/17, with 544 = 32 + 512: at z = -32e it gives -1/17 + 1/17 =
  // 0, and at z = 512e it gives 1.
  const glm::dmat4 ortho(glm::dvec4(1.0 / e, 0.0, 0.0, 0.0), glm::dvec4(0.0, 1.0 / e, 0.0, 0.0),
                         glm::dvec4(0.0, 0.0, 1.0 / (544.0 * e), 0.0), glm::dvec4(0.0, 0.0, 1.0 / 17.0, 1.0));
  return kFlipY * ortho;
}
}  // namespace

glm::dmat4 worldProjectionMatrix(float halfFovY, double aspect) {
  const double f = static_cast<double>(1.0f / std::tan(halfFovY));
  // Reversed depth with no far plane: clip z is kNearPlane and clip w is -z, so depth is
  // kNearPlane / -z. That is 1 at z = -kNearPlane, 0.5 at twice that distance, and it tends to 0
  // far away.
  const glm::dmat4 perspective(glm::dvec4(f / aspect, 0.0, 0.0, 0.0), glm::dvec4(0.0, f, 0.0, 0.0),
                               glm::dvec4(0.0, 0.0, 0.0, -1.0), glm::dvec4(0.0, 0.0, kNearPlane, 0.0));
  return kFlipY * perspective;
}

void World::updateProjectionMatrix() {
  const double aspect = static_cast<double>(screenInfo->renderWidth) / static_cast<double>(screenInfo->renderHeight);
  projectionMatrix = worldProjectionMatrix(static_cast<float>(host->hostFieldOfViewY() * 0.5), aspect);
}

void World::updateShadowMatrices(double heightAboveTerrain) {
  // The cascades widen with height. In units of kShadowScale, height 0 gives d = 0.5 x 1.5 = 0.75,
  // and height 1e-5 gives d = (4 + 0.5) x 1.5 = 6.75.
  const double d = (400000.0 * heightAboveTerrain + 0.5) * 1.5 * kShadowScale;
  for (int i = 0; i < 4; ++i) shadowMatrices[i] = shadowProjection(kCascadeExtents[i] * kShadowScale + d);
  shadowMatrices[4] = shadowProjection(20.0 * kShadowScale + d);
}

void World::updateShadowFrame(const glm::dvec3& position, double heightAboveTerrain) {
  const double length = glm::length(position);
  // The point on the ground below the camera: the position pulled towards the origin by
  // heightAboveTerrain along its own direction.
  shadowCentre = position / length * (length - heightAboveTerrain);
  shadowLightDirection = sunDirection;
  shadowCentreDirection = shadowCentre / glm::length(shadowCentre);
}

void World::updateReflectionMatrices(const glm::dvec3& n) {
  const double a = n.x, b = n.y, c = n.z;
  const glm::dvec4 c0(1.0 - 2.0 * a * a, -2.0 * a * b, -2.0 * a * c, 0.0);
  const glm::dvec4 c1(-2.0 * a * b, 1.0 - 2.0 * b * b, -2.0 * b * c, 0.0);
  const glm::dvec4 c2(-2.0 * a * c, -2.0 * b * c, 1.0 - 2.0 * c * c, 0.0);
  reflectionMatrix = glm::dmat4(c0, c1, c2, glm::dvec4(0.0, 0.0, 0.0, 1.0));
  // For a unit n the translation column 2n mirrors about the plane n . x = 1, so x maps to x - 2(n
  // . x - 1)n.
  reflectionPlaneMatrix = glm::dmat4(c0, c1, c2, glm::dvec4(2.0 * a, 2.0 * b, 2.0 * c, 1.0));
}
