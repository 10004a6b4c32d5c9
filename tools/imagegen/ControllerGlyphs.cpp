// The controller glyphs of the image generator (ImageGenerator.cpp runs this with the rest).
//
// Writes controllerGlyphs/<button>.png: one 64x64 glyph per SDL game-controller button name, a
// disc in the button's colour with a mark that tells the kind of button (face buttons a letter
// bar, shoulders a wide bar, sticks a ring, the pad an arrow).
#include <stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 64;

struct Glyph {
  const char* name;
  unsigned char r, g, b;
  char mark;  // 'f' face, 's' shoulder, 'k' stick, 'u' 'd' 'l' 'r' pad arrows, 'm' menu
};

const Glyph kGlyphs[] = {
    {"a", 60, 170, 70, 'f'},          {"b", 200, 60, 50, 'f'},          {"x", 50, 110, 210, 'f'},
    {"y", 220, 190, 40, 'f'},         {"back", 120, 120, 130, 'm'},     {"guide", 90, 90, 100, 'm'},
    {"start", 120, 120, 130, 'm'},    {"leftstick", 70, 70, 80, 'k'},   {"rightstick", 70, 70, 80, 'k'},
    {"leftshoulder", 100, 100, 110, 's'}, {"rightshoulder", 100, 100, 110, 's'},
    {"dpup", 80, 80, 90, 'u'},        {"dpdown", 80, 80, 90, 'd'},      {"dpleft", 80, 80, 90, 'l'},
    {"dpright", 80, 80, 90, 'r'},     {"misc1", 110, 90, 120, 'm'},     {"paddle1", 100, 100, 110, 's'},
    {"paddle2", 100, 100, 110, 's'},  {"paddle3", 100, 100, 110, 's'},  {"paddle4", 100, 100, 110, 's'},
    {"touchpad", 90, 100, 110, 'm'},
};

bool inMark(char mark, double x, double y) {  // x, y in [-1, 1], y down
  const double radius = std::sqrt(x * x + y * y);
  switch (mark) {
    case 'f': return std::fabs(x) < 0.12 && std::fabs(y) < 0.45;
    case 's': return std::fabs(x) < 0.55 && std::fabs(y) < 0.15;
    case 'k': return radius > 0.35 && radius < 0.5;
    case 'm': return std::fabs(y) < 0.08 && std::fabs(x) < 0.45;
    case 'u': return y > -0.45 && y < 0.35 && std::fabs(x) < (y + 0.45) * 0.6;
    case 'd': return y < 0.45 && y > -0.35 && std::fabs(x) < (0.45 - y) * 0.6;
    case 'l': return x > -0.45 && x < 0.35 && std::fabs(y) < (x + 0.45) * 0.6;
    case 'r': return x < 0.45 && x > -0.35 && std::fabs(y) < (0.45 - x) * 0.6;
    default: return false;
  }
}

}  // namespace

bool writeControllerGlyphs(const std::string& imageFolder) {
  const std::filesystem::path folder = std::filesystem::path(imageFolder) / "controllerGlyphs";
  std::filesystem::create_directories(folder);
  for (const Glyph& glyph : kGlyphs) {
    std::vector<unsigned char> pixels(kSize * kSize * 4, 0);
    for (int py = 0; py < kSize; ++py) {
      for (int px = 0; px < kSize; ++px) {
        const double x = (px + 0.5) / kSize * 2.0 - 1.0;
        const double y = (py + 0.5) / kSize * 2.0 - 1.0;
        const double radius = std::sqrt(x * x + y * y);
        unsigned char* p = &pixels[(py * kSize + px) * 4];
        if (radius > 0.95) continue;  // transparent outside the disc
        const bool mark = inMark(glyph.mark, x, y);
        p[0] = mark ? 245 : glyph.r;
        p[1] = mark ? 245 : glyph.g;
        p[2] = mark ? 245 : glyph.b;
        p[3] = 255;
      }
    }
    const std::string path = (folder / (std::string(glyph.name) + ".png")).string();
    if (!stbi_write_png(path.c_str(), kSize, kSize, 4, pixels.data(), kSize * 4)) {
      std::fprintf(stderr, "ERROR: could not write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}
