// The bitmap fonts the build renders into the resource folder are real: checked against FreeType's
// own rendering of the same face (glyph coverage, metrics, advances and kerning). No GPU.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <utf8.h>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/BitmapFont.h"
#include "render/RenderTestSupport.h"

namespace {

// The face the build renders, at one pixel size.
class Face {
 public:
  explicit Face(int pixelSize) {
    EXPECT_EQ(FT_Init_FreeType(&library_), 0);
    EXPECT_EQ(FT_New_Face(library_, PELMORA_DEJAVU_SANS, 0, &face_), 0);
    EXPECT_EQ(FT_Set_Pixel_Sizes(face_, 0, pixelSize), 0);
  }
  ~Face() {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  FT_Face operator->() const { return face_; }
  FT_GlyphSlot render(uint32_t codePoint) const {
    EXPECT_EQ(FT_Load_Char(face_, codePoint, FT_LOAD_RENDER), 0) << codePoint;
    return face_->glyph;
  }
  int advance(uint32_t codePoint) const { return static_cast<int>((render(codePoint)->advance.x + 32) >> 6); }
  int kerning(uint32_t first, uint32_t second) const {
    FT_Vector delta{0, 0};
    FT_Get_Kerning(face_, FT_Get_Char_Index(face_, first), FT_Get_Char_Index(face_, second), FT_KERNING_DEFAULT,
                   &delta);
    return static_cast<int>(delta.x >> 6);
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

render_test::PngImage resourceImage(const std::string& relativePath) {
  return render_test::readPng(getResourcePath(relativePath));
}

BitmapFont parsedFont(const std::string& key) {
  BitmapFont font;
  std::ifstream in(getResourcePath("fonts/fontFiles/" + key + ".fnt"));
  EXPECT_TRUE(in.is_open()) << key;
  font.parseDescription(in, glm::dvec2(0.0), key);
  return font;
}

struct GeneratedFont {
  std::string name;
  int size;
};
const std::vector<GeneratedFont> kGeneratedFonts = {
    {"DejaVuSans", 8},  {"DejaVuSans", 12}, {"DejaVuSans", 20},  {"DejaVuSans", 28},  {"DejaVuSans", 216},
    {"testPair", 20},   {"testPair", 28},   {"testTwelve", 12}, {"testEight", 8},
};

TEST(GeneratedFonts, EveryGlyphsAtlasRectangleHoldsTheFacesCoverageAndMetrics) {
  for (const GeneratedFont& generated : kGeneratedFonts) {
    const std::string key = generated.name + std::to_string(generated.size);
    SCOPED_TRACE(key);
    const BitmapFont font = parsedFont(key);
    const render_test::PngImage atlas = resourceImage("fonts/maps/" + key + ".png");
    const Face face(generated.size);
    EXPECT_EQ(atlas.width, font.scaleW);
    EXPECT_EQ(atlas.height, font.scaleH);
    EXPECT_EQ(font.lineHeight, (face->size->metrics.height + 32) >> 6);
    EXPECT_EQ(font.base, (face->size->metrics.ascender + 32) >> 6);
    // Printable ASCII, U+00A0-U+017F and the replacement character.
    EXPECT_EQ(font.glyphs.size(), 95u + 224u + 1u);
    for (uint32_t codePoint : {0x20u, 0x7Eu, 0xA0u, 0xF8u, 0x141u, 0x17Fu, 0xFFFDu}) {
      EXPECT_EQ(font.glyphs.count(codePoint), 1u) << codePoint;
    }
    EXPECT_GT(font.kerningCount, 0);

    int visibleGlyphs = 0;
    for (const auto& [codePoint, glyph] : font.glyphs) {
      SCOPED_TRACE(codePoint);
      const FT_GlyphSlot slot = face.render(codePoint);
      ASSERT_EQ(glyph.width, int(slot->bitmap.width));
      ASSERT_EQ(glyph.height, int(slot->bitmap.rows));
      EXPECT_EQ(glyph.xoffset, slot->bitmap_left);
      EXPECT_EQ(glyph.yoffset, font.base - slot->bitmap_top);
      EXPECT_EQ(glyph.xadvance, (slot->advance.x + 32) >> 6);
      if (!glyph.width || !glyph.height) continue;
      ++visibleGlyphs;
      ASSERT_GE(glyph.x, 0);
      ASSERT_GE(glyph.y, 0);
      ASSERT_LE(glyph.x + glyph.width, atlas.width);
      ASSERT_LE(glyph.y + glyph.height, atlas.height);
      int differing = 0;
      for (int row = 0; row < glyph.height; ++row) {
        for (int column = 0; column < glyph.width; ++column) {
          const uint8_t* texel = atlas.at(glyph.x + column, glyph.y + row);
          const uint8_t coverage = slot->bitmap.buffer[row * slot->bitmap.pitch + column];
          if (texel[3] != coverage || texel[0] != 255 || texel[1] != 255 || texel[2] != 255) ++differing;
        }
      }
      EXPECT_EQ(differing, 0);
    }
    EXPECT_EQ(visibleGlyphs, 94 + 223 + 1);  // all but the space and the no-break space
  }
}

// Text drawn smaller than its font (down to about a quarter, a substitute of size 216) and
// multisampled samples up to 3 texels beyond a glyph's rectangle: no other glyph's ink lies there.
TEST(GeneratedFonts, AroundEveryGlyphTheAtlasHoldsNoInkWithinThreeTexels) {
  constexpr int kReach = 3;
  for (const GeneratedFont& generated : kGeneratedFonts) {
    const std::string key = generated.name + std::to_string(generated.size);
    SCOPED_TRACE(key);
    const BitmapFont font = parsedFont(key);
    const render_test::PngImage atlas = resourceImage("fonts/maps/" + key + ".png");
    for (const auto& [codePoint, glyph] : font.glyphs) {
      if (!glyph.width || !glyph.height) continue;
      int inked = 0;
      for (int y = glyph.y - kReach; y < glyph.y + glyph.height + kReach; ++y) {
        for (int x = glyph.x - kReach; x < glyph.x + glyph.width + kReach; ++x) {
          const bool inside = x >= glyph.x && x < glyph.x + glyph.width && y >= glyph.y && y < glyph.y + glyph.height;
          // Beyond the atlas' edge the sampler repeats the edge, the glyph's own texels.
          if (inside || x < 0 || y < 0 || x >= atlas.width || y >= atlas.height) continue;
          inked += atlas.at(x, y)[3] != 0;
        }
      }
      EXPECT_EQ(inked, 0) << codePoint;
    }
  }
}

// Names players type keep every letter: each code point of Latin-1 (from the no-break space on) and
// Latin Extended-A has a glyph with ink of its own (the no-break space has the space's advance and
// no ink), in every generated font.
TEST(GeneratedFonts, EveryLatinOneAndExtendedALetterHasAGlyphWithInk) {
  for (const GeneratedFont& generated : kGeneratedFonts) {
    const std::string key = generated.name + std::to_string(generated.size);
    SCOPED_TRACE(key);
    const BitmapFont font = parsedFont(key);
    const render_test::PngImage atlas = resourceImage("fonts/maps/" + key + ".png");
    std::vector<uint32_t> inkless;
    for (uint32_t codePoint = 0xA0; codePoint <= 0x17F; ++codePoint) {
      auto found = font.glyphs.find(static_cast<int32_t>(codePoint));
      ASSERT_NE(found, font.glyphs.end()) << std::hex << codePoint;
      const Glyph& glyph = found->second;
      EXPECT_GT(glyph.xadvance, 0) << std::hex << codePoint;
      int ink = 0;
      for (int y = glyph.y; y < glyph.y + glyph.height; ++y) {
        for (int x = glyph.x; x < glyph.x + glyph.width; ++x) ink += atlas.at(x, y)[3] > 0;
      }
      if (ink == 0) inkless.push_back(codePoint);
    }
    EXPECT_EQ(inkless, std::vector<uint32_t>{0xA0u});
    EXPECT_EQ(font.glyphs.at(0xA0).xadvance, font.glyphs.at(' ').xadvance);
  }
}

// A character the fonts do not hold is drawn as the replacement character U+FFFD, and measures as
// it is drawn: the same quad, the same advance in the layout, in textSize and in the cell of
// rectForCharAtIndex. Control characters are not replaced.
TEST(GeneratedFonts, ACharacterOutsideTheFontsIsDrawnAndMeasuredAsTheReplacementCharacter) {
  for (int size : {8, 20, 216}) {
    SCOPED_TRACE(size);
    const BitmapFont font = parsedFont("DejaVuSans" + std::to_string(size));
    const Glyph& replacement = font.glyphs.at(0xFFFD);
    ASSERT_GT(replacement.width * replacement.height, 0);
    // Cyrillic Zhe, a CJK ideograph, an emoji, a combining accent, a private-use character.
    for (const char* outside : {"\xd0\x96", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xcc\x81", "\xee\x80\x80"}) {
      SCOPED_TRACE(outside);
      const std::vector<TextRun> runs = {{outside, glm::vec4(1.0f), 0}};
      TextBounds drawn;
      const TextGeometry geometry = font.layoutText(runs, 0, 0, &drawn, 1.0f);
      ASSERT_EQ(geometry.coloredVertices.size(), 6u);
      const ColoredGlyphVertex& topLeft = geometry.coloredVertices[1];
      EXPECT_FLOAT_EQ(topLeft.u, replacement.x * font.inverseScaleW);
      EXPECT_FLOAT_EQ(topLeft.v, replacement.y * font.inverseScaleH);
      EXPECT_FLOAT_EQ(geometry.coloredVertices[2].x - topLeft.x, float(replacement.width));
      EXPECT_EQ(drawn.width, replacement.xadvance);
      EXPECT_EQ(font.textSize(runs, 0, 0, 1.0f).width, replacement.xadvance);
      EXPECT_EQ(font.rectForCharAtIndex(runs, 0, 0, 0, 1.0f).width, replacement.xadvance);
    }
    // Between letters it takes its advance too, so what follows it is drawn where it is measured.
    const std::vector<TextRun> between = {{"a\xe4\xb8\xad" "b", glm::vec4(1.0f), 0}};
    EXPECT_EQ(font.rectForCharAtIndex(between, 2, 0, 0, 1.0f).x,
              font.glyphs.at('a').xadvance + replacement.xadvance);
    EXPECT_EQ(font.textSize(between, 0, 0, 1.0f).width,
              font.glyphs.at('a').xadvance + replacement.xadvance + font.glyphs.at('b').xadvance);
    // A tab, a carriage return and a C1 control draw nothing and take no width.
    const std::vector<TextRun> controls = {{"a\t\r\xc2\x85" "b", glm::vec4(1.0f), 0}};
    EXPECT_EQ(font.layoutText(controls, 0, 0, nullptr, 1.0f).coloredVertices.size(), 12u);
    EXPECT_EQ(font.textSize(controls, 0, 0, 1.0f).width, font.glyphs.at('a').xadvance + font.glyphs.at('b').xadvance);
  }
}

TEST(GeneratedFonts, TheNormalMapTiltsWhereGlyphsAreAndIsFlatElsewhere) {
  const BitmapFont font = parsedFont("DejaVuSans28");
  const render_test::PngImage atlas = resourceImage("fonts/maps/DejaVuSans28.png");
  const render_test::PngImage normals = resourceImage("fonts/normalMaps/DejaVuSans28.png");
  ASSERT_EQ(normals.width, atlas.width);
  ASSERT_EQ(normals.height, atlas.height);
  auto flat = [](const uint8_t* n) {
    return std::abs(n[0] - 128) <= 1 && std::abs(n[1] - 128) <= 1 && n[2] >= 254;
  };
  for (const auto& [codePoint, glyph] : font.glyphs) {
    if (!glyph.width || !glyph.height) continue;
    int tilted = 0;
    for (int y = glyph.y; y < glyph.y + glyph.height; ++y) {
      for (int x = glyph.x; x < glyph.x + glyph.width; ++x) tilted += !flat(normals.at(x, y));
    }
    EXPECT_GT(tilted, 0) << codePoint;
  }
  // Away from any coverage (nothing in the 3 x 3 neighbourhood) the normal points straight out.
  int checked = 0;
  for (int y = 1; y + 1 < atlas.height; ++y) {
    for (int x = 1; x + 1 < atlas.width; ++x) {
      bool empty = true;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) empty = empty && atlas.at(x + dx, y + dy)[3] == 0;
      }
      if (!empty) continue;
      ++checked;
      ASSERT_TRUE(flat(normals.at(x, y))) << x << ", " << y;
    }
  }
  EXPECT_GT(checked, 0);

  const render_test::PngImage fallback = resourceImage("fonts/normalMaps/default.png");
  ASSERT_GT(fallback.width * fallback.height, 0);
  for (int y = 0; y < fallback.height; ++y) {
    for (int x = 0; x < fallback.width; ++x) EXPECT_TRUE(flat(fallback.at(x, y)));
  }
  // Only the marked size has its own normal map: the others fall back to the flat one.
  EXPECT_EQ(fileSizeAtPath(getResourcePath("fonts/normalMaps/DejaVuSans20.png")), -1);
}

TEST(GeneratedFonts, LaidOutWordsMeasureTheFacesAdvancesPlusItsKerning) {
  const std::vector<std::string> words = {"AVATAR", "To Wyatt, LT.", "\xc3\x87" "a Vo", "Yearly"};
  for (int size : {12, 28, 216}) {
    SCOPED_TRACE(size);
    const BitmapFont font = parsedFont("DejaVuSans" + std::to_string(size));
    const Face face(size);
    int totalKerning = 0;
    for (const std::string& word : words) {
      SCOPED_TRACE(word);
      std::vector<uint32_t> codePoints;
      utf8::utf8to32(word.begin(), word.end(), std::back_inserter(codePoints));
      int expected = 0;
      for (size_t i = 0; i < codePoints.size(); ++i) {
        expected += face.advance(codePoints[i]);
        if (i + 1 < codePoints.size()) {
          const int kerning = face.kerning(codePoints[i], codePoints[i + 1]);
          expected += kerning;
          totalKerning += kerning;
        }
      }
      TextBounds bounds;
      font.layoutText({{word, glm::vec4(1.0f), 0}}, 0, 0, &bounds, 1.0f);
      EXPECT_EQ(bounds.width, expected);
      EXPECT_EQ(font.textSize({{word, glm::vec4(1.0f), 0}}, 0, 0, 1.0f).width, expected);
    }
    EXPECT_LT(totalKerning, 0);
  }
}

}  // namespace
