#include "render/StarTable.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

namespace {

// The brightest two stars and the faintest one are fixed; the others lie on a golden-angle spiral
// over the sphere, their brightness falling off as a cube from the second star's to the last's.
constexpr glm::vec4 kFirst(-0.939228f, -0.287580f, 0.187481f, 8.43f);
constexpr glm::vec4 kSecond(-0.602741f, -0.795428f, 0.063222f, 7.62f);
constexpr glm::vec4 kLast(-0.272725f, 0.429850f, -0.860726f, 1.19f);

std::array<glm::vec4, kStarCount> buildStarTable() {
  std::array<glm::vec4, kStarCount> table{};
  table[0] = kFirst;
  table[1] = kSecond;
  table[kStarCount - 1] = kLast;
  const double goldenAngle = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
  const double n = static_cast<double>(kStarCount - 3);
  for (size_t i = 2; i + 1 < kStarCount; ++i) {
    const double k = static_cast<double>(i - 2);
    // A scrambled spiral index, so that neighbouring brightness values are far apart in the sky.
    const double s = std::fmod(k * 1597.0, n);
    const double y = 1.0 - 2.0 * (s + 0.5) / n;
    const double radius = std::sqrt(std::max(0.0, 1.0 - y * y));
    const double angle = goldenAngle * s;
    const glm::dvec3 d = glm::normalize(glm::dvec3(std::cos(angle) * radius, y, std::sin(angle) * radius));
    const double t = (static_cast<double>(i) - 1.0) / static_cast<double>(kStarCount - 2);
    const double w = 1.19 + (7.62 - 1.19) * std::pow(1.0 - t, 3.0);
    table[i] = glm::vec4(static_cast<float>(d.x), static_cast<float>(d.y), static_cast<float>(d.z),
                         static_cast<float>(w));
  }
  return table;
}

}  // namespace

const std::array<glm::vec4, kStarCount>& starTable() {
  static const std::array<glm::vec4, kStarCount> table = buildStarTable();
  return table;
}
