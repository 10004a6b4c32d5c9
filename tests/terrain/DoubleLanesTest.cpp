#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "terrain/DoubleLanes.h"

namespace {

// The planet's generation takes lane-wise maxima and minima for std::max and std::min: each lane
// must carry the very bits the scalar call gives, where the two differ in order alone (signed
// zeros, a NaN on either side) as well.
TEST(DoubleLanes, MaxAndMinGiveTheBitsOfStdMaxAndMinInEachLane) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.25, nan, -nan, inf, -inf, 1e-300};
  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  for (const double a : values) {
    for (const double b : values) {
      // The pair in lane 0 and swapped in lane 1, so each lane sees both orders.
      const Lanes x{a, b}, y{b, a};
      const Lanes most = maxLanes(x, y), least = minLanes(x, y);
      EXPECT_EQ(bits(most[0]), bits(std::max(a, b))) << a << " " << b;
      EXPECT_EQ(bits(most[1]), bits(std::max(b, a))) << b << " " << a;
      EXPECT_EQ(bits(least[0]), bits(std::min(a, b))) << a << " " << b;
      EXPECT_EQ(bits(least[1]), bits(std::min(b, a))) << b << " " << a;
    }
  }
}

// The moisture pass clamps to [-1, 1] as maxLanes(minLanes(x, 1), -1): the same bits as the
// comparisons x < lo ? lo : (hi < x ? hi : x) for values at, beyond and between the bounds.
TEST(DoubleLanes, MaxOfMinClampsAsTheComparisonsDo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {-2.0, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 2.0, nan,
                                      std::nextafter(1.0, 2.0), std::nextafter(-1.0, -2.0)};
  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  const Lanes lo{-1.0, -1.0}, hi{1.0, 1.0};
  for (const double x : values) {
    const Lanes clamped = maxLanes(minLanes(Lanes{x, x}, hi), lo);
    const double expected = x < -1.0 ? -1.0 : (1.0 < x ? 1.0 : x);
    EXPECT_EQ(bits(clamped[0]), bits(expected)) << x;
  }
}

}  // namespace
