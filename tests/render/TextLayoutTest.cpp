// Text layout with bitmap fonts filled in the test: line breaks, wrapping, kerning across runs,
// reversed fonts, alignment, the glyph quads and the measuring queries. No GPU.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/BitmapFont.h"
#include "render/RenderTestSupport.h"

namespace {

struct GlyphSpec {
  char character;
  int32_t xadvance;
};

// Glyphs of the given advances, each 8 x 12 pixels at its own atlas spot, offsets (1, 3); line
// height 20 on a 128 x 64 atlas; no kerning until the test adds some.
BitmapFont fontWith(const std::vector<GlyphSpec>& specs) {
  BitmapFont font;
  int32_t x = 0;
  for (const GlyphSpec& spec : specs) {
    font.glyphs[spec.character] = Glyph{x, 4, 8, 12, 1, 3, spec.xadvance, 0};
    x += 9;
  }
  font.lineHeight = 20;
  font.scaleW = 128;
  font.scaleH = 64;
  font.inverseScaleW = 1.0f / 128;
  font.inverseScaleH = 1.0f / 64;
  return font;
}

void addKerning(BitmapFont& font, const std::vector<KerningPair>& pairs, int32_t count) {
  font.kerningPairs = pairs;
  font.kerningCount = count;
  font.indexKerning();
}

std::vector<TextRun> runsOf(const std::vector<std::string>& texts) {
  std::vector<TextRun> runs;
  for (const std::string& text : texts) runs.push_back({text, glm::vec4(1.0f), 0});
  return runs;
}

// The lines as text: the glyph of each placement as its character ('?' for none, '*' for the
// replacement character's), lines separated by '|'.
std::string linesText(const BitmapFont& font, const std::vector<TextLine>& lines) {
  std::string text;
  for (size_t l = 0; l < lines.size(); ++l) {
    if (l) text += '|';
    for (const GlyphPlacement& placement : lines[l].placements) {
      char c = '?';
      for (const auto& [codePoint, glyph] : font.glyphs) {
        if (&glyph != placement.glyph) continue;
        c = codePoint == int32_t(kReplacementCodePoint) ? '*' : static_cast<char>(codePoint);
      }
      text += c;
    }
  }
  return text;
}

void expectBounds(const TextBounds& bounds, int32_t x, int32_t y, int32_t width, int32_t height) {
  EXPECT_EQ(bounds.x, x);
  EXPECT_EQ(bounds.y, y);
  EXPECT_EQ(bounds.width, width);
  EXPECT_EQ(bounds.height, height);
}

TEST(TextLayout, NoRunsGiveOneEmptyLineOfTheScaledLineHeight) {
  BitmapFont font = fontWith({{'A', 10}});
  TextBounds bounds{7, 7, 7, 7};
  TextGeometry geometry = font.layoutText({}, 0, 0, &bounds, 0.5f);
  EXPECT_TRUE(geometry.coloredVertices.empty());
  EXPECT_TRUE(geometry.materialVertices.empty());
  expectBounds(bounds, 0, -40, 0, 40);
  expectBounds(font.textSize({}, 0, 0, 0.5f), 0, -40, 0, 40);
  expectBounds(font.rectForCharAtIndex({}, 0, 0, 0, 0.5f), 0, 0, 0, 0);
}

TEST(TextLayout, AnEmptyFontLaysOutNoQuads) {
  BitmapFont font;
  TextBounds bounds;
  TextGeometry geometry = font.layoutText(runsOf({"Hello\nthere"}), 0, 100, &bounds, 1.0f);
  EXPECT_TRUE(geometry.coloredVertices.empty());
  expectBounds(bounds, 0, 0, 0, 0);
}

TEST(TextLayout, ALineFeedWithoutGlyphStartsALineAndTakesAnIndexOnlyWhenMeasuring) {
  BitmapFont font = fontWith({{'A', 10}, {'B', 12}});
  const std::vector<TextRun> runs = runsOf({"A\nB"});
  EXPECT_EQ(linesText(font, font.breakLines(runs, 0, 1.0f, LineBreakVariant::Drawing)), "A|B");
  EXPECT_EQ(linesText(font, font.breakLines(runs, 0, 1.0f, LineBreakVariant::Measuring)), "A|?B");

  TextBounds bounds;
  TextGeometry geometry = font.layoutText(runs, 0, 0, &bounds, 1.0f);
  ASSERT_EQ(geometry.coloredVertices.size(), 12u);
  // B's quad: left = 0 + xoffset 1, top = -20 (second line) - yoffset 3.
  EXPECT_EQ(geometry.coloredVertices[7].x, 1.0f);
  EXPECT_EQ(geometry.coloredVertices[7].y, -23.0f);
  expectBounds(bounds, 0, -40, 12, 40);

  expectBounds(font.rectForCharAtIndex(runs, 0, 0, 0, 1.0f), 0, 0, 10, 20);
  expectBounds(font.rectForCharAtIndex(runs, 1, 0, 0, 1.0f), 0, -20, 0, 20);
  expectBounds(font.rectForCharAtIndex(runs, 2, 0, 0, 1.0f), 0, -20, 12, 20);
  // Beyond the text (and before it): the last character's cell.
  expectBounds(font.rectForCharAtIndex(runs, 9, 0, 0, 1.0f), 0, -20, 12, 20);
  expectBounds(font.rectForCharAtIndex(runs, -1, 0, 0, 1.0f), 0, -20, 12, 20);
}

TEST(TextLayout, WrappingBreaksAtWordsAndInsideWordsTooLongForALine) {
  struct Case {
    const char* text;
    int32_t wrapWidth;
    const char* drawn;
    const char* measured;
  };
  // Every glyph advances 10, the space 5.
  const Case cases[] = {
      // The first word fits, the whole does not: the word measured at the space is " CD", so the
      // break comes there and the space is dropped.
      {"AB CD", 30, "AB|CD", "AB|?CD"},
      {"AB CD", 46, "AB CD", "AB CD"},
      {"AB CD", 0, "AB CD", "AB CD"},
      // One word wider than the wrap width breaks before the first glyph that reaches it.
      {"ABCDE", 35, "ABC|DE", "ABC|DE"},
      {"ABCDE", 40, "ABC|DE", "ABC|DE"},
      {"ABCDE", 41, "ABCD|E", "ABCD|E"},
      // Narrower than any glyph: nothing is clipped; one glyph on the first line, two on the rest.
      {"ABCDE", 5, "A|BC|DE", "A|BC|DE"},
      // A line feed ends the word measured at the space: " CD" fits, " CD\nE" would not.
      {"AB CD\nE", 46, "AB CD|E", "AB CD|?E"},
  };
  BitmapFont font = fontWith({{'A', 10}, {'B', 10}, {'C', 10}, {'D', 10}, {'E', 10}, {' ', 5}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.wrapWidth));
    const std::vector<TextRun> runs = runsOf({c.text});
    EXPECT_EQ(linesText(font, font.breakLines(runs, c.wrapWidth, 1.0f, LineBreakVariant::Drawing)), c.drawn);
    EXPECT_EQ(linesText(font, font.breakLines(runs, c.wrapWidth, 1.0f, LineBreakVariant::Measuring)), c.measured);
  }

  // The second word starts its line at x0; in the measuring variant the dropped space keeps its
  // index there with no width.
  const std::vector<TextRun> runs = runsOf({"AB CD"});
  TextGeometry geometry = font.layoutText(runs, 0, 30, nullptr, 1.0f);
  ASSERT_EQ(geometry.coloredVertices.size(), 24u);
  EXPECT_EQ(geometry.coloredVertices[12].x, 1.0f);
  expectBounds(font.rectForCharAtIndex(runs, 2, 0, 30, 1.0f), 0, -20, 0, 20);
  expectBounds(font.rectForCharAtIndex(runs, 3, 0, 30, 1.0f), 0, -20, 10, 20);
}

TEST(TextLayout, AWordTooLongForItsLineKeepsBreakingByCharacterAcrossLineFeedsAndRuns) {
  // "AV" is 30 wide by its advances, so it is broken by character; kerning makes it fit, so the
  // character breaking is still pending after the line feed. Then "CD E" is tested glyph by
  // glyph: the space stays on the line and the break comes before E, where measuring whole words
  // would have broken at the space.
  BitmapFont font = fontWith({{'A', 15}, {'V', 15}, {'C', 5}, {'D', 10}, {' ', 5}, {'E', 10}, {'F', 10}});
  addKerning(font, {{'A', 'V', -10}}, 1);
  for (const auto& texts : {std::vector<std::string>{"AV\nCD EF"}, std::vector<std::string>{"AV", "\nCD", " EF"}}) {
    EXPECT_EQ(linesText(font, font.breakLines(runsOf(texts), 30, 1.0f, LineBreakVariant::Drawing)), "AV|CD |EF");
  }
}

TEST(TextLayout, KerningAppliesAcrossRunsAndSwapsForReversedFonts) {
  struct Case {
    const char* name;
    std::vector<std::string> runs;
    std::vector<KerningPair> pairs;
    int32_t kerningCount;
    bool reversed;
    const char* order;  // the placements' glyphs
    std::vector<float> advances;
  };
  // A advances 10, V 12.
  const Case cases[] = {
      {"within a run", {"AV"}, {{'A', 'V', -2}}, 1, false, "AV", {8, 12}},
      {"across runs", {"A", "V"}, {{'A', 'V', -2}}, 1, false, "AV", {8, 12}},
      {"reversed font", {"A", "V"}, {{'A', 'V', -2}}, 1, true, "VA", {10, 10}},
      {"reversed within a run", {"VA"}, {{'A', 'V', -2}}, 1, true, "VA", {10, 10}},
      {"count zero", {"A", "V"}, {{'A', 'V', -2}}, 0, false, "AV", {10, 12}},
      {"only the counted pairs", {"AV"}, {{'V', 'A', -1}, {'A', 'V', -2}}, 1, false, "AV", {10, 12}},
      {"count beyond the pairs", {"AV"}, {{'A', 'V', -2}}, 9, false, "AV", {8, 12}},
      {"first pair wins", {"AV"}, {{'A', 'V', -2}, {'A', 'V', -5}}, 2, false, "AV", {8, 12}},
      {"empty run next", {"A", "", "V"}, {{'A', 'V', -2}}, 1, false, "AV", {10, 12}},
      {"invalid run next", {"A", "\xffV"}, {{'A', 'V', -2}}, 1, false, "A", {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapFont font = fontWith({{'A', 10}, {'V', 12}});
    font.reversed = c.reversed;
    addKerning(font, c.pairs, c.kerningCount);
    std::vector<TextLine> lines = font.breakLines(runsOf(c.runs), 0, 1.0f, LineBreakVariant::Drawing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(linesText(font, lines), c.order);
    ASSERT_EQ(lines[0].placements.size(), c.advances.size());
    float width = 0.0f;
    for (size_t i = 0; i < c.advances.size(); ++i) {
      EXPECT_EQ(lines[0].placements[i].advance, c.advances[i]) << i;
      width += c.advances[i];
    }
    EXPECT_EQ(lines[0].width, width);
  }
}

TEST(TextLayout, AReversedFontDrawsEachLineFromItsLastPlacement) {
  BitmapFont font = fontWith({{'A', 10}, {'V', 12}});
  font.reversed = true;
  TextGeometry geometry = font.layoutText(runsOf({"A", "V"}), 0, 0, nullptr, 1.0f);
  ASSERT_EQ(geometry.coloredVertices.size(), 12u);
  // Placements [V, A]: A is drawn first at x0, V after A's advance. uLeft tells the glyphs apart.
  EXPECT_EQ(geometry.coloredVertices[0].x, 1.0f);
  EXPECT_EQ(geometry.coloredVertices[0].u, font.glyphs['A'].x * font.inverseScaleW);
  EXPECT_EQ(geometry.coloredVertices[6].x, 11.0f);
  EXPECT_EQ(geometry.coloredVertices[6].u, font.glyphs['V'].x * font.inverseScaleW);
}

TEST(TextLayout, AlignmentStartsEachLineAtItsOwnX) {
  struct Case {
    int32_t alignment;
    float firstLineStart, secondLineStart;
  };
  // Lines of width 11 and 22: centring floors the half width.
  const Case cases[] = {{0, 0, 0}, {1, -6, -11}, {2, -11, -22}, {7, 0, 0}, {-1, 0, 0}};
  BitmapFont font = fontWith({{'A', 11}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    const std::vector<TextRun> runs = runsOf({"A\nAA"});
    TextBounds bounds;
    TextGeometry geometry = font.layoutText(runs, c.alignment, 0, &bounds, 1.0f);
    ASSERT_EQ(geometry.coloredVertices.size(), 18u);
    EXPECT_EQ(geometry.coloredVertices[0].x, c.firstLineStart + 1);
    EXPECT_EQ(geometry.coloredVertices[6].x, c.secondLineStart + 1);
    expectBounds(bounds, int32_t(c.secondLineStart), -40, 22, 40);
    expectBounds(font.textSize(runs, c.alignment, 0, 1.0f), int32_t(c.secondLineStart), -40, 22, 40);
    expectBounds(font.rectForCharAtIndex(runs, 2, c.alignment, 0, 1.0f), int32_t(c.secondLineStart), -20, 11, 20);
  }
}

TEST(TextLayout, EachGlyphIsTwoTrianglesWithAtlasCoordinatesAndTheRunsColour) {
  BitmapFont font = fontWith({{'A', 10}});
  font.glyphs['A'] = Glyph{16, 8, 6, 10, 2, 4, 10, 0};
  const glm::vec4 colour(0.25f, 0.5f, 0.75f, 1.0f);
  // Inverse scale 0.5: pixel metrics are doubled.
  TextGeometry geometry = font.layoutText({{"A", colour, 0}}, 0, 0, nullptr, 0.5f);
  ASSERT_EQ(geometry.coloredVertices.size(), 6u);
  EXPECT_TRUE(geometry.materialVertices.empty());
  const float left = 4, right = 16, top = -8, bottom = -28;
  const float uLeft = 16 / 128.0f, uRight = 22 / 128.0f, vTop = 8 / 64.0f, vBottom = 18 / 64.0f;
  const float expected[6][4] = {{left, bottom, uLeft, vBottom}, {left, top, uLeft, vTop},
                                {right, top, uRight, vTop},     {right, top, uRight, vTop},
                                {right, bottom, uRight, vBottom}, {left, bottom, uLeft, vBottom}};
  for (int i = 0; i < 6; ++i) {
    const ColoredGlyphVertex& v = geometry.coloredVertices[i];
    EXPECT_EQ(v.x, expected[i][0]) << i;
    EXPECT_EQ(v.y, expected[i][1]) << i;
    EXPECT_EQ(v.u, expected[i][2]) << i;
    EXPECT_EQ(v.v, expected[i][3]) << i;
    EXPECT_EQ(glm::vec4(v.r, v.g, v.b, v.a), colour) << i;
  }

  // With a normal map the same corners carry the run's material, bit for bit.
  font.hasNormalMap = true;
  const uint32_t material = 0xFFC00001u;  // a float NaN pattern
  geometry = font.layoutText({{"A", colour, material}}, 0, 0, nullptr, 0.5f);
  EXPECT_TRUE(geometry.coloredVertices.empty());
  ASSERT_EQ(geometry.materialVertices.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const MaterialGlyphVertex& v = geometry.materialVertices[i];
    EXPECT_EQ(v.x, expected[i][0]) << i;
    EXPECT_EQ(v.y, expected[i][1]) << i;
    EXPECT_EQ(v.u, expected[i][2]) << i;
    EXPECT_EQ(v.v, expected[i][3]) << i;
    uint32_t bits;
    std::memcpy(&bits, reinterpret_cast<const char*>(&v) + 16, 4);
    EXPECT_EQ(bits, material) << i;
  }
}

TEST(TextLayout, InvalidUtf8CutsTheRunAndWarnsOnEveryLayout) {
  struct Case {
    const char* name;
    std::string text;
    size_t drawnGlyphs;
  };
  const Case cases[] = {
      {"trailing invalid byte", "AB\xff", 2},
      {"truncated sequence", "A\xc3", 1},
      {"encoded surrogate", "A\xed\xa0\x80" "B", 1},
      {"overlong encoding", "\xc0\x81" "AB", 0},
  };
  BitmapFont font = fontWith({{'A', 10}, {'B', 10}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warning = "WARNING:invalid utf8 string:" + c.text;
    const int before = render_test::mainLogCount(warning);
    EXPECT_EQ(font.layoutText({{c.text, glm::vec4(1.0f), 0}}, 0, 0, nullptr, 1.0f).coloredVertices.size(),
              c.drawnGlyphs * 6);
    font.textSize({{c.text, glm::vec4(1.0f), 0}}, 0, 0, 1.0f);
    EXPECT_EQ(render_test::mainLogCount(warning), before + 2);
  }
  // Valid multi-byte text is no warning; code points without glyph draw nothing.
  const int warnings = render_test::mainLogCount("WARNING:invalid utf8 string:");
  EXPECT_EQ(font.layoutText(runsOf({"A\xc3\xa9" "B"}), 0, 0, nullptr, 1.0f).coloredVertices.size(), 12u);
  EXPECT_EQ(render_test::mainLogCount("WARNING:invalid utf8 string:"), warnings);
}

TEST(TextLayout, MeasuringCountsCodePointsWithoutGlyphWhereDrawingSkipsThem) {
  // 'x' has no glyph: it draws nothing and measures no width, but holds index 1.
  BitmapFont font = fontWith({{'A', 10}, {'B', 12}});
  const std::vector<TextRun> runs = runsOf({"AxB"});
  TextBounds bounds;
  EXPECT_EQ(font.layoutText(runs, 0, 0, &bounds, 1.0f).coloredVertices.size(), 12u);
  expectBounds(bounds, 0, -20, 22, 20);
  expectBounds(font.textSize(runs, 0, 0, 1.0f), 0, -20, 22, 20);
  expectBounds(font.rectForCharAtIndex(runs, 1, 0, 0, 1.0f), 10, 0, 0, 20);
  expectBounds(font.rectForCharAtIndex(runs, 2, 0, 0, 1.0f), 10, 0, 12, 20);
}

// A character the font lacks stands as the replacement character, else as '?'; control
// characters the font lacks stand as nothing, and so does everything in a font with neither.
TEST(TextLayout, ACharacterWithoutGlyphTakesTheReplacementButAControlCharacterDoesNot) {
  BitmapFont full = fontWith({{'A', 10}, {'?', 11}, {'\t', 4}});
  full.glyphs[kReplacementCodePoint] = Glyph{100, 4, 8, 12, 1, 3, 14, 0};
  const BitmapFont questionOnly = fontWith({{'A', 10}, {'?', 11}});
  const BitmapFont neither = fontWith({{'A', 10}});
  struct Case {
    uint32_t codePoint;
    int32_t full, questionOnly, neither;  // the key of the glyph given, -1 for none
  };
  const int32_t fffd = int32_t(kReplacementCodePoint);
  const Case cases[] = {
      {'A', 'A', 'A', 'A'},
      {'x', fffd, '?', -1},
      {0xF8, fffd, '?', -1},        // a letter of Latin-1 the font lacks
      {0xA0, fffd, '?', -1},        // the no-break space is no control character
      {0x10FFFF, fffd, '?', -1},
      {'?', '?', '?', -1},
      {'\t', '\t', -1, -1},          // a control character the font holds is its own
      {'\n', -1, -1, -1},
      {'\r', -1, -1, -1},
      {0x7F, -1, -1, -1},
      {0x85, -1, -1, -1},
      {0x9F, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePoint);
    const std::pair<const BitmapFont*, int32_t> expectations[] = {
        {&full, c.full}, {&questionOnly, c.questionOnly}, {&neither, c.neither}};
    for (const auto& [font, key] : expectations) {
      EXPECT_EQ(font->glyphFor(c.codePoint), key < 0 ? nullptr : &font->glyphs.at(key));
    }
  }
}

TEST(TextLayout, TheReplacementIsDrawnAndMeasuredAlike) {
  BitmapFont font = fontWith({{'A', 10}, {'B', 12}});
  font.glyphs[kReplacementCodePoint] = Glyph{100, 4, 8, 12, 1, 3, 14, 0};
  // "A", CJK U+4E2D, "B".
  const std::vector<TextRun> runs = runsOf({"A\xe4\xb8\xad" "B"});
  EXPECT_EQ(linesText(font, font.breakLines(runs, 0, 1.0f, LineBreakVariant::Drawing)), "A*B");
  EXPECT_EQ(linesText(font, font.breakLines(runs, 0, 1.0f, LineBreakVariant::Measuring)), "A*B");
  TextBounds bounds;
  const TextGeometry geometry = font.layoutText(runs, 0, 0, &bounds, 1.0f);
  ASSERT_EQ(geometry.coloredVertices.size(), 18u);
  // The middle quad is the replacement's: its atlas spot, after A's advance; B after its own.
  EXPECT_EQ(geometry.coloredVertices[7].u, 100.0f / 128);
  EXPECT_EQ(geometry.coloredVertices[7].x, 10.0f + 1.0f);
  EXPECT_EQ(geometry.coloredVertices[13].x, 10.0f + 14.0f + 1.0f);
  expectBounds(bounds, 0, -20, 36, 20);
  expectBounds(font.textSize(runs, 0, 0, 1.0f), 0, -20, 36, 20);
  expectBounds(font.rectForCharAtIndex(runs, 1, 0, 0, 1.0f), 10, 0, 14, 20);
  expectBounds(font.rectForCharAtIndex(runs, 2, 0, 0, 1.0f), 24, 0, 12, 20);
  // Wrapping counts its width: at 30 the replacement still fits after A (24 < 30), B does not.
  EXPECT_EQ(linesText(font, font.breakLines(runsOf({"A\xe4\xb8\xad" "B"}), 30, 1.0f, LineBreakVariant::Drawing)),
            "A*|B");
}

TEST(TextLayout, HugeMetricsSaturateTheBoundsInsteadOfOverflowing) {
  BitmapFont font = fontWith({{'A', 2147483647}});
  font.glyphs['A'].x = 2147483647;
  TextBounds bounds;
  TextGeometry geometry = font.layoutText(runsOf({"AAAA"}), 2, 0, &bounds, 1.0f / 1024);
  ASSERT_EQ(geometry.coloredVertices.size(), 24u);
  EXPECT_GT(geometry.coloredVertices[2].u, 0.0f);
  expectBounds(bounds, INT32_MIN, -20480, INT32_MAX, 20480);
}

}  // namespace
