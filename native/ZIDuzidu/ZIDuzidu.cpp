// ZIDuzidu: seeded gradient noise, seeded random generators, a vector helper and the log hook
// through which native libraries write to the engine's log.
//
// Everything is handle-based and deterministic for a seed: server, client and planet preview
// create their own handles with the same seed and must get bit-identical values. The only global
// state is the log hook. A noise handle is read-only after creation, so any number of threads may
// query it at once; a random generator advances with every draw and belongs to one thread at a time.

#include "NativeInterface.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <new>

namespace {

std::atomic<qbLogFunction> logHook{nullptr};

// The published MT19937 generator with its reference seeding from a 32-bit seed.
class MersenneTwister {
 public:
  explicit MersenneTwister(uint32_t seed) {
    state_[0] = seed;
    for (uint32_t i = 1; i < kSize; ++i) {
      state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    }
    next_ = kSize;
  }

  uint32_t next() {
    if (next_ >= kSize) refill();
    uint32_t y = state_[next_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

  // A random real in [0, 1], both ends included.
  double nextClosed() { return static_cast<double>(next()) * (1.0 / 4294967295.0); }

 private:
  static constexpr uint32_t kSize = 624;
  static constexpr uint32_t kShift = 397;

  void refill() {
    for (uint32_t i = 0; i < kSize; ++i) {
      uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % kSize] & 0x7fffffffu);
      uint32_t v = state_[(i + kShift) % kSize] ^ (y >> 1);
      if (y & 1u) v ^= 0x9908b0dfu;
      state_[i] = v;
    }
    next_ = 0;
  }

  uint32_t state_[kSize];
  uint32_t next_;
};

constexpr int kLattice = 2048;
constexpr int kTableSize = kLattice * 2 + 2;  // 2048 entries, then the first 2050 again

}  // namespace

// Perlin's classic gradient noise over a lattice of 2048 cells per axis; permutation and gradients
// come from MT19937 seeded with the noise's seed. The tables repeat their first 2050 entries so the
// lattice lookups (at most 4094) need no wrap.
struct qbNoise {
  double persistence = 0.0;
  uint32_t perm[kTableSize];
  double grad[kTableSize][3];

  qbNoise(int32_t seed, double persistenceValue) : persistence(persistenceValue) {
    MersenneTwister twister(static_cast<uint32_t>(seed));
    for (int i = 0; i < kLattice; ++i) {
      perm[i] = static_cast<uint32_t>(i);
      double v[3];
      for (double& c : v) c = (4096.0 * twister.nextClosed() - 2048.0) * 0.00048828125;
      double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (length > 0.0) {
        for (double& c : v) c /= length;
      }
      grad[i][0] = v[0];
      grad[i][1] = v[1];
      grad[i][2] = v[2];
    }
    for (int i = kLattice - 1; i > 0; --i) {
      // A random real of exactly 1 would give index 2048; it takes the last shuffled slot instead.
      int j = static_cast<int>(static_cast<double>(kLattice) * twister.nextClosed());
      if (j > kLattice - 1) j = kLattice - 1;
      uint32_t swap = perm[i];
      perm[i] = perm[j];
      perm[j] = swap;
    }
    for (int i = 0; i < kLattice + 2; ++i) {
      perm[kLattice + i] = perm[i];
      grad[kLattice + i][0] = grad[i][0];
      grad[kLattice + i][1] = grad[i][1];
      grad[kLattice + i][2] = grad[i][2];
    }
  }

  // Lattice cell and fraction of one coordinate. Rounding down (rather than truncating) keeps the
  // cells right for coordinates at or below -4096, and the cell is reduced with fmod so any finite
  // coordinate maps into the lattice.
  static void cell(double coordinate, int& b0, int& b1, double& r0, double& r1) {
    double t = coordinate + 4096.0;
    double whole = std::floor(t);
    r0 = t - whole;
    r1 = r0 - 1.0;
    if (std::fabs(whole) < 9.0e15) {
      // A whole number that an integer holds exactly: its low bits are the reduced cell (the same
      // cell as below, without the general fmod).
      b0 = static_cast<int>(static_cast<int64_t>(whole) & (kLattice - 1));
    } else {
      double wrapped = std::fmod(whole, static_cast<double>(kLattice));
      if (wrapped < 0.0) wrapped += kLattice;
      b0 = static_cast<int>(wrapped) & (kLattice - 1);
    }
    b1 = (b0 + 1) & (kLattice - 1);
  }

  static double s(double u) { return u * u * (3.0 - 2.0 * u); }
  static double lerp(double t, double a, double b) { return a + t * (b - a); }
  double at(uint32_t index, double u, double v, double w) const {
    const double* g = grad[index];
    return g[0] * u + g[1] * v + g[2] * w;
  }

  double octave(const double p[3]) const {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return 0.0;
    int bx0, bx1, by0, by1, bz0, bz1;
    double rx0, rx1, ry0, ry1, rz0, rz1;
    cell(p[0], bx0, bx1, rx0, rx1);
    cell(p[1], by0, by1, ry0, ry1);
    cell(p[2], bz0, bz1, rz0, rz1);
    uint32_t i = perm[bx0];
    uint32_t j = perm[bx1];
    uint32_t b00 = perm[i + by0];
    uint32_t b10 = perm[j + by0];
    uint32_t b01 = perm[i + by1];
    uint32_t b11 = perm[j + by1];
    double sx = s(rx0), sy = s(ry0), sz = s(rz0);
    double c = lerp(sy, lerp(sx, at(b00 + bz0, rx0, ry0, rz0), at(b10 + bz0, rx1, ry0, rz0)),
                    lerp(sx, at(b01 + bz0, rx0, ry1, rz0), at(b11 + bz0, rx1, ry1, rz0)));
    double d = lerp(sy, lerp(sx, at(b00 + bz1, rx0, ry0, rz1), at(b10 + bz1, rx1, ry0, rz1)),
                    lerp(sx, at(b01 + bz1, rx0, ry1, rz1), at(b11 + bz1, rx1, ry1, rz1)));
    return lerp(sz, c, d);
  }

  double get(const double point[3], int32_t octaves) const {
    double p[3] = {point[0], point[1], point[2]};
    if (octaves <= 1) return octave(p);
    double sum = 0.0;
    double amplitude = 1.0;
    for (int32_t o = 0; o < octaves; ++o) {
      sum += amplitude * octave(p);
      p[0] *= 2.0;
      p[1] *= 2.0;
      p[2] *= 2.0;
      amplitude *= persistence;
    }
    return sum;
  }
};

struct qbRand {
  MersenneTwister twister;
  explicit qbRand(int32_t seed) : twister(static_cast<uint32_t>(seed)) {}
};

static_assert(kTableSize == 4098, "tables hold 4098 entries");

void qbSetLogFunction(qbLogFunction function) { logHook.store(function); }

void qbLog(const char* format, ...) {
  qbLogFunction hook = logHook.load();
  if (!hook || !format) return;
  va_list args;
  va_start(args, format);
  hook(format, args);
  va_end(args);
}

qbNoise* qbNoiseNew(int32_t seed, double persistence) {
  return new (std::nothrow) qbNoise(seed, persistence);
}

double qbNoiseGet(const qbNoise* noise, const double* point, int32_t octaves) {
  if (!noise || !point) return 0.0;
  return noise->get(point, octaves);
}

void qbNoiseDelete(qbNoise* noise) { delete noise; }

qbRand* qbRandNew(int32_t seed) { return new (std::nothrow) qbRand(seed); }

void qbRandDelete(qbRand* rand) { delete rand; }

uint32_t qbRandGetUInt32(qbRand* rand) { return rand ? rand->twister.next() : 0u; }

double qbRandGetDouble(qbRand* rand) {
  if (!rand) return 0.0;
  // 53 random bits from two draws, in [0, 1).
  uint64_t high = rand->twister.next() >> 5;
  uint64_t low = rand->twister.next() >> 6;
  return static_cast<double>(high * 67108864u + low) * (1.0 / 9007199254740992.0);
}

double* qbVec3Mul(double* out, const double* in, double factor) {
  if (!out || !in) return out;
  double x = in[0] * factor, y = in[1] * factor, z = in[2] * factor;
  out[0] = x;
  out[1] = y;
  out[2] = z;
  return out;
}
