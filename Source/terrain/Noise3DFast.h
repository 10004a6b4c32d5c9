#pragma once
// The engine's seeded 3-D gradient noise: classic gradient noise over a lattice of 2048 cells per
// axis, its permutation and gradients drawn from an MT19937 generator seeded with the noise's seed,
// and an octave sum with a fixed persistence. Equal seed and persistence give equal values on every
// machine and thread. Queries only read the tables, so several threads may query one noise.

#include <cstdint>
#include <memory>
#include <random>

#include <glm/vec3.hpp>

class Noise3DFast {
 public:
  static constexpr int kLatticeSize = 2048;
  static constexpr int kTableSize = kLatticeSize + kLatticeSize + 2;  // 4098

  Noise3DFast(int seed, double persistence);

  // One octave at the point; 0 at every lattice point, period 2048 along each axis.
  double noise(const glm::dvec3& point) const;
  // noise() at two points at once, out[0] at a and out[1] at b: each is computed with the same
  // operations as noise() alone (the same bits), side by side in the lanes of one vector.
  void noisePair(const glm::dvec3& a, const glm::dvec3& b, double out[2]) const;
  // noise() at four points at once, out[l] at points[l], in the lanes of one AVX2 vector: only
  // where fourLanesInUse() (DoubleLanes.h) says so.
  void noiseQuad(const glm::dvec3 points[4], double out[4]) const;
  // Sum of `octaves` octaves (one when octaves <= 1): the point doubles and the amplitude is
  // multiplied by the persistence from one octave to the next. Not normalised.
  double get(glm::dvec3 point, int octaves) const;
  // get() mapped to 0..max-1 (0 when max is 0).
  uint32_t getInt(const glm::dvec3& point, int octaves, uint32_t max) const;
  // A noise-weighted chance for the object `key`: roughly w * chance / range of the keys pass,
  // with w from the noise at the point. A range whose bucket count (range * 1000) is 0 gives false.
  bool getChance(const glm::dvec3& point, int octaves, uint32_t chance, int range, uint64_t key,
                 int32_t seed) const;

  double persistence() const { return persistence_; }

  // Shuffle partner 0-2047 for a random real in [0, 1]: truncate(2048 r), with r = 1 (which would
  // give 2048, past the entries being shuffled) taken as the last entry.
  static int shuffleIndexForReal(double r) {
    const int j = static_cast<int>(2048.0 * r);
    return j > kLatticeSize - 1 ? kLatticeSize - 1 : j;
  }
  // Entry i of the permutation table (0-4097).
  uint32_t permutationEntry(int i) const { return perm_[i]; }

 private:
  // Kept for the record of how the tables were drawn; only construction advances it.
  std::mt19937 generator_;
  double persistence_;
  std::unique_ptr<uint32_t[]> perm_;
  std::unique_ptr<glm::dvec3[]> grad_;
};
