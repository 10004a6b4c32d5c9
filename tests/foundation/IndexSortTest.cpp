// Sorting a whole index list by the doubles it selects: the exact ascending order, with equal values
// in their incoming order, also where values agree in every leading bit the keys carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "foundation/IndexSort.h"

namespace {

// The reference: a stable sort by value with NaN last.
std::vector<uint32_t> referenceOrder(const std::vector<double>& values, std::vector<uint32_t> indices) {
  std::stable_sort(indices.begin(), indices.end(), [&](uint32_t a, uint32_t b) {
    const double x = values[a], y = values[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  return indices;
}

std::vector<double> randomValues(size_t count, double low, double high, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> pick(low, high);
  std::vector<double> values(count);
  for (double& v : values) v = pick(random);
  return values;
}

// Values that agree in their leading 40 bits and differ only in the last bits, shuffled: a key with
// the position in its low bits cannot tell them apart, the full comparison must.
std::vector<double> nearTies(size_t count) {
  std::vector<double> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = 1.5 + double(i % 97) * std::ldexp(1.0, -52) + double(i / 97) * 0.25;
  std::shuffle(values.begin(), values.end(), std::mt19937(3));
  return values;
}

TEST(SortAllIndicesByValue, GivesTheExactAscendingOrderWithEqualValuesInIncomingOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  std::vector<double> repeated(3000);
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = double((i * 7919) % 13);
  const Case cases[] = {
      {"empty", {}},
      {"one", {4.0}},
      {"descending", {9.0, 7.0, 5.0, 3.0, 1.0, -1.0}},
      {"signs, zeros and infinities", {0.5, -3.0, 0.0, -0.0, inf, -inf, 1e-300, -1e-300, 8.25, 0.5}},
      {"NaN ends last", {2.0, nan, -1.0, nan, 0.0}},
      {"squared distances as the lights give them", randomValues(1000, 0.0, 1.7e-7, 5)},
      {"wide range with negatives", randomValues(4096, -1e12, 1e12, 9)},
      {"few distinct values", repeated},
      {"near ties", nearTies(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> indices(c.values.size());
    std::iota(indices.begin(), indices.end(), 0u);
    // A shuffled incoming order: ties must keep it, not the identity.
    std::shuffle(indices.begin(), indices.end(), std::mt19937(17));
    const std::vector<uint32_t> expected = referenceOrder(c.values, indices);
    sortAllIndicesByValue(c.values, indices);
    EXPECT_EQ(indices, expected);
  }
}

TEST(SortAllIndicesByValue, SortsIndicesIntoALargerValueList) {
  // The indices select a part of the values, as a caller's subset would.
  const std::vector<double> values = randomValues(200, -5.0, 5.0, 21);
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < 200; i += 3) indices.push_back(i);
  const std::vector<uint32_t> expected = referenceOrder(values, indices);
  sortAllIndicesByValue(values, indices);
  EXPECT_EQ(indices, expected);
}

}  // namespace
