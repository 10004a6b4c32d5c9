#pragma once
// The arc cosine, the engine's own, for the planet's generation (the angle of a direction from the
// north pole, behind the temperatures of the pre-generation and of the finer terrain). One value at
// a time: the pre-generation takes it once per distinct height of its vertices' directions, a few
// thousand times a run; the terrain generator once per vertex it makes.
//
// Why not libm's: as with the sine and cosine (SineCosine.h), glibc picks its acos by what the
// processor offers, and a variant that rounds one argument differently changes the planet a seed
// makes. This one is plain IEEE double additions, multiplications, divisions and square roots (all
// correctly rounded) in a fixed order; the build contracts no a * b + c and nothing here calls
// std::fma.
//
// Accuracy: within 1 ulp of the true arc cosine (not always the nearest double) over [-1, 1];
// arcCos(1) is +0 and arcCos(-1) pi rounded to nearest. Outside [-1, 1] and for a NaN: NaN.
//
// How (the well-known scheme and coefficients of fdlibm's acos): acos x = pi/2 - asin x, and
// asin x = x + x R(x^2) with R a rational minimax approximation on [0, 1/4] (numerator of degree 6,
// denominator of degree 4). For |x| < 1/2 that is used directly, pi/2 taken as two parts so the
// subtraction loses nothing. For |x| >= 1/2 it is applied to s = sqrt((1 - |x|) / 2), where
// acos x = 2 asin s for x > 0 and pi - 2 asin s for x < 0; 1 - |x| is exact there. For x > 0,
// whose arc cosine can be small, s is split into its upper 21 bits d and the rest, carried as
// c = (z - d^2) / (s + d), so that the doubling adds no rounding of s.

#include <cmath>
#include <cstdint>
#include <limits>

namespace arc_cosine {

constexpr double kHalfPiHigh = 0x1.921fb54442d18p0;  // pi/2 rounded to nearest
constexpr double kHalfPiLow = 0x1.1a62633145c07p-54;  // pi/2 - kHalfPiHigh, rounded
constexpr double kPiRounded = 0x1.921fb54442d18p1;    // pi rounded to nearest

constexpr double kP0 = 0x1.5555555555555p-3, kP1 = -0x1.4d61203eb6f7dp-2,
                 kP2 = 0x1.9c1550e884455p-3, kP3 = -0x1.48228b5688f3bp-5,
                 kP4 = 0x1.9efe07501b288p-11, kP5 = 0x1.23de10dfdf709p-15;
constexpr double kQ1 = -0x1.33a271c8a2d4bp1, kQ2 = 0x1.02ae59c598ac8p1,
                 kQ3 = -0x1.6066c1b8d0159p-1, kQ4 = 0x1.3b8c5b12e9282p-4;

// R(z) for 0 <= z <= 1/4: asin x = x + x R(x^2).
inline double ratio(double z) {
  const double p = z * (kP0 + z * (kP1 + z * (kP2 + z * (kP3 + z * (kP4 + z * kP5)))));
  const double q = 1.0 + z * (kQ1 + z * (kQ2 + z * (kQ3 + z * kQ4)));
  return p / q;
}

}  // namespace arc_cosine

// acos x in [0, pi]; NaN where x is outside [-1, 1] or a NaN.
inline double arcCos(double x) {
  using namespace arc_cosine;
  const double a = __builtin_bit_cast(double, __builtin_bit_cast(uint64_t, x) & INT64_MAX);
  if (a < 0.5) {
    return kHalfPiHigh - (x - (kHalfPiLow - x * ratio(x * x)));
  }
  if (a < 1.0) {
    const double z = (1.0 - a) * 0.5;
    const double s = std::sqrt(z);
    if (x < 0.0) {
      return kPiRounded - 2.0 * (s + (ratio(z) * s - kHalfPiLow));
    }
    const uint64_t upper = __builtin_bit_cast(uint64_t, s) & 0xffffffff00000000ull;
    const double d = __builtin_bit_cast(double, upper);
    const double c = (z - d * d) / (s + d);
    return 2.0 * (d + (ratio(z) * s + c));
  }
  if (x == 1.0) return 0.0;
  if (x == -1.0) return kPiRounded;
  return std::numeric_limits<double>::quiet_NaN();
}
