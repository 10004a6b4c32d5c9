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

inline double sCurve(double u) { return u * u * (3.0 - 2.0 * u); }
inline double linear(double s, double a, double b) { return a + s * (b - a); }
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

  for (int i = 0; i < kLatticeSize; ++i) {
    perm_[i] = static_cast<uint32_t>(i);
    glm::dvec3 g;
    g.x = (4096.0 * nextReal() - 2048.0) * 0.00048828125;
    g.y = (4096.0 * nextReal() - 2048.0) * 0.00048828125;
    g.z = (4096.0 * nextReal() - 2048.0) * 0.00048828125;
    const double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    grad_[i] = g / length;
  }
  for (int i = kLatticeSize - 1; i > 0; --i) {
    std::swap(perm_[i], perm_[shuffleIndexForReal(nextReal())]);
  }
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

  const double c =
      linear(sy, linear(sx, at(grad_[b00 + bz0], rx0, ry0, rz0), at(grad_[b10 + bz0], rx1, ry0, rz0)),
           linear(sx, at(grad_[b01 + bz0], rx0, ry1, rz0), at(grad_[b11 + bz0], rx1, ry1, rz0)));
  const double d =
      linear(sy, linear(sx, at(grad_[b00 + bz1], rx0, ry0, rz1), at(grad_[b10 + bz1], rx1, ry0, rz1)),
           linear(sx, at(grad_[b01 + bz1], rx0, ry1, rz1), at(grad_[b11 + bz1], rx1, ry1, rz1)));
  return linear(sz, c, d);
}

void Noise3DFast::noisePair(const glm::dvec3& a, const glm::dvec3& b, double out[2]) const {
  // Both lanes take the common path of latticeSetup (a truncation that fits 32 bits) or both
  // points go through noise() one at a time.
  const Lanes tx = Lanes{a.x, b.x} + Lanes{4096.0, 4096.0};
  const Lanes ty = Lanes{a.y, b.y} + Lanes{4096.0, 4096.0};
  const Lanes tz = Lanes{a.z, b.z} + Lanes{4096.0, 4096.0};
  const Lanes low{-2147483648.0, -2147483648.0}, high{2147483647.0, 2147483647.0};
  const auto fits = (tx > low) & (tx < high) & (ty > low) & (ty < high) & (tz > low) & (tz < high);
  if (!(fits[0] && fits[1])) {
    out[0] = noise(a);
    out[1] = noise(b);
    return;
  }
  // static_cast<int32_t> of each lane, its cell and the fraction: truncated & 2047 and t - whole.
  auto cell = [](Lanes t, int b0[2], int b1[2], Lanes& r0, Lanes& r1) {
    const __m128i truncated = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(t));
    const Lanes whole = reinterpret_cast<Lanes>(_mm_cvtepi32_pd(truncated));
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), truncated);
    for (int l = 0; l < 2; ++l) {
      b0[l] = lanes[l] & 2047;
      b1[l] = (b0[l] + 1) & 2047;
    }
    r0 = t - whole;
    r1 = r0 - Lanes{1.0, 1.0};
  };
  int bx0[2], bx1[2], by0[2], by1[2], bz0[2], bz1[2];
  Lanes rx0, rx1, ry0, ry1, rz0, rz1;
  cell(tx, bx0, bx1, rx0, rx1);
  cell(ty, by0, by1, ry0, ry1);
  cell(tz, bz0, bz1, rz0, rz1);

  uint32_t b00[2], b10[2], b01[2], b11[2];
  for (int l = 0; l < 2; ++l) {
    const uint32_t i = perm_[bx0[l]];
    const uint32_t j = perm_[bx1[l]];
    b00[l] = perm_[i + by0[l]];
    b10[l] = perm_[j + by0[l]];
    b01[l] = perm_[i + by1[l]];
    b11[l] = perm_[j + by1[l]];
  }
  const glm::dvec3* grad = grad_.get();
  // at() of each lane's gradient at the corner (corner indices b[l] + z[l]).
  auto at = [grad](const uint32_t b[2], const int z[2], Lanes u, Lanes v, Lanes w) {
    const glm::dvec3& g0 = grad[b[0] + z[0]];
    const glm::dvec3& g1 = grad[b[1] + z[1]];
    return Lanes{g0.x, g1.x} * u + Lanes{g0.y, g1.y} * v + Lanes{g0.z, g1.z} * w;
  };
  const Lanes three{3.0, 3.0}, two{2.0, 2.0};
  auto sCurve = [&](Lanes u) { return u * u * (three - two * u); };
  auto linear = [](Lanes s, Lanes lo, Lanes hi) { return lo + s * (hi - lo); };
  const Lanes sx = sCurve(rx0);
  const Lanes sy = sCurve(ry0);
  const Lanes sz = sCurve(rz0);

  const Lanes c = linear(sy, linear(sx, at(b00, bz0, rx0, ry0, rz0), at(b10, bz0, rx1, ry0, rz0)),
                         linear(sx, at(b01, bz0, rx0, ry1, rz0), at(b11, bz0, rx1, ry1, rz0)));
  const Lanes d = linear(sy, linear(sx, at(b00, bz1, rx0, ry0, rz1), at(b10, bz1, rx1, ry0, rz1)),
                         linear(sx, at(b01, bz1, rx0, ry1, rz1), at(b11, bz1, rx1, ry1, rz1)));
  const Lanes result = linear(sz, c, d);
  out[0] = result[0];
  out[1] = result[1];
}

// The same operations as noisePair, four lanes wide.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace {

// The lattice cells and fractions of four coordinates whose truncations fit 32 bits.
inline void cellLanes(Lanes4 t, int b0[4], int b1[4], Lanes4& r0, Lanes4& r1) {
  const __m128i truncated = _mm256_cvttpd_epi32(reinterpret_cast<__m256d>(t));
  const Lanes4 whole = reinterpret_cast<Lanes4>(_mm256_cvtepi32_pd(truncated));
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), truncated);
  for (int l = 0; l < 4; ++l) {
    b0[l] = lanes[l] & 2047;
    b1[l] = (b0[l] + 1) & 2047;
  }
  r0 = t - whole;
  r1 = r0 - Lanes4{1.0, 1.0, 1.0, 1.0};
}

inline Lanes4 linearLanes(Lanes4 s, Lanes4 lo, Lanes4 hi) { return lo + s * (hi - lo); }

}  // namespace

void Noise3DFast::noiseQuad(const glm::dvec3 points[4], double out[4]) const {
  typedef long long Mask __attribute__((vector_size(32)));
  const Lanes4 offset{4096.0, 4096.0, 4096.0, 4096.0};
  const Lanes4 tx = Lanes4{points[0].x, points[1].x, points[2].x, points[3].x} + offset;
  const Lanes4 ty = Lanes4{points[0].y, points[1].y, points[2].y, points[3].y} + offset;
  const Lanes4 tz = Lanes4{points[0].z, points[1].z, points[2].z, points[3].z} + offset;
  const Lanes4 low{-2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0};
  const Lanes4 high{2147483647.0, 2147483647.0, 2147483647.0, 2147483647.0};
  const Mask fits = (tx > low) & (tx < high) & (ty > low) & (ty < high) & (tz > low) & (tz < high);
  if (!(fits[0] && fits[1] && fits[2] && fits[3])) {
    for (int l = 0; l < 4; ++l) out[l] = noise(points[l]);
    return;
  }
  int bx0[4], bx1[4], by0[4], by1[4], bz0[4], bz1[4];
  Lanes4 rx0, rx1, ry0, ry1, rz0, rz1;
  cellLanes(tx, bx0, bx1, rx0, rx1);
  cellLanes(ty, by0, by1, ry0, ry1);
  cellLanes(tz, bz0, bz1, rz0, rz1);

  uint32_t b00[4], b10[4], b01[4], b11[4];
  for (int l = 0; l < 4; ++l) {
    const uint32_t i = perm_[bx0[l]];
    const uint32_t j = perm_[bx1[l]];
    b00[l] = perm_[i + by0[l]];
    b10[l] = perm_[j + by0[l]];
    b01[l] = perm_[i + by1[l]];
    b11[l] = perm_[j + by1[l]];
  }
  const glm::dvec3* grad = grad_.get();
  auto at = [grad](const uint32_t b[4], const int z[4], Lanes4 u, Lanes4 v, Lanes4 w) {
    const glm::dvec3& g0 = grad[b[0] + z[0]];
    const glm::dvec3& g1 = grad[b[1] + z[1]];
    const glm::dvec3& g2 = grad[b[2] + z[2]];
    const glm::dvec3& g3 = grad[b[3] + z[3]];
    return Lanes4{g0.x, g1.x, g2.x, g3.x} * u + Lanes4{g0.y, g1.y, g2.y, g3.y} * v +
           Lanes4{g0.z, g1.z, g2.z, g3.z} * w;
  };
  const Lanes4 three{3.0, 3.0, 3.0, 3.0}, two{2.0, 2.0, 2.0, 2.0};
  auto sCurve = [&](Lanes4 u) { return u * u * (three - two * u); };
  auto linear = linearLanes;
  const Lanes4 sx = sCurve(rx0);
  const Lanes4 sy = sCurve(ry0);
  const Lanes4 sz = sCurve(rz0);

  const Lanes4 c = linear(sy, linear(sx, at(b00, bz0, rx0, ry0, rz0), at(b10, bz0, rx1, ry0, rz0)),
                          linear(sx, at(b01, bz0, rx0, ry1, rz0), at(b11, bz0, rx1, ry1, rz0)));
  const Lanes4 d = linear(sy, linear(sx, at(b00, bz1, rx0, ry0, rz1), at(b10, bz1, rx1, ry0, rz1)),
                          linear(sx, at(b01, bz1, rx0, ry1, rz1), at(b11, bz1, rx1, ry1, rz1)));
  const Lanes4 result = linear(sz, c, d);
  for (int l = 0; l < 4; ++l) out[l] = result[l];
}
#pragma GCC pop_options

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
