// The sky dome, the star field of a seed, the stars' visibility and the sky's drawables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "LitWorldSupport.h"
#include "foundation/Hash.h"
#include "render/RenderTestSupport.h"
#include "render/StarTable.h"
#include "render/VXDrawable.h"
#include "scene/SkyRenderer.h"
#include "terrain/TerrainIDs.h"

namespace {

// Checks the sky's geometry and star data as plain functions, then the SkyRenderer inside a lit
// test world. The dome must be the base icosahedron with each face's first two corners swapped,
// scaled out to 1000000. The star field of a seed must be the star table rotated by a seed-derived
// offset and jittered, and must differ for another seed. Star visibility is checked against sun
// direction, camera height and cloud cover. The fixture tests check the per-image star uniform
// blocks and whether the reflection drawables exist.
uint32_t hashOf(int32_t seed, uint64_t key) {
  uint32_t out = 0;
  murmurHash3_x86_32(&key, 8, uint32_t(seed), &out);  // little-endian host
  return out;
}

TEST(SkyGeometry, TheDomeIsTheBaseIcosahedronWoundTheOtherWay) {
  const std::vector<glm::vec3> dome = skyDomeVertices();
  ASSERT_EQ(dome.size(), 60u);
  for (size_t face = 0; face < 20; ++face) {
    const std::array<int, 3>& c = icosahedronFaces[face];
    // Swapping corners 0 and 1 reverses each face's winding, so the dome is seen from inside.
    const int order[3] = {c[1], c[0], c[2]};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(dome[face * 3 + size_t(k)], glm::vec3(icosahedronVerts[size_t(order[k])] * 1000000.0))
          << "face " << face << " corner " << k;
    }
  }
}

TEST(SkyGeometry, AStarTakesItsTableDirectionJitteredAndAMagnitudeFurtherDown) {
  const std::vector<glm::vec4> stars = starFieldForSeed(77);
  const std::array<glm::vec4, kStarCount>& table = starTable();
  // Star i takes table entry (i + offset) % kStarCount, with the offset in 0..4095 taken from this
  // hash of the seed.
  const uint32_t offset = hashOf(77, 324423) & 4095u;
  ASSERT_EQ(stars.size() * sizeof(glm::vec4), size_t(SkyRenderer::kStarBufferSize));
  for (size_t i : {size_t(0), size_t(1), size_t(1000), size_t(4095)}) {
    EXPECT_EQ(stars[i].w, table[(i + offset) % kStarCount].w) << "star " << i;
    const glm::vec3 direction = glm::vec3(stars[i]) / 1000000.0f;
    EXPECT_NEAR(glm::length(direction), 1.0f, 1e-5f);
    // The jitter moves each axis of the unit direction by at most 0.06 from the table's entry.
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(direction[axis], table[i][axis], 0.06f) << "star " << i;
  }
  EXPECT_EQ(starFieldForSeed(77), stars);
  EXPECT_NE(starFieldForSeed(78), stars);
}

TEST(SkyGeometry, StarsShowAtNightOrHighUpUnderAClearSky) {
  // A camera this far above the unit-radius ground shows full stars even at noon; the case at half
  // this height gives 0.5.
  const double up = 50000.0 / 8388608.0;
  const glm::dvec3 ground(0.0, 0.0, 1.0);
  const glm::dvec3 noon(0.0, 0.0, 1.0), midnight(0.0, 0.0, -1.0), horizon(1.0, 0.0, 0.0);
  struct Case {
    glm::dvec3 sun;
    glm::dvec3 camera;
    double cloud;
    float expected;
  };
  // Cloud 1 hides the stars in every case, and cloud 0.5 at midnight gives 0.25.
  for (const Case& c : {Case{noon, ground, 0.0, 0.0f}, Case{midnight, ground, 0.0, 1.0f},
                        Case{horizon, ground, 0.0, 0.5f}, Case{noon, ground * (1.0 + up), 0.0, 1.0f},
                        Case{noon, ground * (1.0 + up * 0.5), 0.0, 0.5f}, Case{midnight, ground, 1.0, 0.0f},
                        Case{noon, ground * (1.0 + up), 1.0, 0.0f}, Case{midnight, ground, 0.5, 0.25f}}) {
    EXPECT_NEAR(starVisibility(c.sun, c.camera, c.cloud), c.expected, 1e-6)
        << "sun " << c.sun.z << ", height " << glm::length(c.camera) - 1.0 << ", cloud " << c.cloud;
  }
}

class SkyRendererTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    // The 36 here matches the 36 that the expected star scale divides by 1800 below.
    scene = std::make_unique<scene_test::LitWorld>(12, 64, 36, 10.0);
  }
  void TearDown() override {
    // The world is destroyed before the base teardown runs, so its GPU objects are gone by then.
    scene.reset();
    ValidatedTest::TearDown();
  }
  SkyRenderer& sky() { return *scene->world->skyRenderer; }
  std::unique_ptr<scene_test::LitWorld> scene;
};

TEST_F(SkyRendererTest, NoStarIsWrittenOrDrawnAtNoonOnTheGround) {
  EXPECT_EQ(sky().domeVertices.size(), 60u);
  EXPECT_GE(sky().starBuffer.allocInfo.size, SkyRenderer::kStarBufferSize);
  // A marker in every image's star block shows whether a frame wrote it.
  for (const VMABuffer& buffer : sky().starsDrawable->dynamicUBOs.at("v0")[0]) {
    std::memset(buffer.allocInfo.pMappedData, 0x7f, 68);
  }
  scene->world->sunDirection = glm::dvec3(0.0, 0.0, 1.0);
  // Running one frame per swapchain image gives every image's block a chance to be written.
  for (int i = 0; i < scene->context.swapchainImageCount(); ++i) scene->runFrame();
  EXPECT_FALSE(sky().starsVisible);
  for (const VMABuffer& buffer : sky().starsDrawable->dynamicUBOs.at("v0")[0]) {
    // Byte 64 is where the star scale float sits, so a surviving marker there means no frame wrote
    // it.
    EXPECT_EQ(static_cast<const uint8_t*>(buffer.allocInfo.pMappedData)[64], 0x7f);
  }
  // At midnight the stars come out: the scale is the visibility x render height / 1800.
  scene->world->sunDirection = glm::dvec3(0.0, 0.0, -1.0);
  scene->runFrame();
  EXPECT_TRUE(sky().starsVisible);
  // Only the image of the last frame is read, since that frame is the one that wrote its block.
  const uint32_t image = scene->context.frameCommandBuffers->currentImageIndex;
  float scale = 0.0f;
  std::memcpy(&scale, static_cast<const uint8_t*>(sky().starsDrawable->dynamicUBOs.at("v0")[0][image].allocInfo.pMappedData) + 64,
              4);
  // At midnight on the ground the visibility is 1, so the scale is 36 / 1800 = 0.02.
  EXPECT_FLOAT_EQ(scale, float(36.0 / 1800.0));
}

TEST_F(SkyRendererTest, ReflectionDrawablesFollowHighQualityWater) {
  EXPECT_FALSE(sky().skyReflectionDrawable);
  scene->world->highQualityWater = true;
  scene->runFrame();
  ASSERT_TRUE(sky().skyReflectionDrawable && sky().starsReflectionDrawable);
  EXPECT_EQ(sky().skyReflectionDrawable->variant, 2);
  EXPECT_EQ(sky().starsReflectionDrawable->variant, 2);
  scene->world->highQualityWater = false;
  scene->runFrame();
  EXPECT_FALSE(sky().skyReflectionDrawable || sky().starsReflectionDrawable);
}

}  // namespace
