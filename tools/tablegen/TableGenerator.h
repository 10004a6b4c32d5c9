#pragma once
// The build's generator of the renderer's lookup tables (run at build time, never shipped as
// source data). Each table is a vector of RGBA float texels, written as little-endian half floats.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "render/AtmosphereConfig.h"

namespace tablegen {

using Texel = std::array<float, 4>;

// Runs body(i) for i in [0, count) on every hardware thread; returns when all are done.
void parallelFor(int count, const std::function<void(int)>& body);

// Writes the texels as R16G16B16A16_SFLOAT, little-endian, through "<path>.tmp" renamed onto the
// path; false (after a line on standard error) when the file cannot be written.
bool writeHalfTable(const std::string& path, const std::vector<Texel>& texels);

// The split-sum GGX table (see AtmosphereConfig.h for the layout).
std::vector<Texel> brdfTable();

// Level `level` of cube face `face` of the object reflection cube map.
std::vector<Texel> objectCubeMapFace(int face, int level);

struct AtmosphereTables {
  std::vector<Texel> transmittance;
  std::vector<Texel> irradiance;
  std::vector<Texel> inscatter;
};
AtmosphereTables atmosphereTables(const AtmosphereConfigData& config);

}  // namespace tablegen
