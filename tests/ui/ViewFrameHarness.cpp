/*
 * Draws a Lua-scripted VXView screen root through a render_test::FrameHarness and reads the main
 * render target back, so tests can check the pixels. The constructor grows the shared window
 * context's main target to kTargetWidth x kTargetHeight. It sets up the screen and a y-flipped
 * projection, and hands itself to the frame harness as the layer. Each frame the frame harness
 * calls prepare, draw and updateUniforms. readTarget waits for the device and copies the colour
 * view into TargetPixels, which rectangleIs compares against a rectangle given in tree units. The
 * destructor releases the root and the target's users before it restores the earlier target size.
 */
#include "ui/ViewFrameHarness.h"

#include <algorithm>
#include <cmath>

#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "scripting/bind/Bind.h"

namespace ui_test {

namespace {

// The shared context with its main render target at the harness's size.
VulkanContext& resizedContext(uint32_t width, uint32_t height) {
  VulkanContext& context = *render_test::sharedWindowContext().context;
  // The target is recreated only when its size differs, so a target that already has the wanted
  // size is kept.
  if (uint32_t(context.mainRenderTarget->width) != width || uint32_t(context.mainRenderTarget->height) != height) {
    context.recreateMainRenderTarget(width, height);
  }
  return context;
}

// The application's projection: the screen projection with y negated for Vulkan.
glm::dmat4 applicationProjection(float fovY, float width, float height) {
  // flip[1][1] = -1 negates clip-space y, so a point that screenProjection sends to clip y 0.5
  // lands at -0.5, which is the upper half in Vulkan, where y grows downward.
  glm::dmat4 flip(1.0);
  flip[1][1] = -1.0;
  return flip * screenProjection(fovY, width, height);
}

}  // namespace

glm::vec4 TargetPixels::at(int x, int y) const {
  // Four floats per pixel, row-major: at width 512, pixel (3, 2) starts at (2 * 512 + 3) * 4 =
  // 4108.
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
  return glm::vec4(texels[i], texels[i + 1], texels[i + 2], texels[i + 3]);
}

glm::vec4 TargetPixels::atTreePoint(double x, double y) const {
  // y is subtracted because row 0 is at the top; at 512 x 384, tree point (0, 0) gives column 256
  // and row 192, and tree point (-300, 0) clamps to column 0.
  const int column = std::clamp(int(std::floor(width / 2.0 + x)), 0, width - 1);
  const int row = std::clamp(int(std::floor(height / 2.0 - y)), 0, height - 1);
  return at(column, row);
}

::testing::AssertionResult rectangleIs(const TargetPixels& pixels, const Rect& rect, const glm::vec4& inside,
                                       const glm::vec4& outside, double margin) {
  // The tolerance is one 8-bit step per channel.
  const auto near = [](const glm::vec4& a, const glm::vec4& b) {
    for (int i = 0; i < 4; ++i) {
      if (std::abs(a[i] - b[i]) > 1.0f / 255.0f) return false;
    }
    return true;
  };
  int insideCount = 0;
  for (int row = 0; row < pixels.height; ++row) {
    for (int column = 0; column < pixels.width; ++column) {
      // This is the pixel centre in tree units: column 0 of a 512-wide target gives x = 0.5 - 256
      // = -255.5.
      const double x = column + 0.5 - pixels.width / 2.0;
      const double y = pixels.height / 2.0 - row - 0.5;
      // A pixel within `margin` of an edge is neither in nor out and goes unchecked: with minX 0
      // and margin 1, x = 0.5 is skipped, x = 1.5 counts as inside and x = -1.5 as outside.
      const bool in = x > rect.minX + margin && x < rect.maxX - margin && y > rect.minY + margin &&
                      y < rect.maxY - margin;
      const bool out = x < rect.minX - margin || x > rect.maxX + margin || y < rect.minY - margin ||
                       y > rect.maxY + margin;
      if (!in && !out) continue;
      insideCount += in;
      const glm::vec4 want = in ? inside : outside;
      const glm::vec4 got = pixels.at(column, row);
      if (!near(got, want)) {
        return ::testing::AssertionFailure()
               << "pixel (" << column << ", " << row << ") at tree point (" << x << ", " << y << ") is (" << got.r
               << ", " << got.g << ", " << got.b << ", " << got.a << "), expected (" << want.r << ", " << want.g
               << ", " << want.b << ", " << want.a << ")";
      }
    }
  }
  // Without this check, a rectangle too small or too far off the target to contain a pixel centre
  // would pass without testing anything.
  if (insideCount == 0) return ::testing::AssertionFailure() << "no pixel lies inside the rectangle";
  return ::testing::AssertionSuccess();
}

// Members are initialised in declaration order, so previousTargetWidth and previousTargetHeight
// capture the old size before frameHarness's initialiser calls resizedContext and changes it.
ViewFrameHarness::ViewFrameHarness(lua_State* L)
    : context(*render_test::sharedWindowContext().context),
      previousTargetWidth(uint32_t(context.mainRenderTarget->width)),
      previousTargetHeight(uint32_t(context.mainRenderTarget->height)),
      frameHarness(resizedContext(kTargetWidth, kTargetHeight), *render_test::sharedCache().cache),
      reader(context) {
  const RenderPassInfo& main = context.mainRenderPassInfo;
  // The screen takes the main pass's size, which is already the resized one.
  screen.setWindowSize(float(main.width), float(main.height));
  screen.setRenderSize(float(main.width), float(main.height));
  screen.projectionMatrix = applicationProjection(kFovY, screen.renderWidth, screen.renderHeight);
  // The frame harness's camera block gets a single-precision copy of the double projection.
  frameHarness.cameraProjection = glm::mat4(screen.projectionMatrix);
  frameHarness.layer = this;
  root = std::make_unique<VXView>(L, &screen);
  root->setSize(glm::dvec2(screen.renderWidth, screen.renderHeight));
  // With projection[1][1] = 1 / tan(kFovY / 2), a point at y = 192 (half of 384) and depth d = 192
  // / tan(kFovY / 2) reaches NDC y = 1, so one tree unit is one pixel.
  root->setWindowZOffset(-(screen.renderHeight / 2.0) / std::tan(kFovY / 2.0));
}

ViewFrameHarness::~ViewFrameHarness() {
  // The wait comes first, so no submitted frame still uses the view resources released below.
  vkDeviceWaitIdle(context.device);
  root.reset();
  // Clearing the layer leaves the frame harness no pointer to this object while it is being
  // destroyed.
  frameHarness.layer = nullptr;
  // The frame harness's bloom chain and output quad still read the current target: they go first.
  frameHarness.finalOutput.reset();
  frameHarness.bloomChain.reset();
  // The target is rebuilt only after its users above are gone.
  context.recreateMainRenderTarget(previousTargetWidth, previousTargetHeight);
}

bool ViewFrameHarness::runFrame(const std::array<float, 4>& clearColour) {
  // Time advances before the frame, so the first frame sees time == dt.
  time += dt;
  return frameHarness.runFrame(clearColour);
}

void ViewFrameHarness::prepare(FrameCommandBuffers& frame, const RenderPassInfo& mainTarget) {
  // An empty std::function records no off-screen passes.
  if (offscreenPasses) offscreenPasses(frame);
  root->prepareFrame(&frame, mainTarget, 0, dt, 0.0, time);
}

void ViewFrameHarness::draw(FrameCommandBuffers& frame) { root->draw(&frame, 0); }

void ViewFrameHarness::updateUniforms() { root->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0)); }

TargetPixels ViewFrameHarness::readTarget() {
  // The wait makes sure the last frame's writes have finished before the read.
  vkDeviceWaitIdle(context.device);
  TargetPixels pixels;
  pixels.width = context.mainRenderTarget->width;
  pixels.height = context.mainRenderTarget->height;
  pixels.texels = reader.readView(context.mainRenderTarget->colorView, pixels.width, pixels.height);
  return pixels;
}

void ViewFrameHarness::writeTargetPng(const std::string& path) {
  const TargetPixels pixels = readTarget();
  std::vector<uint8_t> bytes(pixels.texels.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Values are clamped to 0..1, scaled and rounded: 0.5 becomes lround(127.5) = 128, and 1.7
    // saturates to 255.
    bytes[i] = uint8_t(std::lround(std::clamp(pixels.texels[i], 0.0f, 1.0f) * 255.0f));
  }
  render_test::writePng(path, pixels.width, pixels.height, 4, bytes);
}

void ViewFrameTest::SetUp() {
  // The base set-up runs first so the Lua state and the test's screen are ready; adding "screen"
  // to globals lets the base tear-down nil it.
  ViewTest::SetUp();
  harness = std::make_unique<ViewFrameHarness>(luaState());
  screenRoot = harness->root.get();
  vxbind::setGlobal(luaState(), "screen", screenRoot);
  globals.push_back("screen");
}

void ViewFrameTest::TearDown() {
  // The harness, and with it the root, is destroyed before the base tear-down clears the globals
  // and the roots and runs a collection.
  harness.reset();
  ViewTest::TearDown();
}

TargetPixels ViewFrameTest::frameAndRead(const std::array<float, 4>& clearColour) {
  // EXPECT rather than ASSERT, so a refused frame is reported but the target is still read.
  EXPECT_TRUE(harness->runFrame(clearColour));
  return harness->readTarget();
}

}  // namespace ui_test
