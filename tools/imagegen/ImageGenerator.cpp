// Writes the images the views and the object renderer sample into the resource folder's img/:
//   circleMask256.png           256 x 256, white, alpha 1 inside a centred circle of radius 127
//                               with a one-pixel soft edge, 0 outside (the game-object view's mask)
//   white8.png                  8 x 8 opaque white (no masking)
//   objectTextures.png          256 x 256 grey detail (the first channel is the object shaders'
//                               roughness detail, taken as the alpha of the normal texture)
//   objectTexturesNormal.png    256 x 256 tangent-space normals of the same detail
//   objectDecals.png            256 x 256 decal strokes: white, alpha fading from base to tip
//   controllerGlyphs/<button>.png  64 x 64 glyphs of the game-controller buttons (ControllerGlyphs.cpp)
//   the terrain renderer's images (TerrainImages.cpp)
//   star.png, terrainTriIndex.png, terrainTriNew.png  the globe view's (GlobeImages.cpp)
// Usage: pelmora_imagegen <img folder>. Deterministic: the same bytes on every build.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <stb_image_write.h>

// ControllerGlyphs.cpp
bool writeControllerGlyphs(const std::string& imageFolder);
// TerrainImages.cpp
bool writeTerrainImages(const std::string& imageFolder);
// GlobeImages.cpp
bool writeGlobeImages(const std::string& imageFolder);

bool writeImagePng(const std::string& folder, const char* name, int width, int height,
                   const std::vector<uint8_t>& rgba) {
  const std::string path = folder + "/" + name;
  if (!stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4)) {
    std::fprintf(stderr, "ERROR: could not write %s\n", path.c_str());
    return false;
  }
  return true;
}

namespace {

bool writePng(const std::string& folder, const char* name, int width, int height, const std::vector<uint8_t>& rgba) {
  return writeImagePng(folder, name, width, height, rgba);
}

uint8_t toByte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.0) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0));
}

std::vector<uint8_t> circleMask(int side) {
  std::vector<uint8_t> rgba(size_t(side) * side * 4);
  const double centre = side * 0.5;
  const double radius = side * 0.5 - 1.0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      uint8_t* p = &rgba[(size_t(y) * side + x) * 4];
      p[0] = p[1] = p[2] = 255;
      p[3] = toByte(radius + 0.5 - d);
    }
  }
  return rgba;
}

// A smooth periodic height field of a few waves, in 0..1.
double detailHeight(double u, double v) {
  const double tau = 6.283185307179586;
  const double h = std::sin(tau * 4.0 * u) * std::cos(tau * 3.0 * v) * 0.5 +
                   std::sin(tau * (7.0 * u + 5.0 * v)) * 0.3 + std::cos(tau * 11.0 * v) * 0.2;
  return 0.5 + 0.5 * h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <img folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = writePng(folder, "circleMask256.png", 256, 256, circleMask(256));
  ok = writePng(folder, "white8.png", 8, 8, std::vector<uint8_t>(8 * 8 * 4, 255)) && ok;

  const int side = 256;
  std::vector<uint8_t> detail(size_t(side) * side * 4), normals(size_t(side) * side * 4), decals(size_t(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double u = (x + 0.5) / side, v = (y + 0.5) / side, step = 1.0 / side;
      const double h = detailHeight(u, v);
      const size_t i = (size_t(y) * side + x) * 4;
      const uint8_t grey = toByte(0.35 + 0.3 * h);
      detail[i] = detail[i + 1] = detail[i + 2] = grey;
      detail[i + 3] = 255;
      // Central differences of a gentle relief give the normal.
      const double dx = (detailHeight(u + step, v) - detailHeight(u - step, v)) * 0.02 / (2.0 * step);
      const double dy = (detailHeight(u, v + step) - detailHeight(u, v - step)) * 0.02 / (2.0 * step);
      const double len = std::sqrt(dx * dx + dy * dy + 1.0);
      normals[i] = toByte((-dx / len) * 0.5 + 0.5);
      normals[i + 1] = toByte((-dy / len) * 0.5 + 0.5);
      normals[i + 2] = toByte((1.0 / len) * 0.5 + 0.5);
      normals[i + 3] = 255;
      // Decal strokes: eight vertical bands of varying width, fading towards the tip (v = 1).
      const double band = std::fabs(std::fmod(u * 8.0, 1.0) - 0.5) * 2.0;
      const double width = 0.6 + 0.3 * std::sin(u * 31.0);
      decals[i] = decals[i + 1] = decals[i + 2] = 255;
      decals[i + 3] = toByte((band < width ? 1.0 : 0.0) * (1.0 - v));
    }
  }
  ok = writePng(folder, "objectTextures.png", side, side, detail) && ok;
  ok = writePng(folder, "objectTexturesNormal.png", side, side, normals) && ok;
  ok = writePng(folder, "objectDecals.png", side, side, decals) && ok;
  ok = writeControllerGlyphs(folder) && ok;
  ok = writeTerrainImages(folder) && ok;
  ok = writeGlobeImages(folder) && ok;
  return ok ? 0 : 1;
}
