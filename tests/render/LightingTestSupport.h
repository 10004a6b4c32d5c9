#pragma once
// What the tests of the lighting targets and the post passes share: small drawables of the test
// pipelines, the random-direction texture the application builds, a fixed world for
// the SSAO pass and its reverse-depth projection. Main thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/RenderTarget.h"
#include "render/RenderTestSupport.h"
#include "render/SSAOWorld.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"

namespace render_test {

// The validated fixture over the shared window context and resource cache; the device is idle
// before the validation count is checked.
class LightingFixture : public ValidatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  VulkanContext* ctx = nullptr;
  VXCache* cache = nullptr;
};

// A finalized one-instance drawable of `pipeline` over the unit quad for `pass`, whose only
// binding is the 16-byte block "v0" read by `stages`. Each pass shape needs its own variant.
std::unique_ptr<VXDrawable> blockQuad(VXCache* cache, const RenderPassInfo& pass, const std::string& pipeline,
                                      int32_t variant, uint32_t stages);
// Writes `bytes` into the block `name` of instance 0 for the current swapchain image.
void writeBlock(VXDrawable& drawable, const std::string& name, const void* bytes, size_t size);
// The block `name` of instance 0 as the current swapchain image's buffer holds it, as floats.
std::vector<float> readBlock(VXDrawable& drawable, const std::string& name, size_t floats);

// The application's 2048 x 2048 random-direction texture, made from the application's own pixels
// once per test process.
PixelTexture& randomDirectionTexture();

// The infinite reverse-depth perspective projection with a vertical field of 90 degrees, square
// aspect and `near` plane: depth = near / distance along the view axis, 0 at infinity.
glm::dmat4 reverseDepthProjection(double near);

class FixedSSAOWorld : public SSAOWorld {
 public:
  bool ssaoSetting() const override { return ssao; }
  glm::dmat4 projectionForSSAO() const override { return projection; }
  bool ssao = true;
  glm::dmat4 projection = reverseDepthProjection(0.1);
};

}  // namespace render_test
