// Textures on lavapipe: image files with their alpha images and mip chains, uploaded through a
// frame, pixels from memory, raw half-float tables (2-D, 3-D and the cube map), each read back.
#include <gtest/gtest.h>

#include <glm/gtc/packing.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/AtmosphereConfig.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/Textures.h"

namespace {

using render_test::mainLogCount;
using render_test::TextureReader;
using render_test::writePng;

// 256 x 128 gives nine mip levels, and red 2y reaches 254 on the last row without overflowing a
// byte.
constexpr int kWidth = 256;
constexpr int kHeight = 128;

// Colour rows: red 2y, green x, blue 128, opaque; the alpha image holds 255 - 2y per row.
std::vector<uint8_t> colourPixels() {
  // Rows are stored top first, four bytes per pixel; x up to 255 fits green in one byte.
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 4];
      p[0] = uint8_t(2 * y);
      p[1] = uint8_t(x);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return pixels;
}

// Maps a read-back float in 0..1 to the nearest byte, so 254/255 gives back 254.
uint8_t byteOf(float value) { return uint8_t(std::lround(value * 255.0f)); }

// Each test gets a new temp folder with four PNGs: the colour image, its matching alpha, and a 16
// x 16 and a 256 x 64 alpha filled with 7 for the size-mismatch cases.
class TexturesTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    folder = pelmora_test::makeTempDir("pelmora-textures");
    colourPath = writePng(folder + "/colour.png", kWidth, kHeight, 4, colourPixels());
    std::vector<uint8_t> alpha(size_t(kWidth) * kHeight);
    // Alpha falls by 2 per row, from 255 on row 0 to 1 on row 127, mirroring the colour's red.
    for (int y = 0; y < kHeight; ++y) std::memset(&alpha[size_t(y) * kWidth], 255 - 2 * y, kWidth);
    alphaPath = writePng(folder + "/alpha.png", kWidth, kHeight, 1, alpha);
    smallAlphaPath = writePng(folder + "/smallAlpha.png", 16, 16, 1, std::vector<uint8_t>(256, 7));
    shortAlphaPath = writePng(folder + "/shortAlpha.png", kWidth, kHeight / 2, 1,
                              std::vector<uint8_t>(size_t(kWidth) * (kHeight / 2), 7));
  }

  // Records the uploads of `textures` into one frame and waits for it.
  void uploadInFrame(const std::vector<ImageTexture*>& textures, int uploadsEach = 1) {
    ASSERT_TRUE(ctx->beginFrame());
    VkCommandBuffer cmd = ctx->frameCommandBuffers->current();
    for (ImageTexture* texture : textures) {
      // An uploadsEach above 1 records the same texture's upload several times into one command
      // buffer, which SecondUploadRecordsNothing relies on.
      for (int i = 0; i < uploadsEach; ++i) texture->recordUpload(cmd);
    }
    // An empty output pass completes the frame before it is submitted, as in
    // TextureReader::drawAndRead.
    ctx->frameCommandBuffers->beginOutputRenderPass();
    ctx->frameCommandBuffers->endRenderPass();
    ctx->submitFrame();
    ctx->presentFrame();
    // Waiting for the device means the uploads have finished before a test reads the images.
    vkDeviceWaitIdle(ctx->device);
  }

  // The shared window context, which the fixture does not own.
  VulkanContext* ctx = nullptr;
  std::string folder, colourPath, alphaPath, smallAlphaPath, shortAlphaPath;
};

TEST_F(TexturesTest, MipChainOf256x128EndsWithA2x1To1x1BlitAndAveragesTheImage) {
  // log2(256) + 1 = 9 levels with mipmaps, one level without.
  EXPECT_EQ(mipLevelCount(kWidth, kHeight, true), 9u);
  EXPECT_EQ(mipLevelCount(kWidth, kHeight, false), 1u);
  // One blit per level after the first, so 9 levels give 8, the first halving 256 x 128 to 128 x
  // 64.
  std::vector<MipBlit> blits = mipBlits(kWidth, kHeight, 9);
  ASSERT_EQ(blits.size(), 8u);
  EXPECT_EQ(blits.front().srcWidth, 256);
  EXPECT_EQ(blits.front().dstHeight, 64);
  const MipBlit& last = blits.back();
  EXPECT_EQ(last.level, 8u);
  // The height reaches 1 at level 7 (2 x 1) and stays at 1, so the last blit only halves the
  // width.
  EXPECT_EQ(std::vector<int>({last.srcWidth, last.srcHeight, last.dstWidth, last.dstHeight}),
            std::vector<int>({2, 1, 1, 1}));

  TextureOptions options;
  options.mipmaps = true;
  ImageTexture texture(ctx, colourPath, options, "");
  ASSERT_TRUE(texture.loaded);
  EXPECT_EQ(texture.mipLevels, 9u);
  EXPECT_EQ(imageTextureSamplerInfo(texture.options, texture.mipLevels).maxLod, 9.0f);
  EXPECT_EQ(imageTextureSamplerInfo(TextureOptions{}, 1).maxLod, 0.0f);
  EXPECT_EQ(texture.size, glm::dvec2(256.0, 128.0));
  uploadInFrame({&texture});
  EXPECT_TRUE(texture.uploaded);

  TextureReader reader(*ctx);
  // Every level was blitted from the one above: the 1 x 1 level is the image's average
  // (red 127, green 127.5, blue 128), within the rounding of eight blits.
  std::vector<float> last1x1 = reader.readLevel(texture.textureImage, VK_FORMAT_R8G8B8A8_UNORM, 8, 0, 1, 1);
  EXPECT_NEAR(last1x1[0] * 255.0f, 127.0f, 3.0f);
  EXPECT_NEAR(last1x1[1] * 255.0f, 127.5f, 3.0f);
  // Blue is 128 in every pixel, so averaging cannot move it and it gets the tightest tolerance.
  EXPECT_NEAR(last1x1[2] * 255.0f, 128.0f, 1.0f);
  std::vector<float> level1 = reader.readLevel(texture.textureImage, VK_FORMAT_R8G8B8A8_UNORM, 1, 0, 128, 64);
  // Level 1, texel (10, 0): the average of columns 20 and 21 of the file's last two rows.
  EXPECT_NEAR(level1[10 * 4 + 1] * 255.0f, 20.5f, 1.0f);
  // Red 253 comes from file rows 126 and 127 (252 and 254), which land in level 1 row 0 because by
  // default the texture's row 0 is the file's last row.
  EXPECT_NEAR(level1[10 * 4 + 0] * 255.0f, 253.0f, 1.0f);
}

TEST_F(TexturesTest, OrientationFlipsColourAndAlphaAlike) {
  // Decoded by the texture itself, or ahead on the store's thread, whose flip is the request's own
  // whatever the main thread's last texture set (the cases alternate it).
  struct Case {
    bool keepOrientation;
    bool decodedAhead;
    int firstRowRed;    // red of texture row 0 (2y of the file row)
    int firstRowAlpha;  // alpha of texture row 0 (255 - 2y)
  } cases[] = {{false, false, 254, 1}, {true, true, 0, 255}, {true, false, 0, 255}, {false, true, 254, 1}};
  TextureReader reader(*ctx);
  for (const Case& c : cases) {
    TextureOptions options;
    options.keepOrientation = c.keepOrientation;
    std::unique_ptr<ImageDecodeAhead> ahead;
    if (c.decodedAhead) {
      // The requests carry the flip the texture will ask for, since take only hands out an image
      // whose path, channel count and flip all match.
      const bool flip = !c.keepOrientation;
      ahead = std::make_unique<ImageDecodeAhead>(
          std::vector<ImageDecodeAhead::Request>{{colourPath, 4, flip}, {alphaPath, 1, flip}});
    }
    ImageTexture texture(ctx, colourPath, options, alphaPath, ahead.get());
    ASSERT_TRUE(texture.loaded);
    if (ahead) {
      ImageDecodeAhead::Image left;
      // Both takes failing shows the texture took both decoded images, each of which is given out
      // only once.
      EXPECT_FALSE(ahead->take(colourPath, 4, !c.keepOrientation, left)) << "the texture took the colour";
      EXPECT_FALSE(ahead->take(alphaPath, 1, !c.keepOrientation, left)) << "the texture took the alpha";
    }
    uploadInFrame({&texture});
    std::vector<float> texels = reader.readView(texture.view, kWidth, kHeight);
    const float* row0 = &texels[0];
    // Row 5 starts 5 * 256 texels in, four floats each.
    const float* row5 = &texels[size_t(5) * kWidth * 4];
    const std::string name = std::string("keepOrientation ") + (c.keepOrientation ? "1" : "0") +
                             (c.decodedAhead ? ", decoded ahead" : "");
    EXPECT_EQ(byteOf(row0[0]), c.firstRowRed) << name;
    EXPECT_EQ(byteOf(row0[3]), c.firstRowAlpha) << name;
    EXPECT_EQ(byteOf(row0[33 * 4 + 1]), 33) << name;  // columns never move
    // Row 5 is file row 5 (red 10, alpha 245) when kept, otherwise file row 122 (red 244, alpha
    // 11).
    EXPECT_EQ(byteOf(row5[0]), c.keepOrientation ? 10 : 244) << name;
    EXPECT_EQ(byteOf(row5[3]), c.keepOrientation ? 245 : 11) << name;
  }
}

TEST_F(TexturesTest, ImagesDecodedAheadAreTakenOnceAndOnlyAsRequested) {
  // Two requests for one file differing only in flip are held apart; the missing file's request
  // yields no image.
  ImageDecodeAhead ahead({{colourPath, 4, true}, {colourPath, 4, false}, {folder + "/missing.png", 4, true}});
  ImageDecodeAhead::Image image;
  // Another channel count or flip than requested, or a file never requested: not from the store.
  EXPECT_FALSE(ahead.take(colourPath, 1, true, image));
  EXPECT_FALSE(ahead.take(alphaPath, 1, true, image));
  // A file that gave nothing is left to the caller, which reports it as usual.
  EXPECT_FALSE(ahead.take(folder + "/missing.png", 4, true, image));
  ASSERT_TRUE(ahead.take(colourPath, 4, false, image));
  ASSERT_NE(image.pixels, nullptr);
  EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(kWidth, kHeight));
  // Byte 5 * 256 * 4 is the red of file row 5, which is 2 * 5 = 10.
  EXPECT_EQ(image.pixels.get()[size_t(5) * kWidth * 4], 10) << "row 5 of the file, not flipped";
  EXPECT_FALSE(ahead.take(colourPath, 4, false, image)) << "taken once";
  // Only the flipped colour image remains: the unflipped one was taken and the missing file gave
  // nothing.
  EXPECT_EQ(ahead.decodedWaiting(), 1u) << "the flipped one is still waiting";
  // A texture of a file the store does not hold decodes it itself.
  ImageTexture texture(ctx, alphaPath, TextureOptions{}, "", &ahead);
  EXPECT_TRUE(texture.loaded);
  // A texture that decoded its file itself leaves the waiting count unchanged.
  EXPECT_EQ(ahead.decodedWaiting(), 1u);
}

TEST_F(TexturesTest, AStoreLeftWhileItsThreadDecodesStopsAndFreesWhatNobodyTook) {
  // A world left early in its load: the store goes while its thread is still decoding, with
  // images decoded and not taken. Its destruction stops the thread after the file it is on and
  // frees the images nobody took (the sanitizer builds' leak checker sees to that).
  std::vector<ImageDecodeAhead::Request> many(200, ImageDecodeAhead::Request{colourPath, 4, true});
  // 200 identical requests keep the store's thread busy well past the first take.
  auto ahead = std::make_unique<ImageDecodeAhead>(many);
  ImageDecodeAhead::Image first;
  ASSERT_TRUE(ahead->take(colourPath, 4, true, first)) << "waits for the first decode";
  ahead.reset();
  // Taken before, the image outlives the store.
  EXPECT_EQ(first.pixels.get()[size_t(5) * kWidth * 4], 244);
}

TEST_F(TexturesTest, UnusableAlphaImagesLeaveTheColourAlphaWithOneLine) {
  struct Case {
    const char* name;
    std::string alpha;
    std::string line;
  } cases[] = {
      {"other size", smallAlphaPath,
       "ERROR:Failed to load seperate alpha channel, dimensions don't match: " + colourPath + ", " + smallAlphaPath},
      {"same width, other height", shortAlphaPath,
       "ERROR:Failed to load seperate alpha channel, dimensions don't match: " + colourPath + ", " + shortAlphaPath},
      {"missing", folder + "/noAlpha.png", "ERROR:Error loading alpha channel image at path:" + folder + "/noAlpha.png"},
  };
  TextureReader reader(*ctx);
  for (const Case& c : cases) {
    // Counting before and after, since the same line may already have been logged by an earlier
    // case or test.
    const int before = mainLogCount(c.line);
    ImageTexture texture(ctx, colourPath, TextureOptions{}, c.alpha);
    EXPECT_EQ(mainLogCount(c.line), before + 1) << c.name;
    ASSERT_TRUE(texture.loaded) << c.name;
    uploadInFrame({&texture});
    std::vector<float> texels = reader.readView(texture.view, kWidth, kHeight);
    // The alpha of texel 0 and of row 77 stays 255, the colour file's own, rather than any value
    // from the rejected image.
    EXPECT_EQ(byteOf(texels[3]), 255) << c.name;
    EXPECT_EQ(byteOf(texels[size_t(77) * kWidth * 4 + 3]), 255) << c.name;
  }
}

TEST_F(TexturesTest, AnImageWiderOrTallerThanTheDeviceTakesIsRefusedBeforeAnyVulkanCall) {
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(ctx->physicalDevice, &properties);
  // maxImageDimension2D bounds width and height alike, so one past it on either side is refused.
  const int largest = static_cast<int>(properties.limits.maxImageDimension2D);
  struct Case {
    int width, height;
  } cases[] = {{largest + 1, 1}, {1, largest + 1}};
  for (const Case& c : cases) {
    const std::string path = writePng(folder + "/wide" + std::to_string(c.width) + ".png", c.width, c.height, 4,
                                      std::vector<uint8_t>(size_t(c.width) * c.height * 4, 200));
    const std::string line = "ERROR:Image at path:" + path + " is " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + ", larger than the device's largest image side of " +
                             std::to_string(largest);
    ImageTexture texture(ctx, path, TextureOptions{}, "");
    EXPECT_EQ(mainLogCount(line), 1) << line;
    EXPECT_FALSE(texture.loaded);
    EXPECT_EQ(texture.textureImage, VK_NULL_HANDLE);
    EXPECT_EQ(texture.staging.buffer, VK_NULL_HANDLE);
    uploadInFrame({&texture});  // records nothing
    EXPECT_FALSE(texture.uploaded);
  }
  // The largest side itself is taken.
  const std::string edge = writePng(folder + "/edge.png", largest, 1, 4, std::vector<uint8_t>(size_t(largest) * 4, 9));
  ImageTexture texture(ctx, edge, TextureOptions{}, "");
  EXPECT_TRUE(texture.loaded);
}

TEST_F(TexturesTest, MissingFileLogsOnceAndNeverUploads) {
  const std::string path = folder + "/missing.png";
  const std::string line = "ERROR:Error loading image at path:" + path;
  ImageTexture texture(ctx, path, TextureOptions{}, "");
  EXPECT_EQ(mainLogCount(line), 1);
  EXPECT_FALSE(texture.loaded);
  EXPECT_EQ(texture.view, VK_NULL_HANDLE);
  EXPECT_EQ(texture.staging.buffer, VK_NULL_HANDLE);
  uploadInFrame({&texture});
  EXPECT_FALSE(texture.uploaded);

  // A file that is no image fails the same way.
  const std::string garbage = folder + "/garbage.png";
  // A text file with a .png name, so the file exists but cannot be decoded.
  std::ofstream(garbage) << "not a png";
  ImageTexture undecodable(ctx, garbage, TextureOptions{}, "");
  EXPECT_FALSE(undecodable.loaded);
  EXPECT_EQ(mainLogCount("ERROR:Error loading image at path:" + garbage), 1);
}

TEST_F(TexturesTest, SecondUploadRecordsNothing) {
  const std::string nullRelease = "calling destroySingleBuffer on null buffer";
  const int before = mainLogCount(nullRelease);
  TextureOptions options;
  options.mipmaps = true;
  ImageTexture texture(ctx, colourPath, options, "");
  // The handle is copied before uploading so the test can look for its release afterwards.
  VkBuffer staging = texture.staging.buffer;
  std::set<VkBuffer> released = render_test::buffersReleasedBy(*ctx, {staging}, [&] {
    uploadInFrame({&texture}, 2);
  });
  EXPECT_EQ(released.count(staging), 1u);
  // A second recording would copy from (and release) a staging buffer that is gone.
  EXPECT_EQ(mainLogCount(nullRelease), before);
  TextureReader reader(*ctx);
  std::vector<float> texels = reader.readView(texture.view, kWidth, kHeight);
  // 254 is the red of the file's last row, which is texture row 0.
  EXPECT_EQ(byteOf(texels[0]), 254);
}

TEST_F(TexturesTest, TextureDestroyedBeforeItsUploadReleasesItsStaging) {
  auto texture = std::make_unique<ImageTexture>(ctx, colourPath, TextureOptions{}, "");
  ASSERT_TRUE(texture->loaded);
  VkBuffer staging = texture->staging.buffer;
  ASSERT_NE(staging, VK_NULL_HANDLE);
  // Destroying a texture that was never uploaded still has to hand its staging buffer on for
  // release.
  std::set<VkBuffer> released = render_test::buffersReleasedBy(*ctx, {staging}, [&] { texture.reset(); });
  EXPECT_EQ(released.count(staging), 1u);
}

TEST_F(TexturesTest, PixelTextureReadsBackItsBytes) {
  std::vector<uint8_t> pixels(size_t(5) * 3 * 4);
  // i * 17 + 3 wraps in uint8_t, and since 17 is odd and i stays below 256 all 60 bytes differ.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 17 + 3);
  PixelTexture texture(ctx, {5, 3}, pixels);
  EXPECT_TRUE(texture.loaded);
  EXPECT_EQ(texture.size, glm::dvec2(5.0, 3.0));
  TextureReader reader(*ctx);
  std::vector<float> texels = reader.readView(texture.view, 5, 3);
  ASSERT_EQ(texels.size(), pixels.size());
  // ASSERT stops at the first byte that does not match.
  for (size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(byteOf(texels[i]), pixels[i]) << "byte " << i;

  // A 4 x 4 texture needs 64 bytes but gets 10, so construction throws.
  EXPECT_THROW(PixelTexture(ctx, {4, 4}, std::vector<uint8_t>(10)), std::runtime_error);
}

// Finite, normal half floats with varied bit patterns.
std::string randomHalfTexels(size_t texelCount, uint32_t seed) {
  // Each half has a random sign, an exponent field from 1 to 30 and a random 10-bit mantissa, so
  // it is never zero, subnormal, infinite or NaN; each is stored low byte first, 8 bytes per
  // texel.
  std::mt19937 random(seed);
  std::string bytes(texelCount * 8, '\0');
  for (size_t i = 0; i < texelCount * 4; ++i) {
    uint16_t half = uint16_t(((random() & 1u) << 15) | ((1u + random() % 30u) << 10) | (random() & 0x3ffu));
    bytes[2 * i] = char(half & 0xff);
    bytes[2 * i + 1] = char(half >> 8);
  }
  return bytes;
}

// The file's texels from `firstTexel` on, as floats.
::testing::AssertionResult texelsMatch(const std::string& bytes, size_t firstTexel, const std::vector<float>& texels) {
  // Value i of the read is half number firstTexel * 4 + i, two bytes each; exact equality is
  // expected because every half converts to float without rounding.
  for (size_t i = 0; i < texels.size(); ++i) {
    size_t at = (firstTexel * 4 + i) * 2;
    uint16_t half = uint16_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8));
    if (glm::unpackHalf1x16(half) != texels[i]) {
      return ::testing::AssertionFailure() << "value " << i << " is " << texels[i] << ", the file holds "
                                           << glm::unpackHalf1x16(half);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(TexturesTest, RawTexturesReadBackTheirFilesRowByRowAndSliceBySlice) {
  const std::string flat = randomHalfTexels(size_t(64) * 16, 1);
  const std::string flatPath = folder + "/flat.RAW";
  std::ofstream(flatPath, std::ios::binary) << flat;
  RawTexture texture(ctx, flatPath, {64, 16});
  TextureReader reader(*ctx);
  EXPECT_TRUE(texelsMatch(flat, 0, reader.readView(texture.view, 64, 16)));

  // The inscatter table's shape: 1024 x 128 x 32 from 33554432 bytes.
  const std::string volume = randomHalfTexels(size_t(1024) * 128 * 32, 2);
  ASSERT_EQ(volume.size(), 33554432u);
  const std::string volumePath = folder + "/volume.RAW";
  std::ofstream(volumePath, std::ios::binary) << volume;
  RawTexture3D volumeTexture(ctx, volumePath, {1024, 128}, 32);
  // Slice z starts at texel z * 1024 * 128 of the file; slices 0, 1, 17 and 31 cover both ends and
  // the middle.
  for (int z : {0, 1, 17, 31}) {
    EXPECT_TRUE(texelsMatch(volume, size_t(z) * 1024 * 128, reader.readSlice(volumeTexture.view, 1024, 128, z)))
        << "slice " << z;
  }
}

TEST_F(TexturesTest, ShortOrMissingRawFilesUploadZerosAfterAnErrorLine) {
  const std::string shortPath = folder + "/short.RAW";
  // Ten texels of 8 bytes make 80 bytes against the 16 * 8 * 8 = 1024 a 16 x 8 texture expects.
  std::ofstream(shortPath, std::ios::binary) << randomHalfTexels(10, 3);
  const std::string missingPath = folder + "/absent.RAW";
  struct Case {
    std::string path;
    size_t found;
  } cases[] = {{shortPath, 80}, {missingPath, 0}};
  // Counted before the cases, since neither the short nor the missing file may lead to a
  // zero-sized buffer request.
  const int zeroSizeLines = mainLogCount("don't allocate zero sized buffers");
  TextureReader reader(*ctx);
  for (const Case& c : cases) {
    const std::string line = "ERROR:Raw texture file " + c.path + " holds " + std::to_string(c.found) +
                             " bytes, expected 1024: its texels are uploaded as zeros";
    RawTexture texture(ctx, c.path, {16, 8});
    EXPECT_EQ(mainLogCount(line), 1) << c.path;
    std::vector<float> texels = reader.readView(texture.view, 16, 8);
    EXPECT_TRUE(render_test::allTexelsAre(texels, {0, 0, 0, 0})) << c.path;
  }
  EXPECT_EQ(mainLogCount("don't allocate zero sized buffers"), zeroSizeLines);
}

TEST_F(TexturesTest, CubeMapLevelsReadBackTheirOwnFilesFacesOutermost) {
  const int rawErrors = mainLogCount("ERROR:Raw texture file");
  ObjectPBRCubeMap cube(ctx);
  EXPECT_NE(cube.view, VK_NULL_HANDLE);
  TextureReader reader(*ctx);
  for (int face = 0; face < 6; ++face) {
    for (int level = 0; level < kObjectCubeMapLevels; ++level) {
      const std::string path = getResourcePath(fmt::sprintf(kObjectCubeMapPathFormat, face, level));
      std::string bytes;
      ASSERT_TRUE(pelmora_test::readWholeFile(path, bytes)) << path;
      // Each level halves the side, and each file holds side * side texels of 8 bytes.
      const int side = kObjectCubeMapSize >> level;
      ASSERT_EQ(bytes.size(), size_t(side) * side * 8) << path;
      std::vector<float> texels =
          reader.readLevel(cube.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, uint32_t(level), uint32_t(face), side, side);
      EXPECT_TRUE(texelsMatch(bytes, 0, texels)) << path;
    }
  }
  // No raw texture error was logged while the cube was built, so every file had its full size.
  EXPECT_EQ(mainLogCount("ERROR:Raw texture file"), rawErrors);
}

}  // namespace
