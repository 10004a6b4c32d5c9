/*
 * Tests the ZIDuzidu library through the function table returned by zidFunctions(), covering its
 * seeded random generator, lattice noise with octaves, vec3Mul and log hook. zid() is the single
 * entry to that table, Noise ties a noise handle to a scope, and samplePoints produces a fixed
 * sample for comparing seeds and threads. The log test also loads the library by path to call
 * qbLog directly.
 */
#include "scripting/ZIDuzidu.h"

#include "scripting/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

// Each call checks that the table is complete, so a missing symbol fails the test that used it;
// the table is still returned so the test can go on.
const ZIDuziduFunctions& zid() {
  const ZIDuziduFunctions& functions = zidFunctions();
  EXPECT_TRUE(functions.complete());
  return functions;
}

// Owns a noise handle for the length of a test.
struct Noise {
  // The handle is made here and deleted in the destructor, so a failed assertion does not leave it
  // behind.
  Noise(int32_t seed, double persistence) : handle(zid().noiseNew(seed, persistence)) {}
  ~Noise() { zid().noiseDelete(handle); }
  double get(double x, double y, double z, int32_t octaves) const {
    const double p[3] = {x, y, z};
    return zid().noiseGet(handle, p, octaves);
  }
  qbNoise* handle;
};

// The 4000 points follow a fixed curve and the octave count cycles through 1 to 6 (i = 7 gives 2),
// so equal arguments must reproduce the vector exactly.
std::vector<double> samplePoints(int32_t seed, double persistence) {
  Noise noise(seed, persistence);
  std::vector<double> values;
  for (int i = 0; i < 4000; ++i) {
    double t = i * 0.0137;
    values.push_back(noise.get(std::sin(t) * 3.1, t * 0.7 - 9.0, std::cos(t * 1.3) * 40.0, 1 + i % 6));
  }
  return values;
}

}  // namespace

TEST(ZIDuzidu, IsLoadedFromTheExecutableFolder) {
  EXPECT_TRUE(zid().complete());
  std::string path = zidLibraryPath();
  // The last 9 characters of the path must be the slash and the library name.
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.substr(path.size() - 9), "/ZIDuzidu");
}

TEST(ZIDuzidu, RandomGeneratorFollowsTheMersenneTwisterSequence) {
  // The cast to uint32_t lets the negative seed -7 seed the reference as 4294967289, so the
  // library must treat negative seeds the same way.
  for (int32_t seed : {5489, 0, -7, 2147483647}) {
    SCOPED_TRACE(seed);
    qbRand* rand = zid().randNew(seed);
    ASSERT_NE(rand, nullptr);
    std::mt19937 reference(static_cast<uint32_t>(seed));
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(zid().randGetUInt32(rand), reference()) << i;
    zid().randDelete(rand);
  }
  qbRand* rand = zid().randNew(5489);
  uint32_t last = 0;
  for (int i = 0; i < 10000; ++i) last = zid().randGetUInt32(rand);
  EXPECT_EQ(last, 4123659995u);  // the published check value
  zid().randDelete(rand);
}

TEST(ZIDuzidu, RandomRealsLieInTheHalfOpenUnitIntervalAndRepeatForASeed) {
  qbRand* a = zid().randNew(99);
  qbRand* b = zid().randNew(99);
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    double value = zid().randGetDouble(a);
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
    ASSERT_EQ(value, zid().randGetDouble(b));
    sum += value;
  }
  // The mean of 10000 uniform draws from [0, 1) should lie within 0.02 of 0.5.
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
  zid().randDelete(a);
  zid().randDelete(b);
}

// Integer points stay integer under the doubling of each octave, so every octave count gives zero
// there.
TEST(ZIDuzidu, NoiseIsZeroOnTheLatticeAndRepeatsEvery2048Cells) {
  Noise noise(1234, 0.625);
  for (int octaves : {1, 3, 6}) {
    EXPECT_EQ(noise.get(0, 0, 0, octaves), 0.0);
    EXPECT_EQ(noise.get(3, -17, 2047, octaves), 0.0);
    EXPECT_EQ(noise.get(-5000, 12, 9000, octaves), 0.0);
  }
  // Binary fractions keep the shifted coordinates exact.
  const double points[][3] = {{0.375, 0.625, 0.125}, {-5000.375, 3.5, 100.25}, {12.75, -0.5, -4096.125}};
  for (const auto& p : points) {
    double value = noise.get(p[0], p[1], p[2], 1);
    EXPECT_NE(value, 0.0);
    // The shifts are one period (±2048) or two (4096).
    EXPECT_EQ(noise.get(p[0] + 2048, p[1], p[2], 1), value);
    EXPECT_EQ(noise.get(p[0], p[1] - 2048, p[2], 1), value);
    EXPECT_EQ(noise.get(p[0], p[1], p[2] + 4096, 1), value);
  }
}

TEST(ZIDuzidu, OctavesSumWithThePersistence) {
  Noise noise(77, 0.5);
  const double x = 0.3, y = 1.7, z = -2.2;
  double one = noise.get(x, y, z, 1);
  // Octave counts of 0 or below act like 1.
  EXPECT_EQ(noise.get(x, y, z, 0), one);
  EXPECT_EQ(noise.get(x, y, z, -4), one);
  EXPECT_EQ(noise.get(x, y, z, 2), one + 0.5 * noise.get(2 * x, 2 * y, 2 * z, 1));
  // Each further octave doubles the coordinates and scales by the persistence, so with 0.5 three
  // octaves give f(p) + 0.5·f(2p) + 0.25·f(4p); summation order may round differently, hence
  // EXPECT_DOUBLE_EQ.
  double three = one + 0.5 * noise.get(2 * x, 2 * y, 2 * z, 1) + 0.25 * noise.get(4 * x, 4 * y, 4 * z, 1);
  EXPECT_DOUBLE_EQ(noise.get(x, y, z, 3), three);
}

TEST(ZIDuzidu, NoiseStaysBoundedAndVaries) {
  Noise noise(5, 0.625);
  double low = 0, high = 0;
  for (int i = 0; i < 20000; ++i) {
    double v = noise.get(i * 0.173, i * -0.071, i * 0.0113, 1);
    ASSERT_LE(std::fabs(v), 1.0);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // Values beyond ±0.3 show that the noise is not flat.
  EXPECT_LT(low, -0.3);
  EXPECT_GT(high, 0.3);
}

TEST(ZIDuzidu, BadNoiseInputsGiveZeroInsteadOfCrashing) {
  Noise noise(5, 0.625);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(noise.get(nan, 0.5, 0.5, 3), 0.0);
  EXPECT_EQ(noise.get(0.5, inf, 0.5, 1), 0.0);
  EXPECT_TRUE(std::isfinite(noise.get(1e300, 0.5, -1e300, 8)));
  const double p[3] = {0.5, 0.5, 0.5};
  EXPECT_EQ(zid().noiseGet(nullptr, p, 2), 0.0);
  EXPECT_EQ(zid().noiseGet(noise.handle, nullptr, 2), 0.0);
  zid().noiseDelete(nullptr);
  zid().randDelete(nullptr);
}

TEST(ZIDuzidu, EqualSeedsGiveBitIdenticalNoiseOnTwoThreads) {
  std::vector<double> first, second;
  std::thread a([&] { first = samplePoints(-31337, 0.625); });
  std::thread b([&] { second = samplePoints(-31337, 0.625); });
  a.join();
  b.join();
  ASSERT_EQ(first.size(), second.size());
  // memcmp compares the bits, not just equality within a tolerance.
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(double)), 0);
  EXPECT_NE(samplePoints(-31336, 0.625), first);
  EXPECT_NE(samplePoints(-31337, 0.5), first);
}

// The expected values come from the main thread first; each result vector is then written by one
// thread only while all three threads share the handle.
TEST(ZIDuzidu, OneNoiseHandleServesSeveralThreadsAtOnce) {
  Noise noise(8, 0.625);
  std::vector<double> expected;
  for (int i = 0; i < 5000; ++i) expected.push_back(noise.get(i * 0.01, 1.5, -i * 0.02, 4));
  std::vector<std::vector<double>> results(3);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) result.push_back(noise.get(i * 0.01, 1.5, -i * 0.02, 4));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(ZIDuzidu, Vec3MulScalesIntoTheOutVector) {
  const double in[3] = {1.5, -2.0, 0.25};
  double out[3] = {};
  EXPECT_EQ(zid().vec3Mul(out, in, 3070.5), out);
  EXPECT_EQ(out[0], 1.5 * 3070.5);
  EXPECT_EQ(out[1], -2.0 * 3070.5);
  EXPECT_EQ(out[2], 0.25 * 3070.5);
  double same[3] = {1, 2, 3};
  // The output array may alias the input.
  zid().vec3Mul(same, same, -2);  // in place
  EXPECT_EQ(same[0], -2.0);
  EXPECT_EQ(same[2], -6.0);
}

namespace {
std::vector<std::string> zidHookedLines;
// Lines longer than the 4096-byte buffer are cut short by vsnprintf.
void zidRecordingHook(const char* format, va_list args) {
  char buffer[4096];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  zidHookedLines.push_back(buffer);
}
}  // namespace

TEST(ZIDuzidu, LogGoesThroughTheHookOnlyWhenOneIsSet) {
  DynamicLibrary library(zidLibraryPath());
  qbLogFn log = nullptr;
  // qbLog is looked up by name because it takes varargs; only the line logged while the hook is
  // set may be recorded.
  ASSERT_TRUE(library.getSymbol("qbLog", log));
  zidHookedLines.clear();
  log("before any hook %d", 1);
  zid().setLogFunction(&zidRecordingHook);
  log("value %d %s %.2f", 5, "x", 0.5);
  zid().setLogFunction(nullptr);
  log("after the hook was removed");
  EXPECT_EQ(zidHookedLines, std::vector<std::string>{"value 5 x 0.50"});
}
