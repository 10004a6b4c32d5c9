#pragma once
// Graphics pipelines built from the scripts' pipeline descriptions, with the one descriptor set
// layout of each pipeline and the operations that make descriptor pools and write descriptor sets.
//
// A pipeline description is the Lua module "mainThread/shaders/<name>" returning a table:
//   vertPath, fragPath  SPIR-V files relative to "spv/" in the resources (mods may override them)
//   options             optional table of the PipelineOptions below, by member name; the four
//                       modes are words (exact, case included), the rest numbers or booleans
// The resource cache (VXCache::getPipeline) reads descriptions and owns the pipelines: a pipeline
// lives until the cache is destroyed, which destroys its objects at once (the device is idle then).
//
// Descriptor binding numbers follow the order of `bindings`: entry k is binding (sum of the
// descriptor counts of the entries before it), so with counts of 1 the numbers are 0, 1, 2, ...
// Renderers bind `pipeline`, push constants through `pipelineLayout` (both stages' ranges start at
// offset 0), and set 0 through `pipelineLayout`. Viewport and scissor are dynamic state.
//
// Build failures are logged and leave null handles; nothing throws. Callers must check `usable()`
// before drawing: a failed pipeline stays cached and is handed out again.
//
// Making the pipeline object itself is the costly part (a software device compiles the shaders
// there), so it may be left to a PipelineBuilder's thread: the constructor then makes the set
// layout, the shader modules and the pipeline layout at once and queues the rest. Everything that
// needs the pipeline object (handle(), usable()) waits for it: a pipeline still queued is made at
// once on the asking thread (and taken off the queue), one the builder's thread is making is
// waited for; either way it is made once. Apart from that hand-over, main thread only.

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "render/PipelineBuilder.h"
#include "render/RenderTarget.h"

class VulkanContext;

enum BlendMode : int32_t {
  BLEND_PREMULTIPLIED = 0,
  BLEND_ADDITIVE = 1,
  BLEND_TREAT_ALPHA_AS_COLOR_CHANNEL = 2,
  BLEND_NON_PREMULTIPLIED = 3,
  BLEND_NONE = 4,
  BLEND_SUBTRACTIVE = 5,
};
enum DepthMode : int32_t {
  DEPTH_DISABLED = 0,
  DEPTH_TEST_ONLY = 1,
  DEPTH_MASK_ONLY = 2,
  DEPTH_TEST_AND_MASK = 3,
  DEPTH_TEST_AND_MASK_EQUAL = 4,
};
enum CullMode : int32_t { CULL_DISABLED = 0, CULL_FRONT = 1, CULL_BACK = 2 };
enum TopologyMode : int32_t { TOPOLOGY_TRIANGLES = 0, TOPOLOGY_POINTS = 1, TOPOLOGY_LINES = 2, TOPOLOGY_FAN = 3 };

struct PipelineOptions {
  int32_t blendMode = BLEND_NONE;
  int32_t depth = DEPTH_DISABLED;
  int32_t cull = CULL_DISABLED;
  int32_t topology = TOPOLOGY_TRIANGLES;
  int32_t pushConstantsVertSize = 0;
  int32_t pushConstantsFragSize = 0;
  bool alphaToCoverage = false;
  float lineWidth = 1.0f;
};

// The codes of the description's words; -1 for a word that is not one of them.
int32_t blendModeForWord(const std::string& word);
int32_t depthModeForWord(const std::string& word);
int32_t cullModeForWord(const std::string& word);
int32_t topologyModeForWord(const std::string& word);

struct DescriptorBindingInfo {
  uint32_t descriptorType;  // a VkDescriptorType (uniform buffer 6, combined image sampler 1)
  uint32_t stageFlags;      // VkShaderStageFlags
  uint32_t descriptorCount;
};
static_assert(sizeof(DescriptorBindingInfo) == 12, "DescriptorBindingInfo is three 32-bit words");

// What to write into one binding of one set: a uniform buffer bound from offset 0, or a combined
// image sampler with one view per array element.
struct DescriptorWriteRecord {
  bool isTexture = false;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t range = 0;
  std::vector<VkImageView> imageViews;
  VkSampler sampler = VK_NULL_HANDLE;
};

// The fixed-function state a pipeline is built with, from its options and render pass.
struct PipelineFixedState {
  VkPipelineInputAssemblyStateCreateInfo inputAssembly;
  VkPipelineRasterizationStateCreateInfo rasterization;
  VkPipelineMultisampleStateCreateInfo multisample;
  VkPipelineDepthStencilStateCreateInfo depthStencil;
  VkPipelineColorBlendAttachmentState blendAttachment;
  std::vector<VkPushConstantRange> pushConstantRanges;
};
PipelineFixedState pipelineFixedState(const PipelineOptions& options, const RenderPassInfo& renderPassInfo);

class GraphicsPipeline {
 public:
  // Builds the set layout, then (when both shader files have contents) the shader modules, the
  // pipeline layout and the pipeline: at once without a builder, else on the builder's thread.
  // The shader paths are absolute.
  GraphicsPipeline(VulkanContext* context, const std::string& name, const RenderPassInfo& renderPassInfo,
                   const std::string& vertexShaderPath, const std::string& fragmentShaderPath,
                   const std::vector<VkVertexInputBindingDescription>& vertexBindings,
                   const std::vector<VkVertexInputAttributeDescription>& vertexAttributes,
                   const std::vector<DescriptorBindingInfo>& bindings, const PipelineOptions& options,
                   PipelineBuilder* builder = nullptr);
  // Takes the pipeline off its builder's queue (or waits while the builder's thread makes it),
  // then destroys pipeline, pipeline layout, set layout and what is left of the shader modules.
  ~GraphicsPipeline();
  GraphicsPipeline(const GraphicsPipeline&) = delete;
  GraphicsPipeline& operator=(const GraphicsPipeline&) = delete;

  // The pipeline object (null when it failed), made first when it was not yet.
  VkPipeline handle() {
    if (!made.load(std::memory_order_acquire)) waitUntilMade();
    return pipeline;
  }
  // True when pipeline, pipeline layout and set layout were all built (waits as handle() does).
  bool usable() { return handle() && pipelineLayout && descriptorSetLayout; }
  // True once the pipeline object was made (or failed); false while it waits on a builder.
  bool objectMade() const { return made.load(std::memory_order_acquire); }
  // True when the layouts were made and the pipeline object was not found failed: what descriptor
  // sets need, without waiting for the pipeline. (Only a pipeline whose layouts and shader modules
  // were all made is ever left to a builder.)
  bool layoutsUsable() const {
    return pipelineLayout && descriptorSetLayout &&
           (!made.load(std::memory_order_acquire) || pipeline != VK_NULL_HANDLE);
  }

  // A pool for `setCount` sets of this pipeline's layout (null after "failed to create
  // descriptor pool!").
  VkDescriptorPool createDescriptorPool(int32_t setCount);
  // `count` sets of this layout from `pool`, set i written from writeLists[i]. After "failed to
  // allocate descriptor sets!" the sets are null and nothing is written.
  std::vector<VkDescriptorSet> allocateDescriptorSets(VkDescriptorPool pool,
                                                      const std::vector<std::vector<DescriptorWriteRecord>>& writeLists,
                                                      int32_t count);
  // `count` sets of this layout from `pool` in one allocation, into sets[0..count), unwritten.
  // After "failed to allocate descriptor sets!" they are null and the answer is false.
  bool allocateDescriptorSets(VkDescriptorPool pool, uint32_t count, VkDescriptorSet* sets);
  // Writes each record at the running binding number (a texture advances it by its view count,
  // a buffer by 1), all in one update.
  void writeDescriptorSets(VkDescriptorSet set, const std::vector<DescriptorWriteRecord>& records);
  // Writes one record at `binding`, array element 0 on.
  void writeDescriptor(VkDescriptorSet set, const DescriptorWriteRecord& record, uint32_t binding);

  VkShaderModule createShaderModule(const std::string& code);
  void createDescriptorSetLayout();

  VulkanContext* context;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptorSetLayout = VK_NULL_HANDLE;
  std::vector<DescriptorBindingInfo> bindings;
  // The options it was built with (from its description).
  PipelineOptions options;
  std::string name;

 private:
  friend class PipelineBuilder;
  // Makes the pipeline object from the kept state and releases the shader modules; once.
  void makePipeline();
  void waitUntilMade();

  VkPipeline pipeline = VK_NULL_HANDLE;
  // What makePipeline reads; kept from the constructor until then.
  RenderPassInfo renderPassInfo;
  std::vector<VkVertexInputBindingDescription> vertexBindings;
  std::vector<VkVertexInputAttributeDescription> vertexAttributes;
  VkShaderModule vertModule = VK_NULL_HANDLE;
  VkShaderModule fragModule = VK_NULL_HANDLE;
  PipelineBuilder* builder = nullptr;
  // makePipeline runs once whoever calls it (later and concurrent callers wait for that one);
  // `made` is set (release) once `pipeline` holds its final value.
  std::once_flag makeOnce;
  std::atomic<bool> made{false};
};

