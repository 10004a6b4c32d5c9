#include "render/BitmapFont.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>

#include "foundation/Log.h"
#include "render/VXCache.h"
#include "scripting/ModManager.h"

int32_t truncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

namespace {

bool isFontFileSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The value's leading decimal integer (an optional sign, then digits), 0 without one, clamped to
// the int32 range however many digits follow.
int32_t leadingInteger(std::string_view value) {
  size_t at = 0;
  bool negative = false;
  if (at < value.size() && (value[at] == '-' || value[at] == '+')) negative = value[at++] == '-';
  int64_t magnitude = 0;
  const int64_t limit = negative ? int64_t(2147483648) : int64_t(2147483647);
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    magnitude = std::min(limit, magnitude * 10 + (value[at] - '0'));
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// One line as its tag and key=value words; the line is split at white space.
class FontFileLine {
 public:
  explicit FontFileLine(std::string_view line) {
    size_t at = 0;
    bool first = true;
    while (at < line.size()) {
      while (at < line.size() && isFontFileSpace(line[at])) ++at;
      size_t end = at;
      while (end < line.size() && !isFontFileSpace(line[end])) ++end;
      if (end == at) break;
      std::string_view word = line.substr(at, end - at);
      if (first) {
        tag = word;
        first = false;
      } else {
        size_t equals = word.find('=');
        words.push_back({word.substr(0, equals), equals == std::string_view::npos ? std::string_view()
                                                                                  : word.substr(equals + 1)});
      }
      at = end;
    }
  }
  // Sets each of `targets` whose key the line holds (the last word of a key wins).
  template <size_t N>
  void read(const std::pair<std::string_view, int32_t*> (&targets)[N]) const {
    for (const auto& [key, value] : words) {
      for (const auto& [name, target] : targets) {
        if (key == name) *target = leadingInteger(value);
      }
    }
  }

  std::string_view tag;

 private:
  std::vector<std::pair<std::string_view, std::string_view>> words;
};

}  // namespace

void BitmapFont::load(VXCache& cache, const std::string& key, bool withNormalMap, glm::dvec2 fontOffset,
                      bool reversed_) {
  hasNormalMap = withNormalMap;
  reversed = reversed_;
  const ModManager& mods = *cache.modManager;
  const std::string fontPath = mods.getResourcePath("fonts/fontFiles/" + key + ".fnt");
  const std::string atlasPath = mods.getResourcePath("fonts/maps/" + key + ".png");
  std::ifstream in(fontPath, std::ios::binary);
  if (!in) {
    VXLog("ERROR: Cannot find Font File %s", fontPath);
    return;
  }
  // The atlas keeps its orientation: v = 0 is its first row, as the glyph rectangles count.
  pageTexture = cache.getTextureAbsolute(atlasPath, false, true, false);
  if (hasNormalMap) {
    normalMapTexture =
        cache.getTextureAbsolute(mods.getResourcePath("fonts/normalMaps/" + key + ".png"), false, true, true);
    if (!normalMapTexture->loaded) {
      VXLog("WARNING:Failed to load normal texture for font:%s, falling back to flat default", key);
      normalMapTexture =
          cache.getTextureAbsolute(mods.getResourcePath("fonts/normalMaps/default.png"), false, true, true);
    }
  }
  parseDescription(in, fontOffset, fontPath);
}

void BitmapFont::parseDescription(std::istream& in, glm::dvec2 fontOffset, const std::string& path) {
  int32_t designSize = 0;
  // The values of char and kerning lines live for the whole file: a missing key keeps the last.
  int32_t id = 0;
  Glyph glyph;
  KerningPair pair;
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const FontFileLine line(text);
    if (line.tag == "info") {
      line.read({{"size", &designSize}});
    } else if (line.tag == "common") {
      line.read({{"lineHeight", &lineHeight},
                 {"base", &base},
                 {"scaleW", &scaleW},
                 {"scaleH", &scaleH},
                 {"pages", &pages},
                 {"outline", &outline}});
    } else if (line.tag == "char") {
      line.read({{"id", &id},
                 {"x", &glyph.x},
                 {"y", &glyph.y},
                 {"width", &glyph.width},
                 {"height", &glyph.height},
                 {"xoffset", &glyph.xoffset},
                 {"yoffset", &glyph.yoffset},
                 {"xadvance", &glyph.xadvance},
                 {"page", &glyph.page}});
      if (glyphs.count(id)) continue;
      // A positive offset moves the glyph left and up by that fraction of the design size. The
      // carried values stay as the file has them, so every glyph moves by the same amount.
      Glyph placed = glyph;
      placed.xoffset = truncateToInt32(double(glyph.xoffset) - std::trunc(double(designSize) * fontOffset.x));
      placed.yoffset = truncateToInt32(double(glyph.yoffset) - std::trunc(double(designSize) * fontOffset.y));
      glyphs.emplace(id, placed);
    } else if (line.tag == "kernings") {
      line.read({{"count", &kerningCount}});
    } else if (line.tag == "kerning") {
      line.read({{"first", &pair.first}, {"second", &pair.second}, {"amount", &pair.amount}});
      kerningPairs.push_back(pair);
    }
  }
  if (scaleW <= 0 || scaleH <= 0) {
    VXLog("ERROR:Font file %s gives no positive atlas size (scaleW %d, scaleH %d); it lays out no glyphs", path,
          scaleW, scaleH);
    glyphs.clear();
    kerningPairs.clear();
    kerningCount = 0;
  } else {
    inverseScaleW = 1.0f / static_cast<float>(scaleW);
    inverseScaleH = 1.0f / static_cast<float>(scaleH);
  }
  indexKerning();
}

void BitmapFont::indexKerning() {
  kerningIndex_.clear();
  if (kerningCount <= 0) return;
  const size_t counted = std::min(kerningPairs.size(), static_cast<size_t>(kerningCount));
  for (size_t i = 0; i < counted; ++i) {
    const KerningPair& p = kerningPairs[i];
    kerningIndex_.emplace((uint64_t(uint32_t(p.first)) << 32) | uint32_t(p.second), p.amount);
  }
}
