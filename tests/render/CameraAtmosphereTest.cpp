// The camera uniform block, the atmosphere's blocks and tables, and the shadow bias matrix.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>

#include <cstring>

#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"

namespace {

// Each test first runs ValidatedTest's setup and then takes the shared window context, so every
// camera made here lives on the one device all render tests share.
class CameraAtmosphereTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
  }
  VulkanContext* ctx = nullptr;
};

// Copies 16 bytes from a byte offset in a mapped block; memcpy avoids reading a vec4 through a
// misaligned or differently typed pointer.
glm::vec4 vectorAt(const void* block, size_t offset) {
  glm::vec4 v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, sizeof v);
  return v;
}
// Reads 64 bytes as a column-major glm matrix. In the camera block the matrices sit at byte
// offsets 0, 64, 128 and 192, followed by vectors at 256 and 272.
glm::mat4 matrixAt(const void* block, size_t offset) {
  glm::mat4 m;
  std::memcpy(&m, static_cast<const uint8_t*>(block) + offset, sizeof m);
  return m;
}
// Only meaningful for buffers created persistently mapped; otherwise the pointer is null and the
// readers above would fault.
const void* mapped(const VMABuffer& buffer) { return buffer.allocInfo.pMappedData; }

const glm::mat4 kProjection = glm::perspective(1.0f, 1.5f, 0.1f, 100.0f);
// Scales by 1, 2 and 3 and translates by (7, 8, 9). Its last column is what the vector at offset
// 272 should hold whenever the camera position is (0, 0, 0, 1), since kExtra * (0, 0, 0, 1) picks
// out column 3.
const glm::mat4 kExtra(glm::vec4(1, 0, 0, 0), glm::vec4(0, 2, 0, 0), glm::vec4(0, 0, 3, 0), glm::vec4(7, 8, 9, 1));

TEST_F(CameraAtmosphereTest, IdentityViewGivesIdentityBlocksAndTheExtraMatrixColumn) {
  CameraUBO camera(ctx, false);
  // The last image index, so the test also shows that updateCameraUBO writes the buffer it is
  // given rather than always writing the first one.
  const uint32_t image = uint32_t(ctx->swapchainImageCount() - 1);
  camera.updateCameraUBO(image, kProjection, glm::mat4(1.0f), kProjection, glm::mat4(1.0f), kExtra);
  const void* block = mapped(camera.buffers[0][image]);
  EXPECT_EQ(matrixAt(block, 0), kProjection);
  EXPECT_EQ(matrixAt(block, 64), glm::mat4(1.0f));
  EXPECT_EQ(matrixAt(block, 128), glm::mat4(1.0f));
  EXPECT_EQ(matrixAt(block, 192), glm::mat4(1.0f));
  EXPECT_EQ(vectorAt(block, 256), glm::vec4(0, 0, 0, 1));
  EXPECT_EQ(vectorAt(block, 272), kExtra[3]);
}

// In both cases the ratio between view translation and block value is 83.88608 (1048576 / 12500 =
// 8388608 / 100000). The position at 256 is the negated translation scaled down by it. Offset 176
// is the fourth column of the matrix at 128, which keeps the translation's sign.
TEST_F(CameraAtmosphereTest, TranslationsReachTheBlockScaledToRenderUnits) {
  CameraUBO camera(ctx, false);
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0, 1, 0));
  struct Case {
    glm::mat4 view;
    glm::vec4 position;     // offset 256
    glm::vec4 translation;  // offset 176: the translation column of the third matrix
  } cases[] = {
      {glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -1048576)), {0, 0, 12500, 1}, {0, 0, -12500, 1}},
      {glm::translate(glm::mat4(1.0f), glm::vec3(8388608, 0, 0)), {-100000, 0, 0, 1}, {100000, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    camera.updateCameraUBO(0, kProjection, c.view, kProjection, c.view, kExtra);
    const void* block = mapped(camera.buffers[0][0]);
    EXPECT_EQ(vectorAt(block, 256), c.position);
    EXPECT_EQ(vectorAt(block, 176), c.translation);
    // With a non-trivial position, the vector at 272 is kExtra applied to the scaled position, not
    // only its last column.
    EXPECT_EQ(vectorAt(block, 272), kExtra * c.position);
  }
  // A turned and moved view: the rotation block drops the translation, the scaled view keeps
  // the rotation.
  const glm::mat4 view = glm::translate(turn, glm::vec3(0, 0, -1048576));
  camera.updateCameraUBO(0, kProjection, view, kProjection, view, kExtra);
  const void* block = mapped(camera.buffers[0][0]);
  // The matrix at 192 is the view with its translation dropped: glm::mat3 keeps the rotation, and
  // widening it back to mat4 gives a zero fourth column with w set to 1.
  EXPECT_EQ(matrixAt(block, 192), glm::mat4(glm::mat3(view)));
  // Only columns 0 to 2 are compared, because column 3 of the matrix at 128 holds the scaled
  // translation instead of the view's own.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(matrixAt(block, 128)[c], view[c]);
  // The rotation keeps lengths, so the scaled position still lies 1048576 / 83.88608 = 12500 units
  // from the origin.
  EXPECT_NEAR(glm::length(glm::vec3(vectorAt(block, 256))), 12500.0f, 0.01f);
}

TEST_F(CameraAtmosphereTest, OneCameraWritesOnlyItsOwnBufferTwoCamerasBoth) {
  const glm::mat4 secondProjection = glm::perspective(0.7f, 1.0f, 0.5f, 50.0f);
  const glm::mat4 secondView = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  CameraUBO one(ctx, false);
  // A camera made with false has no second buffer set; only buffers[0] holds one buffer per
  // swapchain image.
  EXPECT_TRUE(one.buffers[1].empty());
  ASSERT_EQ(one.buffers[0].size(), size_t(ctx->swapchainImageCount()));
  one.updateCameraUBO(1, kProjection, glm::mat4(1.0f), secondProjection, secondView, kExtra);
  EXPECT_EQ(matrixAt(mapped(one.buffers[0][1]), 0), kProjection);
  // Only the given image's buffer changes; the others keep their zeros.
  EXPECT_EQ(matrixAt(mapped(one.buffers[0][0]), 0), glm::mat4(0.0f));

  // Made with true, the camera also fills buffers[1] from the second projection and view passed to
  // the same call.
  CameraUBO two(ctx, true);
  ASSERT_EQ(two.buffers[1].size(), size_t(ctx->swapchainImageCount()));
  two.updateCameraUBO(1, kProjection, glm::mat4(1.0f), secondProjection, secondView, kExtra);
  EXPECT_EQ(matrixAt(mapped(two.buffers[0][1]), 0), kProjection);
  EXPECT_EQ(matrixAt(mapped(two.buffers[1][1]), 0), secondProjection);
  EXPECT_EQ(matrixAt(mapped(two.buffers[1][1]), 64), secondView);
}

// x and y go from clip range [-1, 1] to texture range [0, 1] as 0.5 * v + 0.5, for example -1 to 0
// and 0 to 0.5. Depth and w pass through unchanged.
TEST(ShadowBias, MapsClipSpaceCornersToTextureCornersKeepingDepth) {
  EXPECT_EQ(shadowBiasMatrix * glm::dvec4(-1, -1, 0.25, 1), glm::dvec4(0, 0, 0.25, 1));
  EXPECT_EQ(shadowBiasMatrix * glm::dvec4(1, 1, 0.75, 1), glm::dvec4(1, 1, 0.75, 1));
  EXPECT_EQ(shadowBiasMatrix * glm::dvec4(0, 0, 1, 1), glm::dvec4(0.5, 0.5, 1, 1));
}

// The device-local block's bytes (the one memory type of lavapipe is host-visible).
std::vector<uint8_t> bufferBytes(VulkanContext& ctx, const VMABuffer& buffer, size_t size) {
  // An empty result on a failed map makes the caller's size assertion fail rather than read
  // through a null pointer.
  void* data = nullptr;
  EXPECT_EQ(vmaMapMemory(ctx.vmaAllocator, buffer.allocation, &data), VK_SUCCESS);
  if (!data) return {};
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  vmaUnmapMemory(ctx.vmaAllocator, buffer.allocation);
  return bytes;
}

TEST_F(CameraAtmosphereTest, AtmosphereBlocksHoldTheConfigurationAndTheDepthMapping) {
  VXAtmosphere& atmosphere = *render_test::sharedCache().cache->atmosphere;
  // Waits for the device to go idle, so any upload into the blocks has finished before their bytes
  // are read.
  vkDeviceWaitIdle(ctx->device);
  std::vector<uint8_t> b = bufferBytes(*ctx, atmosphere.uniformB, kAtmosphereBlockBSize);
  ASSERT_EQ(b.size(), kAtmosphereBlockBSize);
  int32_t sizes[8];
  // The eight integers start at byte 64, right after the sixteen floats checked below (16 x 4
  // bytes).
  std::memcpy(sizes, b.data() + 64, sizeof sizes);
  EXPECT_EQ(std::vector<int32_t>(sizes, sizes + 8), std::vector<int32_t>({256, 64, 64, 16, 32, 128, 128, 8}));
  float floats[16];
  std::memcpy(floats, b.data(), sizeof floats);
  EXPECT_EQ(std::vector<float>(floats, floats + 4), std::vector<float>({8388.0f, 8448.0f, 8449.0f, 0.1f}));
  EXPECT_EQ(std::vector<float>(floats + 4, floats + 8), std::vector<float>({0.0058f, 0.0135f, 0.0331f, 9.0f}));
  EXPECT_EQ(std::vector<float>(floats + 8, floats + 12), std::vector<float>({0.01f, 0.01f, 0.01f, 4.4f}));
  EXPECT_EQ(std::vector<float>(floats + 12, floats + 16), std::vector<float>({0.015f, 0.015f, 0.015f, 0.5f}));

  std::vector<uint8_t> a = bufferBytes(*ctx, atmosphere.uniformA, kAtmosphereBlockASize);
  ASSERT_EQ(a.size(), kAtmosphereBlockASize);
  const glm::mat4 m = matrixAt(a.data(), 0);
  // The matrix maps x and y from [0, 1] to [-1, 1] and depth as 0.5 * z + 1. For example, (0.25,
  // 0.75, -2) becomes (-0.5, 0.5, 0, 1).
  for (glm::vec3 p : {glm::vec3(0, 0, 0), glm::vec3(1, 1, 1), glm::vec3(0.25f, 0.75f, -2.0f)}) {
    EXPECT_EQ(m * glm::vec4(p, 1), glm::vec4(2 * p.x - 1, 2 * p.y - 1, 0.5f * p.z + 1, 1));
  }
}

TEST_F(CameraAtmosphereTest, AtmosphereTablesHaveTheirSizesAndTheFilesTexels) {
  VXAtmosphere& atmosphere = *render_test::sharedCache().cache->atmosphere;
  EXPECT_EQ(std::vector<int>({atmosphere.inscatter->width, atmosphere.inscatter->height, atmosphere.inscatter->depth}),
            std::vector<int>({1024, 128, 32}));
  // 1024 x 128 x 32 texels at 8 bytes each, four half floats per texel, gives 33554432 bytes:
  // exactly one table with no header.
  EXPECT_EQ(fileSizeAtPath(getResourcePath("img/atmo/inscatter.RAW")), 33554432);
  EXPECT_EQ(std::vector<int>({atmosphere.transmittance->width, atmosphere.transmittance->height}),
            std::vector<int>({256, 64}));
  EXPECT_EQ(std::vector<int>({atmosphere.irradiance->width, atmosphere.irradiance->height}),
            std::vector<int>({64, 16}));

  render_test::TextureReader reader(*ctx);
  struct Table {
    const char* path;
    std::vector<float> texels;
  } tables[] = {
      {"img/atmo/transmittance.RAW", reader.readView(atmosphere.transmittance->view, 256, 64)},
      {"img/atmo/irradiance.RAW", reader.readView(atmosphere.irradiance->view, 64, 16)},
      {"img/brdf.RAW", reader.readView(render_test::sharedCache().cache->brdfTable->view, 64, 64)},
      // Slice 20 of the inscatter table starts at texel 20 x 1024 x 128.
      {"img/atmo/inscatter.RAW", reader.readSlice(atmosphere.inscatter->view, 1024, 128, 20)},
  };
  for (const Table& t : tables) {
    std::string bytes;
    ASSERT_TRUE(pelmora_test::readWholeFile(getResourcePath(t.path), bytes)) << t.path;
    // Only the inscatter entry reads a slice, so its file position starts 20 x 1024 x 128 texels
    // in; every other table starts at texel 0.
    size_t first = std::string(t.path) == "img/atmo/inscatter.RAW" ? size_t(20) * 1024 * 128 : 0;
    for (size_t i = 0; i < t.texels.size(); ++i) {
      // Each texel holds four channels of 2 bytes, so value i of the view sits at byte (first * 4
      // + i) * 2.
      size_t at = (first * 4 + i) * 2;
      // The half float is put together little-endian, low byte first, before it is widened to
      // float.
      float expected = glm::unpackHalf1x16(uint16_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8)));
      ASSERT_EQ(t.texels[i], expected) << t.path << " value " << i;
    }
  }
}

}  // namespace
