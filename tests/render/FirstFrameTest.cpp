// The first full frame: the application's frame order over the shared window, with the main
// render target tone-mapped into the swapchain image by the final output draw, read back from the
// X server; and the final output rebuilt with the swapchain.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "render/CacheTestSupport.h"
#include "render/FrameHarness.h"
#include "render/RenderTestSupport.h"

namespace {

using render_test::FrameHarness;

// The window byte of one main-target channel: Reinhard, then gamma 1 / 2.2.
int toneMapped(float hdr) { return int(std::lround(std::pow(hdr / (1.0f + hdr), 1.0f / 2.2f) * 255.0f)); }

struct Rgb {
  int r, g, b;
};
Rgb rgbOf(uint32_t pixel) { return {int(pixel >> 16 & 0xFF), int(pixel >> 8 & 0xFF), int(pixel & 0xFF)}; }
bool near(const Rgb& a, const Rgb& b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }

class FirstFrameTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    wc = &render_test::sharedWindowContext();
    ctx = wc->context;
    shared = &render_test::sharedCache();
    harness = std::make_unique<FrameHarness>(*ctx, *shared->cache);
  }
  void TearDown() override {
    harness.reset();
    ValidatedTest::TearDown();
  }
  // Runs frames until the window shows `expected(x, width)` in every pixel it names (the X server
  // may show the new image a little after the present), or fails after a second.
  void expectWindow(const std::array<float, 4>& clear, const std::function<void(VkCommandBuffer)>& draw,
                    const std::function<std::optional<Rgb>(int x, int width)>& expected) {
    std::string mismatch;
    for (int attempt = 0; attempt < 50; ++attempt) {
      ASSERT_TRUE(harness->runFrame(clear, draw));
      vkDeviceWaitIdle(ctx->device);
      int width = 0, height = 0;
      const std::vector<uint32_t> pixels = render_test::captureWindow(wc->window, width, height);
      ASSERT_FALSE(pixels.empty());
      mismatch.clear();
      for (int y = 0; y < height && mismatch.empty(); ++y) {
        for (int x = 0; x < width; ++x) {
          const Rgb got = rgbOf(pixels[size_t(y) * size_t(width) + size_t(x)]);
          const std::optional<Rgb> maybe = expected(x, width);
          if (!maybe) continue;
          const Rgb want = *maybe;
          if (!near(got, want)) {
            mismatch = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got.r) + " " +
                       std::to_string(got.g) + " " + std::to_string(got.b) + ", expected " + std::to_string(want.r) +
                       " " + std::to_string(want.g) + " " + std::to_string(want.b);
            break;
          }
        }
      }
      if (mismatch.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << mismatch;
  }

  render_test::WindowContext* wc = nullptr;
  VulkanContext* ctx = nullptr;
  render_test::SharedCache* shared = nullptr;
  std::unique_ptr<FrameHarness> harness;
};

TEST_F(FirstFrameTest, TheWindowShowsTheMainTargetThroughTheFinalOutput) {
  ASSERT_TRUE(harness->finalOutput->drawable->ready());
  const Rgb colour{toneMapped(1.0f), toneMapped(0.25f), toneMapped(0.0f)};
  EXPECT_EQ(colour.r, 186);
  expectWindow({1.0f, 0.25f, 0.0f, 1.0f}, {}, [&](int, int) -> std::optional<Rgb> { return colour; });
  // Values above 1 are compressed, not clipped.
  expectWindow({4.0f, 0.0f, 9.0f, 1.0f}, {}, [&](int, int) -> std::optional<Rgb> { return Rgb{toneMapped(4.0f), 0, toneMapped(9.0f)}; });
}

// A texture asked for between frames is uploaded by the next frame's start; a quad over it then
// draws into the left half of the main target.
TEST_F(FirstFrameTest, AQuadInTheMainTargetReachesTheWindow) {
  render_test::writePng(shared->overriddenImagePath, 2, 2, 4, std::vector<uint8_t>{0, 255, 0, 255, 0, 255, 0, 255, 0, 255,
                                                                                   0, 255, 0, 255, 0, 255});
  ImageTexture* green = shared->cache->getTexture("img/tests/overridden.png", false, false, false);
  EXPECT_FALSE(green->uploaded);
  ASSERT_TRUE(harness->runFrame({0, 0, 0, 1}));
  ASSERT_TRUE(green->uploaded);

  const RenderPassInfo& main = ctx->mainRenderPassInfo;
  VXDrawQuad quad;
  quad.init(shared->cache.get(), main, 60, false, false, green, glm::vec2(main.width / 2, main.height), {0, 0}, {1, 1});
  ASSERT_TRUE(quad.drawable && quad.drawable->ready());
  const auto draw = [&](VkCommandBuffer) {
    quad.updateUBO(glm::mat4(1.0f), glm::dmat4(1.0), glm::vec4(1.0f));
    quad.draw(*ctx->frameCommandBuffers, 0);
  };
  const Rgb background{toneMapped(0.0f), toneMapped(0.0f), toneMapped(0.5f)};
  const Rgb quadColour{0, toneMapped(1.0f), 0};
  // Window columns near the middle sample both halves of the main target.
  expectWindow({0, 0, 0.5f, 1}, draw, [&](int x, int width) -> std::optional<Rgb> {
    if (std::abs(2 * x + 1 - width) <= 3) return std::nullopt;
    return 2 * x < width ? quadColour : background;
  });
}

// With bloom on, the window shows light around a bright spot of the main target where the main
// target itself is black; switched off, the light is gone at once and the corners stay black.
TEST_F(FirstFrameTest, BloomLightsTheWindowAroundABrightSpot) {
  const RenderPassInfo& main = ctx->mainRenderPassInfo;
  const glm::ivec2 centre{main.width / 2, main.height / 2};
  const auto spot = [&](VkCommandBuffer cmd) {
    VkClearAttachment bright{};
    bright.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    bright.clearValue.color = {{16.0f, 16.0f, 16.0f, 1.0f}};
    VkClearRect rect{{{centre.x - 2, centre.y - 2}, {4, 4}}, 0, 1};
    vkCmdClearAttachments(cmd, 1, &bright, 1, &rect);
  };
  // The window pixel of a main-target point (the window is larger than the main target).
  const auto red = [&](const std::vector<uint32_t>& pixels, int width, int height, int x, int y) {
    const int wx = (2 * x + 1) * width / (2 * main.width), wy = (2 * y + 1) * height / (2 * main.height);
    return rgbOf(pixels[size_t(wy) * size_t(width) + size_t(wx)]).r;
  };
  // Runs frames until `holds` is true of the window's (ring, corner) reds, or fails after a second.
  const auto expectRing = [&](bool bloom, const std::function<bool(int ring, int corner)>& holds) {
    harness->bloomEnabled = bloom;
    int ring = -1, corner = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
      ASSERT_TRUE(harness->runFrame({0, 0, 0, 1}, spot));
      vkDeviceWaitIdle(ctx->device);
      int width = 0, height = 0;
      const std::vector<uint32_t> pixels = render_test::captureWindow(wc->window, width, height);
      ASSERT_FALSE(pixels.empty());
      ring = red(pixels, width, height, centre.x + 6, centre.y);
      corner = red(pixels, width, height, 1, 1);
      if (holds(ring, corner) && red(pixels, width, height, centre.x, centre.y) >= toneMapped(15.0f) - 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "bloom " << bloom << ": ring " << ring << ", corner " << corner;
  };
  expectRing(true, [](int ring, int corner) { return ring > 20 && corner == 0; });
  expectRing(false, [](int ring, int corner) { return ring == 0 && corner == 0; });
}

TEST_F(FirstFrameTest, ARebuiltSwapchainRebuildsTheFinalOutputOnce) {
  ASSERT_TRUE(harness->runFrame({0, 0, 0, 1}));
  EXPECT_EQ(harness->finalOutputBuilds, 1);

  SDL_SetWindowSize(wc->window, 120, 90);
  SDL_PumpEvents();
  ctx->requestSwapchainRecreate();
  const Rgb colour{toneMapped(0.5f), toneMapped(0.5f), toneMapped(0.5f)};
  expectWindow({0.5f, 0.5f, 0.5f, 1}, {}, [&](int, int) -> std::optional<Rgb> { return colour; });
  // The build counter, not the quad's address, tells a rebuild: a new quad may take the freed
  // one's memory.
  EXPECT_EQ(harness->finalOutputBuilds, 2);
  EXPECT_EQ(ctx->swapChainExtent.width, 120u);

  // A window too small for a swapchain: the frame returns early.
  const int early = render_test::mainLogCount(":returning early");
  SDL_SetWindowSize(wc->window, 30, 30);
  SDL_PumpEvents();
  ctx->requestSwapchainRecreate();
  EXPECT_FALSE(harness->runFrame({0, 0, 0, 1}));
  EXPECT_EQ(render_test::mainLogCount(":returning early"), early + 1);
  EXPECT_EQ(harness->finalOutputBuilds, 2);

  SDL_SetWindowSize(wc->window, 96, 80);
  SDL_PumpEvents();
  ctx->requestSwapchainRecreate();
  expectWindow({0.5f, 0.5f, 0.5f, 1}, {}, [&](int, int) -> std::optional<Rgb> { return colour; });
  EXPECT_EQ(harness->finalOutputBuilds, 3);
}

}  // namespace
