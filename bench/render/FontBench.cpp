// Text layout of 10,000 characters with wrapping beside a plain loop that sums the same code
// points' advances from the glyph map. The generated DejaVuSans28 font of the resource folder is
// parsed without a GPU. Compare the pair as a ratio.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Paths.h"
#include "render/BitmapFont.h"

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

void BM_LayoutTextWrapped(benchmark::State& state) {
  const BitmapFont& font = generatedFont();
  const std::vector<TextRun> runs = {{benchText(), glm::vec4(1.0f), 0}};
  for (auto _ : state) {
    TextBounds bounds;
    TextGeometry geometry = font.layoutText(runs, 0, 400, &bounds, 1.0f);
    benchmark::DoNotOptimize(geometry.coloredVertices.data());
    benchmark::DoNotOptimize(bounds);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(benchText().size()));
}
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

}  // namespace
