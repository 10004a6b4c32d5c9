// The world's projection, shadow and mirror matrices.
#include <gtest/gtest.h>

#include <cmath>

#include "SceneTestSupport.h"

namespace {

constexpr double k = 0.11920928955078125;  // 10^6 / 2^23

// Exact equality, element by element, with the column and row named on failure.
void expectColumns(const glm::dmat4& m, const glm::dmat4& expected) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(m[c][r], expected[c][r]) << "column " << c << " row " << r;
}

TEST(WorldMatrices, ProjectionIsReversedDepthInfiniteAndFlipped) {
  scene_test::WorldParts parts;
  auto world = parts.makeWorld();
  world->updateProjectionMatrix();
  // The projection reads the host's field of view once for each update.
  EXPECT_EQ(parts.host.fovReads, 1);
  // f in single precision, as the renderer's shaders were tuned with.
  const double f = static_cast<double>(1.0f / std::tan(static_cast<float>(1.221731 * 0.5)));
  // Aspect ratio of the default render size.
  const double a = 1920.0 / 1080.0;
  // The y column is negated, so y is flipped; clip w is -z and clip z is 1000/8388608, so depth is
  // 1 at view z = -1000/8388608 and falls toward 0 as distance grows, never reaching a far plane.
  expectColumns(world->projectionMatrix,
                glm::dmat4(glm::dvec4(f / a, 0, 0, 0), glm::dvec4(0, -f, 0, 0), glm::dvec4(0, 0, 0, -1),
                           glm::dvec4(0, 0, 1000.0 / 8388608.0, 0)));
  EXPECT_EQ(world->projectionForSSAO(), world->projectionMatrix);

  // A square target at a right angle is the cube projection the constructor made (f = 1).
  parts.host.fovY = M_PI / 2.0;
  // At 90 degrees and a square target, f = 1 and a = 1.
  parts.screen.setRenderSize(512.0f, 512.0f);
  world->updateProjectionMatrix();
  expectColumns(world->projectionMatrix, world->cubeProjectionMatrix);
  // f is taken from single-precision tan(pi/4), as for the main projection.
  EXPECT_EQ(world->cubeProjectionMatrix[0][0], static_cast<double>(1.0f / std::tan(0.7853982f)));
}

TEST(WorldMatrices, ShadowCascadesWidenWithTheHeightAboveTerrain) {
  scene_test::WorldParts parts;
  auto world = parts.makeWorld();
  struct Case {
    double height;
    double firstHalfExtent;
  };
  // Worked: at height 0, d = 0.75k, so the half extents are 1.75k, 20.75k, 100.75k and 1000.75k;
  // at height 1e-6, d = 1.35k is added to each base instead.
  for (const Case& c : {Case{0.0, 1.75 * k}, Case{1e-6, 2.35 * k}}) {
    SCOPED_TRACE(c.height);
    world->updateShadowMatrices(c.height);
    const double d = c.firstHalfExtent - k;
    const double extents[4] = {k + d, 20 * k + d, 100 * k + d, 1000 * k + d};
    for (int i = 0; i < 4; ++i) {
      const glm::dmat4& m = world->shadowMatrices[i];
      const double e = extents[i];
      EXPECT_NEAR(m[0][0], 1.0 / e, 1e-12 / e) << i;
      // The y scale is negative, flipping y as the main projection does.
      EXPECT_NEAR(m[1][1], -1.0 / e, 1e-12 / e) << i;
      // Depth 0 at view z = -32e, 1 at 512e.
      EXPECT_NEAR((m * glm::dvec4(0, 0, -32 * e, 1)).z, 0.0, 1e-12) << i;
      EXPECT_NEAR((m * glm::dvec4(0, 0, 512 * e, 1)).z, 1.0, 1e-12) << i;
      // A point at the cascade's corner lands on the corner of the map.
      const glm::dvec4 corner = m * glm::dvec4(e, e, 0, 1);
      EXPECT_NEAR(corner.x, 1.0, 1e-12);
      EXPECT_NEAR(corner.y, -1.0, 1e-12);
    }
    // The fifth matrix repeats the second cascade.
    EXPECT_EQ(world->shadowMatrices[4], world->shadowMatrices[1]);
  }
}

TEST(WorldMatrices, ShadowFrameSitsUnderTheCameraAtTerrainHeight) {
  scene_test::WorldParts parts;
  auto world = parts.makeWorld();
  world->sunDirection = glm::normalize(glm::dvec3(1.0, 1.0, 0.0));
  // Worked: the camera sits at 1.5 along +z and the second argument is 0.25, so the centre lies
  // 0.25 below it at 1.25, along the camera's unit direction.
  world->updateShadowFrame(glm::dvec3(0.0, 0.0, 1.5), 0.25);
  EXPECT_EQ(world->shadowCentre, glm::dvec3(0.0, 0.0, 1.25));
  EXPECT_EQ(world->shadowCentreDirection, glm::dvec3(0.0, 0.0, 1.0));
  EXPECT_EQ(world->shadowLightDirection, world->sunDirection);
}

TEST(WorldMatrices, MirrorsReflectAboutTheSeaPlaneUnderThePlayer) {
  scene_test::WorldParts parts;
  auto world = parts.makeWorld();
  world->updateReflectionMatrices(glm::dvec3(0.0, 1.0, 0.0));
  // With up (0, 1, 0), the plane matrix reflects about y = 1 (0.7 becomes 1.3), and the reflection
  // matrix reflects about y = 0 (0.7 becomes -0.7).
  EXPECT_EQ(world->reflectionPlaneMatrix * glm::dvec4(0.3, 0.7, -2.0, 1.0), glm::dvec4(0.3, 1.3, -2.0, 1.0));
  EXPECT_EQ(world->reflectionMatrix * glm::dvec4(0.3, 0.7, -2.0, 1.0), glm::dvec4(0.3, -0.7, -2.0, 1.0));
  // Any up direction: a point on the plane n.x = 1 stays, the planet's centre goes to 2n.
  const glm::dvec3 n = glm::normalize(glm::dvec3(1.0, -2.0, 0.5));
  world->updateReflectionMatrices(n);
  // A point moved from n at a right angle to n, so it stays on the plane n.x = 1.
  const glm::dvec3 onPlane = n + glm::normalize(glm::cross(n, glm::dvec3(0.0, 0.0, 1.0))) * 0.3;
  const glm::dvec4 stays = world->reflectionPlaneMatrix * glm::dvec4(onPlane, 1.0);
  const glm::dvec4 centre = world->reflectionPlaneMatrix * glm::dvec4(0.0, 0.0, 0.0, 1.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(stays[i], onPlane[i], 1e-15);
    EXPECT_NEAR(centre[i], 2.0 * n[i], 1e-15);
  }
}

}  // namespace
