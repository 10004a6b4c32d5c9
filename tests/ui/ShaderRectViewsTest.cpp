// The colour view and the lines view: their shared uniform block, pipelines and clipping, the
// lines' points from scripts, and what they draw in the application's frame.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <glm/gtc/type_ptr.hpp>

#include "render/CacheTestSupport.h"
#include "ui/VXColorView.h"
#include "ui/VXLinesView.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

// The clear colour as a vector, compared with read pixels; kRectClearArray below must hold the
// same four values, since frames are cleared with the array and checked against this.
constexpr glm::vec4 kRectClear{0.2f, 0.3f, 0.4f, 1.0f};
constexpr std::array<float, 4> kRectClearArray{0.2f, 0.3f, 0.4f, 1.0f};

// Tests for colour and lines views: they script views through Lua, run frames through the harness
// and inspect either the read-back pixels or the view's uniform block.
class ShaderRectViewTest : public ViewFrameTest {
 protected:
  // Loads LuaJIT's ffi module, which the line-buffer tests need, and adds the globals these tests
  // assign to the base fixture's list.
  void SetUp() override {
    ViewFrameTest::SetUp();
    run("ffi = require('ffi')");
    globals.insert(globals.end(), {"ffi", "cv", "lv", "parent", "behind", "buffer"});
  }
  // The static_cast does no type check, so the named global must hold a colour view; linesView
  // below has the same rule for lines views.
  VXColorView* colorView(const std::string& name) { return static_cast<VXColorView*>(viewNamed(name)); }
  VXLinesView* linesView(const std::string& name) { return static_cast<VXLinesView*>(viewNamed(name)); }
  // The view's "v0" for the image of the last frame, as floats.
  std::vector<float> block(VXShaderRectView& view) {
    // The block holds 52 floats in the layout checked by
    // TheBlockCarriesPlacementColourSizeTimeAndParameters: 16 for the transform, 4 colour, 4 size,
    // time and three zeros, 8 parameters, 16 for the clip matrix.
    std::vector<float> floats(kShaderRectBlockSize / sizeof(float));
    // Without a drawable, the test records a failure but still returns a zeroed vector of full
    // length, so callers' fixed indices stay in range.
    if (!view.drawable) {
      ADD_FAILURE() << "no drawable";
      return floats;
    }
    std::memcpy(floats.data(), mappedBlock(*view.drawable, "v0"), kShaderRectBlockSize);
    return floats;
  }
};

TEST_F(ShaderRectViewTest, ANewColorViewIsWhiteOverItsRectangleAndTakesClicks) {
  run("cv = ColorView.new(screen); cv.size = vec2(200, 100)");
  EXPECT_TRUE(rectangleIs(frameAndRead(kRectClearArray), Rect{-100, 100, -50, 50}, glm::vec4(1.0f), kRectClear));
  // Away from the centre, one tree unit is still one pixel.
  run("cv.baseOffset = vec3(-130.5, 60, 0); cv.color = vec4(1, 0, 0, 1)");
  // The base offset moves the 200 x 100 rectangle's centre to (-130.5, 60), so its edges are x
  // -230.5..-30.5 and y 10..110, half-pixel edges included.
  EXPECT_TRUE(rectangleIs(frameAndRead(kRectClearArray), Rect{-230.5, -30.5, 10, 110}, glm::vec4(1, 0, 0, 1), kRectClear));

  // A 400 x 400 view that masks events is ordered behind the colour view, so a click reaching it
  // would be recorded as "behind".
  run("behind = View.new(screen); behind.size = vec2(400, 400); behind.masksEvents = true; "
      "behind.click = recorder('behind'); screen:orderBack(behind); cv.click = recorder('colour')");
  ASSERT_TRUE(screenRoot->mouseDownAtWindowPoint(glm::dvec2(-130, 60), 0, false));
  screenRoot->mouseUpAtWindowPoint(glm::dvec2(-130, 60), 0);
  // The click at (-130, 60) lies inside the colour view at local (-130 + 230.5, 60 - 10) = (100.5,
  // 50), and only the colour view records it.
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"colour (100.5,50)"});
}

TEST_F(ShaderRectViewTest, TheBlockCarriesPlacementColourSizeTimeAndParameters) {
  run("cv = ColorView.new(screen); cv.size = vec2(200, 100); cv.scale = 1.5; cv.alpha = 0.5; "
      "cv.baseOffset = vec3(12.25, -7, 0); cv.shaderUniformA = vec4(1, 2, 3, 4); "
      "cv.shaderUniformB = vec4(5, 6, 7, 8); cv.color = vec4(0.1, 0.2, 0.3, 1)");
  // The root's alpha multiplies into the block's colour alpha as well: 1 x 0.5 x 0.5 gives 0.25.
  screenRoot->setAlpha(0.5);
  ASSERT_TRUE(harness->runFrame());
  VXColorView* view = colorView("cv");
  const std::vector<float> b = block(*view);
  // Transform entries in the block are the view's final transform scaled by the render scale.
  const double k = kViewRenderScale;
  // The first three columns go in whole; column 3 gives only its first three rows, and the block
  // sets its fourth entry to 1.
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 4; ++r) EXPECT_EQ(b[c * 4 + r], float(view->finalTransform[c][r] * k)) << c << r;
  }
  for (int r = 0; r < 3; ++r) EXPECT_EQ(b[12 + r], float(view->finalTransform[3][r] * k));
  EXPECT_EQ(b[15], 1.0f);
  EXPECT_EQ(std::vector<float>(b.begin() + 16, b.begin() + 20), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.25f}))
      << "alpha: the colour's, the view's and the root's";
  // Size is the view's size times its scale: 200 x 1.5 = 300, 100 x 1.5 = 150, followed by 0 and
  // 1.
  EXPECT_EQ(std::vector<float>(b.begin() + 20, b.begin() + 24), (std::vector<float>{300, 150, 0, 1}));
  EXPECT_EQ(b[24], float(harness->time));
  EXPECT_EQ(std::vector<float>(b.begin() + 25, b.begin() + 28), std::vector<float>(3, 0.0f));
  // shaderUniformA fills floats 28..31 and shaderUniformB fills 32..35.
  EXPECT_EQ(std::vector<float>(b.begin() + 28, b.begin() + 36), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::vector<float>(b.begin() + 36, b.end()), std::vector<float>(16, 0.0f))
      << "no clipping ancestor: no clip matrix";

  // The time follows the frames.
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(block(*view)[24], float(harness->time));
}

// Having a clipping ancestor picks the "colorViewClip" pipeline and fills the clip matrix;
// disabling clipping on the view returns both to the unclipped form.
TEST_F(ShaderRectViewTest, TheClipMatrixIsZeroUnlessTheViewIsClipped) {
  run("parent = View.new(screen); parent.size = vec2(100, 100); parent:setClipChildren(true); "
      "cv = ColorView.new(parent); cv.size = vec2(300, 300)");
  ASSERT_TRUE(harness->runFrame());
  VXColorView* view = colorView("cv");
  EXPECT_EQ(view->drawable->pipelineName, "colorViewClip");
  std::vector<float> b = block(*view);
  // The clip matrix takes the view's corners to the parent's: (100, 100) of the child's 300 x 300
  // frame is the parent's lower-left corner.
  const glm::mat4 clip = glm::make_mat4(&b[36]);
  // The 300 x 300 child is centred on the 100 x 100 parent, so the parent covers the child's
  // 100..200 on both axes, and the clip matrix maps that range to 0..1.
  const glm::vec4 corner = clip * glm::vec4(100, 100, 0, 1);
  EXPECT_NEAR(corner.x, 0.0f, 1e-5);
  EXPECT_NEAR(corner.y, 0.0f, 1e-5);
  const glm::vec4 opposite = clip * glm::vec4(200, 200, 0, 1);
  EXPECT_NEAR(opposite.x, 1.0f, 1e-5);
  EXPECT_NEAR(opposite.y, 1.0f, 1e-5);

  // With clipping disabled, the next frame goes back to the plain pipeline and writes a zero clip
  // matrix.
  run("cv:setDisableClipping(true)");
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(view->drawable->pipelineName, "colorView");
  b = block(*view);
  EXPECT_EQ(std::vector<float>(b.begin() + 36, b.end()), std::vector<float>(16, 0.0f));
}

// The parent spans x 40 +- 50 and y -30 +- 50, i.e. -10..90 by -80..20; the child's green appears
// only there even though the child is 300 x 300.
TEST_F(ShaderRectViewTest, AClippedViewColoursOnlyItsClippingAncestorsRectangle) {
  run("parent = View.new(screen); parent.size = vec2(100, 100); parent.baseOffset = vec3(40, -30, 0); "
      "parent:setClipChildren(true); cv = ColorView.new(parent); cv.size = vec2(300, 300); "
      "cv.color = vec4(0, 1, 0, 1)");
  EXPECT_TRUE(rectangleIs(frameAndRead(kRectClearArray), Rect{-10, 90, -80, 20}, glm::vec4(0, 1, 0, 1), kRectClear));
}

TEST_F(ShaderRectViewTest, SetShaderKeepsTheDrawableForTheSameNameAndRebuildsForANewOne) {
  // Registers a pipeline description under a new name that reuses the colour view's shaders, so it
  // builds and draws like the default one.
  render_test::writeDescription("viewTestShader",
                                "return { vertPath = 'colorView.vert.spv', fragPath = 'colorView.frag.spv' }");
  run("parent = View.new(screen); parent.size = vec2(100, 100); parent:setClipChildren(true)");
  struct Case {
    const char* parentName;
    const char* defaultPipeline;
  };
  // Run once unclipped and once under a clipping parent, because the default pipeline name differs
  // ("colorView" or "colorViewClip").
  for (const Case& c : {Case{"screen", "colorView"}, Case{"parent", "colorViewClip"}}) {
    SCOPED_TRACE(c.parentName);
    run(std::string("cv = ColorView.new(") + c.parentName + "); cv.size = vec2(50, 50)");
    ASSERT_TRUE(harness->runFrame());
    VXColorView* view = colorView("cv");
    VXDrawable* first = view->drawable.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pipelineName, c.defaultPipeline);
    // Under the clipping parent the pipeline is named "colorViewClip", yet setting "colorView"
    // still keeps the drawable, so the base name is what is compared.
    run("cv:setShader('colorView')");
    EXPECT_EQ(view->drawable.get(), first) << "the current name keeps the drawable";
    // A different name drops the drawable at once; the next frame builds it again.
    run("cv:setShader('viewTestShader')");
    EXPECT_EQ(view->drawable, nullptr);
    ASSERT_TRUE(harness->runFrame());
    ASSERT_NE(view->drawable, nullptr);
    EXPECT_EQ(view->drawable->pipelineName, "viewTestShader") << "no \"Clip\" added to a custom name";
    EXPECT_TRUE(view->drawable->ready());
    run("cv:setShader('viewTestShader')");
    EXPECT_NE(view->drawable, nullptr);
    // Removing the view lets the next case start from a new view.
    run(std::string(c.parentName) + ":removeSubview(cv)");
  }
}

// A pipeline whose description the cache refuses (logged there) leaves the view without a
// usable drawable: nothing is drawn, the frame runs, and the block is not written.
TEST_F(ShaderRectViewTest, AShaderTheCacheCannotBuildDrawsNothing) {
  render_test::writeDescription("viewTestNoFragment", "return { vertPath = 'colorView.vert.spv' }");
  // Counts earlier refusals first, so that the check below sees only the increase this test
  // causes.
  const int refusals = render_test::mainLogCount("no fragPath found in pipeline lua file:viewTestNoFragment");
  // Only the blue 60 x 60 view behind has a usable shader; the 40 x 40 colour view and the lines
  // view, both on top, must leave it untouched.
  run("behind = ColorView.new(screen); behind.size = vec2(60, 60); behind.color = vec4(0, 0, 1, 1); "
      "cv = ColorView.new(screen); cv.size = vec2(40, 40); cv:setShader('viewTestNoFragment'); "
      "lv = LinesView.new(screen); lv:setShader('viewTestNoFragment'); "
      "lv:setLines({vec2(0, 0), vec2(1, 1)}); lv.size = vec2(100, 100)");
  EXPECT_TRUE(rectangleIs(frameAndRead(kRectClearArray), Rect{-30, 30, -30, 30}, glm::vec4(0, 0, 1, 1), kRectClear));
  EXPECT_GT(render_test::mainLogCount("no fragPath found in pipeline lua file:viewTestNoFragment"), refusals);
  // Each view still has a drawable, but it never becomes ready, and that is why nothing is drawn.
  for (const char* name : {"cv", "lv"}) {
    VXShaderRectView* view = static_cast<VXShaderRectView*>(viewNamed(name));
    ASSERT_NE(view->drawable, nullptr) << name;
    EXPECT_FALSE(view->drawable->ready()) << name;
  }
  // Back to the project's shader: drawn again.
  run("cv:setShader('colorView')");
  EXPECT_TRUE(rectangleIs(frameAndRead(kRectClearArray), Rect{-20, 20, -20, 20}, glm::vec4(1), kRectClear, 11.0));
}

// Unset parameters read back as zero, a new colour view masks events, and assigning a non-vector
// to color raises a script error.
TEST_F(ShaderRectViewTest, ColorViewScriptInterface) {
  run("cv = ColorView.new(screen); cv.size = vec2(20, 10); cv.color = vec4(0.5, 0.25, 1, 0.75); "
      "cv.shaderUniformA = vec4(1, 2, 3, 4)");
  EXPECT_EQ(eval("cv.color.y"), "0.25");
  EXPECT_EQ(eval("cv.shaderUniformA.w"), "4");
  EXPECT_EQ(eval("cv.shaderUniformB.x"), "0");
  EXPECT_EQ(eval("cv.masksEvents"), "true");
  EXPECT_NE(runError("cv.color = 3"), "");
}

// ---- Lines ----

TEST_F(ShaderRectViewTest, ALineBufferGivesTwoPointsPerLineInOrder) {
  // Twelve doubles 0.5..11.5 make three lines; point i takes doubles 2i and 2i+1, e.g. point 5 is
  // (10.5, 11.5).
  run("lv = LinesView.new(screen); buffer = ffi.new('double[?]', 12); "
      "for i = 0, 11 do buffer[i] = i + 0.5 end; lv:setLineBuffer(buffer, 3)");
  VXLinesView* view = linesView("lv");
  ASSERT_EQ(view->points.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(view->points[i], glm::vec2(2 * i + 0.5f, 2 * i + 1.5f)) << i;
  }
  // New points set needsUpload; the vertex buffer is filled later, when a frame runs.
  EXPECT_TRUE(view->needsUpload);
  // Fewer lines than the buffer holds, a fixed-size and a const array.
  run("lv:setLineBuffer(buffer, 1)");
  EXPECT_EQ(view->points.size(), 2u);
  run("local fixed = ffi.new('double[4]', {1, 2, 3, 4}); lv:setLineBuffer(fixed, 1)");
  EXPECT_EQ(view->points, (std::vector<glm::vec2>{{1, 2}, {3, 4}}));
  // Two lines out of eight doubles: point 3 takes doubles 6 and 7, which are (2, 1).
  run("local c = ffi.new('const double[?]', 8, {8, 7, 6, 5, 4, 3, 2, 1}); lv:setLineBuffer(c, 2)");
  EXPECT_EQ(view->points.size(), 4u);
  EXPECT_EQ(view->points[3], glm::vec2(2, 1));
}

TEST_F(ShaderRectViewTest, ABadLineBufferRaisesAnErrorAndKeepsThePoints) {
  run("lv = LinesView.new(screen); lv:setLines({vec2(0.25, 0.5), vec2(0.75, 0.5)})");
  VXLinesView* view = linesView("lv");
  const std::vector<glm::vec2> kept = view->points;
  struct Case {
    const char* call;
    const char* message;
  };
  // Three lines need 12 doubles; a float array, a bare pointer (which carries no length), a table
  // or nil are refused as not being a double array.
  const Case cases[] = {
      {"lv:setLineBuffer(ffi.new('double[?]', 11), 3)", "holds 11 doubles, 12 needed"},
      {"lv:setLineBuffer(ffi.new('double[?]', 12), -1)", "must not be negative"},
      {"lv:setLineBuffer(ffi.new('float[?]', 24), 3)", "double array expected"},
      {"lv:setLineBuffer(ffi.cast('double*', ffi.new('double[?]', 12)), 3)", "double array expected"},
      {"lv:setLineBuffer({1, 2, 3, 4}, 1)", "double array expected, got table"},
      {"lv:setLineBuffer(nil, 1)", "double array expected, got nil"},
      {"lv:setLineBuffer(ffi.new('double[?]', 4), 'x')", "bad argument #2"},
      {"lv:setLines({vec2(0, 0), 5})", "vec2 expected"},
      {"lv:setLines(5)", "table of vec2 expected, got number"},
  };
  for (const Case& c : cases) {
    const std::string error = runError(c.call);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.call << ": " << error;
    // Each refused call leaves the points set by setLines untouched.
    EXPECT_EQ(view->points, kept) << c.call;
  }
}

TEST_F(ShaderRectViewTest, LinesAreDrawnInTheViewsUnitSquare) {
  // A horizontal line 0.3 units above the view's middle row of pixels, and a vertical one at
  // its left edge.
  run("lv = LinesView.new(screen); lv.size = vec2(200, 100); lv.color = vec4(1, 0, 0, 1); "
      "lv:setLines({vec2(0.05, 0.503), vec2(0.95, 0.503)})");
  VXLinesView* view = linesView("lv");
  TargetPixels pixels = frameAndRead(kRectClearArray);
  ASSERT_TRUE(view->vertexBufferUploaded);
  EXPECT_EQ(view->uploadedVertexCount, 2u);
  EXPECT_EQ(view->drawable->pipelineName, "linesView");
  // The target is multisampled: pixels the line crosses are partly red; no others change.
  std::set<int> redColumns;
  for (int row = 0; row < pixels.height; ++row) {
    for (int column = 0; column < pixels.width; ++column) {
      const glm::vec4 p = pixels.at(column, row);
      if (p == kRectClear) continue;
      // Maps a pixel's centre to tree coordinates with the origin at the target's centre and y
      // pointing up.
      const double x = column + 0.5 - pixels.width / 2.0, y = pixels.height / 2.0 - row - 0.5;
      EXPECT_LE(std::abs(y - 0.3), 1.0) << "pixel off the line at " << x << ", " << y;
      EXPECT_LE(std::abs(x), 91.0) << "pixel off the line at " << x << ", " << y;
      EXPECT_GT(p.r, kRectClear.r) << x << ", " << y;
      EXPECT_LT(p.b, kRectClear.b) << x << ", " << y;
      redColumns.insert(column);
    }
  }
  // The line spans 180 pixel columns, and at least 178 of them must show some red.
  EXPECT_GE(redColumns.size(), 178u) << "the line runs from x = -90 to 90";
}

TEST_F(ShaderRectViewTest, EmptyOrNilLinesLeaveNoBufferAndDrawNothing) {
  // An empty table, an explicit nil and a missing argument must each clear the points in the same
  // way.
  for (const char* clear : {"lv:setLines({})", "lv:setLines(nil)", "lv:setLines()"}) {
    SCOPED_TRACE(clear);
    run("lv = LinesView.new(screen); lv.size = vec2(200, 100); lv:setLines({vec2(0, 0.5), vec2(1, 0.5)})");
    VXLinesView* view = linesView("lv");
    ASSERT_TRUE(harness->runFrame());
    ASSERT_TRUE(view->vertexBufferUploaded);
    // The buffer handle is kept before clearing, so the test can check that exactly this buffer is
    // released.
    const VkBuffer old = view->vertexBuffer.buffer;
    const std::set<VkBuffer> released = render_test::buffersReleasedBy(harness->context, {old}, [&] {
      run(clear);
      EXPECT_TRUE(view->points.empty());
      ASSERT_TRUE(harness->runFrame());
    });
    // Clearing hands the old buffer to the context's deferred release instead of reusing it, and
    // the view then holds no uploaded buffer.
    EXPECT_EQ(released, std::set<VkBuffer>{old}) << "the old points' buffer goes to the deferred release";
    EXPECT_FALSE(view->vertexBufferUploaded);
    EXPECT_TRUE(rectangleIs(frameAndRead(kRectClearArray), Rect{-100, 100, -50, 50}, kRectClear, kRectClear));
    run("screen:removeSubview(lv)");
  }
}

TEST_F(ShaderRectViewTest, ANewLinesViewConsumesAClickInsideIt) {
  run("behind = View.new(screen); behind.size = vec2(400, 400); behind.masksEvents = true; "
      "behind.click = recorder('behind'); lv = LinesView.new(screen); lv.size = vec2(100, 100); "
      "lv.click = recorder('lines')");
  EXPECT_EQ(eval("lv.masksEvents"), "true");
  // (10, 10) is inside the 100 x 100 lines view at local (60, 60); (150, 0) is outside it and
  // reaches the view behind at local (350, 200).
  for (const glm::dvec2 point : {glm::dvec2(10, 10), glm::dvec2(150, 0)}) {
    screenRoot->mouseDownAtWindowPoint(point, 0, false);
    screenRoot->mouseUpAtWindowPoint(point, 0);
  }
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"lines (60,60)", "behind (350,200)"}));
}

}  // namespace
}  // namespace ui_test
