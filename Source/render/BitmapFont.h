#pragma once
// Bitmap fonts and the layout of text with them.
//
// A font is one name and pixel size of the resource folder's fonts: the glyph description
// "fonts/fontFiles/<key>.fnt" (the text form of the BMFont format), the glyph atlas
// "fonts/maps/<key>.png" and, for lit 3-D text, the normal map "fonts/normalMaps/<key>.png", where
// the key is the name followed by the decimal size. Mods replace any of these files through the
// mod manager's resource overrides. The resource cache loads each font once
// (VXCache::getFont, which also picks substitute sizes) and owns it; the text views read its
// textures and lay their runs out with it.
//
// Text is a list of runs, each a UTF-8 string with its own colour (2-D text) or material (3-D
// text). breakLines splits the runs into lines at line feeds and, given a wrap width, at word
// boundaries, with kerning across run boundaries; layoutText turns the lines into two triangles
// per glyph, textSize and rectForCharAtIndex measure without producing geometry. Layout units are
// the font's pixels divided by the caller's inverse scale (the reciprocal of the scale getFont
// returned), x to the right, y upwards, the first line's top at y = 0.
//
// A font whose name the cache marks reversed takes runs, and the glyphs of each line, in reverse
// order, and matches kerning pairs with first and second swapped.
//
// Main thread only: fonts belong to the resource cache, and layout only reads the font. A font can
// also be filled directly (glyphs, metrics, then indexKerning) or parsed from a stream, without a
// GPU.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

class ImageTexture;
class VXCache;

// Atlas pixels, y downwards; the offsets run from the pen position (at the top of the line) to
// the glyph's top-left corner, with the font offset already applied. `page` is read, not used.
struct Glyph {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t xoffset = 0;
  int32_t yoffset = 0;
  int32_t xadvance = 0;
  int32_t page = 0;
};

// `amount` pixels are added to the advance of `first` when `second` follows it.
struct KerningPair {
  int32_t first = 0;
  int32_t second = 0;
  int32_t amount = 0;
};

struct TextRun {
  std::string text;  // UTF-8
  glm::vec4 color{1.0f};
  uint32_t material = 0;  // carried to the vertices of 3-D text bit for bit
};

struct GlyphPlacement {
  const Glyph* glyph = nullptr;  // null only in the measuring variant
  float advance = 0.0f;          // layout units, kerning included
  glm::vec4 color{1.0f};
  uint32_t material = 0;
};

struct TextLine {
  std::vector<GlyphPlacement> placements;
  float width = 0.0f;  // the sum of the placements' advances
};

// Uploaded unchanged into the 2-D text views' vertex buffers.
struct ColoredGlyphVertex {
  float x, y, u, v;
  float r, g, b, a;
};
static_assert(sizeof(ColoredGlyphVertex) == 32);

// Uploaded unchanged into the 3-D text views' vertex buffers.
struct MaterialGlyphVertex {
  float x, y, u, v;
  uint32_t material;
};
static_assert(sizeof(MaterialGlyphVertex) == 20);

// Six vertices (two triangles) per drawn glyph: coloredVertices for a font without normal map,
// materialVertices for one with; the other stays empty.
struct TextGeometry {
  std::vector<ColoredGlyphVertex> coloredVertices;
  std::vector<MaterialGlyphVertex> materialVertices;
};

struct TextBounds {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The drawing variant keeps only drawn glyphs; the measuring variant has one placement per code
// point (those without glyph (see glyphFor) and those dropped at a wrap carry no glyph and only
// their kerning), so its k-th placement across all lines belongs to the k-th code point of the
// text.
enum class LineBreakVariant { Drawing, Measuring };

// Horizontal alignment of each line: 1 centres it on x = 0, 2 ends it at x = 0, anything else
// starts it at x = 0.
inline constexpr int32_t kTextAlignCenter = 1;
inline constexpr int32_t kTextAlignRight = 2;

// The character drawn in place of one the font has no glyph of: U+FFFD, the replacement character
// (a font without it falls back to '?').
inline constexpr uint32_t kReplacementCodePoint = 0xFFFD;

// `value` truncated toward zero into the int32 range: values beyond it saturate, NaN gives 0.
int32_t truncateToInt32(double value);

class BitmapFont {
 public:
  // Loads the font of `key` for the cache: the .fnt file, the atlas (getTextureAbsolute: no repeat,
  // orientation kept, no mipmaps) and, withNormalMap, the normal map (mipmapped; the flat
  // "fonts/normalMaps/default.png" after a warning when the font's own did not load). Paths go
  // through the mod manager's resource overrides. A missing .fnt file logs
  // "ERROR: Cannot find Font File <path>" and leaves the font empty (no textures, no glyphs).
  // The offset and the reversed mark are those the cache holds for the font's name now.
  void load(VXCache& cache, const std::string& key, bool withNormalMap, glm::dvec2 fontOffset, bool reversed);

  // Reads a .fnt description (lines at line feeds, a trailing carriage return dropped). The tags
  // "info" (size), "common", "char", "kernings" and "kerning" are read, all others ignored; values
  // are leading decimal integers (0 without one) clamped to the int32 range. Keys missing from a
  // char or kerning line keep the previous line's values; each glyph's offsets are reduced by the
  // font offset times the info size (truncated); the first definition of a code point wins.
  // Then sets the inverse atlas sizes and indexes the kerning pairs. A description without a
  // positive scaleW and scaleH logs an "ERROR:" line naming `path` and keeps no glyphs and no
  // kerning, so the font lays out as an empty one instead of with infinite texture coordinates.
  void parseDescription(std::istream& in, glm::dvec2 fontOffset, const std::string& path);

  // Rebuilds the kerning lookup from the first kerningCount pairs (no more than kerningPairs
  // holds; the first pair of a (first, second) wins). parseDescription calls it; code that fills
  // the pairs or the count directly calls it afterwards.
  void indexKerning();

  // Glyph quads of the runs: alignment as kTextAlign*, wrapWidth <= 0 for no wrapping. `bounds`,
  // when given, receives (leftmost line start, bottom of the last line, widest line width, total
  // height), truncated.
  TextGeometry layoutText(const std::vector<TextRun>& runs, int32_t alignment, int32_t wrapWidth, TextBounds* bounds,
                          float inverseScale) const;
  // The bounds layoutText would report, from the measuring variant.
  TextBounds textSize(const std::vector<TextRun>& runs, int32_t alignment, int32_t wrapWidth, float inverseScale) const;
  // The cell of the code point at `index` (x and top y of its line, its glyph's advance, the line
  // height); an index beyond the text gives the last code point's cell, a text without code points
  // (0, 0, 0, 0).
  TextBounds rectForCharAtIndex(const std::vector<TextRun>& runs, int32_t index, int32_t alignment, int32_t wrapWidth,
                                float inverseScale) const;
  // The glyph that stands for `codePoint` in drawing and measuring alike: its own; for a character
  // the font lacks, that of kReplacementCodePoint, else that of '?', so that a letter missing from
  // the font shows as a mark and not as nothing. A control character (U+0000-U+001F,
  // U+007F-U+009F: line feeds, tabs, carriage returns) the font lacks is not replaced: it gives
  // null, and so does any character in a font that holds neither replacement.
  const Glyph* glyphFor(uint32_t codePoint) const;

  // The lines of the runs. Invalid UTF-8 cuts a run at its first invalid sequence and logs
  // "WARNING:invalid utf8 string:<run text>" each time.
  std::vector<TextLine> breakLines(const std::vector<TextRun>& runs, int32_t wrapWidth, float inverseScale,
                                   LineBreakVariant variant) const;

  ImageTexture* pageTexture = nullptr;       // owned by the cache's textures; null without .fnt file
  ImageTexture* normalMapTexture = nullptr;  // null for fonts loaded without normal map
  std::map<int32_t, Glyph> glyphs;
  std::vector<KerningPair> kerningPairs;  // file order
  int32_t lineHeight = 0;
  int32_t base = 0;
  int32_t scaleW = 0;
  int32_t scaleH = 0;
  float inverseScaleW = 0.0f;
  float inverseScaleH = 0.0f;
  int32_t pages = 0;
  int32_t outline = 0;
  int32_t kerningCount = 0;  // kerning applies only when positive
  bool hasNormalMap = false;
  bool reversed = false;

 private:
  // The start x of a line of `width` for the alignment.
  static float lineStart(float width, int32_t alignment);
  // The amount / inverseScale of the pair (codePoint, follower), swapped for a reversed font;
  // 0 without such a pair.
  float kerning(uint32_t codePoint, uint32_t follower, float inverseScale) const;

  // (first << 32 | second) -> amount of the first matching pair among the counted ones.
  std::unordered_map<uint64_t, int32_t> kerningIndex_;
};
