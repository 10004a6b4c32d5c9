#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "terrain/DoubleLanes.h"

namespace {

// maxLanes, minLanes, sqrtLanes and roundLanesToFloat four lanes wide, of a[l] and b[l] in lane
// l: out[4 k + l] holds the k-th result. Run only where the processor has AVX2.
#pragma GCC push_options
#pragma GCC target("avx2")
void fourLaneResults(const double a[4], const double b[4], double out[16]) {
  const Lanes4 x{a[0], a[1], a[2], a[3]}, y{b[0], b[1], b[2], b[3]};
  const Lanes4 results[4] = {maxLanes(x, y), minLanes(x, y), sqrtLanes(x), roundLanesToFloat(x)};
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 4; ++l) out[4 * k + l] = results[k][l];
  }
}

// laneSigns of x > 0, four lanes wide. Run only where the processor has AVX2.
int fourLanePositive(const double x[4]) {
  const Lanes4 lanes{x[0], x[1], x[2], x[3]};
  return laneSigns(reinterpret_cast<Lanes4>(lanes > Lanes4{0.0, 0.0, 0.0, 0.0}));
}
#pragma GCC pop_options

// The same eight lanes wide: out[8 k + l]. Run only where the processor has AVX-512.
#pragma GCC push_options
#pragma GCC target("avx512f")
void eightLaneResults(const double a[8], const double b[8], double out[32]) {
  const Lanes8 x{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
  const Lanes8 y{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]};
  const Lanes8 results[4] = {maxLanes(x, y), minLanes(x, y), sqrtLanes(x), roundLanesToFloat(x)};
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 8; ++l) out[8 * k + l] = results[k][l];
  }
}

int eightLanePositive(const double x[8]) {
  const Lanes8 lanes{x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]};
  return laneSigns(reinterpret_cast<Lanes8>(lanes > Lanes8{}));
}
#pragma GCC pop_options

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

// The four- and eight-lane forms the rainfall traces take on processors with AVX2 and AVX-512 give
// each lane the bits of the two-lane forms (and so of the scalar calls), in every lane and for
// either order of a pair.
TEST(DoubleLanes, WiderFormsGiveTheBitsOfTheTwoLaneOnesInEachLane) {
  if (!allowFourLanes(true)) GTEST_SKIP() << "the processor has no AVX2";
  const bool eight = allowEightLanes(true);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, nan, -nan, inf, -inf, 1e-300,
                                      3.4e39, 1.0000000596046448};
  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  for (const double a : values) {
    for (const double b : values) {
      // Each lane its own pair: both orders, each beside other values.
      const double left[4] = {a, b, b, a}, right[4] = {b, a, a, b};
      double wide[16];
      fourLaneResults(left, right, wide);
      for (int half = 0; half < 2; ++half) {
        const Lanes x{left[2 * half], left[2 * half + 1]}, y{right[2 * half], right[2 * half + 1]};
        const Lanes narrow[4] = {maxLanes(x, y), minLanes(x, y), sqrtLanes(x), roundLanesToFloat(x)};
        for (int k = 0; k < 4; ++k) {
          for (int l = 0; l < 2; ++l) {
            EXPECT_EQ(bits(wide[4 * k + 2 * half + l]), bits(narrow[k][l]))
                << "form " << k << ", lane " << 2 * half + l << ": " << a << " " << b;
          }
        }
      }
      if (!eight) continue;
      // Eight lanes: the four lanes' pairs, then the same again.
      const double left8[8] = {a, b, b, a, a, b, b, a}, right8[8] = {b, a, a, b, b, a, a, b};
      double widest[32];
      eightLaneResults(left8, right8, widest);
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 8; ++l) {
          EXPECT_EQ(bits(widest[8 * k + l]), bits(wide[4 * k + l % 4]))
              << "form " << k << ", lane " << l << " of 8: " << a << " " << b;
        }
      }
    }
  }
}

// The rainfall traces pass over a vector whose comparison holds in every lane (a step that leaves
// no trace off its face): laneSigns must give each lane's outcome in its own bit, so that one
// failing lane of any width, whatever its place and whatever makes it fail (a negative value,
// -0 or a NaN), is never taken for a pass.
TEST(DoubleLanes, LaneSignsGiveEachLanesComparisonInItsOwnBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const bool eight = allowEightLanes(true);
  for (const double no : {-1.0, -0.0, 0.0, nan}) {
    for (int pattern = 0; pattern < 256; ++pattern) {
      double x[8];
      for (int l = 0; l < 8; ++l) x[l] = (pattern >> l) & 1 ? 0.5 : no;
      if (eight) {
        EXPECT_EQ(eightLanePositive(x), pattern) << "eight lanes, pattern " << pattern
                                                 << ", false as " << no;
      }
      if (pattern >= 16) continue;
      if (pattern < 4) {
        const Lanes two{x[0], x[1]};
        EXPECT_EQ(laneSigns(reinterpret_cast<Lanes>(two > Lanes{0.0, 0.0})), pattern)
            << "two lanes, pattern " << pattern << ", false as " << no;
      }
      if (allowFourLanes(true)) {
        EXPECT_EQ(fourLanePositive(x), pattern) << "pattern " << pattern << ", false as " << no;
      }
    }
  }
}

}  // namespace
