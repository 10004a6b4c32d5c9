/*
 * Builds the atmosphere's two constant uniform blocks as raw bytes and uploads both to
 * device-local buffers through one one-time command buffer, then loads the three scattering tables
 * as raw textures. If a table load throws, the buffers made so far are released before the
 * exception leaves; destruction frees the tables first and the buffers last.
 */
#include "render/VXAtmosphere.h"

#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include "foundation/Paths.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"

std::array<uint8_t, kAtmosphereBlockASize> atmosphereBlockA() {
  // glm matrices are column-major, so each dvec4 is a column; for z = 2 the translation gives 3
  // and the scale-bias 0.5 * 3 + 0.5 = 2.
  const glm::dmat4 scaleBias(glm::dvec4(2, 0, 0, 0), glm::dvec4(0, 2, 0, 0), glm::dvec4(0, 0, 0.5, 0),
                             glm::dvec4(-1, -1, 0.5, 1));
  // Multiplied in double and narrowed to float once.
  const glm::mat4 matrix(scaleBias * glm::translate(glm::dmat4(1.0), glm::dvec3(0.0, 0.0, 1.0)));
  std::array<uint8_t, kAtmosphereBlockASize> block{};
  // Sixteen floats in column order fill the 64 bytes exactly.
  std::memcpy(block.data(), &matrix[0][0], sizeof matrix);
  return block;
}

std::array<uint8_t, kAtmosphereBlockBSize> atmosphereBlockB(const AtmosphereConfigData& c) {
  const float floats[16] = {c.groundRadius,          c.topRadius,           c.limitRadius,
                            c.groundReflectance,     c.rayleighScattering[0], c.rayleighScattering[1],
                            c.rayleighScattering[2], c.rayleighHeight,      c.mieScattering[0],
                            c.mieScattering[1],      c.mieScattering[2],    c.mieHeight,
                            c.mieExtinction[0],      c.mieExtinction[1],    c.mieExtinction[2],
                            c.mieG};
  const int32_t ints[8] = {c.transmittanceWidth, c.transmittanceHeight, c.irradianceWidth, c.irradianceHeight,
                           c.inscatterR,         c.inscatterMu,         c.inscatterMuS,    c.inscatterNu};
  std::array<uint8_t, kAtmosphereBlockBSize> block{};
  // Floats take bytes 0 to 63 and the eight int32 bytes 64 to 95, with no padding between.
  std::memcpy(block.data(), floats, sizeof floats);
  std::memcpy(block.data() + sizeof floats, ints, sizeof ints);
  return block;
}

VXAtmosphere::VXAtmosphere(VXCache* cache) : context(cache->context) {
  const auto blockA = atmosphereBlockA();
  const auto blockB = atmosphereBlockB(config);
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  context->createDeviceLocalBuffer(cmd, uniformA, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, blockA.size(), blockA.data(),
                                   "VXAtmosphere a");
  context->createDeviceLocalBuffer(cmd, uniformB, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, blockB.size(), blockB.data(),
                                   "VXAtmosphere b");
  context->endSingleTimeCommands(cmd);

  try {
    transmittance = std::make_unique<RawTexture>(context, getResourcePath(kAtmosphereTransmittancePath),
                                                 glm::ivec2(config.transmittanceWidth, config.transmittanceHeight));
    irradiance = std::make_unique<RawTexture>(context, getResourcePath(kAtmosphereIrradiancePath),
                                              glm::ivec2(config.irradianceWidth, config.irradianceHeight));
    // Nu and mu_s are laid side by side along the width: 8 and 16 give 128 texels.
    inscatter = std::make_unique<RawTexture3D>(
        context, getResourcePath(kAtmosphereInscatterPath),
        glm::ivec2(config.inscatterNu * config.inscatterMuS, config.inscatterMu), config.inscatterR);
  } catch (...) {
    // Only the buffers need releasing: the tables made before the throw are freed by their
    // unique_ptr members as the partly built object unwinds.
    releaseBlocks();
    throw;
  }
}

void VXAtmosphere::releaseBlocks() {
  // Empty buffers are skipped, and both are left empty afterwards, so a repeated call releases
  // nothing twice.
  if (uniformA.buffer) context->destroySingleBuffer(uniformA);
  if (uniformB.buffer) context->destroySingleBuffer(uniformB);
  uniformA = VMABuffer{};
  uniformB = VMABuffer{};
}

VXAtmosphere::~VXAtmosphere() {
  // The tables are reset explicitly so they go before the uniform buffers.
  transmittance.reset();
  irradiance.reset();
  inscatter.reset();
  releaseBlocks();
}
