// The fixed star table the globe view's sky and the world's sky share.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "render/StarTable.h"

TEST(StarTable, FixedRowsUnitDirectionsAndFallingBrightness) {
  const auto& table = starTable();
  struct Row {
    size_t index;
    glm::vec4 value;
  };
  const Row rows[] = {{0, {-0.939228f, -0.287580f, 0.187481f, 8.43f}},
                      {1, {-0.602741f, -0.795428f, 0.063222f, 7.62f}},
                      {4095, {-0.272725f, 0.429850f, -0.860726f, 1.19f}}};
  for (const Row& row : rows) {
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(table[row.index][k], row.value[k]) << row.index;
  }
  std::set<std::tuple<float, float, float>> directions;
  for (size_t i = 0; i < kStarCount; ++i) {
    const glm::vec4& s = table[i];
    ASSERT_NEAR(std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z), 1.0, 1e-5) << i;
    if (i > 0) {
      ASSERT_LE(s.w, table[i - 1].w) << i;
    }
    directions.insert({s.x, s.y, s.z});
  }
  EXPECT_EQ(directions.size(), kStarCount) << "every star has its own direction";
  // Stars spread over the whole sky: both hemispheres of every axis hold about half.
  for (int axis = 0; axis < 3; ++axis) {
    size_t positive = 0;
    for (const glm::vec4& s : table) positive += s[axis] > 0.0f ? 1 : 0;
    EXPECT_NEAR(static_cast<double>(positive) / kStarCount, 0.5, 0.05) << axis;
  }
}
