// Heights laid out for the spawn search, which walks a circle of constant y in steps of
// 45 * 2^-20 radians, turning from +x toward -z. The circle's y picks a pattern; a point's step
// count k from the x axis (k = round(atan2(-z, x) / step)) picks its height in the pattern:
//
//   |y| < 0.05, start under water:  k 1-10 land, 11 low, 12-40 land, the rest sea
//   y near 0.3, start on land:      k 0-5 land, 6-8 lowest, 9-30 land, 31 sea, 32-60 land,
//                                   the rest sea
//   y near 0.6:                      land everywhere
//   elsewhere:                       sea everywhere
//
// Land is 2^-20, low is exactly 2^-22 and lowest 2^-23 (both land, but not high enough to spawn
// on), sea is -2^-20.
#include <cmath>

#include "NativeInterface.h"

namespace {

constexpr double kStep = 4.291534423828125e-05;
constexpr double kLand = 9.5367431640625e-07;     // 2^-20
constexpr double kLow = 2.384185791015625e-07;    // 2^-22
constexpr double kLowest = 1.1920928955078125e-07;  // 2^-23
constexpr double kSea = -9.5367431640625e-07;

double heightFor(double y, long k) {
  if (std::fabs(y) < 0.05) {
    if (k == 0) return kSea;
    if (k >= 1 && k <= 10) return kLand;
    if (k == 11) return kLow;
    if (k >= 12 && k <= 40) return kLand;
    return kSea;
  }
  if (std::fabs(y - 0.3) < 0.05) {
    if (k >= 0 && k <= 5) return kLand;
    if (k >= 6 && k <= 8) return kLowest;
    if (k >= 9 && k <= 30) return kLand;
    if (k == 31) return kSea;
    if (k >= 32 && k <= 60) return kLand;
    return kSea;
  }
  if (std::fabs(y - 0.6) < 0.05) return kLand;
  return kSea;
}

}  // namespace

double* qbHeightGet(double* out4, const double*, qbNoise*, qbNoise*, const double* normalizedPoint,
                    const double*, const struct WorldGenOptions*, double, double) {
  const double x = normalizedPoint[0];
  const double y = normalizedPoint[1];
  const double z = normalizedPoint[2];
  const long k = std::lround(std::atan2(-z, x) / kStep);
  out4[0] = heightFor(y, k);
  out4[1] = 0.0;
  out4[2] = 0.0;
  out4[3] = 0.0;
  return out4;
}
