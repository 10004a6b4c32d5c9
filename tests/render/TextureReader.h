#pragma once
// Reads sampled images back through small compute shaders (render targets and textures have no
// transfer-source use): every texel as four floats, row 0 first. Main thread; each read waits for
// the device.

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <array>
#include <functional>
#include <vector>

#include "render/RenderTarget.h"
#include "render/VulkanContext.h"

namespace render_test {

class TextureReader {
 public:
  explicit TextureReader(VulkanContext& ctx);
  ~TextureReader();
  TextureReader(const TextureReader&) = delete;
  TextureReader& operator=(const TextureReader&) = delete;

  // In one frame: begins `target`'s pass cleared to `clearColor`, records `draw` inside it, ends
  // the pass, and reads the resolved colour.
  std::vector<float> drawAndRead(RenderTarget& target, const std::array<float, 4>& clearColor,
                                 const std::function<void(VkCommandBuffer)>& draw);
  std::vector<float> clearAndRead(RenderTarget& target, const std::array<float, 4>& color) {
    return drawAndRead(target, color, {});
  }

  // Level 0 of a 2-D view in SHADER_READ_ONLY_OPTIMAL.
  std::vector<float> readView(VkImageView view, int width, int height);
  // One level of one layer of a 2-D or cube image in SHADER_READ_ONLY_OPTIMAL (through a view of
  // its own); width and height are the level's.
  std::vector<float> readLevel(VkImage image, VkFormat format, uint32_t level, uint32_t layer, int width,
                               int height);
  // Slice z of a 3-D view.
  std::vector<float> readSlice(VkImageView view3D, int width, int height, int z);

 private:
  struct Output;
  // Writes the set for `view`, records the dispatch into `cmd` (after a barrier that makes colour
  // and transfer writes visible to the shader).
  void recordRead(VkCommandBuffer cmd, VkImageView view, bool is3D, int width, int height, int z, Output& out);
  std::vector<float> finish(Output& out);

  VulkanContext& ctx;
  VkShaderModule module2D = VK_NULL_HANDLE;
  VkShaderModule module3D = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkPipeline pipeline2D = VK_NULL_HANDLE;
  VkPipeline pipeline3D = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
};

// Every texel equals `color` within one 8-bit step.
::testing::AssertionResult allTexelsAre(const std::vector<float>& texels, const std::array<float, 4>& color);

}  // namespace render_test
