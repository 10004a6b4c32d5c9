// Drawing views of every plain kind together in one application frame: a panel with a title, a
// graph of lines and an image, nested as scripts build them. The frame is also written as a PNG
// (drawingViews.png in the test's temporary folder) to look at.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/printf.h>

#include "render/CacheTestSupport.h"
#include "scripting/bind/Bind.h"
#include "ui/VXImageView.h"
#include "ui/VXTextView.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

class DrawingViewsFrameTest : public ViewFrameTest {
 protected:
  void SetUp() override {
    ViewFrameTest::SetUp();
    globals.insert(globals.end(), {"panel", "title", "graph", "picture", "tex", "badge", "target"});
  }
};

TEST_F(DrawingViewsFrameTest, APanelWithTextLinesAndAnImage) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir());
  // A 4 x 4 checker of red and yellow.
  std::vector<uint8_t> checker;
  for (int i = 0; i < 16; ++i) {
    const bool red = (i / 4 + i % 4) % 2 == 0;
    checker.insert(checker.end(), {255, uint8_t(red ? 0 : 255), 0, 255});
  }
  const std::string imagePath = render_test::writePng((folder / "drawingViewsChecker.png").string(), 4, 4, 4, checker);
  TextureOptions nearest;
  nearest.magFilter = VK_FILTER_NEAREST;
  nearest.minFilter = VK_FILTER_NEAREST;
  vxbind::setGlobal(luaState(), "tex",
                    render_test::sharedCache().cache->getTextureForAbsolutePaths(imagePath, nearest, ""));

  run(R"lua(
    panel = ColorView.new(screen)
    panel.size = vec2(440, 300)
    panel.color = vec4(0.1, 0.15, 0.3, 1)
    panel:setClipChildren(true)

    title = TextView.new(panel)
    title.font = Font('DejaVuSans', 28)
    title.relativePosition = ViewPosition(VXPositionInnerLeft, VXPositionTop)
    title.baseOffset = vec3(16, -12, 0)
    title.text = 'Pelmora '
    title:addColoredText('views', vec4(1, 0.8, 0.2, 1))

    graph = LinesView.new(panel)
    graph.size = vec2(240, 180)
    graph.relativePosition = ViewPosition(VXPositionInnerLeft, VXPositionBottom)
    graph.baseOffset = vec3(16, 16, 0)
    graph.color = vec4(0.3, 1, 0.4, 1)
    local points = {}
    for i = 0, 19 do
      local x0, x1 = i / 20, (i + 1) / 20
      points[#points + 1] = vec2(x0, 0.5 + 0.4 * math.sin(x0 * 6.2832))
      points[#points + 1] = vec2(x1, 0.5 + 0.4 * math.sin(x1 * 6.2832))
    end
    points[#points + 1] = vec2(0, 0)
    points[#points + 1] = vec2(1, 0)
    points[#points + 1] = vec2(0, 0)
    points[#points + 1] = vec2(0, 1)
    graph:setLines(points)

    picture = ImageView.new(panel)
    picture.size = vec2(128, 128)
    picture.relativePosition = ViewPosition(VXPositionInnerRight, VXPositionBottom)
    picture.baseOffset = vec3(-16, 16, 0)
    picture.imageTexture = tex

    -- Half outside the panel: clipped at its right edge.
    badge = ColorView.new(panel)
    badge.size = vec2(60, 40)
    badge.relativePosition = ViewPosition(VXPositionInnerRight, VXPositionTop)
    badge.baseOffset = vec3(30, -16, 0)
    badge.color = vec4(0.9, 0.2, 0.6, 1)
  )lua");
  ASSERT_TRUE(harness->runFrame());
  const TargetPixels pixels = frameAndRead();
  harness->writeTargetPng((folder / "drawingViews.png").string());
  RecordProperty("screenshot", (folder / "drawingViews.png").string());

  // The panel spans -220..220 x -150..150.
  const glm::vec4 panel = pixels.atTreePoint(0, 0);
  EXPECT_NEAR(panel.r, 0.1f, 1e-6);
  EXPECT_NEAR(panel.g, 0.15f, 1e-6);
  EXPECT_NEAR(panel.b, 0.3f, 1e-6);
  EXPECT_EQ(pixels.atTreePoint(-230, 0), glm::vec4(0, 0, 0, 1)) << "outside the panel";
  // The checker: 32-pixel squares from the image's lower-left corner at (76, -134). The file's
  // rows are flipped on load (the default orientation), so its last row is at the bottom and
  // starts with yellow.
  const glm::vec4 red(1, 0, 0, 1), yellow(1, 1, 0, 1);
  EXPECT_EQ(pixels.atTreePoint(76 + 16, -134 + 16), yellow);
  EXPECT_EQ(pixels.atTreePoint(76 + 48, -134 + 16), red);
  EXPECT_EQ(pixels.atTreePoint(76 + 48, -134 + 48), yellow);
  EXPECT_EQ(pixels.atTreePoint(76 + 16, -134 + 112), red);
  // The badge shows only inside the panel.
  const glm::vec4 badge = pixels.atTreePoint(210, 114);
  EXPECT_NEAR(badge.r, 0.9f, 1e-6);
  EXPECT_NEAR(badge.g, 0.2f, 1e-6);
  EXPECT_NEAR(badge.b, 0.6f, 1e-6);
  EXPECT_EQ(pixels.atTreePoint(230, 114), glm::vec4(0, 0, 0, 1));
  // The graph's axes along its lower and left edges, and the title's glyphs in both colours.
  int axis = 0;
  for (double x = -200; x < -10; x += 1.0) axis += pixels.atTreePoint(x, -134 + 0.5).g > 0.3f;
  EXPECT_GT(axis, 150);
  int white = 0, gold = 0;
  auto* title = static_cast<VXTextView*>(viewNamed("title"));
  const Rect text = windowRect(*title);
  for (double y = text.minY; y < text.maxY; y += 1.0) {
    for (double x = text.minX; x < text.maxX; x += 1.0) {
      const glm::vec4 p = pixels.atTreePoint(x, y);
      white += p.r > 0.9f && p.g > 0.9f && p.b > 0.9f;
      gold += p.r > 0.9f && p.g > 0.7f && p.b < 0.3f;
    }
  }
  EXPECT_GT(white, 100);
  EXPECT_GT(gold, 100);
}

// Each class's first line, then its subviews' descriptions in order; every drawing view but the
// text view takes pointer events from the start.
TEST_F(DrawingViewsFrameTest, DescriptionsAndEventMasks) {
  run(R"lua(
    panel = ColorView.new(screen); panel.size = vec2(20, 10); panel.color = vec4(0.5, 0.25, 1, 0.75)
    graph = LinesView.new(panel); graph.size = vec2(100, 100)
    picture = ImageView.new(panel); picture.size = vec2(3, 4)
    badge = RenderTargetView.new(panel); badge.size = vec2(80, 60)
    title = TextView.new(panel); title.font = Font('DejaVuSans', 12); title.text = 'desc'
  )lua");
  const auto address = [&](const char* name) { return fmt::sprintf("%p", static_cast<void*>(viewNamed(name))); };
  const VXView* title = viewNamed("title");
  const std::string lines = "VXLinesView " + address("graph") + " (100.00,100.00) - (1.00,1.00,1.00,1.00)\nsubviews:\n";
  const std::string image = "VXImageView " + address("picture") + " (3.00,4.00) - (null)\nsubviews:\n";
  const std::string target = "VXRenderTargetView " + address("badge") + " (80.00,60.00))\nsubviews:\n";
  const std::string text =
      fmt::sprintf("VXTextView %s (%.2f,%.2f) - (desc)\nsubviews:\n", address("title"), title->size.x, title->size.y);
  EXPECT_EQ(eval("panel:getDescription()"), "VXColorView " + address("panel") +
                                                " (20.00,10.00) - (0.50,0.25,1.00,0.75)\nsubviews:\n" + lines +
                                                image + target + text);
  ImageTexture* texture = render_test::sharedCache().cache->getTexture("img/tests/overridden.png", false, false, false);
  static_cast<VXImageView*>(viewNamed("picture"))->setImageTexture(texture);
  EXPECT_EQ(eval("picture:getDescription()"),
            "VXImageView " + address("picture") + " (3.00,4.00) - (" + texture->path + ")\nsubviews:\n");

  for (const char* name : {"panel", "graph", "picture", "badge"}) EXPECT_EQ(eval(std::string(name) + ".masksEvents"), "true") << name;
  EXPECT_EQ(eval("title.masksEvents"), "false");
}

}  // namespace
}  // namespace ui_test
