#include <cmath>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "PlanetTestSupport.h"
#include "terrain/TerrainRiverGen.h"

using planet_test::riverGenForSeed;

TEST(TerrainRiverGen, ScaleSliderMapsToStrengthAndIsClamped) {
  struct Case {
    double slider, strength;
  } cases[] = {{0.0, 5.0}, {0.5, 1.0}, {1.0, 0.2}, {0.25, 3.0}, {-3.0, 5.0}, {7.0, 0.2}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(TerrainRiverGen::strengthForScaleSlider(c.slider), c.strength) << c.slider;
  }
  EXPECT_DOUBLE_EQ(TerrainRiverGen::readScales(nullptr), 1.0);
}

TEST(TerrainRiverGen, SameSeedBuildsTheSameNetwork) {
  TerrainRiverGen& a = riverGenForSeed(1234);
  TerrainRiverGen b(22, 1234, 0.5);
  EXPECT_EQ(a.riverStarts(), b.riverStarts());
  ASSERT_EQ(a.verts().size(), TerrainRiverGen::kVertCount);
  for (size_t i = 0; i < a.verts().size(); ++i) {
    ASSERT_EQ(a.verts()[i].id, b.verts()[i].id);
    ASSERT_EQ(a.verts()[i].value, b.verts()[i].value) << i;
  }
  // Slider 0.5: forty starts, then spawned ones; the whole sphere ends up in the network.
  EXPECT_GE(a.riverStarts().size(), 40u);
  size_t riverFaces = 0;
  for (uint32_t f : a.level7Faces()) riverFaces += a.faces()[f].isRiver;
  EXPECT_EQ(riverFaces, TerrainRiverGen::kLevel7FaceCount);
  EXPECT_GT(a.maxStrength(), 0.0);
  EXPECT_TRUE(std::isfinite(a.strengthBias()));

  TerrainRiverGen other(22, 1235, 0.5);
  EXPECT_NE(a.riverStarts(), other.riverStarts());
}

TEST(TerrainRiverGen, SliderOutsideTheRangeStillGrowsANetwork) {
  // Slider 3 behaves as 1: one start face, finite values everywhere.
  TerrainRiverGen gen(22, 99, 3.0);
  EXPECT_GE(gen.riverStarts().size(), 1u);
  EXPECT_GT(gen.growthSteps(), 0);
  for (const auto& v : gen.verts()) ASSERT_TRUE(std::isfinite(v.value));
}

TEST(TerrainRiverGen, LevelSevenFacesKnowTheirNeighboursAndCentres) {
  TerrainRiverGen& gen = riverGenForSeed(1234);
  ASSERT_EQ(gen.level7Faces().size(), TerrainRiverGen::kLevel7FaceCount);
  for (const auto& v : gen.verts()) ASSERT_TRUE(v.faceCount == 5 || v.faceCount == 6);
  // A course segment exists at every non-root face: riverAt at its centre is near that course.
  int near = 0, checked = 0;
  for (uint32_t i = 0; i < gen.level7Faces().size(); i += 997) {
    const auto& face = gen.faces()[gen.level7Faces()[i]];
    if (face.riverParent == TerrainRiverGen::kNone) continue;
    const auto& parent = gen.faces()[face.riverParent];
    const glm::dvec3 mid = glm::normalize(gen.center(face) + gen.center(parent));
    glm::dvec3 p = mid;  // undo the small bend the lookup applies first
    for (int k = 0; k < 8; ++k) p = glm::normalize(mid - gen.riverNoiseAt(p));
    double d = 0.0;
    gen.riverAt(p, &d);
    ++checked;
    near += d < 1.0;
  }
  EXPECT_GT(checked, 100);
  EXPECT_GT(near, checked * 9 / 10);
}

TEST(TerrainRiverGen, SegmentValueIsOneAwayFromTheCourse) {
  TerrainRiverGen& gen = riverGenForSeed(1234);
  const auto& face = gen.faces()[gen.level7Faces()[5000]];
  const glm::dvec3 a(0.0, 0.0, 1.0);
  const glm::dvec3 b = glm::normalize(glm::dvec3(0.01, 0.0, 1.0));
  // Beside the middle of the segment, farther than the channel width.
  const glm::dvec3 far = glm::normalize(glm::dvec3(0.005, 0.004, 1.0));
  EXPECT_EQ(gen.segmentValue(far, a, b, face), 1.0);
  // Beyond the end point.
  EXPECT_EQ(gen.segmentValue(glm::normalize(glm::dvec3(0.02, 0.0, 1.0)), a, b, face), 1.0);
  // On the course itself the value is below 1.
  EXPECT_LT(gen.segmentValue(a, a, b, face), 1.0);
}
