// The split-sum GGX table and the prefiltered procedural sky of the object reflection cube map.
// Both integrate the GGX distribution by importance sampling over a Hammersley point set, so the
// results are the same on every run and machine.
#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "TableGenerator.h"

namespace tablegen {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Point i of an n-point Hammersley set in [0, 1)^2.
void hammersley(uint32_t i, uint32_t n, double& x, double& y) {
  uint32_t bits = i;
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  x = double(i) / n;
  y = double(bits) * 2.3283064365386963e-10;
}

// A half vector around +Z distributed as GGX with the given alpha times cos(theta_h).
glm::dvec3 sampleGGX(double x, double y, double alpha) {
  const double phi = 2.0 * kPi * x;
  const double a2 = alpha * alpha;
  const double cosTheta = std::sqrt((1.0 - y) / (1.0 + (a2 - 1.0) * y));
  const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
  return {sinTheta * std::cos(phi), sinTheta * std::sin(phi), cosTheta};
}

// Direction of texel (column, row) of a cube face of `size` texels in Vulkan's cube order.
glm::dvec3 cubeTexelDirection(int face, int column, int row, int size) {
  const double sc = 2.0 * (column + 0.5) / size - 1.0;
  const double tc = 2.0 * (row + 0.5) / size - 1.0;
  glm::dvec3 d;
  switch (face) {
    case 0: d = {1.0, -tc, -sc}; break;
    case 1: d = {-1.0, -tc, sc}; break;
    case 2: d = {sc, 1.0, tc}; break;
    case 3: d = {sc, -1.0, -tc}; break;
    case 4: d = {sc, -tc, 1.0}; break;
    default: d = {-sc, -tc, -1.0}; break;
  }
  return glm::normalize(d);
}

// The procedural sky: a blue gradient above the horizon, a dim ground below it, and a soft sun.
glm::dvec3 skyRadiance(const glm::dvec3& direction) {
  const glm::dvec3 zenith(0.22, 0.42, 0.85), horizon(0.75, 0.85, 1.0), ground(0.28, 0.24, 0.20);
  const glm::dvec3 sunDirection = glm::normalize(glm::dvec3(0.35, 0.55, 0.75));
  const glm::dvec3 sunColor(1.0, 0.9, 0.7);
  const double y = direction.y;
  glm::dvec3 color;
  if (y >= 0.0) {
    color = horizon + (zenith - horizon) * std::pow(y, 0.45);
  } else {
    color = horizon + (ground - horizon) * std::min(1.0, -y * 8.0);
  }
  const double c = glm::dot(direction, sunDirection);
  const double aboveHorizon = std::clamp(y * 10.0 + 1.0, 0.0, 1.0);
  color += sunColor * (2.5 * std::exp(60.0 * (c - 1.0)) + 0.35 * std::exp(6.0 * (c - 1.0))) * aboveHorizon;
  return color;
}

}  // namespace

std::vector<Texel> brdfTable() {
  constexpr int n = kBrdfTableSize;
  constexpr uint32_t kSamples = 1024;
  std::vector<Texel> texels(size_t(n) * n);
  parallelFor(n, [&](int j) {
    const double roughness = (j + 0.5) / n;
    const double alpha = roughness * roughness;
    const double k = alpha / 2.0;
    for (int i = 0; i < n; ++i) {
      const double nDotV = (i + 0.5) / n;
      const glm::dvec3 v(std::sqrt(1.0 - nDotV * nDotV), 0.0, nDotV);
      double scale = 0.0, bias = 0.0;
      for (uint32_t s = 0; s < kSamples; ++s) {
        double x, y;
        hammersley(s, kSamples, x, y);
        const glm::dvec3 h = sampleGGX(x, y, alpha);
        const double vDotH = glm::dot(v, h);
        const glm::dvec3 l = 2.0 * vDotH * h - v;
        const double nDotL = l.z, nDotH = h.z;
        if (nDotL <= 0.0) continue;
        const double g = (nDotV / (nDotV * (1.0 - k) + k)) * (nDotL / (nDotL * (1.0 - k) + k));
        const double visibility = g * vDotH / (nDotH * nDotV);
        const double fresnel = std::pow(1.0 - vDotH, 5.0);
        scale += (1.0 - fresnel) * visibility;
        bias += fresnel * visibility;
      }
      texels[size_t(j) * n + i] = {float(scale / kSamples), float(bias / kSamples), 0.0f, 1.0f};
    }
  });
  return texels;
}

std::vector<Texel> objectCubeMapFace(int face, int level) {
  const int size = kObjectCubeMapSize >> level;
  const double roughness = double(level) / (kObjectCubeMapLevels - 1);
  const double alpha = roughness * roughness;
  // The narrow lobes of the fine levels see a smooth sky: fewer samples suffice there.
  const uint32_t samples = 128u << std::min(std::max(level - 1, 0), 2);
  std::vector<Texel> texels(size_t(size) * size);
  parallelFor(size, [&](int row) {
    for (int column = 0; column < size; ++column) {
      const glm::dvec3 n = cubeTexelDirection(face, column, row, size);
      glm::dvec3 color(0.0);
      if (level == 0) {
        color = skyRadiance(n);
      } else {
        // Prefiltered with N = V = R: the GGX lobe around the texel's direction.
        const glm::dvec3 up = std::abs(n.z) < 0.999 ? glm::dvec3(0, 0, 1) : glm::dvec3(1, 0, 0);
        const glm::dvec3 tx = glm::normalize(glm::cross(up, n));
        const glm::dvec3 ty = glm::cross(n, tx);
        double weight = 0.0;
        for (uint32_t s = 0; s < samples; ++s) {
          double x, y;
          hammersley(s, samples, x, y);
          const glm::dvec3 hl = sampleGGX(x, y, alpha);
          const glm::dvec3 h = tx * hl.x + ty * hl.y + n * hl.z;
          const glm::dvec3 l = 2.0 * glm::dot(n, h) * h - n;
          const double nDotL = glm::dot(n, l);
          if (nDotL <= 0.0) continue;
          color += skyRadiance(glm::normalize(l)) * nDotL;
          weight += nDotL;
        }
        color /= weight;
      }
      texels[size_t(row) * size + column] = {float(color.r), float(color.g), float(color.b), 1.0f};
    }
  });
  return texels;
}

}  // namespace tablegen
