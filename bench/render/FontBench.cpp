// Fonts beside their plain baselines, each pair measured in one run: text layout of 10,000
// characters with wrapping beside a plain loop that sums the same code points' advances from the
// glyph map (the generated DejaVuSans28 font of the resource folder, parsed without a GPU); and
// VXCache::getFont of a loaded font beside the ordered-map lookup of its prepared cache key in the
// same map (a cache on lavapipe: run under Xvfb, see tools/test.sh for the environment); and the
// layout of one word of 40,000 characters without glyphs beside the plain lookups of its code
// points. Compare the pairs as ratios.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Paths.h"
#include "render/BitmapFont.h"
#include "render/RenderBenchSupport.h"

namespace {

const BitmapFont& generatedFont() {
  static const BitmapFont font = [] {
    BitmapFont parsed;
    std::ifstream in(getResourcePath("fonts/fontFiles/DejaVuSans28.fnt"));
    if (!in) throw std::runtime_error("the generated fonts are missing");
    parsed.parseDescription(in, glm::dvec2(0.0), "DejaVuSans28");
    return parsed;
  }();
  return font;
}

// 10,000 characters of words of 1 to 9 letters (upper and lower case) separated by spaces.
const std::string& benchText() {
  static const std::string text = [] {
    std::string s;
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    while (s.size() < 10000) {
      const int length = 1 + int(next() >> 16) % 9;
      for (int i = 0; i < length && s.size() < 10000; ++i) {
        const uint32_t pick = (next() >> 16) % 52;
        s += static_cast<char>(pick < 26 ? 'a' + pick : 'A' + (pick - 26));
      }
      if (s.size() < 10000) s += ' ';
    }
    return s;
  }();
  return text;
}

// The timed loop of the layout benchmarks: `text` in one run, wrapped at 400, `characters` long.
void layOutWrapped(benchmark::State& state, const std::string& text, int64_t characters) {
  const BitmapFont& font = generatedFont();
  const std::vector<TextRun> runs = {{text, glm::vec4(1.0f), 0}};
  for (auto _ : state) {
    TextBounds bounds;
    TextGeometry geometry = font.layoutText(runs, 0, 400, &bounds, 1.0f);
    benchmark::DoNotOptimize(geometry.coloredVertices.data());
    benchmark::DoNotOptimize(bounds);
  }
  state.SetItemsProcessed(state.iterations() * characters);
}

void BM_LayoutTextWrapped(benchmark::State& state) { layOutWrapped(state, benchText(), int64_t(benchText().size())); }
BENCHMARK(BM_LayoutTextWrapped);

void BM_SumAdvancesBaseline(benchmark::State& state) {
  const BitmapFont& font = generatedFont();
  const std::string& text = benchText();
  for (auto _ : state) {
    float width = 0.0f;
    for (unsigned char c : text) {
      auto found = font.glyphs.find(c);
      if (found != font.glyphs.end()) width += static_cast<float>(found->second.xadvance);
    }
    benchmark::DoNotOptimize(width);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_SumAdvancesBaseline);

// One word of 40,000 characters that the font has no glyph for (U+E000, private use): wrapping it
// must stay linear in its length. Beside it, the plain loop that looks the same code points up.
constexpr size_t kGlyphlessCount = 40000;
constexpr uint32_t kGlyphlessCodePoint = 0xE000;

const std::string& glyphlessWord() {
  static const std::string text = [] {
    std::string s;
    for (size_t i = 0; i < kGlyphlessCount; ++i) s += "\xEE\x80\x80";  // U+E000 in UTF-8
    return s;
  }();
  return text;
}

void BM_LayoutGlyphlessWord(benchmark::State& state) {
  if (generatedFont().glyphs.count(int32_t(kGlyphlessCodePoint))) throw std::runtime_error("the font has U+E000");
  layOutWrapped(state, glyphlessWord(), int64_t(kGlyphlessCount));
}
BENCHMARK(BM_LayoutGlyphlessWord)->Unit(benchmark::kMillisecond);

void BM_LookUpGlyphlessBaseline(benchmark::State& state) {
  const BitmapFont& font = generatedFont();
  for (auto _ : state) {
    float width = 0.0f;
    for (size_t i = 0; i < kGlyphlessCount; ++i) {
      auto found = font.glyphs.find(int32_t(kGlyphlessCodePoint));
      if (found != font.glyphs.end()) width += static_cast<float>(found->second.xadvance);
      benchmark::DoNotOptimize(found);
    }
    benchmark::DoNotOptimize(width);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kGlyphlessCount));
}
BENCHMARK(BM_LookUpGlyphlessBaseline)->Unit(benchmark::kMillisecond);

// A cache with DejaVuSans at 20 pixels loaded, as a text view finds it every frame.
VXCache& fontCache() {
  static render_bench::BenchCache* shared = [] {
    auto* bench = new render_bench::BenchCache();
    double scale = 0.0;
    if (!bench->cache->getFont("DejaVuSans", 20, scale, false)) throw std::runtime_error("the generated fonts are missing");
    return bench;
  }();
  return *shared->cache;
}

void BM_CachedGetFont(benchmark::State& state) {
  VXCache& cache = fontCache();
  const std::string name = "DejaVuSans";
  double scale = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.getFont(name, 20, scale, false));
    benchmark::DoNotOptimize(scale);
  }
}
BENCHMARK(BM_CachedGetFont);

void BM_PreparedFontKeyMapLookup(benchmark::State& state) {
  VXCache& cache = fontCache();
  const std::string key = "DejaVuSans20_0";
  if (!cache.fonts.count(key)) throw std::runtime_error("the prepared key is not the cache's");
  for (auto _ : state) benchmark::DoNotOptimize(cache.fonts.find(key)->second.get());
}
BENCHMARK(BM_PreparedFontKeyMapLookup);

}  // namespace
