// The globe view's images:
//   star.png             32 x 32 white, alpha a round soft spot (a star's point sprite)
//   terrainTriIndex.png  64 x 64, red = 16 x the index (0 to 14) of the face texel whose material
//                        covers a point of the face's corner coordinates; sampled nearest
//   terrainTriNew.png    64 x 64 grey shading across a face, darker towards its edges; sampled
//                        linearly with mipmaps
// The corner coordinates of a face (u, v) lie in the triangle (0.0625, 0.5625), (0.25, 0.9375),
// (0.4375, 0.5625); for a face refined by its edge midpoints in the same triangle moved by 0.5 in
// u, and for a face refined twice (the terrain's coarser levels) moved by -0.5 in v. The texels of
// a face: 0 to 2 its corners' materials, 3 to 5 (refined faces) the midpoints of the edges corner
// 0-1, 1-2 and 2-0, 6 to 14 (faces refined twice) the edge midpoints of the corner triangles
// (corner 0, midpoint 0-1, midpoint 2-0), (midpoint 0-1, corner 1, midpoint 1-2) and
// (midpoint 2-0, midpoint 1-2, corner 2), three each, in the same edge order. Both face images are
// loaded flipped (file row 0 is v = 1).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

bool writeImagePng(const std::string& folder, const char* name, int width, int height,
                   const std::vector<uint8_t>& rgba);

namespace {

uint8_t byteOf(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Barycentric coordinates of (u, v) in the face triangle of its quarter of the square.
std::array<double, 3> faceBarycentric(double u, double v) {
  const double shift = u >= 0.5 ? 0.5 : 0.0, down = v < 0.5 ? 0.5 : 0.0;
  const double ax = 0.0625 + shift, ay = 0.5625 - down, bx = 0.25 + shift, by = 0.9375 - down,
               cx = 0.4375 + shift, cy = 0.5625 - down;
  const double det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
  const double l0 = ((by - cy) * (u - cx) + (cx - bx) * (v - cy)) / det;
  const double l1 = ((cy - ay) * (u - cx) + (ax - cx) * (v - cy)) / det;
  return {l0, l1, 1.0 - l0 - l1};
}

// The texel at barycentric `l` of a triangle refined once, whose corners' and edge midpoints'
// texels are given (edge e between corner e and e + 1): the corner sub-triangles keep their
// corner, the middle one takes the nearest edge midpoint (the edge whose opposite corner weighs
// least).
int refinedTexel(const std::array<double, 3>& l, const std::array<int, 3>& corners, const std::array<int, 3>& edges) {
  for (int c = 0; c < 3; ++c) {
    if (l[c] >= 0.5) return corners[size_t(c)];
  }
  const int opposite = int(std::min_element(l.begin(), l.end()) - l.begin());
  return edges[size_t((opposite + 1) % 3)];  // the edge between the other two corners
}

int texelIndex(double u, double v) {
  const std::array<double, 3> l = faceBarycentric(u, v);
  if (v >= 0.5 && u < 0.5) return int(std::max_element(l.begin(), l.end()) - l.begin());
  if (v >= 0.5) return refinedTexel(l, {0, 1, 2}, {3, 4, 5});
  // Refined twice: the rule of one refinement within the sub-triangle of the first one that holds
  // the point, in that sub-triangle's own barycentric coordinates.
  if (l[0] >= 0.5) return refinedTexel({2 * l[0] - 1, 2 * l[1], 2 * l[2]}, {0, 3, 5}, {6, 7, 8});
  if (l[1] >= 0.5) return refinedTexel({2 * l[0], 2 * l[1] - 1, 2 * l[2]}, {3, 1, 4}, {9, 10, 11});
  if (l[2] >= 0.5) return refinedTexel({2 * l[0], 2 * l[1], 2 * l[2] - 1}, {5, 4, 2}, {12, 13, 14});
  return refinedTexel({1 - 2 * l[2], 1 - 2 * l[0], 1 - 2 * l[1]}, {3, 4, 5}, {11, 12, 7});
}

}  // namespace

bool writeGlobeImages(const std::string& folder) {
  const int starSide = 32;
  std::vector<uint8_t> star(size_t(starSide) * starSide * 4);
  for (int y = 0; y < starSide; ++y) {
    for (int x = 0; x < starSide; ++x) {
      const double dx = (x + 0.5) / starSide - 0.5, dy = (y + 0.5) / starSide - 0.5;
      const double r2 = (dx * dx + dy * dy) / 0.25;
      uint8_t* p = &star[(size_t(y) * starSide + x) * 4];
      p[0] = p[1] = p[2] = 255;
      p[3] = byteOf(r2 >= 1.0 ? 0.0 : std::exp(-6.0 * r2) * (1.0 - r2));
    }
  }
  const int side = 64;
  std::vector<uint8_t> index(size_t(side) * side * 4), shade(size_t(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double u = (x + 0.5) / side, v = 1.0 - (y + 0.5) / side;
      const size_t i = (size_t(y) * side + x) * 4;
      index[i] = uint8_t(16 * texelIndex(u, v));
      index[i + 1] = index[i + 2] = 0;
      index[i + 3] = 255;
      const std::array<double, 3> l = faceBarycentric(u, v);
      const double edge = std::clamp(*std::min_element(l.begin(), l.end()) * 3.0, 0.0, 1.0);
      shade[i] = shade[i + 1] = shade[i + 2] = byteOf(0.88 + 0.12 * std::sqrt(edge));
      shade[i + 3] = 255;
    }
  }
  bool ok = writeImagePng(folder, "star.png", starSide, starSide, star);
  ok = writeImagePng(folder, "terrainTriIndex.png", side, side, index) && ok;
  ok = writeImagePng(folder, "terrainTriNew.png", side, side, shade) && ok;
  return ok;
}
