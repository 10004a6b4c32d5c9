/*
 * Draws the noise tables from a seeded MT19937 and evaluates gradient noise from them, one point
 * at a time or two or four points in SIMD lanes. The constructor fills the permutation and unit
 * gradients, shuffles the permutation, then repeats the first 2050 entries after the first 2048 so
 * that index sums need no wrap. noise() finds each axis's cell and fraction, hashes the eight
 * corners through the permutation and blends their gradient dot products. The lane paths fall back
 * to noise() when their fast path reports false.
 */
#include "terrain/Noise3DFast.h"

#include <cmath>
#include <cstring>

#include "foundation/Hash.h"
#include "terrain/DoubleLanes.h"

namespace {

constexpr double kRealFromWord = 2.3283064370807974e-10;  // 1 / 4294967295: [0, 1] inclusive

// Lattice cell of a coordinate: truncate(t) & 2047 with t = coordinate + 4096, and the fraction.
// Values whose truncation does not fit 32 bits (or are not numbers) are reduced first, so that
// every coordinate gives a defined cell inside the tables.
inline void latticeSetup(double coordinate, int& b0, int& b1, double& r0, double& r1) {
  const double t = coordinate + 4096.0;
  double whole;
  if (t > -2147483648.0 && t < 2147483647.0) {
    const int32_t truncated = static_cast<int32_t>(t);
    b0 = truncated & 2047;
    whole = static_cast<double>(truncated);
  } else if (std::isfinite(t)) {
    whole = std::trunc(t);
    double cell = std::fmod(whole, 2048.0);
    if (cell < 0) cell += 2048.0;
    b0 = static_cast<int>(cell) & 2047;
  } else {
    whole = 0.0;
    b0 = 0;
  }
  b1 = (b0 + 1) & 2047;
  r0 = std::isfinite(t) ? t - whole : 0.0;
  r1 = r0 - 1.0;
}

// The weight 3u² - 2u³ is 0 at u 0 and 1 at u 1, with zero slope at both ends.
inline double sCurve(double u) { return u * u * (3.0 - 2.0 * u); }
inline double linear(double s, double a, double b) { return a + s * (b - a); }
// Dot product of a corner's gradient with the point's offset from that corner.
inline double at(const glm::dvec3& g, double u, double v, double w) {
  return g.x * u + g.y * v + g.z * w;
}

}  // namespace

Noise3DFast::Noise3DFast(int seed, double persistence)
    : generator_(static_cast<uint32_t>(seed)),
      persistence_(persistence),
      perm_(new uint32_t[kTableSize]),
      grad_(new glm::dvec3[kTableSize]) {
  auto nextReal = [this] { return static_cast<double>(generator_()) * kRealFromWord; };

  // 0.00048828125 is 1/2048, so each component is 2r - 1 in [-1, 1]; the vector is then scaled to
  // length 1.
  for (int i = 0; i < kLatticeSize; ++i) {
    perm_[i] = static_cast<uint32_t>(i);
    glm::dvec3 g;
    g.x = (4096.0 * nextReal() - 2048.0) * 0.00048828125;
    g.y = (4096.0 * nextReal() - 2048.0) * 0.00048828125;
    g.z = (4096.0 * nextReal() - 2048.0) * 0.00048828125;
    const double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    grad_[i] = g / length;
  }
  // Each position from 2047 down to 1 swaps with a partner drawn from the whole 0-2047 range; the
  // draw order fixes the tables, and so every value, for a seed.
  for (int i = kLatticeSize - 1; i > 0; --i) {
    std::swap(perm_[i], perm_[shuffleIndexForReal(nextReal())]);
  }
  // Entries 2048-4097 repeat 0-2049: a permutation value (at most 2047) plus a cell (at most 2047)
  // reaches at most index 4094.
  for (int i = 0; i < kLatticeSize + 2; ++i) {
    perm_[kLatticeSize + i] = perm_[i];
    grad_[kLatticeSize + i] = grad_[i];
  }
}

double Noise3DFast::noise(const glm::dvec3& p) const {
  int bx0, bx1, by0, by1, bz0, bz1;
  double rx0, rx1, ry0, ry1, rz0, rz1;
  latticeSetup(p.x, bx0, bx1, rx0, rx1);
  latticeSetup(p.y, by0, by1, ry0, ry1);
  latticeSetup(p.z, bz0, bz1, rz0, rz1);

  const uint32_t i = perm_[bx0];
  const uint32_t j = perm_[bx1];
  const uint32_t b00 = perm_[i + by0];
  const uint32_t b10 = perm_[j + by0];
  const uint32_t b01 = perm_[i + by1];
  const uint32_t b11 = perm_[j + by1];

  const double sx = sCurve(rx0);
  const double sy = sCurve(ry0);
  const double sz = sCurve(rz0);

  // c blends the four corners of the near z face, d those of the far face, and the result blends
  // the two by the z weight.
  const double c =
      linear(sy, linear(sx, at(grad_[b00 + bz0], rx0, ry0, rz0), at(grad_[b10 + bz0], rx1, ry0, rz0)),
           linear(sx, at(grad_[b01 + bz0], rx0, ry1, rz0), at(grad_[b11 + bz0], rx1, ry1, rz0)));
  const double d =
      linear(sy, linear(sx, at(grad_[b00 + bz1], rx0, ry0, rz1), at(grad_[b10 + bz1], rx1, ry0, rz1)),
           linear(sx, at(grad_[b01 + bz1], rx0, ry1, rz1), at(grad_[b11 + bz1], rx1, ry1, rz1)));
  return linear(sz, c, d);
}

namespace {

namespace noise_lanes2 {
using L = Lanes;
constexpr int kLanes = 2;
inline L splat(double x) { return L{x, x}; }
inline void coordinateLanes(const glm::dvec3* p, L& x, L& y, L& z) {
  x = L{p[0].x, p[1].x};
  y = L{p[0].y, p[1].y};
  z = L{p[0].z, p[1].z};
}
inline void coordinateLanes(const glm::dvec3* const* p, L& x, L& y, L& z) {
  x = L{p[0]->x, p[1]->x};
  y = L{p[0]->y, p[1]->y};
  z = L{p[0]->z, p[1]->z};
}
// Truncates each lane to int32 as latticeSetup's common branch does, handing out the integers for
// the cell indices and returning them as doubles for the whole part.
inline L wholeLanes(L t, int32_t truncated[2]) {
  const __m128i lanes = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(t));
  alignas(16) int32_t all[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(all), lanes);
  truncated[0] = all[0];
  truncated[1] = all[1];
  return reinterpret_cast<L>(_mm_cvtepi32_pd(lanes));
}
#include "terrain/Noise3DLanes.inc"
}  // namespace noise_lanes2

// The same four lanes wide, for processors with AVX2.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace noise_lanes4 {
using L = Lanes4;
constexpr int kLanes = 4;
inline L splat(double x) { return L{x, x, x, x}; }
inline void coordinateLanes(const glm::dvec3* p, L& x, L& y, L& z) {
  x = L{p[0].x, p[1].x, p[2].x, p[3].x};
  y = L{p[0].y, p[1].y, p[2].y, p[3].y};
  z = L{p[0].z, p[1].z, p[2].z, p[3].z};
}
// The gradients at four corners: each read whole (with the next entry's x, unused), the four then
// turned into rows of x, y and z. The lattice reads entries up to 4094 of the 4098, so the reads
// stay inside the table.
inline void coordinateLanes(const glm::dvec3* const* p, L& x, L& y, L& z) {
  const __m256d r0 = _mm256_loadu_pd(&p[0]->x), r1 = _mm256_loadu_pd(&p[1]->x);
  const __m256d r2 = _mm256_loadu_pd(&p[2]->x), r3 = _mm256_loadu_pd(&p[3]->x);
  // Each row holds x, y, z and the next x; unpacklo pairs the x and z of two rows, unpackhi their
  // y, and the permutes join the low halves (0x20) or the high halves (0x31) of both pairs.
  const __m256d xz01 = _mm256_unpacklo_pd(r0, r1), xz23 = _mm256_unpacklo_pd(r2, r3);
  const __m256d y01 = _mm256_unpackhi_pd(r0, r1), y23 = _mm256_unpackhi_pd(r2, r3);
  x = reinterpret_cast<L>(_mm256_permute2f128_pd(xz01, xz23, 0x20));
  z = reinterpret_cast<L>(_mm256_permute2f128_pd(xz01, xz23, 0x31));
  y = reinterpret_cast<L>(_mm256_permute2f128_pd(y01, y23, 0x20));
}
inline L wholeLanes(L t, int32_t truncated[4]) {
  const __m128i lanes = _mm256_cvttpd_epi32(reinterpret_cast<__m256d>(t));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(truncated), lanes);
  return reinterpret_cast<L>(_mm256_cvtepi32_pd(lanes));
}
#include "terrain/Noise3DLanes.inc"
}  // namespace noise_lanes4
#pragma GCC pop_options

}  // namespace

void Noise3DFast::noisePair(const glm::dvec3& a, const glm::dvec3& b, double out[2]) const {
  // Both lanes take the common path of latticeSetup (a truncation that fits 32 bits) or both
  // points go through noise() one at a time.
  const glm::dvec3 points[2] = {a, b};
  if (noise_lanes2::latticeNoiseLanes(perm_.get(), grad_.get(), points, out)) return;
  out[0] = noise(a);
  out[1] = noise(b);
}

#pragma GCC push_options
#pragma GCC target("avx2")
void Noise3DFast::noiseQuad(const glm::dvec3 points[4], double out[4]) const {
  if (noise_lanes4::latticeNoiseLanes(perm_.get(), grad_.get(), points, out)) return;
  for (int l = 0; l < 4; ++l) out[l] = noise(points[l]);
}
#pragma GCC pop_options

// With persistence 0.5 and 3 octaves the sum is noise(p) + 0.5 noise(2p) + 0.25 noise(4p).
double Noise3DFast::get(glm::dvec3 point, int octaves) const {
  if (octaves <= 1) return noise(point);
  double sum = 0.0;
  double amplitude = 1.0;
  for (int o = 0; o < octaves; ++o) {
    sum += amplitude * noise(point);
    point.x *= 2.0;
    point.y *= 2.0;
    point.z *= 2.0;
    amplitude *= persistence_;
  }
  return sum;
}

uint32_t Noise3DFast::getInt(const glm::dvec3& point, int octaves, uint32_t max) const {
  if (max == 0) return 0;
  // Example: noise 0 with max 10 gives 5; noise 1 gives 10, clamped to 9. The bounds near 9.2e18
  // keep the int64 cast within range.
  const double scaled = (get(point, octaves) + 1.0) * 0.5 * static_cast<double>(max);
  // Truncated to 64 bits, then its low 32 bits read as a signed value; out-of-range and
  // not-a-number sums land on the nearer end.
  int64_t wide;
  if (std::isnan(scaled)) {
    wide = 0;
  } else if (scaled >= 9.2e18) {
    wide = INT64_MAX;
  } else if (scaled <= -9.2e18) {
    wide = INT64_MIN;
  } else {
    wide = static_cast<int64_t>(scaled);
  }
  if (wide < 0) return 0;
  if (wide >= static_cast<int64_t>(max) - 1) return max - 1;
  return static_cast<uint32_t>(wide);
}

bool Noise3DFast::getChance(const glm::dvec3& point, int octaves, uint32_t chance, int range,
                            uint64_t key, int32_t seed) const {
  // w is 8v² through float rounding, clamped to [0, 1]: v 0.25 gives 0.5, and |v| above about
  // 0.354 gives 1. With w 0.5, chance 2 and range 10 the threshold is 1000, so keys whose bucket
  // is below 1000 pass.
  const double v = get(point, octaves);
  const float twice = static_cast<float>(2.0 * v);
  const float f = static_cast<float>(twice * twice);
  double w = 2.0 * static_cast<double>(f);
  if (w < 0.0) w = 0.0;
  if (w > 1.0) w = 1.0;
  const uint32_t buckets = static_cast<uint32_t>(range) * 1000u;
  if (buckets == 0) return false;
  const uint32_t bucket = murmurHash3Bucket(key, static_cast<uint32_t>(seed), buckets);
  return w * static_cast<double>(chance) * 1000.0 > static_cast<double>(bucket);
}
