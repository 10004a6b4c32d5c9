// Line breaking, glyph quads and measuring of text runs with a BitmapFont.
#include <cmath>
#include <limits>

#include <utf8.h>

#include "foundation/Log.h"
#include "render/BitmapFont.h"

namespace {

constexpr uint32_t kLineFeed = 10;
constexpr uint32_t kSpace = 32;

// The runs in the order they are laid out, decoded: one flat list of code points with their
// glyphs and glyph advances, and each run's range in it. A run with invalid UTF-8 keeps the code
// points before its first invalid sequence.
struct DecodedText {
  struct Run {
    const TextRun* run;
    size_t begin, end;
  };
  std::vector<Run> runs;
  std::vector<uint32_t> codePoints;
  std::vector<const Glyph*> glyphs;
  std::vector<float> advances;
};

DecodedText decodeRuns(const std::vector<TextRun>& runs, const BitmapFont& font, float inverseScale) {
  const bool reversed = font.reversed;
  DecodedText text;
  text.runs.reserve(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    const TextRun& run = runs[reversed ? runs.size() - 1 - k : k];
    auto validEnd = utf8::find_invalid(run.text.begin(), run.text.end());
    if (validEnd != run.text.end()) VXLog("WARNING:invalid utf8 string:%s", run.text);
    const size_t begin = text.codePoints.size();
    utf8::unchecked::utf8to32(run.text.begin(), validEnd, std::back_inserter(text.codePoints));
    text.runs.push_back({&run, begin, text.codePoints.size()});
  }
  text.glyphs.reserve(text.codePoints.size());
  text.advances.reserve(text.codePoints.size());
  for (uint32_t codePoint : text.codePoints) {
    const Glyph* glyph = font.glyphFor(codePoint);
    float advance = glyph ? static_cast<float>(glyph->xadvance) / inverseScale : 0.0f;
    text.glyphs.push_back(glyph);
    text.advances.push_back(advance);
  }
  return text;
}

// For each code point, the width of the word starting there: its own advance and those after it
// up to before the first space after it or any line feed, within its run. Measured once, from the
// end of each run backwards, so that wrapping is linear in the text's length whatever its glyphs.
std::vector<float> wordWidths(const DecodedText& text) {
  std::vector<float> widths(text.codePoints.size());
  for (const DecodedText::Run& run : text.runs) {
    float rest = 0.0f;  // the advances after the code point, up to the end of its word
    for (size_t i = run.end; i-- > run.begin;) {
      widths[i] = text.advances[i] + rest;
      const uint32_t codePoint = text.codePoints[i];
      rest = codePoint == kSpace || codePoint == kLineFeed ? 0.0f : text.advances[i] + rest;
    }
  }
  return widths;
}

template <typename Vertex, typename Fill>
void appendQuad(std::vector<Vertex>& out, float left, float right, float top, float bottom, float uLeft, float uRight,
                float vTop, float vBottom, const Fill& fill) {
  const float corners[6][4] = {{left, bottom, uLeft, vBottom}, {left, top, uLeft, vTop},
                               {right, top, uRight, vTop},     {right, top, uRight, vTop},
                               {right, bottom, uRight, vBottom}, {left, bottom, uLeft, vBottom}};
  for (const auto& c : corners) out.push_back(fill(c[0], c[1], c[2], c[3]));
}

}  // namespace

const Glyph* BitmapFont::glyphFor(uint32_t codePoint) const {
  // Code points are at most 0x10FFFF, so they fit the table's int32 keys.
  auto found = glyphs.find(static_cast<int32_t>(codePoint));
  if (found != glyphs.end()) return &found->second;
  if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) return nullptr;
  for (uint32_t replacement : {kReplacementCodePoint, uint32_t('?')}) {
    found = glyphs.find(static_cast<int32_t>(replacement));
    if (found != glyphs.end()) return &found->second;
  }
  return nullptr;
}

float BitmapFont::lineStart(float width, int32_t alignment) {
  if (alignment == kTextAlignCenter) return std::floor(static_cast<float>(static_cast<double>(width) * -0.5));
  if (alignment == kTextAlignRight) return -width;
  return 0.0f;
}

float BitmapFont::kerning(uint32_t codePoint, uint32_t follower, float inverseScale) const {
  if (kerningIndex_.empty()) return 0.0f;
  const uint32_t first = reversed ? follower : codePoint;
  const uint32_t second = reversed ? codePoint : follower;
  auto found = kerningIndex_.find((uint64_t(first) << 32) | second);
  return found == kerningIndex_.end() ? 0.0f : static_cast<float>(found->second) / inverseScale;
}

std::vector<TextLine> BitmapFont::breakLines(const std::vector<TextRun>& runs, int32_t wrapWidth, float inverseScale,
                                             LineBreakVariant variant) const {
  const DecodedText text = decodeRuns(runs, *this, inverseScale);
  const float wrap = static_cast<float>(wrapWidth);
  const std::vector<float> words = wrapWidth > 0 ? wordWidths(text) : std::vector<float>();
  std::vector<TextLine> lines(1);
  size_t lineIndex = 0;
  // Set when a word is too long for a fresh line: it is then broken between characters, and the
  // flag holds (across line feeds and runs) until it has caused a break. It is tested from the
  // code point after the one that set it, so nothing is clipped: a line too narrow for any glyph
  // still takes one (the first line) or two (every further line).
  bool pendingCharWrap = false;
  for (size_t r = 0; r < text.runs.size(); ++r) {
    const DecodedText::Run& run = text.runs[r];
    for (size_t i = run.begin; i < run.end; ++i) {
      const uint32_t codePoint = text.codePoints[i];
      bool skip = false;
      if (codePoint == kLineFeed) {
        ++lineIndex;
      } else if (wrapWidth > 0) {
        const float currentWidth = lines[lineIndex].width;
        const size_t currentCount = lines[lineIndex].placements.size();
        if (!pendingCharWrap) {
          if (wrap <= words[i] + currentWidth) {
            if (currentCount < 2) {
              pendingCharWrap = true;
            } else {
              ++lineIndex;
              skip = codePoint == kSpace;
            }
          }
        } else if (wrap <= text.advances[i] + currentWidth) {
          pendingCharWrap = false;
          ++lineIndex;
          skip = codePoint == kSpace;
        }
      }
      if (lineIndex == lines.size()) lines.emplace_back();
      const Glyph* glyph = text.glyphs[i];
      const bool drawn = glyph && !skip;
      if (!drawn && variant == LineBreakVariant::Drawing) continue;

      // The follower: the run's next code point, else the first of the run laid out next.
      float kern = 0.0f;
      if (i + 1 < run.end) {
        kern = kerning(codePoint, text.codePoints[i + 1], inverseScale);
      } else if (r + 1 < text.runs.size() && text.runs[r + 1].begin < text.runs[r + 1].end) {
        kern = kerning(codePoint, text.codePoints[text.runs[r + 1].begin], inverseScale);
      }
      TextLine& line = lines[lineIndex];
      const float advance = drawn ? text.advances[i] + kern : kern;
      line.placements.push_back({drawn ? glyph : nullptr, advance, run.run->color, run.run->material});
      line.width += advance;
    }
  }
  return lines;
}

TextGeometry BitmapFont::layoutText(const std::vector<TextRun>& runs, int32_t alignment, int32_t wrapWidth,
                                    TextBounds* bounds, float inverseScale) const {
  const std::vector<TextLine> lines = breakLines(runs, wrapWidth, inverseScale, LineBreakVariant::Drawing);
  TextGeometry geometry;
  size_t glyphCount = 0;
  for (const TextLine& line : lines) glyphCount += line.placements.size();
  if (hasNormalMap) {
    geometry.materialVertices.reserve(glyphCount * 6);
  } else {
    geometry.coloredVertices.reserve(glyphCount * 6);
  }

  const float d = inverseScale;
  float y = 0.0f;
  float minX = std::numeric_limits<float>::max();
  float maxWidth = 0.0f;
  for (const TextLine& line : lines) {
    float x0 = lineStart(line.width, alignment);
    minX = std::min(minX, x0);
    maxWidth = std::max(maxWidth, line.width);
    const size_t count = line.placements.size();
    for (size_t k = 0; k < count; ++k) {
      const GlyphPlacement& placement = line.placements[reversed ? count - 1 - k : k];
      const Glyph& g = *placement.glyph;
      const float left = x0 + g.xoffset / d;
      const float right = left + g.width / d;
      const float top = y - g.yoffset / d;
      const float bottom = (y - g.height / d) - g.yoffset / d;
      const float uLeft = g.x * inverseScaleW;
      // Summed in 64 bits: a damaged font's values must not overflow.
      const float uRight = static_cast<float>(int64_t(g.x) + g.width) * inverseScaleW;
      const float vTop = g.y * inverseScaleH;
      const float vBottom = static_cast<float>(int64_t(g.y) + g.height) * inverseScaleH;
      if (hasNormalMap) {
        appendQuad(geometry.materialVertices, left, right, top, bottom, uLeft, uRight, vTop, vBottom,
                   [&](float px, float py, float u, float v) {
                     return MaterialGlyphVertex{px, py, u, v, placement.material};
                   });
      } else {
        const glm::vec4& c = placement.color;
        appendQuad(geometry.coloredVertices, left, right, top, bottom, uLeft, uRight, vTop, vBottom,
                   [&](float px, float py, float u, float v) {
                     return ColoredGlyphVertex{px, py, u, v, c.r, c.g, c.b, c.a};
                   });
      }
      x0 += placement.advance;
    }
    y -= lineHeight / inverseScale;
  }
  if (bounds) {
    *bounds = {truncateToInt32(minX), truncateToInt32(y), truncateToInt32(maxWidth), truncateToInt32(-y)};
  }
  return geometry;
}

TextBounds BitmapFont::textSize(const std::vector<TextRun>& runs, int32_t alignment, int32_t wrapWidth,
                                float inverseScale) const {
  const std::vector<TextLine> lines = breakLines(runs, wrapWidth, inverseScale, LineBreakVariant::Measuring);
  float y = 0.0f;
  float minX = std::numeric_limits<float>::max();
  float maxWidth = 0.0f;
  for (const TextLine& line : lines) {
    minX = std::min(minX, lineStart(line.width, alignment));
    maxWidth = std::max(maxWidth, line.width);
    y -= lineHeight / inverseScale;
  }
  return {truncateToInt32(minX), truncateToInt32(y), truncateToInt32(maxWidth), truncateToInt32(-y)};
}

TextBounds BitmapFont::rectForCharAtIndex(const std::vector<TextRun>& runs, int32_t index, int32_t alignment,
                                          int32_t wrapWidth, float inverseScale) const {
  const std::vector<TextLine> lines = breakLines(runs, wrapWidth, inverseScale, LineBreakVariant::Measuring);
  const float cellHeight = lineHeight / inverseScale;
  float y = 0.0f;
  int64_t j = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    const TextLine& line = lines[l];
    float x = lineStart(line.width, alignment);
    for (size_t k = 0; k < line.placements.size(); ++k) {
      const GlyphPlacement& placement = line.placements[k];
      const bool last = l + 1 == lines.size() && k + 1 == line.placements.size();
      if (j == index || last) {
        const float cellWidth = placement.glyph ? placement.glyph->xadvance / inverseScale : 0.0f;
        return {truncateToInt32(x), truncateToInt32(y), truncateToInt32(cellWidth), truncateToInt32(cellHeight)};
      }
      x += placement.advance;
      ++j;
    }
    y -= cellHeight;
  }
  return {};
}
