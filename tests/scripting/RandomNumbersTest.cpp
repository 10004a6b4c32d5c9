/*
 * Pins RandomNumberGenerator's outputs to fixed hash values and checks how it adds its own seed to
 * each call's seed argument. Other checks cover how script numbers wrap to 32 bits, how positions
 * are quantised, that results stay in range and that empty integer ranges are refused. The last
 * test computes a sample of values here, on another thread and in a forked child process read back
 * through a pipe, and compares them to show that results depend only on the seed.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "scripting/RandomNumbers.h"

namespace {

// Values are a 32-bit hash divided by 2^32 - 1, so they run from 0 to 1 inclusive; for example,
// 3725055601 / 4294967295 ≈ 0.8673.
constexpr double kRange = 4294967295.0;
constexpr uint64_t kID = 0x0123456789abcdefull;

// Expected hashes below come from an independent MurmurHash3 x86_32 implementation.
TEST(RandomNumberGenerator, MatchesTheReferenceHashes) {
  const uint32_t seed = RandomNumberGenerator::seedFromText("pelmora world");
  EXPECT_EQ(seed, 2380314971u);
  RandomNumberGenerator rng(seed);
  EXPECT_EQ(rng.valueForPosition(0, 0, 0, 0), 3725055601u / kRange);  // 24 zero bytes
  EXPECT_EQ(rng.valueForPosition(0.25, -0.5, 0.75, 3), 661399066u / kRange);
  EXPECT_EQ(rng.valueForUniqueID(kID, 7), 2213042290u / kRange);
  EXPECT_EQ(rng.valueForSeed(11), 1748390924u / kRange);
  EXPECT_EQ(rng.integerForUniqueID(kID, 7, 1000), 290u);
  EXPECT_EQ(rng.integerForSeed(11, 37), 33u);

  // The seed sums wrap at 32 bits, except the 64-bit key of valueForSeed.
  RandomNumberGenerator top(0xffffffffu);
  EXPECT_EQ(top.valueForSeed(1), 340709066u / kRange);
  EXPECT_EQ(top.integerForSeed(1, 1000), 783u);
}

TEST(RandomNumberGenerator, SeedArgumentAddsToTheObjectsSeed) {
  RandomNumberGenerator five(5), six(6);
  // The seed argument is added to the object's seed: 5 + 1 and 6 + 0 both give 6, so the keys and
  // the results match.
  EXPECT_EQ(five.valueForPosition(0.1, 0.2, 0.3, 1), six.valueForPosition(0.1, 0.2, 0.3, 0));
  EXPECT_EQ(five.valueForUniqueID(kID, 1), six.valueForUniqueID(kID, 0));
  EXPECT_EQ(five.integerForUniqueID(kID, 1, 1u << 30), six.integerForUniqueID(kID, 0, 1u << 30));
  // These also put the object's seed into the key.
  EXPECT_NE(five.valueForSeed(1), six.valueForSeed(0));
  EXPECT_NE(five.integerForSeed(1, 1u << 30), six.integerForSeed(0, 1u << 30));
}

TEST(RandomNumberGenerator, PositionsAreQuantisedTowardZero) {
  RandomNumberGenerator rng(99);
  const double zero = rng.valueForPosition(0, 0, 0, 4);
  // Offsets of up to 9e-8 on either side fall into the origin's cell, because truncation toward
  // zero sends small negatives to zero as well as small positives.
  EXPECT_EQ(rng.valueForPosition(-0.00000001, 0.00000001, 0.00000009, 4), zero);
  EXPECT_EQ(rng.valueForPosition(0.30000000001, 0, 0, 4), rng.valueForPosition(0.3, 0, 0, 4));
  EXPECT_NE(rng.valueForPosition(0.3000002, 0, 0, 4), rng.valueForPosition(0.3, 0, 0, 4));
  // -0.3 and 0.3 truncate to cells of opposite sign, so the sign still separates them.
  EXPECT_NE(rng.valueForPosition(-0.3, 0, 0, 4), rng.valueForPosition(0.3, 0, 0, 4));
}

TEST(RandomNumberGenerator, CountsOfOneAndZero) {
  for (uint32_t seed : {0u, 1u, 12345u, 0xffffffffu}) {
    RandomNumberGenerator rng(seed);
    for (uint32_t k = 0; k < 50; ++k) {
      EXPECT_EQ(rng.integerForSeed(k, 1), 0u);
      EXPECT_EQ(rng.integerForUniqueID(kID + k, k, 1), 0u);
      // No integer lies in [0, 0): refused instead of a division by zero.
      EXPECT_FALSE(rng.integerForSeed(k, 0).has_value());
      EXPECT_FALSE(rng.integerForUniqueID(kID, k, 0).has_value());
    }
  }
}

TEST(RandomNumberGenerator, ValuesStayInTheirRanges) {
  RandomNumberGenerator rng(7);
  for (uint32_t i = 0; i < 2000; ++i) {
    double v = rng.valueForUniqueID(i, i);
    EXPECT_GE(v, 0.0);
    // LE, not LT: a hash of 2^32 - 1 divided by kRange gives exactly 1.0.
    EXPECT_LE(v, 1.0);
    // Integers stay below their count, from 0 to 16 for a count of 17.
    EXPECT_LT(*rng.integerForUniqueID(i, 3, 17), 17u);
    EXPECT_LT(*rng.integerForSeed(i, 5), 5u);
  }
}

TEST(RandomNumberGenerator, ScriptNumbersWrapToUnsigned32Bits) {
  struct Case {
    double number;
    uint32_t expected;
  };
  // Worked cases: 3.9 truncates to 3, -1 wraps to 2^32 - 1, -2.5 truncates to -2 and wraps to
  // 0xfffffffe, and NaN gives 0.
  const Case cases[] = {
      {0, 0},
      {3.9, 3},
      {-1, 0xffffffffu},
      {4294967296.0 + 5, 5},
      {-2.5, 0xfffffffeu},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, 0xffffffffu},   // clamped to the largest 64-bit integer first
      {-1e300, 0},            // clamped to the smallest
  };
  for (const Case& c : cases) EXPECT_EQ(RandomNumberGenerator::wrapToUInt32(c.number), c.expected) << c.number;

  // Coordinates outside the 64-bit range still give a defined value.
  RandomNumberGenerator rng(1);
  // Calling twice with NaN and ±1e300 must give the same result, so such coordinates map to a
  // fixed key.
  double huge = rng.valueForPosition(1e300, -1e300, std::nan(""), 0);
  EXPECT_EQ(huge, rng.valueForPosition(1e300, -1e300, std::nan(""), 0));
  EXPECT_GE(huge, 0.0);
}

TEST(RandomNumberGenerator, RandomHashStringsAreFreshSha1Texts) {
  RandomNumberGenerator rng(42);
  std::string first = rng.randomHashString();
  std::string second = rng.randomHashString();
  for (const std::string& text : {first, second}) {
    ASSERT_EQ(text.size(), 40u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  EXPECT_NE(first, second);
}

// Calls all five hashing methods with varied arguments, giving 500 values in a fixed order;
// integer results are stored as doubles, which holds them exactly.
std::vector<double> sampleValues(uint32_t seed) {
  RandomNumberGenerator rng(seed);
  std::vector<double> values;
  for (uint32_t i = 0; i < 100; ++i) {
    values.push_back(rng.valueForPosition(i * 0.01, -0.5, 0.125 * i, i));
    values.push_back(rng.valueForUniqueID(kID * i, i));
    values.push_back(rng.valueForSeed(i));
    values.push_back(*rng.integerForUniqueID(kID + i, i, 1000 + i));
    values.push_back(*rng.integerForSeed(i, 7 + i));
  }
  return values;
}

TEST(RandomNumberGenerator, SameSeedGivesSameValuesOnOtherThreadsAndProcesses) {
  const uint32_t seed = RandomNumberGenerator::seedFromText("shared world seed");
  const std::vector<double> here = sampleValues(seed);

  std::vector<double> onThread;
  // The seed is derived again inside the thread, so seedFromText is compared across threads too.
  std::thread([&] { onThread = sampleValues(RandomNumberGenerator::seedFromText("shared world seed")); })
      .join();
  EXPECT_EQ(onThread, here);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child computes its own sample and writes the raw doubles to the pipe; its exit status is 1
  // when the write comes up short.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<double> values = sampleValues(RandomNumberGenerator::seedFromText("shared world seed"));
    size_t bytes = values.size() * sizeof(double);
    // _exit leaves without running the exit handlers and static destructors copied from the
    // parent, including those of the test framework.
    _exit(write(fds[1], values.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<double> inChild(here.size());
  size_t wanted = inChild.size() * sizeof(double), got = 0;
  // read may return fewer bytes than asked for, so it loops; end of file or an error stops the
  // loop, and the size check after waitpid catches a short read.
  while (got < wanted) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(inChild.data()) + got, wanted - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, wanted);
  EXPECT_EQ(inChild, here);
}

}  // namespace
