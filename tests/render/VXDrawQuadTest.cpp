// Textured quads: the uniform block, the three inits, drawing with the project's own quad
// pipelines read back from a render target, and texture replacement.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cstring>

#include "common/TestSupport.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/Textures.h"
#include "render/VXDrawQuad.h"

namespace {

using render_test::allTexelsAre;
using render_test::mainLogCount;

// The block is pre-filled with -99 so that any float the writer leaves alone shows where the block
// ends. Floats 0-15 hold the transform, 16-19 the colour, 20-23 the size followed by 0 and 1, and
// 24-27 hold uvMin and uvMax - uvMin. Here that is (0.75 - 0.25, 1.0 - 0.5) = (0.5, 0.5). Only the
// clip variant goes on to write the double clip matrix as 16 floats at 28-43.
TEST(QuadBlock, LayoutOfThePlainAndTheClipVariant) {
  const glm::mat4 transform = glm::translate(glm::mat4(1.0f), glm::vec3(7, 8, 9));
  const glm::dmat4 clip = glm::scale(glm::dmat4(1.0), glm::dvec3(0.5, 0.25, 1.0));
  for (bool clipVariant : {false, true}) {
    float block[48];
    std::fill(std::begin(block), std::end(block), -99.0f);
    writeQuadBlock(block, transform, clip, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f), glm::vec2(16, 8), glm::vec2(0.25f, 0.5f),
                   glm::vec2(0.75f, 1.0f), clipVariant);
    // The 64 bytes are the transform's 16 column-major floats, compared bit for bit.
    EXPECT_EQ(std::memcmp(block, &transform[0][0], 64), 0);
    EXPECT_EQ(std::vector<float>(block + 16, block + 20), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(std::vector<float>(block + 20, block + 24), (std::vector<float>{16, 8, 0, 1}));
    EXPECT_EQ(std::vector<float>(block + 24, block + 28), (std::vector<float>{0.25f, 0.5f, 0.5f, 0.5f}))
        << "offset 96: uvMin and the extent to uvMax";
    if (clipVariant) {
      EXPECT_EQ(block[28], 0.5f) << "the clip transform at offset 112, as floats";
      // Index 28 + 5 is column 1, row 1 of the column-major clip matrix, which is where the 0.25 y
      // scale lands.
      EXPECT_EQ(block[28 + 5], 0.25f);
      // Index 43 = 28 + 15 is the last element of the clip matrix, column 3 row 3, which scale
      // leaves at 1.
      EXPECT_EQ(block[43], 1.0f);
      EXPECT_EQ(block[44], -99.0f) << "176 bytes";
    } else {
      EXPECT_EQ(block[28], -99.0f) << "112 bytes";
    }
  }
}

// Each test gets a 16x8 RGBA8 target, a camera that maps target pixels to clip space, and an
// uploaded 4x2 texture whose left two columns are red and right two are blue.
class VXDrawQuadTest : public render_test::ValidatedTest {
 protected:
  static constexpr int kWidth = 16, kHeight = 8;
  // Pipelines are cached per (name, variant): one variant for this test's target format.
  static constexpr int32_t kVariant = 41;

  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    cache = render_test::sharedCache().cache.get();
    target = std::make_unique<RenderTarget>(ctx, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM, false, 1,
                                            VK_FILTER_LINEAR, VK_FILTER_LINEAR);
    // Pixel coordinates of the target, y down.
    const glm::mat4 pixels = glm::translate(glm::mat4(1.0f), glm::vec3(-1, -1, 0)) *
                             glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / kWidth, 2.0f / kHeight, 1));
    // Every swapchain image's camera block gets the same matrices, because the image a frame draws
    // with is not fixed in advance.
    for (int i = 0; i < ctx->swapchainImageCount(); ++i) {
      cache->cameraUBO->updateCameraUBO(uint32_t(i), pixels, glm::mat4(1.0f), pixels, glm::mat4(1.0f), glm::mat4(1.0f));
    }
    folder = pelmora_test::makeTempDir("pelmora-quads");
    // Left half red, right half blue.
    std::vector<uint8_t> halves(4 * 2 * 4);
    // The 4x2 image is walked row by row, so i % 4 is the column. Columns 0 and 1 are red and
    // columns 2 and 3 are blue, giving 4 * 2 pixels * 4 bytes.
    for (int i = 0; i < 8; ++i) {
      const bool left = i % 4 < 2;
      const uint8_t rgba[4] = {uint8_t(left ? 255 : 0), 0, uint8_t(left ? 0 : 255), 255};
      std::memcpy(&halves[size_t(i) * 4], rgba, 4);
    }
    halvesPath = render_test::writePng(folder + "/halves.png", 4, 2, 4, halves);
    halvesTexture = uploadedTexture(halvesPath);
  }
  void TearDown() override {
    // Waits for the device before the fixture's target and textures are destroyed, so no submitted
    // work still uses them.
    vkDeviceWaitIdle(ctx->device);
    ValidatedTest::TearDown();
  }
  // Nearest filtering keeps each output pixel a single texel's colour, so columns near the
  // red/blue boundary are not blended and exact texel comparisons hold.
  std::unique_ptr<ImageTexture> texture(const std::string& path) {
    TextureOptions nearest;
    nearest.magFilter = VK_FILTER_NEAREST;
    nearest.minFilter = VK_FILTER_NEAREST;
    return std::make_unique<ImageTexture>(ctx, path, nearest, "");
  }
  std::unique_ptr<ImageTexture> uploadedTexture(const std::string& path) {
    std::unique_ptr<ImageTexture> t = texture(path);
    upload(*t);
    return t;
  }
  void upload(ImageTexture& t) {
    VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
    t.recordUpload(cmd);
    ctx->endSingleTimeCommands(cmd);
  }
  // Draws `quad` (after writing its block for the frame's image) into the target cleared green.
  std::vector<float> drawAndRead(VXDrawQuad& quad, const glm::mat4& transform, const glm::dmat4& clip = glm::dmat4(1.0)) {
    // The target is cleared to green first, so green marks every pixel the quad did not draw.
    render_test::TextureReader reader(*ctx);
    return reader.drawAndRead(*target, {0, 1, 0, 1}, [&](VkCommandBuffer) {
      // The block is written inside the recording callback, so it goes to the image the frame is
      // on when the quad draws.
      quad.updateUBO(transform, clip, glm::vec4(1.0f));
      quad.draw(*ctx->frameCommandBuffers, 0);
    });
  }
  // The texels of columns [x0, x1).
  std::vector<float> columns(const std::vector<float>& texels, int x0, int x1) {
    std::vector<float> out;
    for (int y = 0; y < kHeight; ++y) {
      // Texels are row-major RGBA floats at (y * 16 + x) * 4. For example, x = 8, y = 1 starts at
      // float 96.
      for (int x = x0; x < x1; ++x) out.insert(out.end(), &texels[size_t(y * kWidth + x) * 4], &texels[size_t(y * kWidth + x) * 4 + 4]);
    }
    return out;
  }

  VulkanContext* ctx = nullptr;
  VXCache* cache = nullptr;
  std::unique_ptr<RenderTarget> target;
  std::string folder, halvesPath;
  std::unique_ptr<ImageTexture> halvesTexture;
};

// Traced cases: the right half of the texture (u 0.5-1) at 16x8 fills the target blue. The whole
// texture splits it red and blue. The left half (red) at 8x8, moved 8 pixels right, covers columns
// 8-15 and leaves columns 0-7 at the green clear colour.
TEST_F(VXDrawQuadTest, DrawsTheSubRectangleWhereTheTransformPlacesIt) {
  struct Case {
    const char* name;
    glm::vec2 uvMin, uvMax, size;
    glm::mat4 transform;
    std::array<float, 4> left, right;  // columns 0-7 and 8-15
  } cases[] = {
      {"right half of the texture over everything", {0.5f, 0}, {1, 1}, {16, 8}, glm::mat4(1.0f), {0, 0, 1, 1}, {0, 0, 1, 1}},
      {"whole texture over everything", {0, 0}, {1, 1}, {16, 8}, glm::mat4(1.0f), {1, 0, 0, 1}, {0, 0, 1, 1}},
      {"left half of the texture, moved right", {0, 0}, {0.5f, 1}, {8, 8},
       glm::translate(glm::mat4(1.0f), glm::vec3(8, 0, 0)), {0, 1, 0, 1}, {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    VXDrawQuad quad;
    // The fifth argument selects the clip pipeline; false here gives "drawQuadTextured".
    quad.init(cache, target->renderPassInfo, kVariant, false, false, halvesTexture.get(), c.size, c.uvMin, c.uvMax);
    ASSERT_TRUE(quad.drawable && quad.drawable->ready()) << c.name;
    EXPECT_EQ(quad.drawable->pipelineName, "drawQuadTextured");
    const std::vector<float> texels = drawAndRead(quad, c.transform);
    EXPECT_TRUE(allTexelsAre(columns(texels, 0, 8), c.left)) << c.name;
    EXPECT_TRUE(allTexelsAre(columns(texels, 8, 16), c.right)) << c.name;
  }
}

// The quad fills the target with blue, the right half of the texture. The clip matrix scales x and
// y by 1/8, so only pixels 0-8 fall inside 0..1, and columns 8-15 are discarded and stay green.
TEST_F(VXDrawQuadTest, ClipVariantDiscardsOutsideItsRectangle) {
  VXDrawQuad quad;
  quad.init(cache, target->renderPassInfo, kVariant, false, true, halvesTexture.get(), {16, 8}, {0.5f, 0}, {1, 1});
  ASSERT_TRUE(quad.drawable && quad.drawable->ready());
  EXPECT_EQ(quad.drawable->pipelineName, "drawQuadTexturedClip");
  // The clip rectangle is the left half: x 0..8 and y 0..8 become 0..1.
  const glm::dmat4 clip = glm::scale(glm::dmat4(1.0), glm::dvec3(1.0 / 8, 1.0 / 8, 1));
  const std::vector<float> texels = drawAndRead(quad, glm::mat4(1.0f), clip);
  EXPECT_TRUE(allTexelsAre(columns(texels, 0, 8), {0, 0, 1, 1}));
  EXPECT_TRUE(allTexelsAre(columns(texels, 8, 16), {0, 1, 0, 1}));
  const uint32_t image = ctx->frameCommandBuffers->currentImageIndex;
  // Reads the mapped "v0" block of instance 0 for the image just drawn. Float 28 is the clip
  // matrix's x scale, 1/8 = 0.125.
  const float* block = static_cast<const float*>(quad.drawable->dynamicUBOs.at("v0")[0][image].allocInfo.pMappedData);
  EXPECT_EQ(block[28], 0.125f) << "the clip transform was written";
}

TEST_F(VXDrawQuadTest, ATextureNotYetUploadedLeavesTheQuadWithoutADrawable) {
  std::unique_ptr<ImageTexture> notUploaded = texture(halvesPath);
  VXDrawQuad quad;
  // The count is taken before the call so the check is for exactly one new line, whatever was
  // logged earlier.
  const int lines = mainLogCount(":ERROR:VXDrawQuad init called when texture hasn't been loaded yet.");
  quad.init(cache, target->renderPassInfo, kVariant, false, false, notUploaded.get(), {16, 8}, {0, 0}, {1, 1});
  EXPECT_EQ(mainLogCount(":ERROR:VXDrawQuad init called when texture hasn't been loaded yet."), lines + 1);
  // init still marks the quad initialised while leaving it without a drawable, and updateUBO and
  // draw then do nothing.
  EXPECT_TRUE(quad.initialised);
  EXPECT_EQ(quad.drawable, nullptr);
  // Neither the block write nor the draw does anything.
  EXPECT_TRUE(allTexelsAre(drawAndRead(quad, glm::mat4(1.0f)), {0, 1, 0, 1}));
}

// The left half of the texture, red, fills the target first.
TEST_F(VXDrawQuadTest, AReplacementIsBoundOnceItIsUploaded) {
  VXDrawQuad quad;
  quad.init(cache, target->renderPassInfo, kVariant, false, false, halvesTexture.get(), {16, 8}, {0, 0}, {0.5f, 1});
  ASSERT_TRUE(quad.drawable);
  EXPECT_TRUE(allTexelsAre(drawAndRead(quad, glm::mat4(1.0f)), {1, 0, 0, 1}));

  // Blue everywhere, not uploaded yet: the quad draws nothing meanwhile.
  std::unique_ptr<ImageTexture> blue = texture(render_test::writePng(folder + "/blue.png", 2, 2, 4,
                                                                     {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255,
                                                                      0, 0, 255, 255}));
  // Blue is not uploaded yet, so the change stays flagged and nothing is queued for the sets. The
  // quad draws nothing and the target stays green.
  quad.setTexture(blue.get());
  EXPECT_TRUE(quad.textureChanged);
  EXPECT_TRUE(allTexelsAre(drawAndRead(quad, glm::mat4(1.0f)), {0, 1, 0, 1}));
  EXPECT_TRUE(quad.drawable->pendingTextureWrites[0].empty()) << "nothing bound while it is not uploaded";

  // Once blue is uploaded, the next draw binds it and clears textureChanged.
  upload(*blue);
  EXPECT_TRUE(allTexelsAre(drawAndRead(quad, glm::mat4(1.0f)), {0, 0, 1, 1}));
  EXPECT_FALSE(quad.textureChanged) << "bound once";

  // An uploaded replacement is bound at once.
  quad.setTexture(halvesTexture.get());
  EXPECT_FALSE(quad.textureChanged);
  EXPECT_TRUE(allTexelsAre(drawAndRead(quad, glm::mat4(1.0f)), {1, 0, 0, 1}));
}

// The render-target quad uses kVariant + 1 so it does not share the pipeline cached under kVariant
// by the texture quads.
TEST_F(VXDrawQuadTest, RenderTargetAndEyeQuads) {
  auto source = std::make_unique<RenderTarget>(ctx, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_NEAREST,
                                               VK_FILTER_NEAREST);
  VXDrawQuad targetQuad;
  targetQuad.initWithRenderTarget(cache, target->renderPassInfo, kVariant + 1, false, source.get(), {16, 8}, {0, 0},
                                  {1, 1}, "");
  ASSERT_TRUE(targetQuad.drawable && targetQuad.drawable->ready());
  EXPECT_EQ(targetQuad.drawable->pipelineName, "drawQuadTextured");
  EXPECT_EQ(targetQuad.renderTarget, source.get());

  // The eye target reuses the source's views and sampler but reports a 1000x1000 size.
  VREyeTarget eye;
  eye.perImageViews = source->perImageViews;
  eye.sampler = source->sampler;
  eye.width = 1000;
  eye.height = 1000;
  VXDrawQuad eyeQuad;
  // initMultisampled fits the square eye image to the 1920x1080 quad by cropping v. The v extent
  // is 1080/1920 = 0.5625, centred, so it starts at (1 - 0.5625)/2 = 0.21875 and ends at 0.78125.
  eyeQuad.initMultisampled(cache, target->renderPassInfo, &eye, {1920, 1080}, {0, 0}, "");
  ASSERT_TRUE(eyeQuad.drawable && eyeQuad.drawable->ready());
  EXPECT_EQ(eyeQuad.drawable->pipelineName, "drawQuadTexturedMS");
  EXPECT_EQ(eyeQuad.drawable->variant, 2);
  EXPECT_EQ(eyeQuad.drawable->bindings.size(), 2u) << "no camera block";
  EXPECT_EQ(eyeQuad.uvMin, glm::vec2(0.0f, 0.21875f));
  EXPECT_EQ(eyeQuad.uvMax, glm::vec2(1.0f, 0.78125f));

  // Both show the source target, filled with yellow first in the same frame.
  const glm::mat4 clipSpace = glm::translate(glm::mat4(1.0f), glm::vec3(-1, -1, 0)) *
                              glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / 1920, 2.0f / 1080, 1));
  // Each pass first submits and presents a frame that clears the 4x4 source to yellow, with an
  // empty output pass. It then draws the quad into the target, which must then be yellow
  // throughout.
  for (VXDrawQuad* quad : {&targetQuad, &eyeQuad}) {
    render_test::TextureReader reader(*ctx);
    ASSERT_TRUE(ctx->beginFrame());
    FrameCommandBuffers& frame = *ctx->frameCommandBuffers;
    source->beginRenderPass(frame, {1, 1, 0, 1});
    frame.endRenderPass();
    frame.beginOutputRenderPass();
    frame.endRenderPass();
    ctx->submitFrame();
    ctx->presentFrame();
    const std::vector<float> texels = reader.drawAndRead(*target, {0, 1, 0, 1}, [&](VkCommandBuffer) {
      quad->updateUBO(quad == &eyeQuad ? clipSpace : glm::mat4(1.0f), glm::dmat4(1.0), glm::vec4(1.0f));
      quad->draw(frame, 0);
    });
    EXPECT_TRUE(allTexelsAre(texels, {1, 1, 0, 1}));
  }
}

}  // namespace
