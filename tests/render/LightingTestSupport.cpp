/*
 * Holds the helpers the lighting tests share. The fixture borrows the process-wide window context
 * and cache in SetUp and waits for the device to go idle in TearDown. blockQuad builds a drawable
 * whose only binding is a 16-byte dynamic block. writeBlock and readBlock reach that block through
 * the current swapchain image's mapped buffer, so they must run while the frame that uses it is
 * current. randomDirectionTexture builds its texture on first use. reverseDepthProjection builds a
 * fixed projection matrix.
 */
#include "render/LightingTestSupport.h"

#include <cstring>

#include "app/Controller.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXDrawQuad.h"

namespace render_test {

void LightingFixture::SetUp() {
  ValidatedTest::SetUp();
  ctx = sharedWindowContext().context;
  cache = sharedCache().cache.get();
}

void LightingFixture::TearDown() {
  // Work recorded by a test may still be running; waiting here lets it finish before
  // ValidatedTest::TearDown checks the validation count.
  vkDeviceWaitIdle(ctx->device);
  ValidatedTest::TearDown();
}

std::unique_ptr<VXDrawable> blockQuad(VXCache* cache, const RenderPassInfo& pass, const std::string& pipeline,
                                      int32_t variant, uint32_t stages) {
  auto drawable = std::make_unique<VXDrawable>(cache, pass, pipeline, 1, quadVertexBindingDescription(),
                                               quadVertexAttributeDescriptions(), variant, false);
  drawable->addDynamicUBO_(16, "v0", stages);
  drawable->finalize();
  return drawable;
}

void writeBlock(VXDrawable& drawable, const std::string& name, const void* bytes, size_t size) {
  // Only the copy for the current swapchain image is written, and index 0 is instance 0, so a
  // later frame on another image sees its own copy.
  const uint32_t image = drawable.context->frameCommandBuffers->currentImageIndex;
  std::memcpy(drawable.dynamicUBOs.at(name)[0][image].allocInfo.pMappedData, bytes, size);
}

std::vector<float> readBlock(VXDrawable& drawable, const std::string& name, size_t floats) {
  const uint32_t image = drawable.context->frameCommandBuffers->currentImageIndex;
  const float* mapped = static_cast<const float*>(drawable.dynamicUBOs.at(name)[0][image].allocInfo.pMappedData);
  return std::vector<float>(mapped, mapped + floats);
}

PixelTexture& randomDirectionTexture() {
  // Built on the first call and never destroyed, so every later call in the process returns the
  // same texture.
  static PixelTexture* texture =
      new PixelTexture(sharedWindowContext().context,
                       glm::ivec2(kRandomDirectionTextureSize, kRandomDirectionTextureSize), randomDirectionPixels());
  return *texture;
}

// Worked example with near 0.1: a point at z = -10 gives clip z 0.1 and w 10, so depth 0.01.
glm::dmat4 reverseDepthProjection(double near) {
  glm::dmat4 p(0.0);
  p[0][0] = 1.0;
  p[1][1] = 1.0;
  p[2][3] = -1.0;  // w = distance along the view axis (the camera looks down -z)
  p[3][2] = near;  // z = near, so depth = near / distance
  return p;
}

}  // namespace render_test
