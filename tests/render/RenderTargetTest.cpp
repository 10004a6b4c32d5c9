// Render targets on lavapipe: structure, clear values, and the resolved colour read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/TestSupport.h"
#include "foundation/Paths.h"

#include "render/RenderTestSupport.h"

namespace {

class RenderTargetTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
  }
  VulkanContext* ctx = nullptr;
};

// Reads a sampled image back through a small compute shader (render targets have no
// transfer-source use): every texel as four floats.
class TextureReader {
 public:
  explicit TextureReader(VulkanContext& ctx) : ctx(ctx) {
    std::string code;
    EXPECT_TRUE(pelmora_test::readWholeFile(getResourcePath("spv/tests/readTexture.comp.spv"), code));
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    moduleInfo.codeSize = code.size();
    moduleInfo.pCode = reinterpret_cast<const uint32_t*>(code.data());
    vkCreateShaderModule(ctx.device, &moduleInfo, nullptr, &module);
    VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = 2;
    layoutInfo.pBindings = bindings;
    vkCreateDescriptorSetLayout(ctx.device, &layoutInfo, nullptr, &setLayout);
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
    VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &setLayout;
    pipelineLayoutInfo.pushConstantRangeCount = 1;
    pipelineLayoutInfo.pPushConstantRanges = &range;
    vkCreatePipelineLayout(ctx.device, &pipelineLayoutInfo, nullptr, &pipelineLayout);
    VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                          VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
    pipelineInfo.layout = pipelineLayout;
    vkCreateComputePipelines(ctx.device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline);
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 8;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &pool);
  }
  ~TextureReader() {
    vkDeviceWaitIdle(ctx.device);
    vkDestroyPipeline(ctx.device, pipeline, nullptr);
    vkDestroyPipelineLayout(ctx.device, pipelineLayout, nullptr);
    vkDestroyDescriptorSetLayout(ctx.device, setLayout, nullptr);
    vkDestroyShaderModule(ctx.device, module, nullptr);
    // The pool goes the way every descriptor pool goes.
    ctx.destroyDescriptorPoolDeferred(pool);
  }

  // Clears `target` to `color` in a frame and returns its texels.
  std::vector<float> clearAndRead(RenderTarget& target, const std::array<float, 4>& color) {
    const size_t count = size_t(target.width) * target.height;
    VMABuffer out;
    VmaAllocationCreateInfo info{};
    info.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
    info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    ctx.createVMABuffer(count * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, info, out.buffer, out.allocation,
                        &out.allocInfo);
    VkDescriptorSet set;
    VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocInfo.descriptorPool = pool;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &setLayout;
    vkAllocateDescriptorSets(ctx.device, &allocInfo, &set);
    VkDescriptorImageInfo imageInfo{target.sampler, target.perImageViews[0],
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo bufferInfo{out.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet writes[2] = {};
    writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                 VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageInfo, nullptr, nullptr};
    writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1,
                 VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &bufferInfo, nullptr};
    vkUpdateDescriptorSets(ctx.device, 2, writes, 0, nullptr);

    EXPECT_TRUE(ctx.beginFrame());
    VkCommandBuffer cmd = ctx.frameCommandBuffers->current();
    target.beginRenderPass(*ctx.frameCommandBuffers, color);
    vkCmdEndRenderPass(cmd);
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 1, &set, 0, nullptr);
    int32_t size[2] = {target.width, target.height};
    vkCmdPushConstants(cmd, pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, size);
    vkCmdDispatch(cmd, uint32_t(target.width + 7) / 8, uint32_t(target.height + 7) / 8, 1);
    ctx.frameCommandBuffers->beginOutputRenderPass();
    vkCmdEndRenderPass(cmd);
    ctx.submitFrame();
    ctx.presentFrame();
    vkDeviceWaitIdle(ctx.device);
    const float* texels = static_cast<const float*>(out.allocInfo.pMappedData);
    std::vector<float> result(texels, texels + count * 4);
    ctx.destroySingleBuffer(out);
    return result;
  }

 private:
  VulkanContext& ctx;
  VkShaderModule module = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
};

// Every texel equals `color`.
::testing::AssertionResult allTexelsAre(const std::vector<float>& texels, const std::array<float, 4>& color) {
  for (size_t i = 0; i < texels.size(); i += 4) {
    for (int c = 0; c < 4; ++c) {
      if (std::abs(texels[i + c] - color[c]) > 1.0f / 255.0f) {
        return ::testing::AssertionFailure() << "texel " << i / 4 << " channel " << c << " is " << texels[i + c];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Lavapipe offers 1 and 4 samples: a request of 2 builds with 1 sample (no multisampled image,
// no resolve), one of 8 with 4; every pass is validation-clean and clears to the colour.
TEST_F(RenderTargetTest, ClearedTargetsReadBackTheClearColour) {
  struct Case {
    VkFormat format;
    bool depth;
    int requested;
    int samples;
  } cases[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, true, 4, 4},  {VK_FORMAT_R8G8B8A8_UNORM, false, 4, 4},
      {VK_FORMAT_R8G8B8A8_UNORM, true, 1, 1},  {VK_FORMAT_R8G8B8A8_UNORM, false, 1, 1},
      {VK_FORMAT_R8G8B8A8_UNORM, true, 2, 1},  {VK_FORMAT_R8G8B8A8_UNORM, false, 2, 1},
      {VK_FORMAT_R8G8B8A8_UNORM, true, 8, 4},  {VK_FORMAT_R8G8B8A8_UNORM, false, 8, 4},
  };
  TextureReader reader(*ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " requested " << c.requested);
    RenderTarget target(ctx, 16, 12, c.format, c.depth, c.requested, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
    EXPECT_EQ(target.renderPassInfo.samples, c.samples);
    EXPECT_EQ(target.multisampled, c.samples > 1);
    EXPECT_EQ(target.msaaView != VK_NULL_HANDLE, c.samples > 1);
    EXPECT_EQ(target.clearValues({1, 0, 0, 1}).size(), size_t(1 + c.depth + (c.samples > 1)));
    std::vector<float> texels = reader.clearAndRead(target, {1, 0, 0, 1});
    ASSERT_EQ(texels.size(), 16u * 12u * 4u);
    EXPECT_TRUE(allTexelsAre(texels, {1, 0, 0, 1}));
  }
  // The floating-point main render target resolves its 4 samples as well, beyond 1.0.
  std::vector<float> texels = reader.clearAndRead(*ctx->mainRenderTarget, {0.25f, 0.5f, 2.0f, 1});
  EXPECT_TRUE(allTexelsAre(texels, {0.25f, 0.5f, 2.0f, 1}));
}

TEST_F(RenderTargetTest, AttachmentsAndClearValues) {
  RenderTarget msaa(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 4, VK_FILTER_NEAREST, VK_FILTER_LINEAR);
  EXPECT_TRUE(msaa.multisampled);
  EXPECT_NE(msaa.msaaView, VK_NULL_HANDLE);
  EXPECT_EQ(msaa.depthView, VK_NULL_HANDLE);
  ASSERT_EQ(msaa.perImageViews.size(), size_t(ctx->swapchainImageCount()));
  for (VkImageView v : msaa.perImageViews) EXPECT_EQ(v, msaa.colorView);

  RenderTarget withDepth(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, true, 4, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  std::vector<VkClearValue> v = withDepth.clearValues({1, 0, 0, 1});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].color.float32[0], 0.0f);
  EXPECT_EQ(v[0].color.float32[3], 1.0f);
  EXPECT_EQ(v[1].depthStencil.depth, 0.0f);
  EXPECT_EQ(v[2].color.float32[0], 1.0f);

  RenderTarget single(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, true, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  EXPECT_FALSE(single.multisampled);
  v = single.clearValues({1, 0, 0, 1});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].color.float32[0], 1.0f);
  EXPECT_EQ(v[1].depthStencil.depth, 0.0f);
}

}  // namespace
