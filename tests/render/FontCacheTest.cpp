// Fonts of the resource cache: substitute sizes and their scale, fonts with and without normal
// map, mods replacing a font's files, missing files, and the glyph atlas on the GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"

namespace {

using render_test::mainLogCount;

class FontCacheTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    folder = pelmora_test::makeTempDir("pelmora-fonts");
  }
  void TearDown() override {
    dropCache();
    ValidatedTest::TearDown();
  }
  // A cache of its own, without loaded fonts, whose mods override `overrides`.
  VXCache& freshCache(const std::map<std::string, std::string>& overrides = {}) {
    dropCache();
    modManager = render_test::makeModManager(overrides);
    cache = render_test::makeCache(modManager.get());
    return *cache;
  }
  void dropCache() {
    if (!cache) return;
    vkDeviceWaitIdle(cache->context->device);
    cache.reset();
  }
  std::string write(const std::string& name, const std::string& contents) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::string folder;
  std::unique_ptr<ModManager> modManager;
  std::unique_ptr<VXCache> cache;
};

TEST_F(FontCacheTest, AMissingSizeTakesTheFirstListedSizeOfFourRunsScaledToTheRequest) {
  // The build lists DejaVuSans 8, 12, 20, 28 and 216, testPair 20 and 28, testTwelve 12 and
  // testEight 8.
  struct Case {
    const char* what;
    const char* name;
    int32_t size;
    const char* font;     // the key of the font handed back, null for none
    double scale;
    const char* warning;  // "larger", "smaller" or null
  };
  const Case cases[] = {
      {"exact size", "DejaVuSans", 28, "DejaVuSans28", 1.0, nullptr},
      {"larger, up to twice the size", "testPair", 24, "testPair28", 24.0 / 28, "larger"},
      {"larger before smaller, though 12 is nearer", "DejaVuSans", 14, "DejaVuSans20", 14.0 / 20, "larger"},
      {"smaller, downwards from the size", "testPair", 40, "testPair28", 40.0 / 28, "smaller"},
      {"smaller, down to half the size", "testTwelve", 24, "testTwelve12", 2.0, "smaller"},
      {"larger, up to 216", "DejaVuSans", 100, "DejaVuSans216", 100.0 / 216, "larger"},
      {"larger, from twice a tiny size", "testEight", 3, "testEight8", 3.0 / 8, "larger"},
      {"smaller, down to 8", "testEight", 30, "testEight8", 3.75, "smaller"},
      {"the int32 limit", "DejaVuSans", INT32_MAX, "DejaVuSans216", INT32_MAX / 216.0, "smaller"},
      {"a listed \"testPair024\" is no size 24", "testPair", 23, "testPair28", 23.0 / 28, "larger"},
      {"\"DejaVuSans12\" is no size of \"DejaVu\"", "DejaVu", 12, nullptr, 1.0, nullptr},
      {"no file of the name", "missing", 20, nullptr, 1.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VXCache& fonts = freshCache();
    fonts.fontFileNames.insert("testPair024");
    const int substituteLines = mainLogCount("substitute font");
    const std::string error = fmt::format("ERROR:no suitable font found for:{} at size:{}", c.name, c.size);
    const int errors = mainLogCount(error);
    double scale = -7.0;
    BitmapFont* font = fonts.getFont(c.name, c.size, scale, false);
    EXPECT_EQ(scale, c.scale);
    if (!c.font) {
      EXPECT_EQ(font, nullptr);
      EXPECT_EQ(mainLogCount(error), errors + 1);
      EXPECT_TRUE(fonts.fonts.empty());
      // Every request searches and logs again.
      EXPECT_EQ(fonts.getFont(c.name, c.size, scale, false), nullptr);
      EXPECT_EQ(mainLogCount(error), errors + 2);
      continue;
    }
    ASSERT_NE(font, nullptr);
    // Stored only under its own key.
    ASSERT_EQ(fonts.fonts.size(), 1u);
    EXPECT_EQ(fonts.fonts.begin()->first, std::string(c.font) + "_0");
    EXPECT_EQ(fonts.fonts.begin()->second.get(), font);
    ASSERT_NE(font->pageTexture, nullptr);
    EXPECT_EQ(font->pageTexture->path, getResourcePath(std::string("fonts/maps/") + c.font + ".png"));
    EXPECT_FALSE(font->glyphs.empty());
    if (c.warning) {
      const int substitute = std::stoi(std::string(c.font).substr(std::string(c.name).size()));
      EXPECT_EQ(mainLogCount(fmt::format("WARNING: using {} substitute font of size:{} for:{} at size:{}", c.warning,
                                         substitute, c.name, c.size)),
                1);
    }
    EXPECT_EQ(mainLogCount("substitute font"), substituteLines + (c.warning ? 1 : 0));
    // Asked again: searched again, found loaded, no second warning.
    scale = -7.0;
    EXPECT_EQ(fonts.getFont(c.name, c.size, scale, false), font);
    EXPECT_EQ(scale, c.scale);
    EXPECT_EQ(mainLogCount("substitute font"), substituteLines + (c.warning ? 1 : 0));
    EXPECT_EQ(fonts.fonts.size(), 1u);
  }

  // A substitute drawn with the inverse of its scale measures the requested size.
  VXCache& fonts = freshCache();
  double scale = 0.0;
  BitmapFont* substitute = fonts.getFont("testPair", 24, scale, false);
  ASSERT_NE(substitute, nullptr);
  const std::vector<TextRun> runs = {{"Hello, Wavy", glm::vec4(1.0f), 0}};
  const TextBounds pixels = substitute->textSize(runs, 0, 0, 1.0f);
  const TextBounds requested = substitute->textSize(runs, 0, 0, float(1.0 / scale));
  EXPECT_NEAR(requested.width, pixels.width * 24.0 / 28, 1.0);
  EXPECT_NEAR(requested.height, substitute->lineHeight * 24.0 / 28, 1.0);
}

TEST_F(FontCacheTest, WithAndWithoutNormalMapAreTwoFontsAndAFontWithoutItsOwnGetsTheFlatOne) {
  VXCache& fonts = freshCache();
  double scale = 0.0;
  BitmapFont* flat = fonts.getFont("DejaVuSans", 28, scale, false);
  BitmapFont* lit = fonts.getFont("DejaVuSans", 28, scale, true);
  ASSERT_TRUE(flat && lit);
  EXPECT_NE(flat, lit);
  EXPECT_EQ(fonts.fonts.at("DejaVuSans28_0").get(), flat);
  EXPECT_EQ(fonts.fonts.at("DejaVuSans28_1").get(), lit);
  EXPECT_FALSE(flat->hasNormalMap);
  EXPECT_EQ(flat->normalMapTexture, nullptr);
  EXPECT_TRUE(lit->hasNormalMap);
  // One atlas for both: no repeat, its orientation kept, no mipmaps.
  EXPECT_EQ(lit->pageTexture, flat->pageTexture);
  ASSERT_TRUE(flat->pageTexture->loaded);
  EXPECT_FALSE(flat->pageTexture->options.repeat);
  EXPECT_TRUE(flat->pageTexture->options.keepOrientation);
  EXPECT_EQ(flat->pageTexture->mipLevels, 1u);
  // The font's own normal map, mipmapped.
  ASSERT_NE(lit->normalMapTexture, nullptr);
  EXPECT_EQ(lit->normalMapTexture->path, getResourcePath("fonts/normalMaps/DejaVuSans28.png"));
  EXPECT_TRUE(lit->normalMapTexture->loaded);
  EXPECT_GT(lit->normalMapTexture->mipLevels, 1u);

  // Without a normal map of its own a font warns at its load and takes the flat default; a
  // substitute too, under the key of its own size.
  struct Case {
    int32_t size;
    const char* key;
  };
  for (const Case& c : {Case{20, "testPair20"}, Case{24, "testPair28"}}) {
    SCOPED_TRACE(c.size);
    const std::string warning =
        fmt::format("WARNING:Failed to load normal texture for font:{}, falling back to flat default", c.key);
    const int before = mainLogCount(warning);
    BitmapFont* font = fonts.getFont("testPair", c.size, scale, true);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(fonts.fonts.at(std::string(c.key) + "_1").get(), font);
    EXPECT_EQ(mainLogCount(warning), before + 1);
    ASSERT_NE(font->normalMapTexture, nullptr);
    EXPECT_EQ(font->normalMapTexture->path, getResourcePath("fonts/normalMaps/default.png"));
    EXPECT_TRUE(font->normalMapTexture->loaded);
    EXPECT_EQ(fonts.getFont("testPair", c.size, scale, true), font);
    EXPECT_EQ(mainLogCount(warning), before + 1);
  }
  // The atlases and mip chains upload cleanly in a frame.
  render_test::recordInFrame(fonts, [] {});
  for (const auto& [key, font] : fonts.fonts) {
    EXPECT_TRUE(font->pageTexture->uploaded) << key;
    if (font->normalMapTexture) {
      EXPECT_TRUE(font->normalMapTexture->uploaded) << key;
    }
  }
}

TEST_F(FontCacheTest, ModsReplaceAFontsFilesAndOffsetsAndReversalAreTakenAtLoad) {
  // A hand-written font: a second definition of "A" (its values still carry over), a char line
  // without page, and a kerning pair A, V of -2; lines end in CR LF.
  const std::string description = write("fixture.fnt",
                                        "info face=\"fixture\" size=10\r\n"
                                        "common lineHeight=14 base=11 scaleW=16 scaleH=8 pages=1 outline=0\r\n"
                                        "page id=0 file=\"elsewhere.png\"\r\n"
                                        "char id=65 x=0 y=0 width=4 height=6 xoffset=1 yoffset=2 xadvance=6 page=0\r\n"
                                        "char id=65 x=8 y=1 width=3 height=3 xoffset=0 yoffset=0 xadvance=9 page=2\r\n"
                                        "char id=86 x=4 width=4 height=6 xoffset=1 yoffset=2 xadvance=5\r\n"
                                        "kernings count=1\r\n"
                                        "kerning first=65 second=86 amount=-2\r\n");
  const std::string atlas =
      render_test::writePng(folder + "/fixture.png", 16, 8, 4, std::vector<uint8_t>(16 * 8 * 4, 255));
  VXCache& fonts =
      freshCache({{"fonts/fontFiles/testTwelve12.fnt", description}, {"fonts/maps/testTwelve12.png", atlas}});

  fonts.fontOffsets["testTwelve"] = glm::dvec2(0.1, 0.2);
  double scale = 0.0;
  BitmapFont* font = fonts.getFont("testTwelve", 12, scale, false);
  ASSERT_NE(font, nullptr);
  ASSERT_NE(font->pageTexture, nullptr);
  EXPECT_EQ(font->pageTexture->path, atlas);
  EXPECT_EQ(font->pageTexture->width, 16);
  EXPECT_EQ(font->lineHeight, 14);
  EXPECT_EQ(font->inverseScaleH, 1.0f / 8);
  auto expectGlyph = [](const BitmapFont& f, int32_t id, const Glyph& expected) {
    ASSERT_EQ(f.glyphs.count(id), 1u) << id;
    const Glyph& g = f.glyphs.at(id);
    EXPECT_EQ(std::vector<int32_t>({g.x, g.y, g.width, g.height, g.xoffset, g.yoffset, g.xadvance, g.page}),
              std::vector<int32_t>({expected.x, expected.y, expected.width, expected.height, expected.xoffset,
                                    expected.yoffset, expected.xadvance, expected.page}))
        << id;
  };
  // Offsets 1 and 2 smaller (size 10 times 0.1 and 0.2); V keeps y and page of the ignored line.
  EXPECT_EQ(font->glyphs.size(), 2u);
  expectGlyph(*font, 'A', {0, 0, 4, 6, 0, 0, 6, 0});
  expectGlyph(*font, 'V', {4, 1, 4, 6, 0, 0, 5, 2});
  // A's advance less the pair's 2: V is drawn from x = 4.
  const std::vector<TextRun> runs = {{"AV", glm::vec4(1.0f), 0}};
  TextGeometry geometry = font->layoutText(runs, 0, 0, nullptr, 1.0f);
  ASSERT_EQ(geometry.coloredVertices.size(), 12u);
  EXPECT_EQ(geometry.coloredVertices[6].x, 4.0f);
  EXPECT_EQ(font->textSize(runs, 0, 0, 1.0f).width, 9);
  EXPECT_FALSE(font->reversed);

  // Marks set afterwards leave the loaded font as it was; the next font loaded takes them.
  fonts.fontOffsets["testTwelve"] = glm::dvec2(0.0);
  fonts.reversedFonts.insert("testTwelve");
  EXPECT_EQ(fonts.getFont("testTwelve", 12, scale, false), font);
  EXPECT_FALSE(font->reversed);
  expectGlyph(*font, 'A', {0, 0, 4, 6, 0, 0, 6, 0});
  BitmapFont* later = fonts.getFont("testTwelve", 12, scale, true);
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(later->reversed);
  expectGlyph(*later, 'A', {0, 0, 4, 6, 1, 2, 6, 0});
  EXPECT_EQ(later->pageTexture, font->pageTexture);
}

TEST_F(FontCacheTest, AMissingFontFileIsLoggedAndCachedAsAnEmptyFont) {
  const std::string gone = folder + "/gone.fnt";
  VXCache& fonts = freshCache({{"fonts/fontFiles/testEight8.fnt", gone}});
  const std::string error = "ERROR: Cannot find Font File " + gone;
  for (bool normalMap : {false, true}) {
    SCOPED_TRACE(normalMap);
    const int before = mainLogCount(error);
    double scale = 0.0;
    BitmapFont* font = fonts.getFont("testEight", 8, scale, normalMap);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(mainLogCount(error), before + 1);
    EXPECT_EQ(font->hasNormalMap, normalMap);
    EXPECT_EQ(font->pageTexture, nullptr);
    EXPECT_EQ(font->normalMapTexture, nullptr);
    EXPECT_TRUE(font->glyphs.empty());
    EXPECT_EQ(font->lineHeight, 0);
    EXPECT_EQ(font->inverseScaleW, 0.0f);
    TextGeometry geometry = font->layoutText({{"Hello", glm::vec4(1.0f), 0}}, 0, 0, nullptr, 1.0f);
    EXPECT_TRUE(geometry.coloredVertices.empty());
    EXPECT_TRUE(geometry.materialVertices.empty());
    EXPECT_EQ(fonts.getFont("testEight", 8, scale, normalMap), font);
    EXPECT_EQ(mainLogCount(error), before + 1);
  }
}

// The atlas and normal map on the GPU hold the files' pixels the right way up, so a glyph quad's
// texture coordinates select its glyph.
TEST_F(FontCacheTest, GlyphQuadsSampleTheirGlyphsFromTheUploadedAtlas) {
  VXCache& fonts = freshCache();
  double scale = 0.0;
  BitmapFont* font = fonts.getFont("DejaVuSans", 28, scale, true);
  ASSERT_NE(font, nullptr);
  render_test::recordInFrame(fonts, [] {});
  vkDeviceWaitIdle(fonts.context->device);
  render_test::TextureReader reader(*fonts.context);
  struct Image {
    const ImageTexture* texture;
    const char* file;
  };
  for (const Image& image : {Image{font->pageTexture, "fonts/maps/DejaVuSans28.png"},
                             Image{font->normalMapTexture, "fonts/normalMaps/DejaVuSans28.png"}}) {
    SCOPED_TRACE(image.file);
    const render_test::PngImage file = render_test::readPng(getResourcePath(image.file));
    ASSERT_EQ(image.texture->width, file.width);
    ASSERT_EQ(image.texture->height, file.height);
    const std::vector<float> texels = reader.readView(image.texture->view, file.width, file.height);
    int differing = 0;
    for (size_t i = 0; i < file.rgba.size(); ++i) differing += std::abs(texels[i] * 255.0f - file.rgba[i]) > 0.5f;
    EXPECT_EQ(differing, 0);
  }

  // The quad of "g" covers exactly its glyph's rectangle, where the atlas has coverage.
  TextGeometry geometry = font->layoutText({{"g", glm::vec4(1.0f), 0}}, 0, 0, nullptr, 1.0f);
  ASSERT_EQ(geometry.materialVertices.size(), 6u);
  const Glyph& g = font->glyphs.at('g');
  const MaterialGlyphVertex& leftBottom = geometry.materialVertices[0];
  const MaterialGlyphVertex& rightTop = geometry.materialVertices[2];
  EXPECT_EQ(std::lround(leftBottom.u * font->scaleW), g.x);
  EXPECT_EQ(std::lround(rightTop.u * font->scaleW), g.x + g.width);
  EXPECT_EQ(std::lround(rightTop.v * font->scaleH), g.y);
  EXPECT_EQ(std::lround(leftBottom.v * font->scaleH), g.y + g.height);
  const std::vector<float> atlas = reader.readView(font->pageTexture->view, font->scaleW, font->scaleH);
  int covered = 0;
  for (int y = g.y; y < g.y + g.height; ++y) {
    for (int x = g.x; x < g.x + g.width; ++x) covered += atlas[(size_t(y) * font->scaleW + x) * 4 + 3] > 0.5f;
  }
  EXPECT_GT(covered, g.width * g.height / 5);
}

}  // namespace
