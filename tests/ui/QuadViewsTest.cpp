// The image view and the render-target view: when their quad is built, what it shows, and the
// changes of texture, target, size and texture rectangle.
#include <gtest/gtest.h>

#include <filesystem>

#include "render/CacheTestSupport.h"
#include "scripting/bind/Bind.h"
#include "ui/VXImageView.h"
#include "ui/VXRenderTargetView.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

// The same clear colour is given as a vec4 for pixel comparisons and as an array for the frame
// calls.
constexpr glm::vec4 kClear{0.2f, 0.3f, 0.4f, 1.0f};
constexpr std::array<float, 4> kClearArray{0.2f, 0.3f, 0.4f, 1.0f};

// The four texels of the test image: file row 0 is red, green; row 1 blue, white.
constexpr glm::vec4 kRed{1, 0, 0, 1}, kGreen{0, 1, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};

// Each test writes its PNGs to a temporary folder named with the process id, so runs in separate
// processes do not share files.
class QuadViewTest : public ViewFrameTest {
 protected:
  void SetUp() override {
    ViewFrameTest::SetUp();
    folder = std::filesystem::path(::testing::TempDir()) / ("quadViews_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    globals.insert(globals.end(), {"iv", "rv", "tex", "otherTex", "target", "otherTarget", "parent"});
  }

  // A texture of the cache from a new PNG, nearest filtered, rows kept in file order (v = 0 is
  // file row 0), not uploaded before the next frame.
  ImageTexture* texture(const std::string& name, int width, int height, const std::vector<uint8_t>& rgba) {
    // The PNG is written with 4 channels before the cache opens it by its absolute path.
    const std::string path = render_test::writePng((folder / name).string(), width, height, 4, rgba);
    TextureOptions options;
    options.keepOrientation = true;
    options.magFilter = VK_FILTER_NEAREST;
    options.minFilter = VK_FILTER_NEAREST;
    return render_test::sharedCache().cache->getTextureForAbsolutePaths(path, options, "");
  }
  ImageTexture* fourColours(const std::string& name) {
    return texture(name, 2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
  }
  // Both casts take the global's view to be of the named type without checking.
  VXImageView* imageView() { return static_cast<VXImageView*>(viewNamed("iv")); }
  VXRenderTargetView* targetView() { return static_cast<VXRenderTargetView*>(viewNamed("rv")); }

  std::filesystem::path folder;
};

TEST_F(QuadViewTest, AnImageViewShowsItsTextureRectangleOverTheView) {
  vxbind::setGlobal(luaState(), "tex", fourColours("four.png"));
  run("iv = ImageView.new(screen); iv.size = vec2(64, 32); iv.imageTexture = tex");
  const TargetPixels whole = frameAndRead(kClearArray);
  // v = 0 (file row 0) at the view's bottom, u = 0 at its left.
  EXPECT_EQ(whole.atTreePoint(-16, -8), kRed);
  EXPECT_EQ(whole.atTreePoint(16, -8), kGreen);
  EXPECT_EQ(whole.atTreePoint(-16, 8), kBlue);
  EXPECT_EQ(whole.atTreePoint(16, 8), kWhite);

  // uvMin is imageOffset, (0.5, 0), and uvMax is imageOffset plus imageSize, (1, 0.5), which
  // covers only the green texel.
  run("iv.imageSize = vec2(0.5, 0.5); iv.imageOffset = vec2(0.5, 0)");
  EXPECT_EQ(eval("iv.imageSize.x"), "0.5");
  EXPECT_EQ(eval("iv.imageOffset.x"), "0.5");
  EXPECT_EQ(imageView()->quad->uvMin, glm::vec2(0.5f, 0.0f));
  EXPECT_EQ(imageView()->quad->uvMax, glm::vec2(1.0f, 0.5f));
  // The rectangle is the whole 64 by 32 view around the centre.
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-32, 32, -16, 16}, kGreen, kClear))
      << "the texel at u >= 0.5, v < 0.5 fills the view";

  // A tint and the alpha of the view and its ancestors: green x (1, 0.5, 1, 0.5) blended over
  // black.
  run("iv.color = vec4(1, 0.5, 1, 1); iv.alpha = 0.5");
  // Worked through: green 1 times the tint 0.5 gives 0.5, which at alpha 0.5 over black gives
  // 0.25.
  EXPECT_TRUE(rectangleIs(frameAndRead({0, 0, 0, 1}), Rect{-32, 32, -16, 16}, glm::vec4(0, 0.25f, 0, 1),
                          glm::vec4(0, 0, 0, 1)));
}

TEST_F(QuadViewTest, NoQuadWithoutAnUploadedTexture) {
  run("iv = ImageView.new(screen); iv.size = vec2(20, 20)");
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(imageView()->quad, nullptr);

  ImageTexture* loading = fourColours("loading.png");
  // A texture that has just been created has not been uploaded yet.
  ASSERT_FALSE(loading->uploaded);
  imageView()->setImageTexture(loading);
  prepare(screenRoot);  // a frame that has not recorded the upload yet
  EXPECT_EQ(imageView()->quad, nullptr);
  ASSERT_TRUE(harness->runFrame());
  ASSERT_NE(imageView()->quad, nullptr) << "built in the first frame with the texture uploaded";
  EXPECT_TRUE(imageView()->quad->drawable->ready());
  EXPECT_EQ(imageView()->quad->drawable->pipelineName, "drawQuadTextured");

  // A file that never loads: nothing built, nothing logged by the quad.
  const int initErrors = render_test::mainLogCount("VXDrawQuad init called");
  run("parent = ImageView.new(screen); parent.size = vec2(20, 20)");
  static_cast<VXImageView*>(viewNamed("parent"))
      ->setImageTexture(render_test::sharedCache().cache->getTextureAbsolute((folder / "missing.png").string(),
                                                                              false, false, false));
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(static_cast<VXImageView*>(viewNamed("parent"))->quad, nullptr);
  EXPECT_EQ(render_test::mainLogCount("VXDrawQuad init called"), initErrors);

  // Assigning nil to imageTexture raises a binding error.
  EXPECT_NE(runError("iv.imageTexture = nil").find("attempting to perform get on nil userdata value"),
            std::string::npos);
}

TEST_F(QuadViewTest, ANewTextureIsSwappedIntoTheSameQuad) {
  vxbind::setGlobal(luaState(), "tex", fourColours("swapFirst.png"));
  vxbind::setGlobal(luaState(), "otherTex", texture("swapSecond.png", 1, 1, {255, 0, 255, 255}));
  run("iv = ImageView.new(screen); iv.size = vec2(40, 40); iv.imageTexture = tex");
  ASSERT_TRUE(harness->runFrame());
  VXDrawQuad* quad = imageView()->quad.get();
  ASSERT_NE(quad, nullptr);

  // Assigning the same texture leaves textureChanged unset.
  run("iv.imageTexture = tex");
  EXPECT_FALSE(quad->textureChanged) << "the same texture changes nothing";

  run("iv.imageTexture = otherTex");  // uploaded in the next frame: bound when it is
  EXPECT_EQ(imageView()->quad.get(), quad);
  // The one-texel magenta texture fills the whole 40 by 40 view.
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-20, 20, -20, 20}, glm::vec4(1, 0, 1, 1), kClear));
  EXPECT_EQ(imageView()->quad.get(), quad) << "the quad is kept";
  EXPECT_FALSE(quad->textureChanged) << "bound once uploaded";

  // A texture that is already uploaded is bound without waiting for a frame.
  run("iv.imageTexture = tex");  // uploaded: bound at once
  EXPECT_FALSE(quad->textureChanged);
  EXPECT_EQ(frameAndRead(kClearArray).atTreePoint(-10, -10), kRed);
}

TEST_F(QuadViewTest, AClippedImageViewShowsOnlyInsideItsClippingAncestor) {
  vxbind::setGlobal(luaState(), "tex", texture("plain.png", 1, 1, {0, 255, 0, 255}));
  // The parent spans x from -80 to -20 and y from 0 to 40, so the 200 by 200 image shows only in
  // that area.
  run("parent = View.new(screen); parent.size = vec2(60, 40); parent.baseOffset = vec3(-50, 20, 0); "
      "parent:setClipChildren(true); iv = ImageView.new(parent); iv.size = vec2(200, 200); iv.imageTexture = tex");
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-80, -20, 0, 40}, kGreen, kClear));
  EXPECT_TRUE(imageView()->clipped);
  EXPECT_EQ(imageView()->quad->drawable->pipelineName, "drawQuadTexturedClip");
  // Exempted from the clipping: the quad is built again without it.
  run("iv:setDisableClipping(true)");
  // Unclipped, the image is centred at the parent's (-50, 20) and spans -150 to 50 in x and -80 to
  // 120 in y.
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-150, 50, -80, 120}, kGreen, kClear));
  EXPECT_FALSE(imageView()->clipped);
}

// ---- Render targets ----

class RenderTargetViewTest : public QuadViewTest {
 protected:
  void SetUp() override {
    QuadViewTest::SetUp();
    VulkanContext* ctx = &harness->context;
    // Both targets are 64 by 64 RGBA8 with nearest filtering, so each shows its single clear
    // colour: red for target and blue for otherTarget.
    target = std::make_unique<RenderTarget>(ctx, 64, 64, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_NEAREST,
                                            VK_FILTER_NEAREST);
    otherTarget = std::make_unique<RenderTarget>(ctx, 64, 64, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_NEAREST,
                                                 VK_FILTER_NEAREST);
    // Both targets are rendered in every frame before the interface, as the scene's passes are.
    harness->offscreenPasses = [this](FrameCommandBuffers& frame) {
      target->beginRenderPass(frame, {1, 0, 0, 1});
      frame.endRenderPass();
      otherTarget->beginRenderPass(frame, {0, 0, 1, 1});
      frame.endRenderPass();
    };
    vxbind::setGlobal(luaState(), "target", target.get());
    vxbind::setGlobal(luaState(), "otherTarget", otherTarget.get());
  }
  // The harness, whose offscreenPasses lambda uses both targets, is reset first; then the targets
  // are released, and then the base teardown runs.
  void TearDown() override {
    harness.reset();
    target.reset();
    otherTarget.reset();
    QuadViewTest::TearDown();
  }
  std::unique_ptr<RenderTarget> target, otherTarget;
};

TEST_F(RenderTargetViewTest, ShowsItsTargetAndKeepsTheFirstTarget) {
  run("rv = RenderTargetView.new(screen); rv.size = vec2(80, 60); rv.renderTarget = target");
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-40, 40, -30, 30}, kRed, kClear));
  EXPECT_EQ(targetView()->quad->drawable->pipelineName, "drawQuadTextured");

  // Changing the render target of a view that has one logs this once and keeps the quad on the
  // first target; setting the same target logs nothing.
  const std::string error = "ERROR: changing the render target of an VXRenderTargetView is not yet supported.";
  const int before = render_test::mainLogCount(error);
  run("rv.renderTarget = target");
  EXPECT_EQ(render_test::mainLogCount(error), before) << "the same target logs nothing";
  run("rv.renderTarget = otherTarget");
  EXPECT_EQ(render_test::mainLogCount(error), before + 1);
  // Drawing after the refused change neither shows the new target nor logs again.
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-40, 40, -30, 30}, kRed, kClear)) << "red stays";
  EXPECT_EQ(render_test::mainLogCount(error), before + 1);

  // A quad built later uses the target set last.
  targetView()->releaseDrawable();
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-40, 40, -30, 30}, kBlue, kClear));
}

TEST_F(RenderTargetViewTest, SizeAndTextureRectangleChangeTheExistingQuad) {
  run("rv = RenderTargetView.new(screen); rv.size = vec2(80, 60); rv.renderTarget = target; "
      "rv.color = vec4(0, 1, 1, 1)");
  ASSERT_TRUE(harness->runFrame());
  VXDrawQuad* quad = targetView()->quad.get();
  ASSERT_NE(quad, nullptr);
  // The quad size is scale times size: 2 × (30, 20) = (60, 40). uvMin is the offset (0.25, 0.5),
  // and uvMax is offset plus size, (0.75, 0.75).
  run("rv.scale = 2; rv.size = vec2(30, 20); rv.imageSize = vec2(0.5, 0.25); rv.imageOffset = vec2(0.25, 0.5)");
  EXPECT_EQ(targetView()->quad.get(), quad);
  EXPECT_EQ(quad->quadSize, glm::vec2(60, 40));
  EXPECT_EQ(quad->uvMin, glm::vec2(0.25f, 0.5f));
  EXPECT_EQ(quad->uvMax, glm::vec2(0.75f, 0.75f));
  // Red tinted cyan is black.
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-30, 30, -20, 20}, glm::vec4(0, 0, 0, 1), kClear));
  EXPECT_EQ(eval("rv.imageOffset.y"), "0.5");
}

TEST_F(RenderTargetViewTest, WithoutATargetNothingIsBuiltOrDrawn) {
  // Without a target, no quad is built and the view's area stays the clear colour.
  run("rv = RenderTargetView.new(screen); rv.size = vec2(80, 60)");
  EXPECT_TRUE(rectangleIs(frameAndRead(kClearArray), Rect{-40, 40, -30, 30}, kClear, kClear));
  EXPECT_EQ(targetView()->quad, nullptr);
  EXPECT_EQ(eval("rv.renderTarget"), "nil");
  // The property reads nil, but assigning nil raises a binding error; masksEvents is true by
  // default.
  EXPECT_NE(runError("rv.renderTarget = nil").find("attempting to perform get on nil userdata value"),
            std::string::npos);
  EXPECT_EQ(eval("rv.masksEvents"), "true");
}

}  // namespace
}  // namespace ui_test
