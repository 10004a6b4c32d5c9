#pragma once
// Products of affine 4x4 transforms: matrices whose bottom row is (0, 0, 0, 1). Camera and light
// views, object placements and the view trees' layout and window transforms are affine; a
// projection is not. Header only; pure functions for any thread.

#include <glm/mat4x4.hpp>

// Whether m's bottom row is exactly (0, 0, 0, 1).
inline bool isAffineTransform(const glm::dmat4& m) {
  return m[0][3] == 0.0 && m[1][3] == 0.0 && m[2][3] == 0.0 && m[3][3] == 1.0;
}

// a · b for two affine transforms: the full product's sums in the same order, without the terms
// of the bottom row's zeros. Every entry equals the full product's (an exact zero may differ in
// its sign); the bottom row is (0, 0, 0, 1).
inline glm::dmat4 affineProduct(const glm::dmat4& a, const glm::dmat4& b) {
  const glm::dvec3 a0(a[0]), a1(a[1]), a2(a[2]);
  glm::dmat4 r;
  for (int c = 0; c < 3; ++c) r[c] = glm::dvec4(a0 * b[c][0] + a1 * b[c][1] + a2 * b[c][2], 0.0);
  r[3] = glm::dvec4(a0 * b[3][0] + a1 * b[3][1] + a2 * b[3][2] + glm::dvec3(a[3]), 1.0);
  return r;
}
