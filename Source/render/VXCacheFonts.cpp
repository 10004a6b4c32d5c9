// Bitmap fonts of the resource cache: one per name, size and normal-map flag, with substitute
// sizes for sizes the resource folder does not have.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/Log.h"
#include "render/VXCache.h"

namespace {

// The size c for which "<name><c>" is `fileName`, c written as "%d" writes it (no sign but a
// leading "-", no leading zeros, no "-0"); none when the file is not one of `name`'s.
std::optional<int32_t> listedSize(std::string_view fileName, std::string_view name) {
  if (fileName.size() <= name.size() || fileName.substr(0, name.size()) != name) return std::nullopt;
  const std::string_view digits = fileName.substr(name.size());
  int32_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const size_t first = digits[0] == '-' ? 1 : 0;
  if (digits[first] == '0' && (digits.size() > first + 1 || first == 1)) return std::nullopt;
  return size;
}

// One of the four runs of substitute sizes: the sizes from `low` to `high`, taken upwards or
// downwards. `best` is the first listed size in the run's order.
struct SubstituteRun {
  int64_t low;
  int64_t high;
  bool ascending;
  bool larger;  // which warning a substitute from this run logs
  std::optional<int32_t> best;

  void offer(int32_t size) {
    if (size < low || size > high) return;
    if (!best || (ascending ? size < *best : size > *best)) best = size;
  }
};

void appendDecimal(std::string& text, int32_t value) {
  char digits[12];
  text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

}  // namespace

BitmapFont* VXCache::getFont(const std::string& name, int32_t size, double& scale, bool withNormalMap) {
  auto answers = fontAnswers.find(name);
  if (answers != fontAnswers.end()) {
    auto answer = answers->second.find({size, withNormalMap});
    if (answer != answers->second.end()) {
      scale = answer->second.scale;
      return answer->second.font;
    }
  }
  BitmapFont* font = findOrLoadFont(name, size, scale, withNormalMap);
  if (font) fontAnswers[name][{size, withNormalMap}] = {font, scale};
  return font;
}

BitmapFont* VXCache::findOrLoadFont(const std::string& name, int32_t size, double& scale, bool withNormalMap) {
  scale = 1.0;
  const char flag[2] = {'_', withNormalMap ? '1' : '0'};
  std::string key = name;
  appendDecimal(key, size);
  auto found = fonts.find(std::string(key).append(flag, sizeof(flag)));
  if (found != fonts.end()) return found->second.get();

  auto offset = fontOffsets.find(name);
  const glm::dvec2 fontOffset = offset == fontOffsets.end() ? glm::dvec2(0.0) : offset->second;
  const bool reversed = reversedFonts.count(name) > 0;
  auto loadFont = [&](const std::string& fontKey) {
    auto font = std::make_unique<BitmapFont>();
    font->load(*this, fontKey, withNormalMap, fontOffset, reversed);
    BitmapFont* loaded = font.get();
    fonts.emplace(std::string(fontKey).append(flag, sizeof(flag)), std::move(font));
    return loaded;
  };
  if (fontFileNames.count(key)) return loadFont(key);
  // The substitute sizes are tried in four runs: above the size up to twice it, below it down to
  // half of it, from twice the size up to 216, from half the size down to 8 (a run whose start lies
  // beyond its end is empty). A font is only ever loaded when its file is listed, so the first size
  // of the runs whose font is loaded or listed is the first whose file is listed: the listed sizes
  // of the name are gathered once instead of trying every size of the runs, which also keeps sizes
  // near the int32 limits from overflowing or walking billions of candidates.
  const int64_t wanted = size;
  SubstituteRun runs[] = {
      {wanted + 1, 2 * wanted, true, true, std::nullopt},
      {wanted / 2, wanted - 1, false, false, std::nullopt},
      {2 * wanted, 216, true, true, std::nullopt},
      {8, wanted / 2, false, false, std::nullopt},
  };
  for (auto entry = fontFileNames.lower_bound(name); entry != fontFileNames.end(); ++entry) {
    if (entry->compare(0, name.size(), name) != 0) break;
    if (std::optional<int32_t> listed = listedSize(*entry, name)) {
      for (SubstituteRun& run : runs) run.offer(*listed);
    }
  }
  for (const SubstituteRun& run : runs) {
    if (!run.best) continue;
    const int32_t substitute = *run.best;
    std::string substituteKey = name;
    appendDecimal(substituteKey, substitute);
    scale = double(size) / double(substitute);
    auto loaded = fonts.find(std::string(substituteKey).append(flag, sizeof(flag)));
    if (loaded != fonts.end()) return loaded->second.get();
    BitmapFont* font = loadFont(substituteKey);
    if (run.larger) {
      VXLog("WARNING: using larger substitute font of size:%d for:%s at size:%d", substitute, name, size);
    } else {
      VXLog("WARNING: using smaller substitute font of size:%d for:%s at size:%d", substitute, name, size);
    }
    return font;
  }
  VXLog("ERROR:no suitable font found for:%s at size:%d", name, size);
  return nullptr;
}
