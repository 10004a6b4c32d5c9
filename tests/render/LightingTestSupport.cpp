#include "render/LightingTestSupport.h"

#include <cmath>
#include <cstring>

#include "foundation/Hash.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXDrawQuad.h"

namespace render_test {

std::unique_ptr<VXDrawable> blockQuad(VXCache* cache, const RenderPassInfo& pass, const std::string& pipeline,
                                      int32_t variant, uint32_t stages) {
  auto drawable = std::make_unique<VXDrawable>(cache, pass, pipeline, 1, quadVertexBindingDescription(),
                                               quadVertexAttributeDescriptions(), variant, false);
  drawable->addDynamicUBO_(16, "v0", stages);
  drawable->finalize();
  return drawable;
}

void writeBlock(VXDrawable& drawable, const std::string& name, const void* bytes, size_t size) {
  const uint32_t image = drawable.context->frameCommandBuffers->currentImageIndex;
  std::memcpy(drawable.dynamicUBOs.at(name)[0][image].allocInfo.pMappedData, bytes, size);
}

std::vector<float> readBlock(VXDrawable& drawable, const std::string& name, size_t floats) {
  const uint32_t image = drawable.context->frameCommandBuffers->currentImageIndex;
  const float* mapped = static_cast<const float*>(drawable.dynamicUBOs.at(name)[0][image].allocInfo.pMappedData);
  return std::vector<float>(mapped, mapped + floats);
}

std::vector<uint8_t> randomDirectionPixels() {
  constexpr uint32_t kSide = 2048;
  constexpr uint32_t kSeeds[4] = {48916u, 3454633u, 6753657u, 545437653u};
  std::vector<uint8_t> pixels(size_t(kSide) * kSide * 4);
  for (uint64_t i = 0; i < uint64_t(kSide) * kSide; ++i) {
    double u[4];
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t key = 4 * i + k;
      uint8_t bytes[8];
      for (int b = 0; b < 8; ++b) bytes[b] = uint8_t(key >> (8 * b));
      uint32_t hash = 0;
      murmurHash3_x86_32(bytes, 8, kSeeds[k], &hash);
      u[k] = double(hash) / 4294967295.0;
    }
    const double d[3] = {u[0] - 0.5, u[1] - 0.5, u[2] - 0.5};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double s = std::pow(u[3], 1.5);
    for (int c = 0; c < 3; ++c) {
      const double n = length > 0.0 ? d[c] / length : 0.0;
      pixels[4 * i + size_t(c)] = uint8_t(int((n * s * 0.5 + 0.5) * 255.0));
    }
    pixels[4 * i + 3] = 255;
  }
  return pixels;
}

PixelTexture& randomDirectionTexture() {
  static PixelTexture* texture =
      new PixelTexture(sharedWindowContext().context, glm::ivec2(2048, 2048), randomDirectionPixels());
  return *texture;
}

glm::dmat4 reverseDepthProjection(double near) {
  glm::dmat4 p(0.0);
  p[0][0] = 1.0;
  p[1][1] = 1.0;
  p[2][3] = -1.0;  // w = distance along the view axis (the camera looks down -z)
  p[3][2] = near;  // z = near, so depth = near / distance
  return p;
}

}  // namespace render_test
