// The text view: its font and runs, its size, the glyph buffer's life, the uniform block and
// what it draws in the application's frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include <utf8.h>

#include "render/CacheTestSupport.h"
#include "ui/VXTextView.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

// Opaque black clear colour for frameAndRead. The pixel scans below count any non-zero red or
// green channel as drawn ink.
constexpr std::array<float, 4> kBlack{0.0f, 0.0f, 0.0f, 1.0f};

class TextViewTest : public ViewFrameTest {
 protected:
  // Adds the script names used by these tests, "tv" and "parent", to the base fixture's globals
  // list.
  void SetUp() override {
    ViewFrameTest::SetUp();
    globals.insert(globals.end(), {"tv", "parent"});
  }
  // The cast is only valid once the script has made "tv" a TextView.
  VXTextView* textView() { return static_cast<VXTextView*>(viewNamed("tv")); }
  // Fetches the font at scale 1 from the shared cache. Tests compare the view's bitmapFont pointer
  // with this, so they rely on the cache handing back the same object for the same name and size.
  BitmapFont* font(int size) {
    double scale = 1.0;
    return render_test::sharedCache().cache->getFont("DejaVuSans", size, scale, false);
  }
  glm::dvec4 evalRect(const std::string& expression) {
    return glm::dvec4(evalNumber(expression + ".x"), evalNumber(expression + ".y"), evalNumber(expression + ".z"),
                      evalNumber(expression + ".w"));
  }
  // Copies the first `bytes` of the drawable's mapped block "v0" as floats. The view needs a
  // drawable, so a frame must already have run, and `bytes` should be a multiple of four.
  std::vector<float> block(VXTextView& view, size_t bytes) {
    std::vector<float> floats(bytes / sizeof(float));
    std::memcpy(floats.data(), mappedBlock(*view.drawable, "v0"), bytes);
    return floats;
  }
};

TEST_F(TextViewTest, TheSameTextTwiceMakesNoNewBuffer) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.text = 'Hello'");
  VXTextView* view = textView();
  ASSERT_TRUE(harness->runFrame());
  ASSERT_TRUE(view->vertexBufferUploaded);
  // Each glyph is a quad of two triangles, so five letters give 5 * 6 = 30 vertices.
  EXPECT_EQ(view->vertices.size(), 5u * 6u);
  const VkBuffer first = view->vertexBuffer.buffer;
  run("tv.text = 'Hello'");
  // Assigning text equal to the current text does not mark the view for rebuild, which is why the
  // next frame keeps the same buffer handle.
  EXPECT_FALSE(view->needsRebuild);
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(view->vertexBuffer.buffer, first);

  // Another text: a new buffer, the old one to the deferred release.
  const std::set<VkBuffer> released = render_test::buffersReleasedBy(harness->context, {first}, [&] {
    run("tv.text = 'Hello there'");
    ASSERT_TRUE(harness->runFrame());
  });
  // Of the buffers watched, only the first one is handed to deferred release.
  EXPECT_EQ(released, std::set<VkBuffer>{first});
  EXPECT_NE(view->vertexBuffer.buffer, first);
  // The view's vertex count matches the font laying out the same runs directly at the origin with
  // scale 1.
  EXPECT_EQ(view->vertices.size(), font(20)->layoutText(view->runs, 0, 0, nullptr, 1.0f).coloredVertices.size());

  // A removed view's buffer goes to the deferred release when the view is deleted.
  const VkBuffer last = view->vertexBuffer.buffer;
  // Removing the view and running a frame hands its last buffer to deferred release.
  EXPECT_EQ(render_test::buffersReleasedBy(harness->context, {last}, [&] {
              run("screen:removeSubview(tv)");
              ASSERT_TRUE(harness->runFrame());
            }),
            std::set<VkBuffer>{last});
}

TEST_F(TextViewTest, SettingTheWholeTextAgainMakesOneWhiteRun) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.text = 'ab'; "
      "tv:addColoredText('cd', vec4(1, 0, 0, 1))");
  VXTextView* view = textView();
  ASSERT_EQ(view->runs.size(), 2u);
  EXPECT_EQ(view->text, "abcd");
  EXPECT_EQ(view->runs[1].color, glm::vec4(1, 0, 0, 1));
  run("tv.text = 'abcd'");
  // The joined runs already read 'abcd', yet assigning the text still replaces them with one run
  // in white (all components 1).
  ASSERT_EQ(view->runs.size(), 1u);
  EXPECT_EQ(view->runs[0].text, "abcd");
  EXPECT_EQ(view->runs[0].color, glm::vec4(1.0f));

  // One red run of the same text is replaced as well.
  run("tv.text = ''; tv:addColoredText('abcd', vec4(1, 0, 0, 1)); tv.text = 'abcd'");
  ASSERT_EQ(view->runs.size(), 1u);
  EXPECT_EQ(view->runs[0].color, glm::vec4(1.0f));
  // setText with a material index does what the text property does.
  run("tv:setText('xyz', 3)");
  EXPECT_EQ(eval("tv.text"), "xyz");
  EXPECT_EQ(view->runs.size(), 1u);
}

TEST_F(TextViewTest, AnEmptyTextHasNoSizeAndDrawsNothing) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.color = vec4(1, 0, 0, 1); tv.text = 'Hi'");
  VXTextView* view = textView();
  ASSERT_TRUE(harness->runFrame());
  ASSERT_TRUE(view->vertexBufferUploaded);
  EXPECT_GT(view->size.x, 0.0);
  run("tv.text = ''");
  // Emptying the text zeroes both size and textOffset right away, before any frame runs.
  EXPECT_EQ(view->size, glm::dvec2(0.0));
  EXPECT_EQ(view->textOffset, glm::dvec2(0.0));
  const TargetPixels pixels = frameAndRead(kBlack);
  // With no glyphs, the frame uploads no vertex buffer.
  EXPECT_FALSE(view->vertexBufferUploaded);
  // The square from -50 to 50 around the target's centre is checked against black, so no red ink
  // from the earlier 'Hi' remains.
  EXPECT_TRUE(rectangleIs(pixels, Rect{-50, 50, -50, 50}, glm::vec4(0, 0, 0, 1), glm::vec4(0, 0, 0, 1)));
}

TEST_F(TextViewTest, TextBeforeTheFontIsLost) {
  run("tv = TextView.new(screen); tv.text = 'abc'; tv:addColoredText('def', vec4(1, 0, 0, 1))");
  VXTextView* view = textView();
  // Without a font, neither the text property nor addColoredText keeps anything.
  EXPECT_EQ(view->text, "");
  EXPECT_TRUE(view->runs.empty());
  run("tv.font = Font('DejaVuSans', 20)");
  EXPECT_EQ(view->text, "");
  // Setting the font alone measures nothing: the size keeps (-100, -100).
  EXPECT_EQ(view->size, glm::dvec2(-100.0, -100.0));
  ASSERT_TRUE(harness->runFrame());
  EXPECT_FALSE(view->vertexBufferUploaded);
  // With no text, the frame creates no drawable.
  EXPECT_EQ(view->drawable, nullptr);
}

TEST_F(TextViewTest, TheFontIsLoadedForTheEffectiveScale) {
  struct Case {
    double scale;
    int requested;
    int loaded;
    double fontScale;
  };
  // Each case traces scale × requested size. Scale 2 with 14 loads the 28-pixel font with
  // fontScale 1. A request of 24 at scale 1 loads the 28-pixel font with fontScale 24/28. A
  // request of 20 loads 20 as is.
  for (const Case& c : {Case{2.0, 14, 28, 1.0}, Case{1.0, 24, 28, 24.0 / 28.0}, Case{1.0, 20, 20, 1.0}}) {
    SCOPED_TRACE(c.requested);
    run("tv = TextView.new(screen); tv.scale = " + std::to_string(c.scale) + "; tv.font = Font('DejaVuSans', " +
        std::to_string(c.requested) + "); tv.text = 'Wide text'");
    VXTextView* view = textView();
    EXPECT_EQ(view->bitmapFont, font(c.loaded));
    EXPECT_DOUBLE_EQ(view->fontScale, c.fontScale);
    EXPECT_EQ(eval("tv.font.name"), "DejaVuSans");
    // The script still reports the requested size, not the loaded one.
    EXPECT_EQ(eval("tv.font.size"), std::to_string(c.requested));
    // The size is the text's in the requested font, in unscaled units.
    const TextBounds box =
        font(c.loaded)->textSize(view->runs, 0, 0, static_cast<float>(1.0 / c.fontScale));
    // Measured with the font's scale argument set to 1 / fontScale, then divided by the view's
    // scale. For the first case that is 28-pixel text at argument 1, halved.
    EXPECT_EQ(view->size, glm::dvec2(box.width / c.scale, box.height / c.scale));
    // Removing the view lets the next case build a fresh "tv".
    run("screen:removeSubview(tv)");
  }
}

TEST_F(TextViewTest, FontChangesAndMissingFontsAreLogged) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20)");
  const std::string changed = "changing the FontNameAndSize after creation is not supported";
  const int before = render_test::mainLogCount(changed);
  run("tv.font = Font('DejaVuSans', 12)");
  // A second font assignment is logged once and otherwise ignored: the 20-pixel font and its
  // reported size stay.
  EXPECT_EQ(render_test::mainLogCount(changed), before + 1);
  EXPECT_EQ(textView()->bitmapFont, font(20));
  EXPECT_EQ(eval("tv.font.size"), "20");

  run("parent = TextView.new(screen); parent.font = Font('NoSuchFont', 12); parent.text = 'lost'");
  EXPECT_TRUE(render_test::mainLogContains("WARNING:Failed to load font:NoSuchFont size:12"));
  auto* fontless = static_cast<VXTextView*>(viewNamed("parent"));
  // A font that fails to load leaves bitmapFont null, and the text assigned afterwards is dropped.
  EXPECT_EQ(fontless->bitmapFont, nullptr);
  EXPECT_EQ(fontless->text, "");
  // Assigning nil raises a script error instead of clearing the font.
  EXPECT_NE(runError("tv.font = nil").find("attempting to perform get on nil userdata value"), std::string::npos);
}

TEST_F(TextViewTest, TranslationsAreWholeUnitsOnlyAtGeometryScaleOne) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.text = 'Snap'; "
      "tv.baseOffset = vec3(0.3, 0.6, 0)");
  VXTextView* view = textView();
  const double k = kViewRenderScale;
  struct Case {
    double geometryScale;
    bool snapped;
  };
  for (const Case& c : {Case{1.0, true}, Case{1.5, false}}) {
    SCOPED_TRACE(c.geometryScale);
    run("tv.fontGeometryScale = " + std::to_string(c.geometryScale));
    ASSERT_TRUE(harness->runFrame());
    // The first 80 bytes hold a 4x4 float matrix followed by a colour. In the column-major matrix,
    // floats 12 and 13 are the x and y translation.
    const std::vector<float> b = block(*view, 80);
    // The text's origin carried through the view's final transform into window units.
    const glm::dvec4 placed = view->finalTransform * glm::dvec4(view->textOffset, 0.0, 1.0);
    for (int r = 0; r < 2; ++r) {
      // When snapped, the placed position is floored before scaling by kViewRenderScale. For
      // example, a placed x of 10.3 gives 10 * k.
      const double expected = c.snapped ? std::floor(placed[r]) : placed[r];
      EXPECT_EQ(b[12 + r], float(expected * k)) << r;
      const double units = double(b[12 + r]) / k;
      // Dividing back by k recovers whole units only in the snapped case. At 1.5 the fraction
      // survives.
      EXPECT_EQ(std::abs(units - std::round(units)) < 1e-3, c.snapped) << units;
    }
    EXPECT_EQ(b[0], float(c.geometryScale * k)) << "the glyphs scaled by the geometry scale";
    // Floats 16 to 19 are the text colour, white here.
    EXPECT_EQ(std::vector<float>(b.begin() + 16, b.end()), (std::vector<float>{1, 1, 1, 1}));
  }
}

TEST_F(TextViewTest, ANewWrapWidthBreaksTheLinesNextFrameAndKeepsTheSize) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.text = 'one two three four'");
  VXTextView* view = textView();
  ASSERT_TRUE(harness->runFrame());
  // Glyph quads are six vertices; a quad's top edge lies in its line's band of lineHeight.
  const auto lineCount = [&] {
    std::set<int> lines;
    for (size_t q = 0; q + 6 <= view->vertices.size(); q += 6) {
      float top = view->vertices[q].y;
      for (size_t i = 1; i < 6; ++i) top = std::max(top, view->vertices[q + i].y);
      lines.insert(int(std::floor(-top / font(20)->lineHeight)));
    }
    return lines.size();
  };
  const size_t oneLine = lineCount();
  const glm::dvec2 size = view->size;
  run("tv.wrapWidth = 60");
  // A new wrap width only flags a rebuild; the size stays until something measures again.
  EXPECT_TRUE(view->needsRebuild);
  EXPECT_EQ(view->size, size);
  ASSERT_TRUE(harness->runFrame());
  EXPECT_GT(lineCount(), oneLine);
  EXPECT_EQ(view->size, size) << "only a new text or geometry scale measures again";
  // Assigning the geometry scale, even to 1, measures again, and the size now reflects the wrapped
  // lines.
  run("tv.fontGeometryScale = 1");
  EXPECT_NE(view->size, size);
}

TEST_F(TextViewTest, RectForCharAtIndexInUnscaledUnits) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.text = 'abc'");
  const glm::dvec4 last = evalRect("tv:getRectForCharAtIndex(-1)");
  EXPECT_EQ(last, evalRect("tv:getRectForCharAtIndex(2)")) << "-1 is the last byte's glyph";
  EXPECT_EQ(last, evalRect("tv:getRectForCharAtIndex(7)")) << "past the end: the last glyph";
  // The view's rectangle for index 2 of 'abc' is the font's own rectangle at the origin with scale
  // 1.
  const TextBounds c = font(20)->rectForCharAtIndex(textView()->runs, 2, 0, 0, 1.0f);
  EXPECT_EQ(last, glm::dvec4(c.x, c.y, c.width, c.height));
  EXPECT_GT(last.x, 0.0);

  // At scale 2 the 28-pixel font measures in halves.
  run("parent = TextView.new(screen); parent.scale = 2; parent.font = Font('DejaVuSans', 14); parent.text = 'abc'");
  // tv's runs hold the same 'abc' as parent. The 28-pixel font's rectangle, halved, is what the
  // scale-2 view reports.
  const TextBounds big = font(28)->rectForCharAtIndex(textView()->runs, 1, 0, 0, 1.0f);
  EXPECT_EQ(evalRect("parent:getRectForCharAtIndex(1)"),
            glm::dvec4(big.x / 2.0, big.y / 2.0, big.width / 2.0, big.height / 2.0));
  run("parent.text = ''");
  // An empty text reports a zero rectangle for any index.
  EXPECT_EQ(evalRect("parent:getRectForCharAtIndex(0)"), glm::dvec4(0.0));
}

TEST_F(TextViewTest, GlyphPixelsLieInsideTheViewsRectangle) {
  for (int alignment : {0, 1, 2}) {
    SCOPED_TRACE(alignment);
    run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.textAlignment = " +
        std::to_string(alignment) +
        "; tv.text = 'Quick brown\\nfox, jumps'; tv.color = vec4(1, 0, 0, 1); tv.baseOffset = vec3(-37, 21, 0)");
    VXTextView* view = textView();
    const TargetPixels pixels = frameAndRead(kBlack);
    const Rect rect = windowRect(*view);
    int lit = 0;
    for (int row = 0; row < pixels.height; ++row) {
      for (int column = 0; column < pixels.width; ++column) {
        const glm::vec4 p = pixels.at(column, row);
        if (p.r == 0.0f) continue;
        // Pixel centres become window units with the origin at the target's centre and y up. In a
        // 100-pixel-wide target, column 0 maps to x = -49.5.
        const double x = column + 0.5 - pixels.width / 2.0, y = pixels.height / 2.0 - row - 0.5;
        // One unit of slack on each side allows for anti-aliased edge pixels.
        EXPECT_TRUE(x > rect.minX - 1 && x < rect.maxX + 1 && y > rect.minY - 1 && y < rect.maxY + 1)
            << "a glyph pixel at " << x << ", " << y;
        EXPECT_EQ(p.g, 0.0f);
        ++lit;
      }
    }
    EXPECT_GT(lit, 200);
    // Both lines are drawn: lit pixels near the top and the bottom of the view.
    bool top = false, bottom = false;
    for (double x = rect.minX; x < rect.maxX; x += 1.0) {
      for (double dy = 2; dy < 16; dy += 1.0) {
        // Scanning 2 to 16 units inside the top and bottom edges finds ink from the first and the
        // second line respectively.
        top |= pixels.atTreePoint(x, rect.maxY - dy).r > 0.5f;
        bottom |= pixels.atTreePoint(x, rect.minY + dy).r > 0.5f;
      }
    }
    EXPECT_TRUE(top && bottom);
    run("screen:removeSubview(tv)");
  }
}

// A name typed with letters of Latin-1 and Latin Extended-A, and one character the fonts do not
// hold: every letter is the font's own glyph, every character's cell, as the view measures it,
// holds drawn ink, and the outside one's is as wide as the replacement character.
TEST_F(TextViewTest, EveryLetterOfATypedNameIsDrawnInItsOwnCell) {
  const std::string name = "Bjørn Ünïcødé Łódź Ж";
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 20); tv.color = vec4(1, 1, 1, 1); tv.text = '" + name +
      "'");
  VXTextView* view = textView();
  const TargetPixels pixels = frameAndRead(kBlack);
  const Rect rect = windowRect(*view);
  std::vector<uint32_t> codePoints;
  utf8::utf8to32(name.begin(), name.end(), std::back_inserter(codePoints));
  BitmapFont& bitmapFont = *font(20);
  // Here k counts code points, not bytes, and is passed straight to rectForCharAtIndex as the
  // index.
  for (size_t k = 0; k < codePoints.size(); ++k) {
    SCOPED_TRACE(std::to_string(k) + ": U+" + std::to_string(codePoints[k]));
    const TextBounds cell = bitmapFont.rectForCharAtIndex(view->runs, static_cast<int32_t>(k), 0, 0, 1.0f);
    // The space's cell is computed but not checked, since it holds no ink.
    if (codePoints[k] == ' ') continue;
    EXPECT_GT(cell.width, 0);
    // The letters are the font's own glyphs, not its replacement.
    if (k + 1 < codePoints.size()) {
      auto own = bitmapFont.glyphs.find(static_cast<int32_t>(codePoints[k]));
      ASSERT_NE(own, bitmapFont.glyphs.end());
      EXPECT_EQ(bitmapFont.glyphFor(codePoints[k]), &own->second);
    }
    int lit = 0;
    // The cell is placed from the view's top-left corner. x runs right from minX; y runs down from
    // maxY + cell.y over cell.height. Pixel centres are sampled.
    for (double y = rect.maxY + cell.y - cell.height + 0.5; y < rect.maxY + cell.y; y += 1.0) {
      for (double x = rect.minX + cell.x + 0.5; x < rect.minX + cell.x + cell.width; x += 1.0) {
        lit += pixels.atTreePoint(x, y).r > 0.5f;
      }
    }
    EXPECT_GE(lit, 3);
  }
  // The view ends with the replacement's cell.
  const TextBounds last =
      bitmapFont.rectForCharAtIndex(view->runs, static_cast<int32_t>(codePoints.size() - 1), 0, 0, 1.0f);
  EXPECT_EQ(last.width, bitmapFont.glyphs.at(int32_t(kReplacementCodePoint)).xadvance);
  // The view's width ends exactly at the last cell's right edge.
  EXPECT_EQ(view->size.x, double(last.x + last.width));
}

TEST_F(TextViewTest, PipelinesForClippingDepthTestAndXRay) {
  run("parent = View.new(screen); parent.size = vec2(30, 100); parent:setClipChildren(true); "
      "tv = TextView.new(parent); tv.font = Font('DejaVuSans', 20); tv.text = 'WWWWWWWW'; "
      "tv.color = vec4(0, 1, 0, 1)");
  VXTextView* view = textView();
  TargetPixels pixels = frameAndRead(kBlack);
  ASSERT_NE(view->drawable, nullptr);
  // A clipping parent gives the view the clip pipeline.
  EXPECT_EQ(view->drawable->pipelineName, "texturedVertColoredClip");
  EXPECT_TRUE(view->usesClipPipeline);
  EXPECT_TRUE(view->drawable->ready());
  int inside = 0;
  for (int row = 0; row < pixels.height; ++row) {
    for (int column = 0; column < pixels.width; ++column) {
      if (pixels.at(column, row).g == 0.0f) continue;
      const double x = column + 0.5 - pixels.width / 2.0;
      // The parent is 30 units wide, so ink must stay within 15 units of the centre, plus one of
      // slack.
      EXPECT_LT(std::abs(x), 16.0) << "a glyph pixel outside the clipping rectangle at x " << x;
      ++inside;
    }
  }
  EXPECT_GT(inside, 50);
  const std::vector<float> b = block(*view, 144);
  // In the 144-byte clip block, the colour sits at floats 32 to 35.
  EXPECT_EQ(std::vector<float>(b.begin() + 32, b.end()), (std::vector<float>{0, 1, 0, 1}));

  // Under a geometry scale the glyphs are still cut at the clipping rectangle, on both sides.
  run("tv.fontGeometryScale = 2");
  pixels = frameAndRead(kBlack);
  double minX = 1e9, maxX = -1e9;
  for (int row = 0; row < pixels.height; ++row) {
    for (int column = 0; column < pixels.width; ++column) {
      if (pixels.at(column, row).g == 0.0f) continue;
      const double x = column + 0.5 - pixels.width / 2.0;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
    }
  }
  EXPECT_GT(minX, -16.0);
  EXPECT_LT(maxX, 16.0);
  // Ink reaching past ±12 shows the glyphs are cut at the rectangle's edge rather than shrunk
  // inside it.
  EXPECT_LT(minX, -12.0) << "cut at the rectangle's edge, not inside it";
  EXPECT_GT(maxX, 12.0);
  run("tv.fontGeometryScale = 1");

  run("tv:setDisableClipping(true); tv:setDepthTestEnabled(true); tv.renderXRay = true");
  // Changing depth testing drops the drawable at once; the next frame builds it again.
  EXPECT_EQ(view->drawable, nullptr) << "a depth-test change releases the drawable";
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(view->drawable->pipelineName, "texturedVertColoredDepthTest");
  ASSERT_NE(view->xRayDrawable, nullptr);
  EXPECT_EQ(view->xRayDrawable->pipelineName, "texturedVertColoredXRay");
  EXPECT_TRUE(view->xRayDrawable->ready());
  EXPECT_TRUE(view->drawable->ready());
  run("tv:setDepthTestEnabled(false)");
  ASSERT_TRUE(harness->runFrame());
  // With clipping disabled and depth testing off, the plain pipeline is chosen.
  EXPECT_EQ(view->drawable->pipelineName, "texturedVertColored");
}

// Under the VR flag the font is requested at its own size, and the view measures in the loaded
// font's pixels; fontScale carries the effective scale instead.
TEST_F(TextViewTest, UnderTheVRFlagTextIsLaidOutUnscaled) {
  VXCache& cache = *render_test::sharedCache().cache;
  // The flag lives on the shared cache, so each use turns it back off for the code and tests that
  // follow.
  cache.vrActive = true;
  run("tv = TextView.new(screen); tv.scale = 2; tv.font = Font('DejaVuSans', 20); tv.text = 'vr'");
  cache.vrActive = false;
  VXTextView* view = textView();
  // With the flag set, a request of 20 at scale 2 loads the 20-pixel font, and fontScale takes the
  // 2.
  EXPECT_EQ(view->bitmapFont, font(20)) << "not the 40-pixel request of the desktop";
  EXPECT_DOUBLE_EQ(view->fontScale, 2.0);
  cache.vrActive = true;
  run("tv.text = 'vr2'");
  const TextBounds box = font(20)->textSize(view->runs, 0, 0, 1.0f);
  EXPECT_EQ(view->size, glm::dvec2(box.width, box.height));
  // The size stays in the loaded font's pixels, while the offset is the box corner negated and
  // multiplied by fontScale 2.
  EXPECT_EQ(view->textOffset, glm::dvec2(-box.x * 2.0, -box.y * 2.0));
  const glm::dvec4 rect = evalRect("tv:getRectForCharAtIndex(1)");
  cache.vrActive = false;
  const TextBounds cell = font(20)->rectForCharAtIndex(view->runs, 1, 0, 0, 1.0f);
  EXPECT_EQ(rect, glm::dvec4(cell.x, cell.y, cell.width, cell.height));
}

TEST_F(TextViewTest, ScriptInterface) {
  run("tv = TextView.new(screen); tv.font = Font('DejaVuSans', 12); tv.text = 'desc'; "
      "tv.textAlignment = VXHorizontalAlignmentRight; tv.wrapWidth = 80; tv.fontGeometryScale = 2");
  // The right-alignment constant reads back as 2.
  EXPECT_EQ(eval("tv.textAlignment"), "2");
  EXPECT_EQ(eval("tv.wrapWidth"), "80");
  EXPECT_EQ(eval("tv.fontGeometryScale"), "2");
  // Unset properties read back their defaults: colour alpha 1 and masksEvents false.
  EXPECT_EQ(eval("tv.color.w"), "1");
  EXPECT_EQ(eval("tv.masksEvents"), "false");
}

}  // namespace
}  // namespace ui_test
