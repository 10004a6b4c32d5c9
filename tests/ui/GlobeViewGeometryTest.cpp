// The globe view's sphere and drag geometry.

#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "ui/GlobeViewGeometry.h"

TEST(GlobeViewGeometry, RaysHitTheSphereOfTheViewOrMissIt) {
  // A 200 x 200 view at the identity: the sphere of radius 100 centred at (100, 100, 0).
  const glm::dmat4 frame = globeSphereFrame(glm::dmat4(1.0), 1.0, glm::dvec2(200.0, 200.0));
  struct Case {
    const char* name;
    glm::dvec3 origin, direction;
    bool hit;
    double t;
    glm::dvec2 angles;
  };
  const Case cases[] = {
      {"straight at the centre", {100, 100, -500}, {0, 0, 1}, true, 4.0, {0.0, 0.0}},
      {"half way right", {150, 100, -500}, {0, 0, 1}, true, 5.0 - std::sqrt(0.75), {0.0, std::asin(0.5)}},
      {"half way up", {100, 150, -500}, {0, 0, 1}, true, 5.0 - std::sqrt(0.75), {-std::asin(0.5), 0.0}},
      {"beside the sphere", {201, 100, -500}, {0, 0, 1}, false, 0, {}},
      {"from inside: the far side", {100, 100, 0}, {0, 0, 1}, true, 1.0, {0.0, 0.0}},
      {"pointing away", {100, 100, -500}, {0, 0, -1}, false, 0, {}},
  };
  for (const Case& c : cases) {
    const auto hit = globeSphereHit(frame, c.origin, c.direction);
    ASSERT_EQ(hit.has_value(), c.hit) << c.name;
    if (!hit) continue;
    EXPECT_NEAR(hit->t, c.t, 1e-9) << c.name;
    EXPECT_NEAR(hit->angles.x, c.angles.x, 1e-9) << c.name;
    EXPECT_NEAR(hit->angles.y, c.angles.y, 1e-9) << c.name;
  }
  // The effective scale shrinks the sphere about the view's lower-left corner.
  const glm::dmat4 half = globeSphereFrame(glm::dmat4(1.0), 0.5, glm::dvec2(200.0, 200.0));
  EXPECT_TRUE(globeSphereHit(half, {50, 50, -500}, {0, 0, 1}).has_value());
  EXPECT_FALSE(globeSphereHit(half, {100, 100 + 51, -500}, {0, 0, 1}).has_value());
}

TEST(GlobeViewGeometry, DraggingTurnsTheGlobeButNeverTipsItsNorthBelowTheHorizon) {
  const glm::dmat3 identity(1.0);
  // A small drag upward: a plain turn about x.
  const glm::dmat3 small = globeDragRotation(identity, {0.0, 0.0}, {0.3, 0.0});
  EXPECT_NEAR(small[1].y, std::cos(0.3), 1e-12);
  EXPECT_NEAR(small[1].z, std::sin(0.3), 1e-12);
  EXPECT_NEAR(small[0].x, 1.0, 1e-12);

  // Past the pole: the up column's y stops at 0.01 before normalising.
  const glm::dmat3 past = globeDragRotation(identity, {0.0, 0.0}, {2.0, 0.0});
  const double z = std::sin(2.0);
  EXPECT_NEAR(past[1].y, 0.01 / std::sqrt(0.0001 + z * z), 1e-12);
  EXPECT_NEAR(past[1].x, 0.0, 1e-15);
  for (const glm::dmat3& m : {small, past, globeDragRotation(past, {0.1, -0.2}, {0.4, 0.6})}) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(glm::length(m[i]), 1.0, 1e-12);
      EXPECT_NEAR(glm::dot(m[i], m[(i + 1) % 3]), 0.0, 1e-12);
    }
    EXPECT_GT(m[1].y, 0.0);
    EXPECT_NEAR(m[1].x, 0.0, 1e-12) << "the north axis stays in the y-z plane";
  }
}
