// pelmora_fontgen <TrueType file> <fonts folder>: renders the game's bitmap fonts with FreeType into
// the resource folder's "fonts/":
//   fontFiles/<name><size>.fnt  the text form of the BMFont format, with exactly the keys the
//                               engine's font loader reads (info size; common lineHeight, base,
//                               scaleW, scaleH, pages, outline; char id, x, y, width, height,
//                               xoffset, yoffset, xadvance, page; kernings count; kerning first,
//                               second, amount), kerning pairs taken from the face;
//   maps/<name><size>.png       the glyph atlas: white, coverage in alpha;
//   normalMaps/<name><size>.png for the sizes marked below, a normal map derived from the coverage
//                               (taken as a height field), on the atlas' layout;
//   normalMaps/default.png      the flat normal map that fonts without their own fall back to.
// Every font holds printable ASCII, U+00A0-U+017F (Latin-1 and Latin Extended-A) and the
// replacement character U+FFFD. Glyph metrics are FreeType's hinted ones rounded to whole pixels:
// xadvance is the rounded advance, xoffset the bitmap's left bearing, yoffset the distance from the
// top of the line (the ascender, "base") to the bitmap's top.
// Exit code 0 when every file was written.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <stb_image_write.h>
#include <stb_rect_pack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct FontSet {
  const char* name;
  std::vector<int> sizes;
  std::vector<int> normalMapSizes;
};

// The game's font, and small sets of other names whose gaps between sizes the font selection's
// substitute search is tested with.
const std::vector<FontSet> kFontSets = {
    {"DejaVuSans", {8, 12, 20, 28, 216}, {28}},
    {"testPair", {20, 28}, {}},
    {"testTwelve", {12}, {}},
    {"testEight", {8}, {}},
};

// Printable ASCII, Latin-1's letters and signs (from the no-break space on) and Latin Extended-A, so
// that the names players type in the languages written with them keep every letter; and U+FFFD,
// the replacement character, which the text layout draws for any other code point.
constexpr uint32_t kReplacementCharacter = 0xFFFD;

std::vector<uint32_t> characterSet() {
  std::vector<uint32_t> codePoints;
  for (uint32_t c = 0x20; c < 0x7F; ++c) codePoints.push_back(c);
  for (uint32_t c = 0xA0; c < 0x180; ++c) codePoints.push_back(c);
  codePoints.push_back(kReplacementCharacter);
  return codePoints;
}

struct RenderedGlyph {
  uint32_t codePoint = 0;
  int width = 0, height = 0;
  int xoffset = 0, yoffset = 0, xadvance = 0;
  int x = 0, y = 0;
  std::vector<uint8_t> coverage;  // width x height, row 0 at the top
};

struct Atlas {
  int width = 0, height = 0;
  std::vector<uint8_t> coverage;  // width x height
};

// The largest atlas side: the least maxImageDimension2D a Vulkan device may report, so that every
// device can hold every atlas.
constexpr int kLargestAtlasSide = 4096;

// The free pixels between two glyphs and between a glyph and the atlas' edge. Text drawn smaller
// than its font (a substitute size, down to about a quarter of 216) with multisampling samples up
// to half a screen pixel beyond a glyph's quad, and bilinear filtering one texel further: at a
// quarter that reaches 3 texels, which must not find the next glyph's ink.
constexpr int kGlyphGap = 4;

// Places every glyph with kGlyphGap free pixels around it, in the smallest power-of-two atlas
// (widest first) that holds them all; an empty atlas when not even the largest one does.
Atlas packGlyphs(std::vector<RenderedGlyph>& glyphs) {
  Atlas atlas;
  for (int side = 64; side <= kLargestAtlasSide; side *= 2) {
    for (int height : {side / 2, side}) {
      std::vector<stbrp_rect> rects(glyphs.size());
      for (size_t i = 0; i < glyphs.size(); ++i) {
        rects[i].id = static_cast<int>(i);
        rects[i].w = glyphs[i].width ? glyphs[i].width + kGlyphGap : 0;
        rects[i].h = glyphs[i].height ? glyphs[i].height + kGlyphGap : 0;
      }
      std::vector<stbrp_node> nodes(side);
      stbrp_context context;
      stbrp_init_target(&context, side - kGlyphGap, height - kGlyphGap, nodes.data(), side);
      if (!stbrp_pack_rects(&context, rects.data(), static_cast<int>(rects.size()))) continue;
      atlas.width = side;
      atlas.height = height;
      atlas.coverage.assign(size_t(side) * height, 0);
      for (const stbrp_rect& rect : rects) {
        RenderedGlyph& glyph = glyphs[rect.id];
        if (!glyph.width || !glyph.height) continue;
        glyph.x = rect.x + kGlyphGap;
        glyph.y = rect.y + kGlyphGap;
        for (int row = 0; row < glyph.height; ++row) {
          std::copy_n(&glyph.coverage[size_t(row) * glyph.width], glyph.width,
                      &atlas.coverage[size_t(glyph.y + row) * side + glyph.x]);
        }
      }
      return atlas;
    }
  }
  return atlas;
}

// The coverage as a height field: its central differences tilt the normal, 2 units of height per
// full step of coverage. RGB = normal * 0.5 + 0.5, alpha opaque.
std::vector<uint8_t> normalMapPixels(const Atlas& atlas) {
  std::vector<uint8_t> pixels(size_t(atlas.width) * atlas.height * 4);
  auto height = [&](int x, int y) {
    x = std::clamp(x, 0, atlas.width - 1);
    y = std::clamp(y, 0, atlas.height - 1);
    return atlas.coverage[size_t(y) * atlas.width + x] / 255.0;
  };
  const double strength = 2.0;
  for (int y = 0; y < atlas.height; ++y) {
    for (int x = 0; x < atlas.width; ++x) {
      double dx = (height(x + 1, y) - height(x - 1, y)) * 0.5;
      double dyDown = (height(x, y + 1) - height(x, y - 1)) * 0.5;
      // Image rows run downwards; the normal's y points up the image.
      double nx = -strength * dx, ny = strength * dyDown, nz = 1.0;
      double length = std::sqrt(nx * nx + ny * ny + nz * nz);
      uint8_t* out = &pixels[(size_t(y) * atlas.width + x) * 4];
      out[0] = static_cast<uint8_t>(std::lround((nx / length * 0.5 + 0.5) * 255.0));
      out[1] = static_cast<uint8_t>(std::lround((ny / length * 0.5 + 0.5) * 255.0));
      out[2] = static_cast<uint8_t>(std::lround((nz / length * 0.5 + 0.5) * 255.0));
      out[3] = 255;
    }
  }
  return pixels;
}

bool writePng(const std::string& path, int width, int height, int components, const std::vector<uint8_t>& pixels) {
  if (!stbi_write_png(path.c_str(), width, height, components, pixels.data(), width * components)) {
    std::fprintf(stderr, "pelmora_fontgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "pelmora_fontgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Renders one size of the face; false when FreeType refused it.
bool renderSize(FT_Face face, int size, std::vector<RenderedGlyph>& glyphs, int& lineHeight, int& base) {
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size))) return false;
  lineHeight = static_cast<int>((face->size->metrics.height + 32) >> 6);
  base = static_cast<int>((face->size->metrics.ascender + 32) >> 6);
  for (uint32_t codePoint : characterSet()) {
    FT_UInt index = FT_Get_Char_Index(face, codePoint);
    if (!index || FT_Load_Glyph(face, index, FT_LOAD_RENDER)) return false;
    const FT_GlyphSlot slot = face->glyph;
    if (slot->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return false;
    RenderedGlyph glyph;
    glyph.codePoint = codePoint;
    glyph.width = static_cast<int>(slot->bitmap.width);
    glyph.height = static_cast<int>(slot->bitmap.rows);
    glyph.xoffset = slot->bitmap_left;
    glyph.yoffset = base - slot->bitmap_top;
    glyph.xadvance = static_cast<int>((slot->advance.x + 32) >> 6);
    glyph.coverage.resize(size_t(glyph.width) * glyph.height);
    for (int row = 0; row < glyph.height; ++row) {
      std::copy_n(slot->bitmap.buffer + ptrdiff_t(row) * slot->bitmap.pitch, glyph.width,
                  &glyph.coverage[size_t(row) * glyph.width]);
    }
    glyphs.push_back(std::move(glyph));
  }
  return true;
}

std::string fontDescription(FT_Face face, int size, int lineHeight, int base, const Atlas& atlas,
                            const std::vector<RenderedGlyph>& glyphs) {
  std::string text;
  char line[256];
  std::snprintf(line, sizeof line, "info size=%d\n", size);
  text += line;
  std::snprintf(line, sizeof line, "common lineHeight=%d base=%d scaleW=%d scaleH=%d pages=1 outline=0\n", lineHeight,
                base, atlas.width, atlas.height);
  text += line;
  for (const RenderedGlyph& g : glyphs) {
    std::snprintf(line, sizeof line,
                  "char id=%u x=%d y=%d width=%d height=%d xoffset=%d yoffset=%d xadvance=%d page=0\n",
                  g.codePoint, g.x, g.y, g.width, g.height, g.xoffset, g.yoffset, g.xadvance);
    text += line;
  }
  std::string pairs;
  int count = 0;
  for (const RenderedGlyph& first : glyphs) {
    for (const RenderedGlyph& second : glyphs) {
      FT_Vector delta{0, 0};
      if (FT_Get_Kerning(face, FT_Get_Char_Index(face, first.codePoint), FT_Get_Char_Index(face, second.codePoint),
                         FT_KERNING_DEFAULT, &delta) ||
          delta.x == 0) {
        continue;
      }
      std::snprintf(line, sizeof line, "kerning first=%u second=%u amount=%ld\n", first.codePoint,
                    second.codePoint, static_cast<long>(delta.x >> 6));
      pairs += line;
      ++count;
    }
  }
  std::snprintf(line, sizeof line, "kernings count=%d\n", count);
  return text + line + pairs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <TrueType file> <fonts folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[2];
  for (const char* sub : {"/fontFiles", "/maps", "/normalMaps"}) {
    std::error_code error;
    std::filesystem::create_directories(folder + sub, error);
  }
  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) || FT_New_Face(library, argv[1], 0, &face)) {
    std::fprintf(stderr, "pelmora_fontgen: cannot open the face %s\n", argv[1]);
    return 1;
  }
  bool ok = true;
  for (const FontSet& set : kFontSets) {
    for (int size : set.sizes) {
      const std::string key = set.name + std::to_string(size);
      std::vector<RenderedGlyph> glyphs;
      int lineHeight = 0, base = 0;
      if (!renderSize(face, size, glyphs, lineHeight, base)) {
        std::fprintf(stderr, "pelmora_fontgen: FreeType cannot render %s\n", key.c_str());
        ok = false;
        continue;
      }
      const Atlas atlas = packGlyphs(glyphs);
      if (atlas.coverage.empty()) {
        std::fprintf(stderr, "pelmora_fontgen: the glyphs of %s do not fit a %d x %d atlas\n", key.c_str(),
                     kLargestAtlasSide, kLargestAtlasSide);
        ok = false;
        continue;
      }
      std::vector<uint8_t> rgba(atlas.coverage.size() * 4, 255);
      for (size_t i = 0; i < atlas.coverage.size(); ++i) rgba[i * 4 + 3] = atlas.coverage[i];
      ok &= writePng(folder + "/maps/" + key + ".png", atlas.width, atlas.height, 4, rgba);
      if (std::find(set.normalMapSizes.begin(), set.normalMapSizes.end(), size) != set.normalMapSizes.end()) {
        ok &= writePng(folder + "/normalMaps/" + key + ".png", atlas.width, atlas.height, 4, normalMapPixels(atlas));
      }
      ok &= writeText(folder + "/fontFiles/" + key + ".fnt",
                      fontDescription(face, size, lineHeight, base, atlas, glyphs));
    }
  }
  const std::vector<uint8_t> flat = {128, 128, 255, 255, 128, 128, 255, 255, 128, 128, 255, 255, 128, 128, 255, 255};
  ok &= writePng(folder + "/normalMaps/default.png", 2, 2, 4, flat);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok ? 0 : 1;
}
