// The ray against an oriented box: the slab method's cases, and random rays checked against a fine
// march along the ray.

#include <cmath>
#include <random>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "objects/PhysicsShapes.h"
#include "objects/RayIntersectsOrientedBox.h"

namespace {

const glm::dvec3 kUntouched(7.0, 7.0, 7.0);

// A box frame whose basis rows are the given axes (columns of `axes`), centred at `centre`.
btTransform boxFrame(const glm::dmat3& axes, const glm::dvec3& centre) {
  return btTransform(toBtMatrix(glm::transpose(axes)), toBtVector(centre));
}

struct RayCase {
  std::string name;
  glm::dvec3 origin;
  glm::dvec3 direction;
  glm::dvec3 boxMin;
  glm::dvec3 boxMax;
  bool hit;
  double distance;     // when hit
  glm::dvec3 normal;   // when hit; kUntouched when the normal must stay as it was
};

TEST(RayIntersectsOrientedBox, SlabCases) {
  const glm::dvec3 lo(-1.0), hi(1.0);
  const std::vector<RayCase> cases = {
      {"starts inside", {0.2, 0.1, 0.0}, {1, 0, 0}, lo, hi, true, 0.0, kUntouched},
      {"+x ray through the min-x face", {-5, 0.3, 0.2}, {1, 0, 0}, lo, hi, true, 4.0, {1, 0, 0}},
      {"-y ray through the max-y face", {0.5, 3, 0}, {0, -2, 0}, lo, hi, true, 1.0, {0, -1, 0}},
      {"distance counts in direction lengths", {0, 0, -9}, {0, 0, 4}, lo, hi, true, 2.0, {0, 0, 1}},
      {"parallel outside the x slab", {1.5, -5, 0}, {0, 1, 0}, lo, hi, false, 0.0, {}},
      {"parallel inside the x slab, decided by y and z", {0.5, -5, 0}, {0, 1, 0}, lo, hi, true, 4.0,
       {0, 1, 0}},
      {"box behind the origin", {5, 0, 0}, {1, 0, 0}, lo, hi, false, 0.0, {}},
      {"passes beside the box", {-5, 0, 0}, {1, 0.5, 0}, lo, hi, false, 0.0, {}},
      {"grazes an edge", {-2, 0, 0}, {1, 1, 0}, lo, hi, true, 1.0, {1, 0, 0}},
      {"a slanted ray", {-5, 0.3, 0.2}, {1, 0.02, 0.01}, lo, hi, true, 4.0, {1, 0, 0}},
      {"the slanted ray with swapped extents: same distance, normal reversed", {-5, 0.3, 0.2},
       {1, 0.02, 0.01}, hi, lo, true, 4.0, {-1, 0, 0}},
      {"entry plane behind, exit ahead (inside)", {0.9, 0.9, 0.9}, {-1, -1, -1}, lo, hi, true, 0.0,
       kUntouched},
  };
  for (const RayCase& c : cases) {
    SCOPED_TRACE(c.name);
    double distance = -1.0;
    glm::dvec3 normal = kUntouched;
    const bool hit = rayIntersectsOrientedBox(c.origin, c.direction, c.boxMin, c.boxMax,
                                              boxFrame(glm::dmat3(1.0), glm::dvec3(0.0)), distance,
                                              normal);
    EXPECT_EQ(hit, c.hit);
    if (!c.hit) continue;
    EXPECT_DOUBLE_EQ(distance, c.distance);
    EXPECT_EQ(normal, c.normal);
  }
}

TEST(RayIntersectsOrientedBox, NormalIsInTheBoxFrame) {
  // The box turned 90 degrees about z: its x axis is the world's y axis. A ray going up the
  // world's y axis enters its min-x face.
  const glm::dmat3 axes(glm::dvec3(0, 1, 0), glm::dvec3(-1, 0, 0), glm::dvec3(0, 0, 1));
  double distance = 0.0;
  glm::dvec3 normal(0.0);
  ASSERT_TRUE(rayIntersectsOrientedBox({10, -7, 3}, {0, 1, 0}, {-2, -1, -1}, {2, 1, 1},
                                       boxFrame(axes, {10, 0, 3}), distance, normal));
  EXPECT_DOUBLE_EQ(distance, 5.0);
  EXPECT_EQ(normal, glm::dvec3(1, 0, 0));
}

// The box's local coordinates of a world point.
glm::dvec3 localPoint(const glm::dmat3& axes, const glm::dvec3& centre, const glm::dvec3& p) {
  return glm::transpose(axes) * (p - centre);
}

bool inside(const glm::dvec3& local, const glm::dvec3& lo, const glm::dvec3& hi) {
  for (int i = 0; i < 3; ++i) {
    if (local[i] < lo[i] || local[i] > hi[i]) return false;
  }
  return true;
}

TEST(RayIntersectsOrientedBox, RandomRaysAgreeWithAMarchAlongTheRay) {
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> size(0.2, 2.0);
  constexpr int kSteps = 20000;
  int hits = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const glm::dquat turn = glm::normalize(glm::dquat(unit(random), unit(random), unit(random), unit(random)));
    const glm::dmat3 axes = glm::mat3_cast(turn);
    const glm::dvec3 centre(unit(random) * 5, unit(random) * 5, unit(random) * 5);
    const glm::dvec3 hi(size(random), size(random), size(random));
    const glm::dvec3 lo = -hi;
    const glm::dvec3 origin = centre + glm::normalize(glm::dvec3(unit(random), unit(random), unit(random))) * 8.0;
    const glm::dvec3 aim = centre + glm::dvec3(unit(random), unit(random), unit(random)) * 2.5;
    const glm::dvec3 direction = (aim - origin) * (0.5 + std::fabs(unit(random)));

    double distance = -1.0;
    glm::dvec3 normal(0.0);
    const bool hit = rayIntersectsOrientedBox(origin, direction, lo, hi, boxFrame(axes, centre),
                                              distance, normal);
    // March over t in [0, 4]: far enough to pass the box from any of these origins.
    const double step = 4.0 / kSteps;
    int first = -1;
    for (int k = 0; k <= kSteps && first < 0; ++k) {
      if (inside(localPoint(axes, centre, origin + direction * (k * step)), lo, hi)) first = k;
    }
    ASSERT_EQ(hit, first >= 0);
    if (!hit) continue;
    ++hits;
    EXPECT_GT(distance, (first - 1) * step);
    EXPECT_LE(distance, first * step);
    // The entry point lies on the face the normal names: min along the ray's travel.
    int axis = 0;
    for (int i = 0; i < 3; ++i) {
      if (normal[i] != 0.0) axis = i;
    }
    EXPECT_EQ(std::fabs(normal[axis]), 1.0);
    const glm::dvec3 entry = localPoint(axes, centre, origin + direction * distance);
    EXPECT_NEAR(entry[axis], normal[axis] > 0 ? lo[axis] : hi[axis], 1e-9);
    EXPECT_GT(normal[axis] * glm::dot(axes[axis], direction), 0.0)
        << "the normal points along the travel";
  }
  EXPECT_GT(hits, 50);
  EXPECT_LT(hits, 290);
}

}  // namespace
