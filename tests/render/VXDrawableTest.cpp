// Drawables: binding numbers, descriptor pools and sets per instance, image and family, texture
// changes written when fetched, the calls outside the contract, and a drawable drawn and read back.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cstring>
#include <set>

#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VXDrawable.h"

namespace {

using render_test::mainLogCount;

// Two floats of position and two of texture coordinates per vertex.
const std::vector<VkVertexInputBindingDescription> kVertexBindings{{0, 16, VK_VERTEX_INPUT_RATE_VERTEX}};
// Stride 16 bytes: the position is at offset 0 as location 0, and the texture coordinate is at
// offset 8 as location 1.
const std::vector<VkVertexInputAttributeDescription> kVertexAttributes{{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                                       {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
// A quad of half the clip space, (-0.5, -0.5) with texture coordinate (0, 0).
const float kQuad[6][4] = {{-0.5f, -0.5f, 0, 0}, {0.5f, -0.5f, 1, 0}, {0.5f, 0.5f, 1, 1},
                           {-0.5f, -0.5f, 0, 0}, {0.5f, 0.5f, 1, 1},  {-0.5f, 0.5f, 0, 1}};
const char* kPipeline = "tests/texturedColor";

// A 1x1 texture of the given RGBA bytes.
std::unique_ptr<PixelTexture> solidTexture(VulkanContext* ctx, std::array<uint8_t, 4> rgba) {
  return std::make_unique<PixelTexture>(ctx, glm::ivec2(1, 1), std::vector<uint8_t>(rgba.begin(), rgba.end()));
}

// Gives each test an 8x8 RGBA8 target, the shared cache and camera, and a white 1x1 texture. The
// quad's vertex buffer is made on first draw and freed at TearDown.
class VXDrawableTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    cache = render_test::sharedCache().cache.get();
    camera = render_test::sharedCache().cameraUBO.get();
    // Every drawable keeps one descriptor set per swapchain image for each instance and family.
    images = ctx->swapchainImageCount();
    target = std::make_unique<RenderTarget>(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR,
                                            VK_FILTER_LINEAR);
    white = solidTexture(ctx, {255, 255, 255, 255});
  }
  void TearDown() override {
    vkDeviceWaitIdle(ctx->device);
    // The buffer exists only if a test called drawQuad.
    if (quad.buffer) ctx->destroySingleBuffer(quad);
    ValidatedTest::TearDown();
  }

  // A drawable of the textured-colour pipeline with its three bindings ("v0", camera, "t0").
  // Each binding layout needs its own variant.
  std::unique_ptr<VXDrawable> texturedDrawable(VkImageView view, VkSampler sampler, int32_t variant,
                                               int32_t instances = 1, bool doubleBuffered = false) {
    auto d = std::make_unique<VXDrawable>(cache, target->renderPassInfo, kPipeline, instances, kVertexBindings,
                                          kVertexAttributes, variant, doubleBuffered);
    // Binding 0 is instance-dynamic and 16 bytes, one vec4 colour as setColour writes it. Binding
    // 1 is the camera and binding 2 the texture, in call order.
    d->addDynamicUBO_(16, "v0", VK_SHADER_STAGE_VERTEX_BIT);
    d->addCameraUBO(*camera);
    d->addTexture(view, sampler, "t0");
    return d;
  }

  // Every image's camera: a projection that doubles x and y, an identity view.
  void fillCamera() {
    // Doubling x and y stretches the quad's -0.5..0.5 corners to -1..1, so it covers the whole
    // target.
    const glm::mat4 doubled = glm::scale(glm::mat4(1.0f), glm::vec3(2, 2, 1));
    for (int i = 0; i < images; ++i) {
      camera->updateCameraUBO(uint32_t(i), doubled, glm::mat4(1.0f), doubled, glm::mat4(1.0f), glm::mat4(1.0f));
    }
  }

  // Binds pipeline, set and vertices by hand, so each test chooses exactly which descriptor set is
  // drawn. The vertex buffer is uploaded once and reused.
  void drawQuad(VkCommandBuffer cmd, VXDrawable& d, VkDescriptorSet set) {
    if (!quad.buffer) {
      VkCommandBuffer upload = ctx->beginSingleTimeCommands();
      ctx->createDeviceLocalBuffer(upload, quad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof kQuad, kQuad, "test quad");
      ctx->endSingleTimeCommands(upload);
    }
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline->pipelineLayout, 0, 1, &set, 0, nullptr);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &quad.buffer, &offset);
    // Six vertices make the quad's two triangles.
    vkCmdDraw(cmd, 6, 1, 0, 0);
  }

  void setColour(VXDrawable& d, const std::array<float, 4>& colour) {
    // Writes the colour into instance 0's block for every image, since the set fetched depends on
    // the frame's current image.
    for (const VMABuffer& b : d.dynamicUBOs["v0"][0]) std::memcpy(b.allocInfo.pMappedData, colour.data(), 16);
  }

  VulkanContext* ctx = nullptr;
  VXCache* cache = nullptr;
  CameraUBO* camera = nullptr;
  int images = 0;
  std::unique_ptr<RenderTarget> target;
  std::unique_ptr<PixelTexture> white;
  VMABuffer quad;
};

// Expected pixels are colour times texel, with colour (0.5, 1, 0.25, 1). Red at (0,0) gives (0.5,
// 0, 0, 1), green at (7,0) gives (0, 1, 0, 1), blue at (0,7) gives (0, 0, 0.25, 1), and white at
// (7,7) gives the colour itself. (3,3) and (4,4) fall in the red and white quadrants.
TEST_F(VXDrawableTest, ColourCameraAndTextureDrawTheColourTimesTheTexture) {
  // Texels: red, green / blue, white.
  PixelTexture texture(ctx, {2, 2}, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
  auto d = texturedDrawable(texture.view, texture.sampler, 0);
  d->finalize();
  ASSERT_TRUE(d->ready());
  const std::array<float, 4> colour{0.5f, 1.0f, 0.25f, 1.0f};
  setColour(*d, colour);
  fillCamera();
  render_test::TextureReader reader(*ctx);
  std::vector<float> texels =
      reader.drawAndRead(*target, {0, 0, 0, 0}, [&](VkCommandBuffer cmd) { drawQuad(cmd, *d, d->getDescriptorSet(0, 0)); });
  // The camera's projection spreads the half-size quad over the whole target.
  struct Pixel {
    int x, y;
    std::array<float, 4> expected;
  } pixels[] = {{0, 0, {0.5f, 0, 0, 1}}, {7, 0, {0, 1, 0, 1}}, {0, 7, {0, 0, 0.25f, 1}}, {7, 7, {0.5f, 1, 0.25f, 1}},
                {3, 3, {0.5f, 0, 0, 1}}, {4, 4, {0.5f, 1, 0.25f, 1}}};
  for (const Pixel& p : pixels) {
    // Pixel (x, y) starts at float (y * 8 + x) * 4. For example, (7,7) starts at 252.
    std::vector<float> one(texels.begin() + (p.y * 8 + p.x) * 4, texels.begin() + (p.y * 8 + p.x) * 4 + 4);
    EXPECT_TRUE(render_test::allTexelsAre(one, p.expected)) << p.x << ", " << p.y;
  }
}

TEST_F(VXDrawableTest, EachInstancesAndImagesSetReadsItsOwnDynamicBlock) {
  // Three instances share one buffer for "v0": a colour written into one instance's block for one
  // image is what that set draws, and no other set reads it.
  auto blocks = texturedDrawable(white->view, white->sampler, 0, 3);
  blocks->finalize();
  ASSERT_TRUE(blocks->ready());
  fillCamera();
  // For example, instance 2 at image 1 is (0.75, 0.25, 1, 1), so every pair of instance and image
  // has a distinct colour.
  auto colourOf = [&](int32_t instance, int image) {
    return std::array<float, 4>{0.25f * float(instance + 1), 0.125f * float(image + 1), 1.0f, 1.0f};
  };
  for (int32_t instance = 0; instance < 3; ++instance) {
    for (int image = 0; image < images; ++image) {
      const std::array<float, 4> colour = colourOf(instance, image);
      std::memcpy(blocks->dynamicUBOs["v0"][size_t(instance)][size_t(image)].allocInfo.pMappedData, colour.data(), 16);
    }
  }
  render_test::TextureReader reader(*ctx);
  for (int32_t instance = 0; instance < 3; ++instance) {
    // The instance's sets of every image are written once one of them has been fetched.
    ASSERT_NE(blocks->getDescriptorSet(instance, 0), VK_NULL_HANDLE);
    for (int image = 0; image < images; ++image) {
      std::vector<float> texels = reader.drawAndRead(*target, {0, 0, 0, 0}, [&](VkCommandBuffer cmd) {
        drawQuad(cmd, *blocks, blocks->descriptorSets[0][size_t(instance)][size_t(image)]);
      });
      EXPECT_TRUE(render_test::allTexelsAre(texels, colourOf(instance, image))) << instance << ", " << image;
    }
  }
}

TEST_F(VXDrawableTest, SetsFetchedFirstFarIntoManyInstancesAreWrittenBeforeTheyAreDrawn) {
  // The object renderer's drawables have 512 instances, most never drawn: their sets are written
  // when first fetched. Fetched out of order, across the batches and up to the last instance, each
  // set reads its own instance's block, and both families' sets are written; a texture change
  // made before the first fetch is what a set written then draws.
  CameraUBO twoCameras(ctx, true);
  const glm::mat4 doubled = glm::scale(glm::mat4(1.0f), glm::vec3(2, 2, 1));
  for (int i = 0; i < images; ++i) {
    twoCameras.updateCameraUBO(uint32_t(i), doubled, glm::mat4(1.0f), doubled, glm::mat4(1.0f), glm::mat4(1.0f));
  }
  // 512 instances, variant 0, double-buffered. Family 1's sets read the second camera of
  // twoCameras.
  auto d = std::make_unique<VXDrawable>(cache, target->renderPassInfo, kPipeline, 512, kVertexBindings,
                                        kVertexAttributes, 0, true);
  d->addDynamicUBO_(16, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  d->addCameraUBO(twoCameras);
  d->addTexture(white->view, white->sampler, "t0");
  d->finalize();
  ASSERT_TRUE(d->ready());
  auto blue = solidTexture(ctx, {0, 0, 255, 255});
  // For example, instance 300 gets (300 % 7 + 1)/8 = 0.875 red and (300 % 5 + 1)/8 = 0.125 green.
  auto colourOf = [](int32_t instance) {
    return std::array<float, 4>{float(instance % 7 + 1) / 8.0f, float(instance % 5 + 1) / 8.0f, 1.0f, 1.0f};
  };
  for (int32_t instance = 0; instance < 512; ++instance) {
    for (const VMABuffer& block : d->dynamicUBOs["v0"][size_t(instance)]) {
      std::memcpy(block.allocInfo.pMappedData, colourOf(instance).data(), 16);
    }
  }
  render_test::TextureReader reader(*ctx);
  struct Case {
    int32_t instance;
    int32_t family;
  } cases[] = {{300, 0}, {31, 1}, {32, 0}, {511, 1}, {480, 0}, {0, 0}};
  for (const Case& c : cases) {
    std::vector<float> texels = reader.drawAndRead(*target, {0, 0, 0, 0}, [&](VkCommandBuffer cmd) {
      drawQuad(cmd, *d, d->getDescriptorSet(c.instance, c.family));
    });
    EXPECT_TRUE(render_test::allTexelsAre(texels, colourOf(c.instance))) << c.instance << ", family " << c.family;
  }
  const int32_t changed = 200;
  // Set before instance 200 is first fetched. Its blue texel times the colour's blue of 1 must
  // therefore show as (0, 0, 1, 1).
  d->setTexture(blue->view, blue->sampler, "t0");
  std::vector<float> texels = reader.drawAndRead(*target, {0, 0, 0, 0}, [&](VkCommandBuffer cmd) {
    drawQuad(cmd, *d, d->getDescriptorSet(changed, 0));
  });
  const std::array<float, 4> colour = colourOf(changed);
  EXPECT_TRUE(render_test::allTexelsAre(texels, {0.0f, 0.0f, colour[2], 1.0f})) << "the changed texture";
  // No fetch here logged a getDescriptorSet error.
  EXPECT_EQ(mainLogCount("ERROR: getDescriptorSet"), 0);
}

TEST_F(VXDrawableTest, BindingsFollowTheAddCallsAndSetsCoverInstancesImagesAndFamilies) {
  // Variant 10 is used because this binding layout, with two textures, differs from the others in
  // this file.
  auto d = std::make_unique<VXDrawable>(cache, target->renderPassInfo, kPipeline, 1, kVertexBindings,
                                        kVertexAttributes, 10, false);
  d->addDynamicUBO_(16, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  d->addCameraUBO(*camera);
  d->addTexture(white->view, white->sampler, "t0");
  d->addTexture(white->view, white->sampler, "t1");
  ASSERT_EQ(d->bindings.size(), 4u);
  const uint32_t ubo = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sampler = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  const uint32_t vertex = VK_SHADER_STAGE_VERTEX_BIT, fragment = VK_SHADER_STAGE_FRAGMENT_BIT;
  const std::vector<std::array<uint32_t, 3>> expected{{ubo, vertex, 1}, {ubo, vertex, 1}, {sampler, fragment, 1},
                                                      {sampler, fragment, 1}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((std::array<uint32_t, 3>{d->bindings[i].descriptorType, d->bindings[i].stageFlags,
                                       d->bindings[i].descriptorCount}),
              expected[i])
        << "binding " << i;
  }
  // Texture names map to their binding numbers, which follow the two buffer bindings.
  EXPECT_EQ(d->textureBindingIndex, (std::map<std::string, int32_t>{{"t0", 2}, {"t1", 3}}));
  ASSERT_EQ(d->sources.size(), 4u);
  // The arguments are (family, instance, image, binding). The camera binding's range is the whole
  // camera block, and image 1 reads the first camera's buffer for image 1.
  EXPECT_EQ(d->bindingWrite(0, 0, 0, 1).range, CAMERA_BLOCK_SIZE);
  EXPECT_EQ(d->bindingWrite(0, 0, 1, 1).buffer, camera->buffers[0][1].buffer);
  d->finalize();
  ASSERT_TRUE(d->ready());
  // Without double buffering, the pool holds one instance's sets for each image and family 1 has
  // none.
  EXPECT_EQ(d->descriptorPoolSetCount, images);
  ASSERT_EQ(d->descriptorSets[0].size(), 1u);
  EXPECT_EQ(d->descriptorSets[0][0].size(), size_t(images));
  EXPECT_TRUE(d->descriptorSets[1].empty());

  // 512 instances with both families: every set exists once fetched and is its own.
  CameraUBO twoCameras(ctx, true);
  auto many = std::make_unique<VXDrawable>(cache, target->renderPassInfo, kPipeline, 512, kVertexBindings,
                                           kVertexAttributes, 0, true);
  many->addDynamicUBO_(16, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  many->addCameraUBO(twoCameras);
  many->addTexture(white->view, white->sampler, "t0");
  // In family 1 the camera binding reads the second camera's buffer.
  EXPECT_EQ(many->bindingWrite(1, 0, 0, 1).buffer, twoCameras.buffers[1][0].buffer);
  many->finalize();
  ASSERT_TRUE(many->ready());
  // Sets are allocated as instances are first fetched: each one once, then every set is there.
  for (int32_t instance = 0; instance < 512; ++instance) ASSERT_NE(many->getDescriptorSet(instance, 0), VK_NULL_HANDLE);
  std::set<VkDescriptorSet> distinct;
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(many->descriptorSets[f].size(), 512u);
    for (const auto& perImage : many->descriptorSets[f]) {
      ASSERT_EQ(perImage.size(), size_t(images));
      distinct.insert(perImage.begin(), perImage.end());
    }
  }
  distinct.erase(VK_NULL_HANDLE);
  // Every set is distinct. With 3 images that is 2 * 512 * 3 = 3072 sets.
  EXPECT_EQ(distinct.size(), size_t(2 * 512 * images));
  // The device need not refuse sets beyond a pool's size (lavapipe does not): the pool itself must
  // be made for both families' sets, more than one family holds.
  EXPECT_EQ(many->descriptorPoolSetCount, 2 * 512 * images);
  EXPECT_EQ(mainLogCount("failed to allocate descriptor sets!"), 0);
  const uint32_t current = ctx->frameCommandBuffers->currentImageIndex;
  // getDescriptorSet returns the set of the frame's current image.
  EXPECT_EQ(many->getDescriptorSet(7, 1), many->descriptorSets[1][7][current]);
  EXPECT_EQ(many->getDescriptorSet(7, 0), many->descriptorSets[0][7][current]);
}

// The handles are integers cast to Vulkan types and are only compared, never used. The test checks
// what bindingWrite yields for each binding across families, instances and images.
TEST_F(VXDrawableTest, EachAddCallRecordsWhatEachFamilyInstanceAndImageReads) {
  // Records only: the handles are never written into sets.
  auto handle = [](uintptr_t n) { return reinterpret_cast<VkImageView>(n); };
  std::vector<VMABuffer> perImage(static_cast<size_t>(images));
  std::vector<VkImageView> views0, views1, targetViews;
  for (int i = 0; i < images; ++i) {
    perImage[size_t(i)].buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x100 + i));
    views0.push_back(handle(0x200 + i));
    views1.push_back(handle(0x300 + i));
    targetViews.push_back(handle(0x400 + i));
  }
  VMABuffer shared;
  shared.buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x50));
  const VkSampler sampler0 = reinterpret_cast<VkSampler>(uintptr_t(0x60));
  const VkSampler sampler1 = reinterpret_cast<VkSampler>(uintptr_t(0x61));
  VXDrawable d(cache, target->renderPassInfo, kPipeline, 2, kVertexBindings, kVertexAttributes, 0, true);
  d.addUBO(shared, 32, VK_SHADER_STAGE_VERTEX_BIT);
  d.addPerImageUBO(perImage, 16, VK_SHADER_STAGE_FRAGMENT_BIT);
  d.addPerImageTexture(targetViews, sampler0, VK_SHADER_STAGE_VERTEX_BIT);
  d.addDoubleBufferedTexture(views0, sampler0, views1, sampler1);
  ASSERT_EQ(d.bindingCount, 4);
  EXPECT_EQ(d.bindings[2].stageFlags, uint32_t(VK_SHADER_STAGE_VERTEX_BIT));
  EXPECT_EQ(d.bindings[3].stageFlags, uint32_t(VK_SHADER_STAGE_FRAGMENT_BIT));
  ASSERT_EQ(d.sources.size(), 4u);
  EXPECT_EQ(d.sources[2].type, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  for (int f = 0; f < 2; ++f) {
    for (int32_t instance = 0; instance < 2; ++instance) {
      for (int image = 0; image < images; ++image) {
        auto write = [&](int32_t binding) { return d.bindingWrite(f, instance, uint32_t(image), binding); };
        // Binding 0 is the shared buffer, the same for every family, instance and image, with the
        // 32-byte range given to addUBO.
        EXPECT_EQ(std::make_pair(write(0).buffer, write(0).range), std::make_pair(shared.buffer, uint64_t(32)));
        EXPECT_EQ(std::make_pair(write(1).buffer, write(1).range),
                  std::make_pair(perImage[size_t(image)].buffer, uint64_t(16)));
        EXPECT_EQ(write(2).view, targetViews[size_t(image)]);
        // Only the double-buffered texture changes with the family: family 0 reads views0 and
        // sampler0, and family 1 reads views1 and sampler1.
        EXPECT_EQ(write(3).view, (f == 0 ? views0 : views1)[size_t(image)]) << "family " << f;
        EXPECT_EQ(write(3).sampler, f == 0 ? sampler0 : sampler1);
      }
    }
  }
}

// Without double buffering, a request for family 1 returns family 0's set.
TEST_F(VXDrawableTest, FamilyCountsOnlyWhenDoubleBuffered) {
  auto d = texturedDrawable(white->view, white->sampler, 0, 6);
  d->finalize();
  ASSERT_TRUE(d->ready());
  const uint32_t current = ctx->frameCommandBuffers->currentImageIndex;
  EXPECT_EQ(d->getDescriptorSet(5, 1), d->descriptorSets[0][5][current]);
  EXPECT_NE(d->getDescriptorSet(5, 1), VK_NULL_HANDLE);
}

TEST_F(VXDrawableTest, SetTextureRewritesOnlyTheFetchedImagesSetWithTheLastTexture) {
  // At least two images are needed so that one image's set can be left unfetched.
  ASSERT_GE(images, 2);
  auto red = solidTexture(ctx, {255, 0, 0, 255});
  auto blue = solidTexture(ctx, {0, 0, 255, 255});
  auto d = texturedDrawable(white->view, white->sampler, 0);
  d->finalize();
  ASSERT_TRUE(d->ready());
  setColour(*d, {1, 1, 1, 1});
  fillCamera();
  d->setTexture(red->view, red->sampler, "t0");
  // Both changes come before any fetch, so the fetched set must be written with the later one,
  // blue.
  d->setTexture(blue->view, blue->sampler, "t0");

  render_test::TextureReader reader(*ctx);
  uint32_t fetched = 0;
  std::vector<float> texels = reader.drawAndRead(*target, {0, 0, 0, 0}, [&](VkCommandBuffer cmd) {
    fetched = ctx->frameCommandBuffers->currentImageIndex;
    drawQuad(cmd, *d, d->getDescriptorSet(0, 0));
  });
  EXPECT_TRUE(render_test::allTexelsAre(texels, {0, 0, 1, 1})) << "the second change wins";
  // The other images' changes wait for their own fetch.
  ASSERT_EQ(d->pendingTextureWrites[0].count(0), 1u);
  EXPECT_EQ(d->pendingTextureWrites[0][0].count(fetched), 0u);
  EXPECT_EQ(d->pendingTextureWrites[0][0].size(), size_t(images - 1));
  // For example, with 3 images and fetched = 2, other is 0.
  const uint32_t other = (fetched + 1) % uint32_t(images);
  texels = reader.drawAndRead(*target, {0, 0, 0, 0},
                              [&](VkCommandBuffer cmd) { drawQuad(cmd, *d, d->descriptorSets[0][0][other]); });
  EXPECT_TRUE(render_test::allTexelsAre(texels, {1, 1, 1, 1})) << "an unfetched set keeps the old texture";
}

// Each misuse must log exactly one line and leave the drawable's three bindings and pending writes
// untouched. After finalize, the pool and sets must also stay unchanged.
TEST_F(VXDrawableTest, CallsOutsideTheContractLogAndChangeNothing) {
  auto d = texturedDrawable(white->view, white->sampler, 0, 2);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string line;
  } before[] = {
      {"duplicate dynamic name", [&] { d->addDynamicUBO_(16, "v0", VK_SHADER_STAGE_VERTEX_BIT); },
       "ERROR: attempt to use duplicate identifier in VXDrawable addDynamicUBO"},
      {"zero-sized dynamic buffer", [&] { d->addDynamicUBO_(0, "f0", VK_SHADER_STAGE_FRAGMENT_BIT); },
       "ERROR: VXDrawable tests/texturedColor: dynamic uniform buffer f0 of 0 bytes; no binding added"},
      {"per-image buffers, one short",
       [&] { d->addPerImageUBO(std::vector<VMABuffer>(size_t(images - 1)), 16, VK_SHADER_STAGE_VERTEX_BIT); },
       "addPerImageUBO given " + std::to_string(images - 1) + " entries for " + std::to_string(images)},
      {"per-image views, one long",
       [&] {
         d->addPerImageTexture(std::vector<VkImageView>(size_t(images + 1), white->view), white->sampler,
                               VK_SHADER_STAGE_FRAGMENT_BIT);
       },
       "addPerImageTexture given " + std::to_string(images + 1) + " entries"},
      {"second camera missing", [&] {
         // A double-buffered drawable given a camera with no second camera adds no binding at all.
         VXDrawable stereo(cache, target->renderPassInfo, kPipeline, 1, kVertexBindings, kVertexAttributes, 0, true);
         stereo.addCameraUBO(*camera);
         EXPECT_EQ(stereo.bindingCount, 0);
       },
       "addCameraUBO (second camera) given 0 entries"},
      {"unknown texture name", [&] { d->setTexture(white->view, white->sampler, "nope"); },
       "ERROR: VXDrawable tests/texturedColor: setTexture for nope, which no addTexture named"},
      {"set before finalize", [&] { EXPECT_EQ(d->getDescriptorSet(0, 0), VK_NULL_HANDLE); },
       "ERROR: getDescriptorSet on drawable tests/texturedColor before finalize"},
  };
  for (const Case& c : before) {
    const int lines = mainLogCount(c.line);
    c.call();
    EXPECT_EQ(mainLogCount(c.line), lines + 1) << c.name;
    EXPECT_EQ(d->bindingCount, 3) << c.name;
    EXPECT_EQ(d->bindings.size(), 3u) << c.name;
    EXPECT_TRUE(d->pendingTextureWrites[0].empty()) << c.name;
  }
  EXPECT_EQ(d->dynamicUBOs.count("f0"), 0u);

  d->finalize();
  ASSERT_TRUE(d->ready());
  const VkDescriptorPool pool = d->descriptorPool;
  // The sets are copied so they can be compared after each misuse.
  const auto sets = d->descriptorSets;
  Case after[] = {
      {"second finalize", [&] { d->finalize(); }, "WARNING: calling finalize twice on drawable"},
      {"add after finalize", [&] { d->addTexture(white->view, white->sampler, "late"); },
       "ERROR: VXDrawable tests/texturedColor: addTexture after finalize is ignored"},
      {"instance beyond the count", [&] { EXPECT_EQ(d->getDescriptorSet(2, 0), VK_NULL_HANDLE); },
       "ERROR: getDescriptorSet(2, 0) on drawable tests/texturedColor of 2 instances"},
      {"negative instance", [&] { EXPECT_EQ(d->getDescriptorSet(-1, 0), VK_NULL_HANDLE); },
       "ERROR: getDescriptorSet(-1, 0) on drawable tests/texturedColor of 2 instances"},
  };
  for (const Case& c : after) {
    const int lines = mainLogCount(c.line);
    c.call();
    EXPECT_EQ(mainLogCount(c.line), lines + 1) << c.name;
    EXPECT_EQ(d->descriptorPool, pool) << c.name;
    EXPECT_EQ(d->descriptorSets, sets) << c.name;
    EXPECT_EQ(d->bindingCount, 3) << c.name;
  }
  EXPECT_EQ(d->textureBindingIndex.count("late"), 0u);
}

// A description with no fragment shader and one with an empty fragment shader both leave the
// drawable without a usable pipeline. finalize then makes no pool, and fetching a set logs and
// returns null.
TEST_F(VXDrawableTest, WithoutAUsablePipelineThereAreNoSetsToBind) {
  render_test::writeDescription("tests/drawableNoFrag", "return { vertPath = 'tests/plain.vert.spv' }");
  render_test::writeDescription("tests/drawableEmptyFrag",
                                "return { vertPath = 'tests/plain.vert.spv', fragPath = 'tests/empty.frag.spv' }");
  for (const char* name : {"tests/drawableNoFrag", "tests/drawableEmptyFrag"}) {
    VXDrawable d(cache, target->renderPassInfo, name, 1, {}, {}, 0, false);
    d.addTexture(white->view, white->sampler, "t0");
    d.finalize();
    EXPECT_FALSE(d.ready()) << name;
    EXPECT_EQ(d.descriptorPool, VK_NULL_HANDLE) << name;
    // The log lines carry the pipeline name, so each pass of the loop counts its own line.
    EXPECT_EQ(mainLogCount(std::string("ERROR: drawable ") + name + " has no usable pipeline and draws nothing"), 1);
    const std::string line = std::string("ERROR: getDescriptorSet on drawable ") + name + ", which has no descriptor sets";
    EXPECT_EQ(d.getDescriptorSet(0, 0), VK_NULL_HANDLE) << name;
    EXPECT_EQ(mainLogCount(line), 1) << name;
  }
}

// The drawable's two instances, each with one block per image, all lie in the single "v0" buffer.
// Destroying the drawable must release exactly that buffer through the deferred release.
TEST_F(VXDrawableTest, DestructionReleasesTheOwnedBuffersThroughTheDeferredRelease) {
  auto d = texturedDrawable(white->view, white->sampler, 0, 2);
  d->finalize();
  // Every instance's and image's block lies in the one buffer of its name.
  std::set<VkBuffer> owned;
  for (const auto& perInstance : d->dynamicUBOs["v0"]) {
    for (const VMABuffer& b : perInstance) owned.insert(b.buffer);
  }
  ASSERT_EQ(owned, std::set<VkBuffer>{d->dynamicBlockBuffers.at("v0").buffer});
  const std::set<VkBuffer> released = render_test::buffersReleasedBy(*ctx, owned, [&] { d.reset(); });
  EXPECT_EQ(released, owned);
}

}  // namespace
