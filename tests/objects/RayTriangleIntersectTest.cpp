// The single-precision ray/triangle test against hand-placed triangles.
#include <gtest/gtest.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "objects/RayTriangleIntersect.h"

namespace {

// Hits come from both faces of the triangle, so there is no culling by winding. The "triangle
// behind the origin" case expects a hit with t = -1, so a negative t is reported rather than
// rejected.
TEST(RayTriangleIntersectFloat, HitsFromEitherSideAndMissesParallelAndOutsideRays) {
  // A right triangle in the plane z = 2.
  const glm::vec3 v0(0.0f, 0.0f, 2.0f), v1(4.0f, 0.0f, 2.0f), v2(0.0f, 4.0f, 2.0f);
  struct Case {
    const char* name;
    glm::vec3 origin, direction;
    bool hit;
    float t;
    // These are the weights of v1 and v2 at the hit point. The point (1, 1) lies a quarter of the
    // way along each 4-unit leg, which gives {0.25, 0.25}; the corner (4, 0) is v1 itself, which
    // gives {1, 0}.
    glm::vec2 weights;
  };
  const Case cases[] = {
      {"front, inside", {1, 1, 0}, {0, 0, 1}, true, 2.0f, {0.25f, 0.25f}},
      {"back side", {1, 2, 5}, {0, 0, -1}, true, 3.0f, {0.25f, 0.5f}},
      {"longer direction gives t in its multiples", {1, 1, 0}, {0, 0, 4}, true, 0.5f, {0.25f, 0.25f}},
      {"triangle behind the origin", {1, 1, 3}, {0, 0, 1}, true, -1.0f, {0.25f, 0.25f}},
      {"on a corner", {4, 0, 0}, {0, 0, 1}, true, 2.0f, {1.0f, 0.0f}},
      {"on the long edge", {2, 2, 0}, {0, 0, 1}, true, 2.0f, {0.5f, 0.5f}},
      {"slanted", {0, 0, 0}, {0.5f, 0.5f, 1.0f}, true, 2.0f, {0.25f, 0.25f}},
      {"beyond the long edge", {3, 3, 0}, {0, 0, 1}, false, 0, {}},
      {"left of the triangle", {-0.5f, 1, 0}, {0, 0, 1}, false, 0, {}},
      {"parallel, in the plane", {-1, 1, 2}, {1, 0, 0}, false, 0, {}},
      {"parallel, off the plane", {-1, 1, 1}, {0, 1, 0}, false, 0, {}},
      {"nearly parallel", {-1, 1, 1}, {1, 0, 1e-9f}, false, 0, {}},
      {"zero direction", {1, 1, 0}, {0, 0, 0}, false, 0, {}},
  };
  for (const Case& c : cases) {
    // Both outputs start at -7, so a hit that failed to write them would show up as a mismatch.
    glm::vec2 weights(-7.0f);
    float t = -7.0f;
    ASSERT_EQ(rayTriangleIntersectFloat(c.origin, c.direction, v0, v1, v2, weights, t), c.hit) << c.name;
    if (!c.hit) continue;
    // t is measured in direction lengths: with direction (0, 0, 4), the plane z = 2 is reached at
    // t = 0.5, not 2.
    EXPECT_FLOAT_EQ(t, c.t) << c.name;
    EXPECT_NEAR(weights.x, c.weights.x, 1e-6f) << c.name;
    EXPECT_NEAR(weights.y, c.weights.y, 1e-6f) << c.name;
  }
}

// All three vertices lie on one line, or are one point, so the triangle has zero area. Any ray,
// even one passing through a vertex such as b, must miss.
TEST(RayTriangleIntersectFloat, ADegenerateTriangleIsNeverHit) {
  glm::vec2 weights;
  float t = 0.0f;
  const glm::vec3 a(0, 0, 1), b(1, 1, 1), c(2, 2, 1);  // on one line
  EXPECT_FALSE(rayTriangleIntersectFloat({1, 1, 0}, {0, 0, 1}, a, b, c, weights, t));
  EXPECT_FALSE(rayTriangleIntersectFloat({1, 1, 0}, {0, 0, 1}, a, a, a, weights, t));
}

}  // namespace
