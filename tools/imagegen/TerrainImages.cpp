// The terrain renderer's images, written beside the others into img/:
//   terrainTri.png          256 x 256 colour detail of the finest terrain level (soft earth tones
//                           around mid grey, so it modulates the material colours mildly)
//   terrainDetail.png       256 x 256 the detail relief in grey (its red channel becomes the alpha
//                           of the terrain colour texture)
//   terrainDetailNormal.png 256 x 256 tangent-space normals of that relief
//   waterNoise1.png         128 x 128 periodic ripple noise (tiles without seams)
//   terrainDecals.png       256 x 256 four standing decal shapes (grass blades, reeds, a flower,
//                           pebbles) in a 2 x 2 atlas, white with alpha
// Deterministic: the same bytes on every build.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ImageGenerator.cpp
bool writeImagePng(const std::string& folder, const char* name, int width, int height,
                   const std::vector<uint8_t>& rgba);

namespace {

constexpr double kTau = 6.283185307179586;

bool write(const std::string& folder, const char* name, int side, const std::vector<uint8_t>& rgba) {
  return writeImagePng(folder, name, side, side, rgba);
}

uint8_t byteOf(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.0) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0));
}

// A periodic relief in 0..1 (period 1 in u and v).
double relief(double u, double v) {
  const double h = std::sin(kTau * 5.0 * u) * std::cos(kTau * 4.0 * v) * 0.4 +
                   std::sin(kTau * (9.0 * u - 6.0 * v)) * 0.35 + std::cos(kTau * 13.0 * (u + v)) * 0.25;
  return 0.5 + 0.5 * h;
}

// Ripples: a few waves of different directions, periodic over the tile.
double ripple(double u, double v) {
  const double h = std::sin(kTau * (3.0 * u + 2.0 * v)) * 0.4 + std::sin(kTau * (-5.0 * u + 4.0 * v)) * 0.3 +
                   std::sin(kTau * (7.0 * u - 9.0 * v)) * 0.2 + std::sin(kTau * (11.0 * u + 13.0 * v)) * 0.1;
  return 0.5 + 0.5 * h;
}

// Coverage of decal shape `cell` (0..3) at (x, y) in 0..1 of its cell, y = 1 at the foot.
double decalCoverage(int cell, double x, double y) {
  const double tip = 1.0 - y;  // 0 at the foot, 1 at the tip
  switch (cell) {
    case 0: {  // grass: five tapering blades
      const double blade = std::fabs(std::fmod(x * 5.0, 1.0) - 0.5) * 2.0;
      return blade < (1.0 - tip) * 0.7 ? 1.0 : 0.0;
    }
    case 1: {  // reeds: three thin stalks with heads
      const double stalk = std::fabs(std::fmod(x * 3.0, 1.0) - 0.5) * 2.0;
      return stalk < (tip > 0.75 ? 0.35 : 0.12) ? 1.0 : 0.0;
    }
    case 2: {  // a flower: a stem and a round head
      const double head = std::hypot(x - 0.5, y - 0.25);
      return (head < 0.18 || (std::fabs(x - 0.5) < 0.04 && y > 0.25)) ? 1.0 : 0.0;
    }
    default: {  // pebbles: three round stones at the foot
      const double a = std::hypot(x - 0.25, y - 0.85), b = std::hypot(x - 0.6, y - 0.88), c = std::hypot(x - 0.8, y - 0.8);
      return (a < 0.12 || b < 0.1 || c < 0.08) ? 1.0 : 0.0;
    }
  }
}

}  // namespace

bool writeTerrainImages(const std::string& folder) {
  const int side = 256;
  const size_t texels = size_t(side) * side * 4;
  std::vector<uint8_t> colour(texels), detail(texels), normals(texels), decals(texels);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double u = (x + 0.5) / side, v = (y + 0.5) / side, step = 1.0 / side;
      const double h = relief(u, v);
      const size_t i = (size_t(y) * side + x) * 4;
      colour[i] = byteOf(0.5 + 0.12 * (h - 0.5));
      colour[i + 1] = byteOf(0.48 + 0.1 * (h - 0.5));
      colour[i + 2] = byteOf(0.45 + 0.08 * (h - 0.5));
      colour[i + 3] = 255;
      detail[i] = detail[i + 1] = detail[i + 2] = byteOf(h);
      detail[i + 3] = 255;
      const double dx = (relief(u + step, v) - relief(u - step, v)) * 0.03 / (2.0 * step);
      const double dy = (relief(u, v + step) - relief(u, v - step)) * 0.03 / (2.0 * step);
      const double len = std::sqrt(dx * dx + dy * dy + 1.0);
      normals[i] = byteOf(-dx / len * 0.5 + 0.5);
      normals[i + 1] = byteOf(-dy / len * 0.5 + 0.5);
      normals[i + 2] = byteOf(0.5 / len + 0.5);
      normals[i + 3] = 255;
      const int cell = (x * 2 / side) + 2 * (y * 2 / side);
      const double cx = std::fmod(u * 2.0, 1.0), cy = std::fmod(v * 2.0, 1.0);
      decals[i] = decals[i + 1] = decals[i + 2] = 255;
      decals[i + 3] = byteOf(decalCoverage(cell, cx, cy));
    }
  }
  const int noiseSide = 128;
  std::vector<uint8_t> noise(size_t(noiseSide) * noiseSide * 4);
  for (int y = 0; y < noiseSide; ++y) {
    for (int x = 0; x < noiseSide; ++x) {
      const size_t i = (size_t(y) * noiseSide + x) * 4;
      const double r = ripple((x + 0.5) / noiseSide, (y + 0.5) / noiseSide);
      noise[i] = noise[i + 1] = noise[i + 2] = byteOf(r);
      noise[i + 3] = 255;
    }
  }
  bool ok = write(folder, "terrainTri.png", side, colour);
  ok = write(folder, "terrainDetail.png", side, detail) && ok;
  ok = write(folder, "terrainDetailNormal.png", side, normals) && ok;
  ok = write(folder, "waterNoise1.png", noiseSide, noise) && ok;
  ok = write(folder, "terrainDecals.png", side, decals) && ok;
  return ok;
}
