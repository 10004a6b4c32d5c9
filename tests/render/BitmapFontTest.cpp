// Reading the text form of BMFont files into a BitmapFont: carried values, the first definition
// of a code point, the font offset, kerning, and damaged numbers and atlas sizes. No GPU.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <sstream>
#include <string>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/BitmapFont.h"
#include "render/RenderTestSupport.h"

namespace {

BitmapFont parsed(const std::string& text, glm::dvec2 offset = glm::dvec2(0.0)) {
  BitmapFont font;
  std::istringstream in(text);
  font.parseDescription(in, offset, "test.fnt");
  return font;
}

void expectGlyph(const BitmapFont& font, int32_t id, const Glyph& expected) {
  auto found = font.glyphs.find(id);
  ASSERT_NE(found, font.glyphs.end()) << id;
  const Glyph& g = found->second;
  EXPECT_EQ(g.x, expected.x) << id;
  EXPECT_EQ(g.y, expected.y) << id;
  EXPECT_EQ(g.width, expected.width) << id;
  EXPECT_EQ(g.height, expected.height) << id;
  EXPECT_EQ(g.xoffset, expected.xoffset) << id;
  EXPECT_EQ(g.yoffset, expected.yoffset) << id;
  EXPECT_EQ(g.xadvance, expected.xadvance) << id;
  EXPECT_EQ(g.page, expected.page) << id;
}

const char* const kDescription =
    "info face=\"Some Face\" size=30 bold=0\r\n"
    "common lineHeight=36 base=29 scaleW=256 scaleH=128 pages=1 outline=2 packed=0\r\n"
    "page id=0 file=\"other.png\"\r\n"
    "chars count=4\r\n"
    "char id=65 x=1 y=2 width=10 height=12 xoffset=1 yoffset=5 xadvance=11 page=3 chnl=15\r\n"
    // A second definition of 65: the first one counts.
    "char id=65 x=99 y=99 width=99 height=99 xoffset=99 yoffset=99 xadvance=99 page=9\r\n"
    // No page: the previous line's page (9) carries over, as do the missing x and y.
    "char id=66   width=8\theight=12 xoffset=-2 yoffset=4 xadvance=9\r\n"
    "char id=67 x=40,2 y=7px width=6 height=6 xoffset=0 yoffset=0 xadvance=7 page=0\r\n"
    "kernings count=2\r\n"
    "kerning first=65 second=86 amount=-2\r\n"
    "kerning second=66\r\n"
    "\r\n"
    "unknown tag=5\n"
    "char id=68 x=5 y=6 width=1 height=1 xoffset=0 yoffset=0 xadvance=3 page=0";  // no final line feed

TEST(BitmapFontParsing, ReadsMetricsGlyphsAndKerningPairs) {
  BitmapFont font = parsed(kDescription);
  EXPECT_EQ(font.lineHeight, 36);
  EXPECT_EQ(font.base, 29);
  EXPECT_EQ(font.scaleW, 256);
  EXPECT_EQ(font.scaleH, 128);
  EXPECT_EQ(font.pages, 1);
  EXPECT_EQ(font.outline, 2);
  EXPECT_EQ(font.inverseScaleW, 1.0f / 256);
  EXPECT_EQ(font.inverseScaleH, 1.0f / 128);
  EXPECT_EQ(font.glyphs.size(), 4u);
  expectGlyph(font, 65, {1, 2, 10, 12, 1, 5, 11, 3});
  expectGlyph(font, 66, {99, 99, 8, 12, -2, 4, 9, 9});
  expectGlyph(font, 67, {40, 7, 6, 6, 0, 0, 7, 0});
  expectGlyph(font, 68, {5, 6, 1, 1, 0, 0, 3, 0});
  // The second kerning line keeps first and amount of the first.
  EXPECT_EQ(font.kerningCount, 2);
  ASSERT_EQ(font.kerningPairs.size(), 2u);
  EXPECT_EQ(font.kerningPairs[0].first, 65);
  EXPECT_EQ(font.kerningPairs[0].second, 86);
  EXPECT_EQ(font.kerningPairs[0].amount, -2);
  EXPECT_EQ(font.kerningPairs[1].first, 65);
  EXPECT_EQ(font.kerningPairs[1].second, 66);
  EXPECT_EQ(font.kerningPairs[1].amount, -2);
  // Parsing indexes the pairs: A before B is kerned.
  std::vector<TextLine> lines = font.breakLines({{"AB", glm::vec4(1.0f), 0}}, 0, 1.0f, LineBreakVariant::Drawing);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].width, 11 - 2 + 9);
}

TEST(BitmapFontParsing, TheFontOffsetMovesEveryGlyphByATruncatedFractionOfTheDesignSize) {
  struct Case {
    glm::dvec2 offset;
    int32_t xShift, yShift;  // subtracted from the file's offsets
  };
  const Case cases[] = {
      {{0.1, 0.2}, 3, 6},
      {{0.05, -0.05}, 1, -1},  // 1.5 and -1.5 truncate toward zero
      {{0.0, 0.0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset.x << ", " << c.offset.y);
    BitmapFont font = parsed(kDescription, c.offset);
    expectGlyph(font, 65, {1, 2, 10, 12, 1 - c.xShift, 5 - c.yShift, 11, 3});
    // The carried values stay the file's: the glyph after a line without offsets moves once.
    expectGlyph(font, 66, {99, 99, 8, 12, -2 - c.xShift, 4 - c.yShift, 9, 9});
  }
  // Without an info size nothing moves; an absurd offset saturates.
  expectGlyph(parsed("common scaleW=8 scaleH=8\nchar id=1 xoffset=4 yoffset=4", {0.5, 0.5}), 1, {0, 0, 0, 0, 4, 4, 0, 0});
  expectGlyph(parsed("info size=30\ncommon scaleW=8 scaleH=8\nchar id=1 xoffset=4 yoffset=4", {1e12, -1e12}), 1,
              {0, 0, 0, 0, INT32_MIN, INT32_MAX, 0, 0});
}

TEST(BitmapFontParsing, NumbersAreLeadingIntegersClampedToThirtyTwoBits) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  const Case cases[] = {
      {"12", 12},
      {"+7", 7},
      {"-7", -7},
      {"12px", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    BitmapFont font = parsed(std::string("common scaleW=4 scaleH=4 lineHeight=") + c.value + "\nchar id=5 xadvance=" +
                             c.value + "\nkerning amount=" + c.value);
    EXPECT_EQ(font.lineHeight, c.expected);
    ASSERT_EQ(font.glyphs.count(5), 1u);
    EXPECT_EQ(font.glyphs.at(5).xadvance, c.expected);
    ASSERT_EQ(font.kerningPairs.size(), 1u);
    EXPECT_EQ(font.kerningPairs[0].amount, c.expected);
  }
  // A key without "=" reads as no number.
  EXPECT_EQ(parsed("common scaleW=4 scaleH=4 lineHeight").lineHeight, 0);
}

TEST(BitmapFontParsing, AFontWithoutAPositiveAtlasSizeIsLoggedAndLaysOutNoGlyphs) {
  const char* const sizes[] = {"scaleW=0 scaleH=64", "scaleW=64 scaleH=-3", "scaleH=64", ""};
  for (const char* size : sizes) {
    SCOPED_TRACE(size);
    const int errors = render_test::mainLogCount("ERROR:Font file test.fnt gives no positive atlas size");
    BitmapFont font = parsed(std::string("common lineHeight=10 ") + size +
                             "\nchar id=65 width=4 height=4 xadvance=5\nkernings count=1\nkerning first=65 second=65");
    EXPECT_EQ(render_test::mainLogCount("ERROR:Font file test.fnt gives no positive atlas size"), errors + 1);
    EXPECT_TRUE(font.glyphs.empty());
    EXPECT_TRUE(font.kerningPairs.empty());
    TextBounds bounds;
    TextGeometry geometry = font.layoutText({{"AAA", glm::vec4(1.0f), 0}}, 0, 0, &bounds, 1.0f);
    EXPECT_TRUE(geometry.coloredVertices.empty());
    EXPECT_EQ(bounds.width, 0);
  }
}

// A generated font file cut short, with bytes changed and with numbers grown beyond 32 bits: it
// parses without failing and lays text out into finite coordinates (run it under AddressSanitizer
// for the memory side).
TEST(BitmapFontParsing, DamagedFilesParseAndLayOutFiniteGeometry) {
  const std::string original = getFileContents(getResourcePath("fonts/fontFiles/DejaVuSans12.fnt"));
  ASSERT_GT(original.size(), 1000u);
  std::vector<std::string> damaged;
  for (size_t cut = 0; cut < original.size(); cut += 97) damaged.push_back(original.substr(0, cut));
  uint32_t state = 7;
  auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (int variant = 0; variant < 200; ++variant) {
    std::string text = original;
    for (int flips = 0; flips < 8; ++flips) text[next() % text.size()] = static_cast<char>(next());
    damaged.push_back(text);
  }
  std::string grown = original;
  for (size_t at = grown.find('='); at != std::string::npos; at = grown.find('=', at + 1)) {
    grown.insert(at + 1, next() % 2 ? "99999999999" : "-99999999999");
  }
  damaged.push_back(grown);

  const std::vector<TextRun> runs = {{"Hello, world!\nAVATAR Wavy", glm::vec4(1.0f), 0}};
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    BitmapFont font = parsed(damaged[i]);
    for (bool normalMap : {false, true}) {
      font.hasNormalMap = normalMap;
      TextBounds bounds;
      TextGeometry geometry = font.layoutText(runs, 1, 60, &bounds, 1.0f);
      for (const ColoredGlyphVertex& v : geometry.coloredVertices) {
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.u) && std::isfinite(v.v));
      }
      for (const MaterialGlyphVertex& v : geometry.materialVertices) {
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.u) && std::isfinite(v.v));
      }
      font.textSize(runs, 2, 60, 1.0f);
      font.rectForCharAtIndex(runs, 5, 0, 60, 1.0f);
    }
  }
}

}  // namespace
