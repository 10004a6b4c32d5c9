// The lookup tables the build generates into the resource folder hold real values: checked
// against closed forms and independent integrations where those exist, and against the physics
// (order, colour, range) elsewhere.
#include <gtest/gtest.h>

#include <glm/gtc/packing.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/AtmosphereConfig.h"

namespace {

// A raw table of the resource folder: texel (x, y, z) as four floats.
class HalfTable {
 public:
  HalfTable(const std::string& relativePath, int width, int height, int depth = 1)
      : width(width), height(height) {
    EXPECT_TRUE(pelmora_test::readWholeFile(getResourcePath(relativePath), bytes)) << relativePath;
    EXPECT_EQ(bytes.size(), size_t(width) * height * depth * 8) << relativePath;
    if (bytes.size() != size_t(width) * height * depth * 8) bytes.assign(size_t(width) * height * depth * 8, '\0');
  }
  float at(int x, int y, int channel, int z = 0) const {
    size_t offset = ((size_t(z) * height + y) * width + x) * 8 + size_t(channel) * 2;
    return glm::unpackHalf1x16(uint16_t(uint8_t(bytes[offset]) | (uint8_t(bytes[offset + 1]) << 8)));
  }
  size_t valueCount() const { return bytes.size() / 2; }
  float value(size_t i) const {
    return glm::unpackHalf1x16(uint16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8)));
  }

 private:
  std::string bytes;
  int width, height;
};

const AtmosphereConfigData kConfig;

TEST(GeneratedTables, TransmittanceMatchesTheClosedFormStraightUpAndFallsTowardsTheHorizon) {
  HalfTable t(kAtmosphereTransmittancePath, 256, 64);
  // Straight up from the ground (texel 0, 0) the optical depth is beta * H * (1 - exp(-60 / H)).
  const double thickness = kConfig.topRadius - kConfig.groundRadius;
  for (int c = 0; c < 3; ++c) {
    double depth = kConfig.rayleighScattering[c] * kConfig.rayleighHeight *
                       (1.0 - std::exp(-thickness / kConfig.rayleighHeight)) +
                   kConfig.mieExtinction[c] * kConfig.mieHeight * (1.0 - std::exp(-thickness / kConfig.mieHeight));
    EXPECT_NEAR(t.at(0, 0, c), std::exp(-depth), 1e-3) << "channel " << c;
    // At the top of the atmosphere looking up nothing is in the way.
    EXPECT_EQ(t.at(0, 63, c), 1.0f);
  }
  // Longer paths towards the horizon: less light, blue the least.
  for (int x = 1; x < 256; ++x) ASSERT_LE(t.at(x, 0, 2), t.at(x - 1, 0, 2)) << "column " << x;
  EXPECT_LT(t.at(255, 0, 2), t.at(255, 0, 0));
  EXPECT_EQ(t.at(17, 5, 3), 1.0f);
}

TEST(GeneratedTables, InscatterIsFiniteNonNegativeAndBlueOverhead) {
  HalfTable s(kAtmosphereInscatterPath, 1024, 128, 32);
  for (size_t i = 0; i < s.valueCount(); ++i) {
    float v = s.value(i);
    ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << "value " << i << " is " << v;
  }
  // From the ground looking straight up (row 64), sun overhead (mu_s index 127): Rayleigh blue
  // beats green beats red, and some Mie light arrives.
  const int x = 7 * 128 + 127;
  EXPECT_GT(s.at(x, 64, 2), s.at(x, 64, 1));
  EXPECT_GT(s.at(x, 64, 1), s.at(x, 64, 0));
  EXPECT_GT(s.at(x, 64, 3), 0.0f);
  // Deep night (sun far below the horizon, mu_s index 0) scatters next to nothing overhead.
  EXPECT_LT(s.at(7 * 128, 64, 2), 0.01f * s.at(x, 64, 2));
}

TEST(GeneratedTables, GroundIrradianceGrowsWithTheSunAndIsBlue) {
  HalfTable e(kAtmosphereIrradiancePath, 64, 16);
  // mu_s = -0.2 + 1.2 x / 63: from x = 11 (the sun above the horizon) on, the sky brightens.
  for (int x = 12; x < 64; ++x) ASSERT_GT(e.at(x, 0, 2), e.at(x - 1, 0, 2)) << "column " << x;
  EXPECT_GT(e.at(63, 0, 2), e.at(63, 0, 0));
  EXPECT_LT(e.at(0, 0, 2), 1e-4f);
  // At the top of the atmosphere nothing lies above to scatter.
  EXPECT_EQ(e.at(63, 15, 2), 0.0f);
}

// The split-sum integrals by brute force over the hemisphere of light directions.
void splitSumByQuadrature(double nDotV, double roughness, double& scale, double& bias) {
  const double pi = 3.14159265358979323846;
  const double alpha = roughness * roughness, a2 = alpha * alpha, k = alpha / 2.0;
  const double v[3] = {std::sqrt(1.0 - nDotV * nDotV), 0.0, nDotV};
  const int thetaSteps = 600, phiSteps = 300;
  const double dTheta = 0.5 * pi / thetaSteps, dPhi = pi / phiSteps;
  scale = bias = 0.0;
  for (int i = 0; i < thetaSteps; ++i) {
    const double theta = (i + 0.5) * dTheta, nDotL = std::cos(theta);
    for (int j = 0; j < phiSteps; ++j) {
      const double phi = (j + 0.5) * dPhi;
      const double l[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), nDotL};
      double h[3] = {v[0] + l[0], v[1] + l[1], v[2] + l[2]};
      const double length = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
      for (double& c : h) c /= length;
      const double nDotH = h[2], vDotH = v[0] * h[0] + v[1] * h[1] + v[2] * h[2];
      const double d = a2 / (pi * std::pow(nDotH * nDotH * (a2 - 1.0) + 1.0, 2.0));
      const double g = (nDotV / (nDotV * (1.0 - k) + k)) * (nDotL / (nDotL * (1.0 - k) + k));
      const double f = d * g / (4.0 * nDotV) * std::sin(theta) * dTheta * dPhi * 2.0;  // both half-spaces
      const double fresnel = std::pow(1.0 - vDotH, 5.0);
      scale += f * (1.0 - fresnel);
      bias += f * fresnel;
    }
  }
}

TEST(GeneratedTables, BrdfTableAgreesWithAnIndependentIntegration) {
  HalfTable brdf(kBrdfTablePath, kBrdfTableSize, kBrdfTableSize);
  // A mirror seen head-on reflects everything: scale + bias is 1.
  EXPECT_NEAR(brdf.at(63, 0, 0) + brdf.at(63, 0, 1), 1.0f, 0.01f);
  for (auto [x, y] : {std::pair{32, 32}, std::pair{63, 63}, std::pair{20, 50}}) {
    double scale, bias;
    splitSumByQuadrature((x + 0.5) / 64.0, (y + 0.5) / 64.0, scale, bias);
    EXPECT_NEAR(brdf.at(x, y, 0), scale, 0.01) << x << ", " << y;
    EXPECT_NEAR(brdf.at(x, y, 1), bias, 0.01) << x << ", " << y;
  }
}

TEST(GeneratedTables, CubeMapShowsSkyAboveGroundBelowAndBlursWithLevel) {
  auto level = [](int face, int m) {
    int side = kObjectCubeMapSize >> m;
    return HalfTable(fmt::sprintf(kObjectCubeMapPathFormat, face, m), side, side);
  };
  // +Y (face 2) looks at the sky, -Y (face 3) at the ground.
  HalfTable up = level(2, 0), down = level(3, 0);
  EXPECT_GT(up.at(64, 64, 2), 2.0f * up.at(64, 64, 0));
  EXPECT_GT(down.at(64, 64, 0), down.at(64, 64, 2));
  // Rougher levels average more of the sphere: the spread of brightness over all faces and the
  // peak of the sun's glow fall level by level.
  double previousSpread = 1e9, previousPeak = 1e9;
  for (int m = 0; m < kObjectCubeMapLevels; ++m) {
    const int side = kObjectCubeMapSize >> m;
    double sum = 0.0, sumSquares = 0.0, peak = 0.0;
    for (int face = 0; face < 6; ++face) {
      HalfTable t = level(face, m);
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          double luminance = 0.2126 * t.at(x, y, 0) + 0.7152 * t.at(x, y, 1) + 0.0722 * t.at(x, y, 2);
          sum += luminance;
          sumSquares += luminance * luminance;
          peak = std::max(peak, luminance);
          ASSERT_EQ(t.at(x, y, 3), 1.0f);
        }
      }
    }
    const double n = 6.0 * side * side;
    const double spread = std::sqrt(sumSquares / n - (sum / n) * (sum / n));
    EXPECT_LT(spread, previousSpread) << "level " << m;
    EXPECT_LT(peak, previousPeak) << "level " << m;
    previousSpread = spread;
    previousPeak = peak;
  }
}

}  // namespace
