#pragma once
// The sky's atmospheric scattering as the renderers bind it: the transmittance, irradiance and
// inscatter tables (see render/AtmosphereConfig.h for their contents and layouts) and two constant
// uniform blocks. Created by the resource cache at start-up, immutable, destroyed with the cache
// that holds it (after the device has gone idle); a rebuild of the application's Lua side hands it
// from the old cache to the new one. Main thread only.
//
// "VXAtmosphere a" (64 bytes): the matrix with columns (2, 0, 0, 0), (0, 2, 0, 0), (0, 0, 0.5, 0),
//   (-1, -1, 1, 1), mapping (x, y, z, 1) to (2x - 1, 2y - 1, 0.5z + 1, 1).
// "VXAtmosphere b" (96 bytes): floats (groundRadius, topRadius, limitRadius, groundReflectance),
//   (rayleighScattering, rayleighHeight), (mieScattering, mieHeight), (mieExtinction, mieG), then
//   int32 (transmittanceWidth, transmittanceHeight, irradianceWidth, irradianceHeight) and
//   (inscatterR, inscatterMu, inscatterMuS, inscatterNu).

#include <array>
#include <cstdint>
#include <memory>

#include "render/AtmosphereConfig.h"
#include "render/GpuResources.h"
#include "render/Textures.h"

class VulkanContext;
class VXCache;

inline constexpr size_t kAtmosphereBlockASize = 64;
inline constexpr size_t kAtmosphereBlockBSize = 96;

std::array<uint8_t, kAtmosphereBlockASize> atmosphereBlockA();
std::array<uint8_t, kAtmosphereBlockBSize> atmosphereBlockB(const AtmosphereConfigData& config);

class VXAtmosphere {
 public:
  // Uploads both blocks (one one-time command buffer) and loads the three tables from the
  // resource folder.
  explicit VXAtmosphere(VXCache* cache);
  // The tables go at once, the two buffers through the deferred release.
  ~VXAtmosphere();
  VXAtmosphere(const VXAtmosphere&) = delete;
  VXAtmosphere& operator=(const VXAtmosphere&) = delete;

  std::unique_ptr<RawTexture> transmittance;
  std::unique_ptr<RawTexture> irradiance;
  std::unique_ptr<RawTexture3D> inscatter;
  VMABuffer uniformA;
  VMABuffer uniformB;
  VulkanContext* context;
  AtmosphereConfigData config;

 private:
  // Hands both blocks to the deferred release.
  void releaseBlocks();
};
