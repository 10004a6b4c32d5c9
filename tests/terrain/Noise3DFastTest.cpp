/*
 * Exercises Noise3DFast, a seeded lattice noise that is zero at integer points and repeats every
 * 2048 units through a 2048-entry permutation. get sums octaves, each at double the frequency and
 * with amplitude scaled by the persistence. getInt maps that sum into 0..max-1, and getChance
 * turns the noise into a keyed yes/no draw. The tests pin determinism across instances and across
 * a forked process, finite output for far coordinates, and exact bit agreement between the two-
 * and four-point paths and single-point noise().
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "terrain/DoubleLanes.h"
#include "terrain/Noise3DFast.h"

namespace {

// Points come from a 6000-unit cube drawn by a seeded mt19937_64, so every run and every process
// sees the same points.
std::vector<glm::dvec3> samplePoints(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-3000.0, 3000.0);
  std::vector<glm::dvec3> points;
  for (int i = 0; i < count; ++i) points.emplace_back(u(rng), u(rng), u(rng));
  return points;
}

TEST(Noise3DFast, IsZeroAtLatticePointsAndRepeatsEvery2048) {
  const Noise3DFast noise(1234, 0.5);
  for (int i = -20; i <= 20; ++i) {
    // Integer coordinates stay integer at every doubled octave frequency, so both the single noise
    // and the six-octave sum must be exactly zero.
    const glm::dvec3 lattice(i * 37, -i * 11 + 3, i * 101 - 7);
    EXPECT_EQ(noise.noise(lattice), 0.0);
    EXPECT_EQ(noise.get(lattice, 6), 0.0);
  }
  bool anyNonZero = false;
  for (int i = 0; i < 100; ++i) {
    // Fractions exactly representable, so that shifted coordinates give the same fractions.
    const glm::dvec3 p(i * 0.375 - 17.0, i * 0.625 + 3.0, 100.0 - i * 0.125);
    const double v = noise.noise(p);
    anyNonZero |= v != 0.0;
    // Single-octave values stay within ±1.5.
    EXPECT_LE(std::abs(v), 1.5);
    EXPECT_EQ(noise.noise(p + glm::dvec3(2048, 0, 0)), v);
    EXPECT_EQ(noise.noise(p + glm::dvec3(0, -2048, 0)), v);
    // An offset of 4096 is two whole periods.
    EXPECT_EQ(noise.noise(p + glm::dvec3(0, 0, 4096)), v);
  }
  EXPECT_TRUE(anyNonZero);
}

TEST(Noise3DFast, PermutationStaysAPermutationAndRepeats) {
  const Noise3DFast noise(-77, 0.5);
  std::vector<uint32_t> entries;
  // The first 2048 entries, once sorted, must be exactly 0..2047. Indices past 2047 must repeat
  // from the start.
  for (int i = 0; i < 2048; ++i) entries.push_back(noise.permutationEntry(i));
  std::sort(entries.begin(), entries.end());
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(entries[i], i);
  for (int i = 0; i < 2050; ++i) ASSERT_EQ(noise.permutationEntry(2048 + i), noise.permutationEntry(i));
  // A real of exactly 1 must not reach past the shuffled entries.
  EXPECT_EQ(Noise3DFast::shuffleIndexForReal(1.0), 2047);
  EXPECT_EQ(Noise3DFast::shuffleIndexForReal(0.0), 0);
  // A real is scaled by 2048 and clamped to 2047, so 0.5 gives 1024 and 0.99999 gives 2047.
  EXPECT_EQ(Noise3DFast::shuffleIndexForReal(0.99999), 2047);
  EXPECT_EQ(Noise3DFast::shuffleIndexForReal(0.5), 1024);
}

TEST(Noise3DFast, OctaveSum) {
  const Noise3DFast noise(99, 0.5);
  for (const glm::dvec3& p : samplePoints(50, 1)) {
    const double one = noise.noise(p);
    EXPECT_EQ(noise.get(p, 0), one);
    EXPECT_EQ(noise.get(p, 1), one);
    // An octave count of 1 or less, including 0 and negatives, gives the single noise.
    EXPECT_EQ(noise.get(p, -3), one);
    // The second octave samples at double the coordinates, weighted by the persistence 0.5.
    EXPECT_EQ(noise.get(p, 2), one + 0.5 * noise.noise(p * 2.0));
  }
}

TEST(Noise3DFast, EqualSeedsGiveEqualValuesAndOtherSeedsDiffer) {
  const Noise3DFast a(42, 0.825), b(42, 0.825), c(43, 0.825);
  int differing = 0;
  for (const glm::dvec3& p : samplePoints(200, 2)) {
    EXPECT_EQ(a.get(p, 6), b.get(p, 6));
    differing += a.get(p, 6) != c.get(p, 6);
  }
  // A seed one apart must change nearly every value, at least 191 of 200.
  EXPECT_GT(differing, 190);
}

TEST(Noise3DFast, EqualSeedsGiveBitIdenticalValuesInAnotherProcess) {
  const std::vector<glm::dvec3> points = samplePoints(256, 3);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child builds its own generator in a separate process, so any value that depended on that
  // process's own state would show up as a bit difference.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const Noise3DFast noise(29214, 0.825);
    std::vector<double> values;
    for (const glm::dvec3& p : points) values.push_back(noise.get(p, 6));
    const size_t bytes = values.size() * sizeof(double);
    // _exit skips atexit handlers and static destructors in the child. A short write makes the
    // exit status 1.
    _exit(write(fds[1], values.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<double> fromChild(points.size());
  size_t got = 0;
  const size_t want = fromChild.size() * sizeof(double);
  while (got < want) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(fromChild.data()) + got, want - got);
    // Zero means end of file and a negative value means an error; either way the length check
    // below then fails.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, want);
  const Noise3DFast noise(29214, 0.825);
  for (size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint64_t>(noise.get(points[i], 6)), std::bit_cast<uint64_t>(fromChild[i]));
}

TEST(Noise3DFast, GetIntStaysInRange) {
  // A large persistence gives sums far outside -1..1.
  const Noise3DFast noise(7, 3.0);
  bool sawLow = false, sawHigh = false;
  for (const glm::dvec3& p : samplePoints(2000, 4)) {
    const double sum = noise.get(p, 4);
    // A maximum of 1 or 0 leaves only the value 0.
    EXPECT_EQ(noise.getInt(p, 4, 1), 0u);
    EXPECT_EQ(noise.getInt(p, 4, 0), 0u);
    const uint32_t v = noise.getInt(p, 4, 10);
    EXPECT_LT(v, 10u);
    if (sum < -1.0) {
      // The sum maps as (sum + 1) / 2 * max, clamped to 0..max-1. A sum below -1 gives 0, and a
      // sum of 1 or more gives 9 when max is 10.
      EXPECT_EQ(v, 0u);
      sawLow = true;
    }
    if (sum >= 1.0) {
      EXPECT_EQ(v, 9u);
      sawHigh = true;
    }
    // A maximum above 2^31 still maps the middle of the range into the middle.
    const uint32_t wide = noise.getInt(p, 4, 4000000000u);
    if (sum > -0.9 && sum < 0.9) {
      // With max 4e9, a sum of 0 must give about 2e9 to within 1, which the mapping only meets if
      // it holds the product without signed 32-bit overflow.
      EXPECT_NEAR(static_cast<double>(wide), (sum + 1.0) * 0.5 * 4e9, 1.0);
    }
  }
  EXPECT_TRUE(sawLow);
  EXPECT_TRUE(sawHigh);
}

TEST(Noise3DFast, FarCoordinatesStayDefined) {
  const Noise3DFast noise(5, 0.5);
  const double far[] = {-4096.5, -1e12, 1e300, -1e300, INFINITY, -INFINITY, NAN, 3e9};
  for (double x : far) {
    const double v = noise.noise(glm::dvec3(x, 0.25, 0.75));
    if (std::isfinite(x)) {
      // Only finite inputs must give finite output; infinities and NaN need only return.
      EXPECT_TRUE(std::isfinite(v)) << x;
    }
  }
}

TEST(Noise3DFast, PairAndQuadGiveTheBitsOfEachPointAlone) {
  // Two (and, where the processor has AVX2, four) points at once, each lane the bits of noise()
  // alone: ordinary points (also negative and on lattice planes), and groups where one or more
  // coordinates leave the truncation's range or are not numbers, which noise() handles apart.
  const Noise3DFast noise(4321, 0.825);
  std::vector<glm::dvec3> points = samplePoints(400, 3);
  // Integer x lies on lattice planes, and these points also reach negative coordinates.
  for (int i = -3; i <= 3; ++i) points.emplace_back(i * 17.0, 0.5 - i, -4096.0 + i * 0.25);
  // The last two finite ones give t = -2^31 and 2^31 - 0.5, just outside the truncation's range.
  const double outside[] = {-4096.5, -1e12, 1e300, INFINITY, NAN, 3e9, -2147487744.0, 2147479551.5};
  for (const double far : outside) {
    points.emplace_back(far, 1.25, -3.5);
    points.emplace_back(0.75, far, 2.0);
    points.emplace_back(-1.5, 0.25, far);
  }
  auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  for (size_t i = 0; i < points.size(); ++i) {
    // Each point is paired with itself, its neighbour and a scattered partner, so both lanes see
    // all kinds of inputs.
    for (const size_t j : {i, (i + 1) % points.size(), (i * 7 + 3) % points.size()}) {
      double pair[2];
      noise.noisePair(points[i], points[j], pair);
      ASSERT_EQ(bits(pair[0]), bits(noise.noise(points[i]))) << i << " with " << j;
      ASSERT_EQ(bits(pair[1]), bits(noise.noise(points[j]))) << j << " with " << i;
    }
  }
  // The four-point path is checked only when four lanes are allowed.
  if (!allowFourLanes(true)) return;
  for (size_t i = 0; i < points.size(); ++i) {
    const size_t n = points.size();
    const glm::dvec3 quad[4] = {points[i], points[(i + 1) % n], points[(i * 7 + 3) % n],
                                points[(n - 1 - i)]};
    double out[4];
    noise.noiseQuad(quad, out);
    for (int l = 0; l < 4; ++l) {
      ASSERT_EQ(bits(out[l]), bits(noise.noise(quad[l]))) << "lane " << l << " of group " << i;
    }
  }
}

TEST(Noise3DFast, ChanceFollowsTheRatioAndAZeroRangeIsNever) {
  const Noise3DFast noise(321, 0.5);
  // A point where the noise is strong enough for the full weight (|v| above about 0.36).
  glm::dvec3 strong(0.0);
  bool found = false;
  for (const glm::dvec3& p : samplePoints(20000, 5)) {
    if (std::abs(noise.get(p, 1)) > 0.4) {
      strong = p;
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  int hits = 0;
  for (uint64_t key = 0; key < 20000; ++key) {
    // Numerator 1 over denominator 4 at full weight should succeed about a quarter of the time. A
    // numerator or a denominator of 0 must never succeed.
    hits += noise.getChance(strong, 1, 1, 4, key * 0x9E3779B97F4A7C15ULL, 17);
    EXPECT_FALSE(noise.getChance(strong, 1, 0, 4, key, 17));
    EXPECT_FALSE(noise.getChance(strong, 1, 3, 0, key, 17));
  }
  EXPECT_NEAR(hits / 20000.0, 0.25, 0.02);
  // Where the noise is 0 the weight is 0.
  EXPECT_FALSE(noise.getChance(glm::dvec3(3, 4, 5), 1, 4, 4, 1, 1));
}

}  // namespace
