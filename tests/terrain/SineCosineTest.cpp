#include <gtest/gtest.h>

#include <quadmath.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "terrain/ArcCosine.h"
#include "terrain/DoubleLanes.h"
#include "terrain/SineCosine.h"

namespace {

uint64_t bitsOf(double x) { return std::bit_cast<uint64_t>(x); }

// |got - exact| in units of the last place of the exact value rounded to double.
double ulpsFrom(double got, __float128 exact) {
  const double nearest = static_cast<double>(exact);
  if (nearest == 0.0) return got == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  int exponent;
  std::frexp(std::fabs(nearest), &exponent);
  const double ulp = std::ldexp(1.0, std::max(exponent - 53, -1074));
  return static_cast<double>(fabsq(static_cast<__float128>(got) - exact)) / ulp;
}

// The double nearest k pi/2.
double halfPiMultiple(int64_t k) { return static_cast<double>(k * (acosq(static_cast<__float128>(-1.0)) / 2)); }

// `count` values spread over [lo, hi] (the ends included), with the neighbouring doubles of each
// end up to `limit`, and their negatives.
std::vector<double> spread(double lo, double hi, int count, double limit = kSineCosineBound) {
  std::vector<double> values;
  std::mt19937_64 random(static_cast<uint64_t>(count) * 977 + bitsOf(lo) + bitsOf(hi));
  std::uniform_real_distribution<double> within(lo, hi);
  for (const double end : {lo, hi}) {
    for (const double x : {end, std::nextafter(end, 0.0), std::nextafter(end, 1e300)}) {
      if (x <= limit) values.push_back(x);
    }
  }
  for (int i = 0; i < count; ++i) values.push_back(within(random));
  const size_t positive = values.size();
  for (size_t i = 0; i < positive; ++i) values.push_back(-values[i]);
  return values;
}

// The ranges the pre-generation meets (the winds' turns below 0.01, the latitude terms up to 6 pi)
// and the rest of the accepted range, with the places where the reduction works hardest: pi/4,
// where it starts, the doubles nearest multiples of pi/2, where x - n pi/2 cancels most of x, and
// the bound, where n pi/2 has the most bits.
TEST(SineCosine, WithinOneUlpOfTheTrueValuesOverTheAcceptedRange) {
  struct Range {
    const char* name;
    std::vector<double> values;
  };
  std::vector<double> nearHalfPi;
  for (int64_t k : {1, 2, 3, 4, 5, 6, 7, 8, 12, 100, 1000, 4321, 65535, 99999, 1 << 19, 1048575,
                    1 << 20}) {
    double x = halfPiMultiple(k);
    for (int step = 0; step < 4; ++step) x = std::nextafter(x, 0.0);
    for (int step = 0; step < 9; ++step, x = std::nextafter(x, 1e300)) {
      if (x <= kSineCosineBound) {
        nearHalfPi.push_back(x);
        nearHalfPi.push_back(-x);
      }
    }
  }
  const std::vector<Range> ranges = {
      {"subnormal and tiny", spread(std::numeric_limits<double>::denorm_min(), 1e-8, 200)},
      {"the winds' turns", spread(1e-8, 0.01, 2000)},
      {"within pi/4", spread(0.01, sine_cosine::kQuarterPi, 2000)},
      {"around pi/4", spread(sine_cosine::kQuarterPi - 1e-9, sine_cosine::kQuarterPi + 1e-9, 200)},
      {"near multiples of pi/2", nearHalfPi},
      {"moderate", spread(sine_cosine::kQuarterPi, 20.0, 4000)},
      {"large", spread(20.0, 1e6, 2000)},
      {"near the bound", spread(kSineCosineBound - 100.0, kSineCosineBound, 500)},
  };
  for (const Range& range : ranges) {
    double worstSin = 0.0, worstCos = 0.0;
    for (const double x : range.values) {
      const SineCosine got = sinCos(x);
      const double sinError = ulpsFrom(got.sin, sinq(x)), cosError = ulpsFrom(got.cos, cosq(x));
      EXPECT_LT(sinError, 1.0) << range.name << ": sin " << std::hexfloat << x;
      EXPECT_LT(cosError, 1.0) << range.name << ": cos " << std::hexfloat << x;
      worstSin = std::max(worstSin, sinError);
      worstCos = std::max(worstCos, cosError);
    }
    RecordProperty(std::string(range.name),
                   std::to_string(worstSin) + " " + std::to_string(worstCos));
  }
}

// Signed zeros keep their sign in the sine; infinities, NaNs and anything beyond the bound give
// NaN for both, while the bound itself is still accepted.
TEST(SineCosine, ZerosAndValuesOutsideTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double zero : {0.0, -0.0}) {
    const SineCosine got = sinCos(zero);
    EXPECT_EQ(bitsOf(got.sin), bitsOf(zero));
    EXPECT_EQ(got.cos, 1.0);
  }
  for (const double x : {inf, -inf, nan, -nan, std::nextafter(kSineCosineBound, inf),
                         -std::nextafter(kSineCosineBound, inf), 1e300}) {
    const SineCosine got = sinCos(x);
    EXPECT_TRUE(std::isnan(got.sin)) << x;
    EXPECT_TRUE(std::isnan(got.cos)) << x;
  }
  for (const double x : {kSineCosineBound, -kSineCosineBound}) {
    const SineCosine got = sinCos(x);
    EXPECT_TRUE(std::isfinite(got.sin) && std::isfinite(got.cos)) << x;
  }
}

// A few values with their bits: a change of a coefficient, of the order of the operations or of
// the reduction changes the planet a seed makes, and must not pass unnoticed.
TEST(SineCosine, PinnedBits) {
  struct Pinned {
    double x;
    uint64_t sin, cos;
  };
  const Pinned pinned[] = {
      {0x1.de69ad42c3c9fp-8, 0x3f7de6896cad5e9bull, 0x3fefffc81f2358e9ull},  // 0.0073
      {-0x1.3333333333333p-2, 0xbfd2e9cd95baba33ull, 0x3fee921dd42f09baull},  // -0.3
      {0x1p+1, 0x3fed18f6ead1b446ull, 0xbfdaa22657537205ull},                 // 2
      {0x1.18p+4, 0xbfef385407539c80ull, 0x3fcc169bd4b6de5cull},              // 17.5
      {0x1.2d687p+20, 0x3fd7532f36eacad5ull, 0xbfedcc924dc7eea8ull},          // 1234567
  };
  for (const Pinned& p : pinned) {
    const SineCosine got = sinCos(p.x);
    EXPECT_EQ(bitsOf(got.sin), p.sin) << std::hexfloat << p.x;
    EXPECT_EQ(bitsOf(got.cos), p.cos) << std::hexfloat << p.x;
  }
  // A change that moves a last bit now and then (a coefficient, the order of a sum) shows in few
  // values: the bits of a sweep over the winds' turns and the latitude terms' angles, hashed.
  uint64_t hash = 14695981039346656037ull;
  auto add = [&](double x) {
    const SineCosine got = sinCos(x);
    hash = (hash ^ bitsOf(got.sin)) * 1099511628211ull;
    hash = (hash ^ bitsOf(got.cos)) * 1099511628211ull;
  };
  for (int i = -20000; i <= 20000; ++i) {
    add(0.01 * i / 20000.0);
    add(20.0 * i / 20000.0);
  }
  EXPECT_EQ(hash, 0xdf7db5251f1245b9ull) << std::hex << hash;
}

#pragma GCC push_options
#pragma GCC target("avx512f")
void eightLaneSinCos(const double x[8], double sinOut[8], double cosOut[8]) {
  Lanes8 s, c;
  sinCosLanes(Lanes8{x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]}, s, c);
  for (int l = 0; l < 8; ++l) {
    sinOut[l] = s[l];
    cosOut[l] = c[l];
  }
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
void fourLaneSinCos(const double x[4], double sinOut[4], double cosOut[4]) {
  Lanes4 s, c;
  sinCosLanes(Lanes4{x[0], x[1], x[2], x[3]}, s, c);
  for (int l = 0; l < 4; ++l) {
    sinOut[l] = s[l];
    cosOut[l] = c[l];
  }
}
#pragma GCC pop_options

// The traces take the sines and cosines of two, four or eight angles at once: each lane must carry the
// bits of sinCos of its own angle, whatever its place and whatever its neighbours are (angles
// within pi/4 alone take the lanes' shorter way; one lane beyond pi/4, or outside the range,
// sends all through the reduction).
TEST(SineCosine, LanesGiveTheBitsOfOneAtATimeInEveryPosition) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {
      0.0,  -0.0,      0.0073,           -0.0099,          0.5,
      sine_cosine::kQuarterPi,            0.786,            -2.0,
      17.5, 1234567.0, halfPiMultiple(3), kSineCosineBound, std::nextafter(kSineCosineBound, inf),
      inf,  std::numeric_limits<double>::quiet_NaN()};
  const double neighbours[] = {0.001, -3.0, inf};
  const bool four = allowFourLanes(true);
  const bool eight = four && allowEightLanes(true);
  std::vector<double> all = values;
  std::mt19937_64 random(59);
  std::uniform_real_distribution<double> turns(-0.01, 0.01), angles(-20.0, 20.0);
  for (int i = 0; i < 200; ++i) {
    all.push_back(turns(random));
    all.push_back(angles(random));
  }
  for (const double x : all) {
    const SineCosine one = sinCos(x);
    for (const double other : neighbours) {
      for (int place = 0; place < 8; ++place) {
        double in[8] = {other, other, other, other, other, other, other, other};
        in[place] = x;
        if (eight) {
          double s[8], c[8];
          eightLaneSinCos(in, s, c);
          EXPECT_EQ(bitsOf(s[place]), bitsOf(one.sin)) << x << " in lane " << place << " of 8";
          EXPECT_EQ(bitsOf(c[place]), bitsOf(one.cos)) << x << " in lane " << place << " of 8";
        }
        if (place >= 4) continue;
        if (place < 2) {
          Lanes s, c;
          sinCosLanes(Lanes{in[0], in[1]}, s, c);
          EXPECT_EQ(bitsOf(s[place]), bitsOf(one.sin)) << x << " in lane " << place << " of 2";
          EXPECT_EQ(bitsOf(c[place]), bitsOf(one.cos)) << x << " in lane " << place << " of 2";
        }
        if (four) {
          double s[4], c[4];
          fourLaneSinCos(in, s, c);
          EXPECT_EQ(bitsOf(s[place]), bitsOf(one.sin)) << x << " in lane " << place << " of 4";
          EXPECT_EQ(bitsOf(c[place]), bitsOf(one.cos)) << x << " in lane " << place << " of 4";
        }
      }
    }
  }
}

// The arc cosine over [-1, 1]: x = 0 and the tiny values around it, the switch to the square-root
// form at |x| = 1/2, the ends, where acos x is small (near 1) or pi less a little (near -1) and
// 1 - |x| has the fewest bits (the thousand doubles next to 1 and -1), and a dense sweep over the
// whole range, the pre-generation's directions' heights.
TEST(ArcCosine, WithinOneUlpOfTheTrueValueOverMinusOneToOne) {
  struct Range {
    const char* name;
    std::vector<double> values;
  };
  std::vector<double> nextToOne, sweep;
  for (double x = 1.0; nextToOne.size() < 2000; x = std::nextafter(x, 0.0)) {
    nextToOne.push_back(x);
    nextToOne.push_back(-x);
  }
  for (int i = -100000; i <= 100000; ++i) sweep.push_back(i / 100000.0);
  const std::vector<Range> ranges = {
      {"zero, subnormal and tiny", spread(0.0, 1e-8, 200, 1.0)},
      {"below 1/2", spread(1e-8, 0.5, 4000, 1.0)},
      {"around 1/2", spread(0.5 - 1e-9, 0.5 + 1e-9, 200, 1.0)},
      {"1/2 to 1", spread(0.5, 1.0, 4000, 1.0)},
      {"near 1", spread(1.0 - 1e-6, 1.0, 1000, 1.0)},
      {"the doubles next to 1 and -1", nextToOne},
      {"a dense sweep", sweep},
  };
  for (const Range& range : ranges) {
    double worst = 0.0;
    for (const double x : range.values) {
      const double error = ulpsFrom(arcCos(x), acosq(x));
      EXPECT_LT(error, 1.0) << range.name << ": " << std::hexfloat << x;
      worst = std::max(worst, error);
    }
    RecordProperty(std::string(range.name), std::to_string(worst));
  }
}

// The ends give +0 and pi rounded to nearest exactly; anything beyond them, the infinities and NaNs
// give NaN.
TEST(ArcCosine, EndsAndValuesOutsideTheRange) {
  EXPECT_EQ(bitsOf(arcCos(1.0)), bitsOf(0.0));
  EXPECT_EQ(arcCos(-1.0), static_cast<double>(acosq(static_cast<__float128>(-1.0))));
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double x : {std::nextafter(1.0, 2.0), std::nextafter(-1.0, -2.0), 2.0, -1e300, inf,
                         -inf, nan, -nan}) {
    EXPECT_TRUE(std::isnan(arcCos(x))) << x;
  }
}

// A few values with their bits, and the bits of a sweep over [-1, 1] hashed: the latitudes of the
// planet come from these, so a change of a coefficient or of the order of the operations must not
// pass unnoticed.
TEST(ArcCosine, PinnedBits) {
  struct Pinned {
    double x;
    uint64_t acos;
  };
  const Pinned pinned[] = {
      {0x1p-30, 0x3ff921fb54042d18ull},                 // 2^-30
      {0x1.3333333333333p-2, 0x3ff441f5ecbeef59ull},    // 0.3
      {-0x1.3333333333333p-2, 0x3ffe0200bbc96ad8ull},   // -0.3
      {0x1p-1, 0x3ff0c152382d7366ull},                  // 0.5
      {-0x1.6666666666666p-1, 0x4002c501446cd5f2ull},   // -0.7
      {0x1.fae147ae147aep-1, 0x3fc21df72882bfd8ull},    // 0.99
      {0x1.fffffffffffffp-1, 0x3e50000000000000ull},    // the double below 1
      {-0x1.fffffffffffffp-1, 0x400921fb52442d18ull},   // the double above -1
  };
  for (const Pinned& p : pinned) {
    EXPECT_EQ(bitsOf(arcCos(p.x)), p.acos) << std::hexfloat << p.x;
  }
  uint64_t hash = 14695981039346656037ull;
  for (int i = -100000; i <= 100000; ++i) {
    hash = (hash ^ bitsOf(arcCos(i / 100000.0))) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0x949271b43c2ce6feull) << std::hex << hash;
}

}  // namespace
