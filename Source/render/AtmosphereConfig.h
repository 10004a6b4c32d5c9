#pragma once
// The constants of the sky's atmospheric scattering and the layout of its precomputed tables.
// Plain data without Vulkan: the renderer's VXAtmosphere uploads the tables and these values, and
// the build's table generator (tools/tablegen) computes the tables from the same values. Shaders
// that sample the tables must use the parametrisations described here.
//
// Lengths are in the planet's units (the ground radius is 8388); scattering and extinction
// coefficients are per unit length. Every table is a header-less file of R16G16B16A16_SFLOAT
// texels (little-endian half floats), rows of `width` texels from row 0 on, then (3-D) slices.
// Values are for a sun of unit irradiance.
//
// Common terms: Rg = groundRadius, Rt = topRadius, H = sqrt(Rt^2 - Rg^2) (the distance from the
// ground to the top of the atmosphere along the horizon), rho(r) = sqrt(r^2 - Rg^2). A texel with
// index i of n along an axis stands for the unit coordinate t = i / (n - 1); a shader samples t at
// u = (0.5 + t (n - 1)) / n.
//
// Transmittance, transmittanceWidth x transmittanceHeight ("img/atmo/transmittance.RAW"):
//   RGB the transmittance from radius r along the direction of cosine mu (to the zenith) up to
//   the top of the atmosphere, for rays that do not meet the ground; A = 1.
//   Row t_r = rho / H (r from Rg to Rt); column t_mu = (d - dMin) / (dMax - dMin), d the distance
//   to the top along the ray, dMin = Rt - r (straight up), dMax = rho + H (the horizon).
//   Inverse: d = dMin + t_mu (dMax - dMin), mu = (H^2 - rho^2 - d^2) / (2 r d) (1 when d = 0).
//
// Irradiance, irradianceWidth x irradianceHeight ("img/atmo/irradiance.RAW"):
//   RGB the irradiance of a horizontal surface at radius r by the sky's single-scattered light
//   (the sun's own light not included); A = 1.
//   Column t: mu_s (sun zenith cosine) = -0.2 + 1.2 t; row t: r = Rg + t (Rt - Rg).
//
// Inscatter, a 4-D table stored as a 3-D texture of width inscatterNu x inscatterMuS, height
// inscatterMu and depth inscatterR ("img/atmo/inscatter.RAW"):
//   RGB the Rayleigh and A the red channel of the Mie single scattering towards a viewer at
//   radius r looking along mu, with the sun at mu_s and the view-sun cosine nu, both without
//   their phase functions.
//   Texel (x, y, z): x = nuIndex * inscatterMuS + muSIndex, y = muIndex, z = rIndex.
//   r:    t = rho / H (the generator keeps r within 0.01 of the boundaries).
//   mu:   rows below inscatterMu / 2 are rays that meet the ground, t = y / (inscatterMu/2 - 1):
//         d = (r - Rg) + t (rho - (r - Rg)) is the distance to the ground and
//         mu = (Rg^2 - r^2 - d^2) / (2 r d) (t = 0 looks straight down, t = 1 at the horizon);
//         the other rows are rays to the sky, t = (y - inscatterMu/2) / (inscatterMu/2 - 1):
//         d = (Rt - r) + t (rho + H - (Rt - r)) is the distance to the top and
//         mu = (Rt^2 - r^2 - d^2) / (2 r d) (t = 0 straight up, t = 1 at the horizon).
//   mu_s: t = (atan(max(mu_s, -0.1975) tan(1.386)) / 1.1 + 0.74) / 2,
//         mu_s = tan((2t - 1 + 0.26) 1.1) / tan(1.386).
//   nu:   nu = -1 + 2t, kept within what mu and mu_s allow.

#include <array>
#include <cstdint>

struct AtmosphereConfigData {
  float groundRadius = 8388.0f;
  float topRadius = 8448.0f;
  float limitRadius = 8449.0f;
  int32_t transmittanceWidth = 256;
  int32_t transmittanceHeight = 64;
  int32_t irradianceWidth = 64;
  int32_t irradianceHeight = 16;
  int32_t inscatterR = 32;
  int32_t inscatterMu = 128;
  int32_t inscatterMuS = 128;
  int32_t inscatterNu = 8;
  float groundReflectance = 0.1f;
  float rayleighHeight = 9.0f;
  std::array<float, 3> rayleighScattering{0.0058f, 0.0135f, 0.0331f};
  float mieHeight = 4.4f;
  std::array<float, 3> mieScattering{0.01f, 0.01f, 0.01f};
  std::array<float, 3> mieExtinction{0.015f, 0.015f, 0.015f};
  float mieG = 0.5f;
};

// Resource-relative paths of the tables.
inline constexpr const char* kAtmosphereTransmittancePath = "img/atmo/transmittance.RAW";
inline constexpr const char* kAtmosphereIrradiancePath = "img/atmo/irradiance.RAW";
inline constexpr const char* kAtmosphereInscatterPath = "img/atmo/inscatter.RAW";

// The split-sum GGX table "img/brdf.RAW", kBrdfTableSize x kBrdfTableSize texels: column i holds
// N.V = (i + 0.5) / size, row j the roughness (j + 0.5) / size (the GGX alpha is its square);
// R the scale and G the bias of F0 (specular = F0 * R + G), B = 0, A = 1.
inline constexpr const char* kBrdfTablePath = "img/brdf.RAW";
inline constexpr int kBrdfTableSize = 64;

// The object reflection cube map: "img/objectPBR/pbr_<face>_<level>.RAW", faces 0 to 5 in
// Vulkan's cube order (+X, -X, +Y, -Y, +Z, -Z), levels 0 to 6 of (128 >> level)^2 texels. A
// procedural sky with +Y up, level m prefiltered for GGX roughness m / 6 (level 0 unfiltered).
inline constexpr const char* kObjectCubeMapPathFormat = "img/objectPBR/pbr_%d_%d.RAW";
inline constexpr int kObjectCubeMapSize = 128;
inline constexpr int kObjectCubeMapLevels = 7;
