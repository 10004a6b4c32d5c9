/*
 * Reads images back to the CPU by sampling them in a compute shader that writes four floats per
 * texel into a mapped storage buffer. The constructor builds what every read shares: 2-D and 3-D
 * shader modules and pipelines over one pipeline layout, a one-set descriptor pool and a nearest
 * sampler. Each read runs recordRead, then finish. recordRead allocates the output buffer and the
 * pool's only set, then records a barrier and the dispatch. finish waits for the device, resets
 * the pool and copies the floats out, so only one read can be outstanding between the two calls.
 */
#include <gtest/gtest.h>

#include "render/TextureReader.h"

#include <cmath>
#include <string>

#include "common/TestSupport.h"
#include "foundation/Paths.h"

namespace render_test {

// State of one read carried from recordRead to finish: the persistently mapped readback buffer,
// the texel count width * height, and the set taken from the pool, which the pool reset in finish
// frees.
struct TextureReader::Output {
  VMABuffer buffer;
  size_t count = 0;
  VkDescriptorSet set = VK_NULL_HANDLE;
};

namespace {

// Reads a SPIR-V file from the resource folder into a string and wraps it in a shader module; a
// failed read is reported as a test failure and the function goes on to create the module either
// way. codeSize is in bytes while pCode views the same bytes as 32-bit words.
VkShaderModule loadModule(VulkanContext& ctx, const char* path) {
  std::string code;
  EXPECT_TRUE(pelmora_test::readWholeFile(getResourcePath(path), code)) << path;
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = code.size();
  info.pCode = reinterpret_cast<const uint32_t*>(code.data());
  VkShaderModule module = VK_NULL_HANDLE;
  vkCreateShaderModule(ctx.device, &info, nullptr, &module);
  return module;
}

// Builds a compute pipeline from the module's entry point named main and the shared layout, with
// no pipeline cache.
VkPipeline computePipeline(VulkanContext& ctx, VkShaderModule module, VkPipelineLayout layout) {
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                module, "main", nullptr};
  info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  vkCreateComputePipelines(ctx.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  return pipeline;
}

}  // namespace

TextureReader::TextureReader(VulkanContext& ctx) : ctx(ctx) {
  module2D = loadModule(ctx, "spv/tests/readTexture.comp.spv");
  module3D = loadModule(ctx, "spv/tests/readTexture3D.comp.spv");
  // Binding 0 is the image being read, binding 1 the output buffer; both pipelines use this one
  // layout, so the 2-D and 3-D shaders have to agree on these bindings.
  VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layoutInfo.bindingCount = 2;
  layoutInfo.pBindings = bindings;
  vkCreateDescriptorSetLayout(ctx.device, &layoutInfo, nullptr, &setLayout);
  // 16 bytes hold the four int32 values pushed by recordRead: width, height, slice z and a pad.
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayoutInfo.setLayoutCount = 1;
  pipelineLayoutInfo.pSetLayouts = &setLayout;
  pipelineLayoutInfo.pushConstantRangeCount = 1;
  pipelineLayoutInfo.pPushConstantRanges = &range;
  vkCreatePipelineLayout(ctx.device, &pipelineLayoutInfo, nullptr, &pipelineLayout);
  pipeline2D = computePipeline(ctx, module2D, pipelineLayout);
  pipeline3D = computePipeline(ctx, module3D, pipelineLayout);
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Room for exactly one set with one descriptor of each type, the single set each read allocates;
  // finish resets the pool so the next read can allocate again.
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = 2;
  poolInfo.pPoolSizes = sizes;
  vkCreateDescriptorPool(ctx.device, &poolInfo, nullptr, &pool);
  // texelFetch ignores filtering; the sampler only completes the descriptor.
  VkSamplerCreateInfo samplerInfo = clampedTargetSamplerInfo(VK_FILTER_NEAREST, VK_FILTER_NEAREST);
  // Nothing linear at all: depth formats may offer no linear filtering.
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  vkCreateSampler(ctx.device, &samplerInfo, nullptr, &sampler);
}

// Waits for the device first so no recorded read still uses these objects; the pipelines go before
// their layout and modules, and destroying the pool also frees any set still allocated from it.
TextureReader::~TextureReader() {
  vkDeviceWaitIdle(ctx.device);
  vkDestroyPipeline(ctx.device, pipeline2D, nullptr);
  vkDestroyPipeline(ctx.device, pipeline3D, nullptr);
  vkDestroyPipelineLayout(ctx.device, pipelineLayout, nullptr);
  vkDestroyDescriptorSetLayout(ctx.device, setLayout, nullptr);
  vkDestroyShaderModule(ctx.device, module2D, nullptr);
  vkDestroyShaderModule(ctx.device, module3D, nullptr);
  vkDestroySampler(ctx.device, sampler, nullptr);
  // The pool goes the way every descriptor pool goes.
  ctx.destroyDescriptorPoolDeferred(pool);
}

void TextureReader::recordRead(VkCommandBuffer cmd, VkImageView view, bool is3D, int width, int height, int z,
                               Output& out) {
  // One output texel per texel of the chosen level or slice, so a 5 x 3 read gives count 15.
  out.count = size_t(width) * size_t(height);
  VmaAllocationCreateInfo info{};
  // GPU_TO_CPU with MAPPED keeps the buffer host-visible and mapped for its whole life, so finish
  // reads pMappedData without mapping it.
  info.usage = VMA_MEMORY_USAGE_GPU_TO_CPU;
  info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
  // 16 bytes per texel for four 32-bit floats: a 256 x 128 read allocates 524288 bytes.
  ctx.createVMABuffer(out.count * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, info, out.buffer.buffer,
                      out.buffer.allocation, &out.buffer.allocInfo);
  VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocInfo.descriptorPool = pool;
  allocInfo.descriptorSetCount = 1;
  allocInfo.pSetLayouts = &setLayout;
  // Takes the pool's only set; a second recordRead before finish has reset the pool would find the
  // pool exhausted.
  vkAllocateDescriptorSets(ctx.device, &allocInfo, &out.set);
  // The descriptor declares SHADER_READ_ONLY_OPTIMAL, so the image has to be in that layout when
  // the dispatch runs.
  VkDescriptorImageInfo imageInfo{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkDescriptorBufferInfo bufferInfo{out.buffer.buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet writes[2] = {};
  writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, out.set, 0, 0, 1,
               VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageInfo, nullptr, nullptr};
  writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, out.set, 1, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
               nullptr, &bufferInfo, nullptr};
  vkUpdateDescriptorSets(ctx.device, 2, writes, 0, nullptr);

  // A global memory barrier rather than an image barrier: it changes no layout and only makes
  // earlier colour-attachment and transfer writes visible to the compute shader's reads.
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, is3D ? pipeline3D : pipeline2D);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 1, &out.set, 0, nullptr);
  // Four int32 fill the 16-byte push range; z picks the slice for the 3-D pipeline and is 0 for
  // 2-D reads.
  int32_t size[4] = {width, height, z, 0};
  vkCmdPushConstants(cmd, pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, size);
  // Divides width and height by 8, rounding up: width 5 gives 1 group and width 1024 gives 128,
  // with a single group in depth since a read covers one slice.
  vkCmdDispatch(cmd, uint32_t(width + 7) / 8, uint32_t(height + 7) / 8, 1);
}

// Waits for the whole device rather than a fence, then frees the set by resetting the pool, copies
// the floats out of the mapped buffer and destroys it, so the returned vector is the only copy
// left.
std::vector<float> TextureReader::finish(Output& out) {
  vkDeviceWaitIdle(ctx.device);
  vkResetDescriptorPool(ctx.device, pool, 0);
  const float* texels = static_cast<const float*>(out.buffer.allocInfo.pMappedData);
  // Four floats per texel: the 15 texels of a 5 x 3 read give 60 values.
  std::vector<float> result(texels, texels + out.count * 4);
  ctx.destroySingleBuffer(out.buffer);
  return result;
}

// Everything goes into the current frame's command buffer: the target's pass, the caller's draw,
// then the read once the pass has ended, since a dispatch cannot be recorded inside a render pass.
// An empty output pass completes the frame before submit and present, and finish then waits for
// the device.
std::vector<float> TextureReader::drawAndRead(RenderTarget& target, const std::array<float, 4>& clearColor,
                                              const std::function<void(VkCommandBuffer)>& draw) {
  Output out;
  EXPECT_TRUE(ctx.beginFrame());
  VkCommandBuffer cmd = ctx.frameCommandBuffers->current();
  target.beginRenderPass(*ctx.frameCommandBuffers, clearColor);
  // An empty std::function, as clearAndRead passes, records nothing, so the read returns the clear
  // colour alone.
  if (draw) draw(cmd);
  ctx.frameCommandBuffers->endRenderPass();
  recordRead(cmd, target.colorView, false, target.width, target.height, 0, out);
  ctx.frameCommandBuffers->beginOutputRenderPass();
  ctx.frameCommandBuffers->endRenderPass();
  ctx.submitFrame();
  ctx.presentFrame();
  return finish(out);
}

// Records into a one-time command buffer; the view's image must already be in
// SHADER_READ_ONLY_OPTIMAL, and finish waits for the device before the floats are read.
std::vector<float> TextureReader::readView(VkImageView view, int width, int height) {
  Output out;
  VkCommandBuffer cmd = ctx.beginSingleTimeCommands();
  recordRead(cmd, view, false, width, height, 0, out);
  ctx.endSingleTimeCommands(cmd);
  return finish(out);
}

// Makes a temporary 2-D view of one mip level of one array layer, so a single mip or cube face is
// sampled as a plain 2-D image; the view is destroyed only after readView's finish has waited for
// the device, so no recorded read still uses it.
std::vector<float> TextureReader::readLevel(VkImage image, VkFormat format, uint32_t level, uint32_t layer,
                                            int width, int height, VkImageAspectFlags aspect) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  // The range is {aspect, base level, level count, base layer, layer count}: level 8, layer 0 of a
  // 256 x 128 image selects only its 1 x 1 level.
  info.subresourceRange = {aspect, level, 1, layer, 1};
  VkImageView view = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateImageView(ctx.device, &info, nullptr, &view), VK_SUCCESS);
  std::vector<float> texels = readView(view, width, height);
  vkDestroyImageView(ctx.device, view, nullptr);
  return texels;
}

// Same path as readView but through the 3-D pipeline with z pushed, so one call returns one width
// x height slice.
std::vector<float> TextureReader::readSlice(VkImageView view3D, int width, int height, int z) {
  Output out;
  VkCommandBuffer cmd = ctx.beginSingleTimeCommands();
  recordRead(cmd, view3D, true, width, height, z, out);
  ctx.endSingleTimeCommands(cmd);
  return finish(out);
}

::testing::AssertionResult allTexelsAre(const std::vector<float>& texels, const std::array<float, 4>& color) {
  // Steps one texel of four floats at a time and stops at the first channel off by more than one
  // 8-bit step, naming the texel as i / 4.
  for (size_t i = 0; i < texels.size(); i += 4) {
    for (int c = 0; c < 4; ++c) {
      // The tolerance is 1/255, so a read of 0.5 passes against 128/255, which is about 0.502.
      if (std::abs(texels[i + c] - color[c]) > 1.0f / 255.0f) {
        return ::testing::AssertionFailure() << "texel " << i / 4 << " channel " << c << " is " << texels[i + c];
      }
    }
  }
  // An empty vector passes.
  return ::testing::AssertionSuccess();
}

}  // namespace render_test
