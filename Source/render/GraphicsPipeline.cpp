/*
 * Turns pipeline descriptions into Vulkan objects: description words map to mode codes, options
 * map to fixed-function state, and each GraphicsPipeline is built in two phases, with the set
 * layout, shader modules and pipeline layout made in the constructor and the pipeline object made
 * in makePipeline. makePipeline may run on a PipelineBuilder's thread, which pops pending
 * pipelines from a deque under one mutex, marks the one it is making as inProgress, makes it
 * unlocked and signals `changed`. finish, forget and finishAll take pipelines off that queue or
 * wait on inProgress, and std::call_once ensures each pipeline is made at most once. Descriptor
 * sets are written with running binding numbers that match the layout's numbering.
 */
#include "render/GraphicsPipeline.h"

#include <algorithm>
#include <cstring>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "platform/EngineThread.h"
#include "platform/ThreadPriority.h"
#include "render/VulkanContext.h"

namespace {

// Pairs a description word with its mode code.
struct Word {
  const char* text;
  int32_t code;
};
constexpr Word kBlendWords[] = {{"premultiplied", BLEND_PREMULTIPLIED},
                                {"additive", BLEND_ADDITIVE},
                                {"treatAlphaAsColorChannel", BLEND_TREAT_ALPHA_AS_COLOR_CHANNEL},
                                {"nonPremultiplied", BLEND_NON_PREMULTIPLIED},
                                {"subtractive", BLEND_SUBTRACTIVE}};
constexpr Word kDepthWords[] = {{"disabled", DEPTH_DISABLED},
                                {"testOnly", DEPTH_TEST_ONLY},
                                {"maskOnly", DEPTH_MASK_ONLY},
                                {"testAndMask", DEPTH_TEST_AND_MASK},
                                {"testAndMaskEqual", DEPTH_TEST_AND_MASK_EQUAL}};
constexpr Word kCullWords[] = {{"disabled", CULL_DISABLED}, {"front", CULL_FRONT}, {"back", CULL_BACK}};
constexpr Word kTopologyWords[] = {
    {"triangles", TOPOLOGY_TRIANGLES}, {"points", TOPOLOGY_POINTS}, {"lines", TOPOLOGY_LINES}, {"fan", TOPOLOGY_FAN}};

// Linear, exact and case-sensitive search: "additive" gives BLEND_ADDITIVE, while "Additive" gives
// -1.
template <size_t N>
int32_t codeFor(const Word (&words)[N], const std::string& word) {
  for (const Word& w : words) {
    if (word == w.text) return w.code;
  }
  return -1;
}

// The image and buffer infos of a group of writes, kept in place until the update.
struct WriteBatch {
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<std::vector<VkDescriptorImageInfo>> images;
  std::vector<VkDescriptorBufferInfo> buffers;

  // The reserves matter: pBufferInfo points into `buffers`, so a batch must receive at most
  // recordCount adds to keep those pointers valid. Each texture's infos are an inner vector, and
  // its heap storage stays put when `images` grows.
  explicit WriteBatch(size_t recordCount) {
    writes.reserve(recordCount);
    images.reserve(recordCount);
    buffers.reserve(recordCount);
  }
  // Adds the write of `record` at `binding`; returns the binding numbers it takes.
  uint32_t add(VkDescriptorSet set, const DescriptorWriteRecord& record, uint32_t binding) {
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = binding;
    write.dstArrayElement = 0;
    if (record.isTexture) {
      // A texture record with no views writes nothing and takes no binding numbers, so the next
      // record gets this same binding.
      if (record.imageViews.empty()) return 0;
      std::vector<VkDescriptorImageInfo>& infos = images.emplace_back();
      for (VkImageView view : record.imageViews) {
        infos.push_back({record.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
      }
      write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      write.descriptorCount = static_cast<uint32_t>(infos.size());
      write.pImageInfo = infos.data();
      writes.push_back(write);
      // A texture takes as many binding numbers as it has views, matching the layout's numbering:
      // with counts 1, 3, 1 the bindings are 0, 1 and 4.
      return write.descriptorCount;
    }
    buffers.push_back({record.buffer, 0, record.range});
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.descriptorCount = 1;
    write.pBufferInfo = &buffers.back();
    writes.push_back(write);
    return 1;
  }
  void update(VkDevice device) {
    // A batch whose records all had no views makes no call at all.
    if (!writes.empty()) vkUpdateDescriptorSets(device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  }
};

}  // namespace

int32_t blendModeForWord(const std::string& word) { return codeFor(kBlendWords, word); }
int32_t depthModeForWord(const std::string& word) { return codeFor(kDepthWords, word); }
int32_t cullModeForWord(const std::string& word) { return codeFor(kCullWords, word); }
int32_t topologyModeForWord(const std::string& word) { return codeFor(kTopologyWords, word); }

// Codes outside the known ones fall to defaults: triangle list, no culling, and blending disabled
// (BLEND_NONE included). An unknown depth code disables both test and write.
PipelineFixedState pipelineFixedState(const PipelineOptions& options, const RenderPassInfo& renderPassInfo) {
  PipelineFixedState s{};

  s.inputAssembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  switch (options.topology) {
    case TOPOLOGY_POINTS: s.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST; break;
    case TOPOLOGY_LINES: s.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST; break;
    case TOPOLOGY_FAN: s.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN; break;
    default: s.inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST; break;
  }
  s.inputAssembly.primitiveRestartEnable = VK_FALSE;

  s.rasterization = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  s.rasterization.depthClampEnable = VK_FALSE;
  s.rasterization.rasterizerDiscardEnable = VK_FALSE;
  s.rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  s.rasterization.lineWidth = options.lineWidth;
  switch (options.cull) {
    case CULL_FRONT: s.rasterization.cullMode = VK_CULL_MODE_FRONT_BIT; break;
    case CULL_BACK: s.rasterization.cullMode = VK_CULL_MODE_BACK_BIT; break;
    default: s.rasterization.cullMode = VK_CULL_MODE_NONE; break;
  }
  s.rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
  s.rasterization.depthBiasEnable = VK_FALSE;

  s.multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // The sample count is cast directly: a count of 4 is VK_SAMPLE_COUNT_4_BIT, because the Vulkan
  // flag values equal their counts.
  s.multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(renderPassInfo.samples);
  s.multisample.sampleShadingEnable = VK_FALSE;
  // Alpha-to-coverage is kept only with multisampling; with 1 sample it is off whatever the
  // options say.
  s.multisample.alphaToCoverageEnable = options.alphaToCoverage && renderPassInfo.samples != 1 ? VK_TRUE : VK_FALSE;
  s.multisample.alphaToOneEnable = VK_FALSE;

  s.depthStencil = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  const int32_t d = options.depth;
  // Test is enabled for TEST_ONLY, TEST_AND_MASK and TEST_AND_MASK_EQUAL; write is enabled for
  // MASK_ONLY, TEST_AND_MASK and TEST_AND_MASK_EQUAL.
  s.depthStencil.depthTestEnable =
      d == DEPTH_TEST_ONLY || d == DEPTH_TEST_AND_MASK || d == DEPTH_TEST_AND_MASK_EQUAL ? VK_TRUE : VK_FALSE;
  s.depthStencil.depthWriteEnable =
      d == DEPTH_MASK_ONLY || d == DEPTH_TEST_AND_MASK || d == DEPTH_TEST_AND_MASK_EQUAL ? VK_TRUE : VK_FALSE;
  // Reverse depth: nearer is greater.
  s.depthStencil.depthCompareOp = d == DEPTH_TEST_AND_MASK_EQUAL ? VK_COMPARE_OP_EQUAL : VK_COMPARE_OP_GREATER_OR_EQUAL;
  s.depthStencil.depthBoundsTestEnable = VK_FALSE;
  s.depthStencil.stencilTestEnable = VK_FALSE;

  VkPipelineColorBlendAttachmentState& b = s.blendAttachment;
  b.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  b.colorBlendOp = VK_BLEND_OP_ADD;
  b.alphaBlendOp = VK_BLEND_OP_ADD;
  // Every blending case goes through this lambda, which also enables blending; only the default
  // case leaves it disabled.
  auto factors = [&b](VkBlendFactor colorSrc, VkBlendFactor colorDst, VkBlendFactor alphaSrc, VkBlendFactor alphaDst) {
    b.blendEnable = VK_TRUE;
    b.srcColorBlendFactor = colorSrc;
    b.dstColorBlendFactor = colorDst;
    b.srcAlphaBlendFactor = alphaSrc;
    b.dstAlphaBlendFactor = alphaDst;
  };
  switch (options.blendMode) {
    case BLEND_PREMULTIPLIED:
      factors(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
              VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
      break;
    case BLEND_ADDITIVE:
      // Color becomes src*srcAlpha + dst, and alpha becomes the source alpha alone.
      factors(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO);
      break;
    case BLEND_TREAT_ALPHA_AS_COLOR_CHANNEL:
      factors(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO);
      break;
    case BLEND_NON_PREMULTIPLIED:
      factors(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
              VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
      break;
    case BLEND_SUBTRACTIVE:
      factors(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
      // Reverse subtract makes color dst - src; alpha still adds, giving srcAlpha + dstAlpha*(1 -
      // srcAlpha).
      b.colorBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
      break;
    default:
      b.blendEnable = VK_FALSE;
      break;
  }

  // Sizes of 0 or less add no range, so a pipeline without push constants has an empty list.
  if (options.pushConstantsVertSize > 0) {
    s.pushConstantRanges.push_back({VK_SHADER_STAGE_VERTEX_BIT, 0, uint32_t(options.pushConstantsVertSize)});
  }
  if (options.pushConstantsFragSize > 0) {
    s.pushConstantRanges.push_back({VK_SHADER_STAGE_FRAGMENT_BIT, 0, uint32_t(options.pushConstantsFragSize)});
  }
  return s;
}

// The set layout is made first, before the shader files are even read, so the descriptor calls
// have their layout in every outcome that has one.
GraphicsPipeline::GraphicsPipeline(VulkanContext* context_, const std::string& name_,
                                   const RenderPassInfo& renderPassInfo_, const std::string& vertexShaderPath,
                                   const std::string& fragmentShaderPath,
                                   const std::vector<VkVertexInputBindingDescription>& vertexBindings_,
                                   const std::vector<VkVertexInputAttributeDescription>& vertexAttributes_,
                                   const std::vector<DescriptorBindingInfo>& bindings_, const PipelineOptions& options_,
                                   PipelineBuilder* builder_)
    : context(context_),
      bindings(bindings_),
      options(options_),
      name(name_),
      renderPassInfo(renderPassInfo_),
      vertexBindings(vertexBindings_),
      vertexAttributes(vertexAttributes_) {
  createDescriptorSetLayout();
  const std::string vertCode = getFileContents(vertexShaderPath);
  const std::string fragCode = getFileContents(fragmentShaderPath);
  if (vertCode.empty()) VXLog("Failed to load contents of shader file at path:%s", vertexShaderPath);
  if (fragCode.empty()) VXLog("Failed to load contents of shader file at path:%s", fragmentShaderPath);
  // With a shader file missing, no modules or pipeline layout are made, and `made` is set with a
  // null pipeline, so handle() returns null without waiting and makePipeline never runs.
  if (vertCode.empty() || fragCode.empty()) {
    made.store(true, std::memory_order_release);
    return;
  }
  vertModule = createShaderModule(vertCode);
  fragModule = createShaderModule(fragCode);
  PipelineFixedState fixed = pipelineFixedState(options, renderPassInfo);
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  // When the set layout failed, the pipeline layout is made with no sets; pSetLayouts is then not
  // read.
  layoutInfo.setLayoutCount = descriptorSetLayout ? 1 : 0;
  layoutInfo.pSetLayouts = &descriptorSetLayout;
  layoutInfo.pushConstantRangeCount = uint32_t(fixed.pushConstantRanges.size());
  layoutInfo.pPushConstantRanges = fixed.pushConstantRanges.data();
  if (vkCreatePipelineLayout(context->device, &layoutInfo, nullptr, &pipelineLayout) != VK_SUCCESS) {
    VXLog("failed to create pipeline layout!");
    pipelineLayout = VK_NULL_HANDLE;
  }
  // A failed piece is handled here, before the builder is stored: makePipeline logs, frees
  // whatever modules exist and sets `made`. A failed pipeline therefore never has a builder, and
  // its destructor never consults one.
  if (!pipelineLayout || !vertModule || !fragModule) {
    // Nothing to queue: what failed is known now.
    makePipeline();
    return;
  }
  // The builder is kept only for queued pipelines; waitUntilMade and the destructor use it to take
  // the pipeline back or wait for it.
  builder = builder_;
  if (builder) {
    builder->queue(this);
  } else {
    makePipeline();
  }
}

void GraphicsPipeline::makePipeline() {
  // Whether the builder's thread or an asking thread arrives first, the other blocks here until
  // this body has finished and then does nothing.
  std::call_once(makeOnce, [this] {
    if (pipelineLayout && vertModule && fragModule) {
      VkPipelineShaderStageCreateInfo stages[2] = {};
      stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
      stages[0].module = vertModule;
      stages[0].pName = "main";
      stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
      stages[1].module = fragModule;
      stages[1].pName = "main";
      VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
      vertexInput.vertexBindingDescriptionCount = uint32_t(vertexBindings.size());
      vertexInput.pVertexBindingDescriptions = vertexBindings.data();
      vertexInput.vertexAttributeDescriptionCount = uint32_t(vertexAttributes.size());
      vertexInput.pVertexAttributeDescriptions = vertexAttributes.data();
      // Viewport and scissor are dynamic, so these values are ignored; only the count of one of
      // each counts at creation.
      VkViewport viewport{0.0f, 0.0f, float(renderPassInfo.width), float(renderPassInfo.height), 0.0f, 1.0f};
      VkRect2D scissor{{0, 0}, {uint32_t(renderPassInfo.width), uint32_t(renderPassInfo.height)}};
      VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
      viewportState.viewportCount = 1;
      viewportState.pViewports = &viewport;
      viewportState.scissorCount = 1;
      viewportState.pScissors = &scissor;
      const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
      VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
      dynamicState.dynamicStateCount = 2;
      dynamicState.pDynamicStates = dynamicStates;
      // The fixed state is rebuilt here because the constructor's copy was local; colorBlend
      // points into it, so it must outlive the create call.
      PipelineFixedState fixed = pipelineFixedState(options, renderPassInfo);
      VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
      colorBlend.logicOpEnable = VK_FALSE;
      colorBlend.logicOp = VK_LOGIC_OP_COPY;
      colorBlend.attachmentCount = 1;
      colorBlend.pAttachments = &fixed.blendAttachment;
      VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
      info.stageCount = 2;
      info.pStages = stages;
      info.pVertexInputState = &vertexInput;
      info.pInputAssemblyState = &fixed.inputAssembly;
      info.pViewportState = &viewportState;
      info.pRasterizationState = &fixed.rasterization;
      info.pMultisampleState = &fixed.multisample;
      info.pDepthStencilState = &fixed.depthStencil;
      info.pColorBlendState = &colorBlend;
      info.pDynamicState = &dynamicState;
      info.layout = pipelineLayout;
      info.renderPass = renderPassInfo.renderPass;
      info.subpass = 0;
      info.basePipelineHandle = VK_NULL_HANDLE;
      if (vkCreateGraphicsPipelines(context->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
        VXLog("failed to create graphics pipeline!");
        pipeline = VK_NULL_HANDLE;
      }
    } else {
      VXLog("failed to create graphics pipeline!");
    }
    // The modules are released whether creation succeeded or not; a made pipeline no longer needs
    // them, and nulling them keeps the destructor from freeing them twice.
    if (vertModule) vkDestroyShaderModule(context->device, vertModule, nullptr);
    if (fragModule) vkDestroyShaderModule(context->device, fragModule, nullptr);
    vertModule = fragModule = VK_NULL_HANDLE;
    // `made` is set last with release, so a reader that sees true with acquire also sees the final
    // `pipeline`.
    made.store(true, std::memory_order_release);
  });
}

void GraphicsPipeline::waitUntilMade() {
  // Going through the builder takes the pipeline off the queue first, so its thread cannot pick it
  // up later.
  if (builder) {
    builder->finish(this);
  } else {
    makePipeline();
  }
}

GraphicsPipeline::~GraphicsPipeline() {
  // forget returns only when the builder's thread is not making this pipeline, so the handles
  // below are not destroyed under it.
  if (builder) builder->forget(this);
  if (pipeline) vkDestroyPipeline(context->device, pipeline, nullptr);
  if (vertModule) vkDestroyShaderModule(context->device, vertModule, nullptr);
  if (fragModule) vkDestroyShaderModule(context->device, fragModule, nullptr);
  if (pipelineLayout) vkDestroyPipelineLayout(context->device, pipelineLayout, nullptr);
  if (descriptorSetLayout) vkDestroyDescriptorSetLayout(context->device, descriptorSetLayout, nullptr);
}

// ---- The builder's thread ----

PipelineBuilder::~PipelineBuilder() { stop(); }

void PipelineBuilder::queue(GraphicsPipeline* pipeline) {
  std::lock_guard<std::mutex> lock(mutex);
  // After stop, a queued pipeline is not listed; it is made later on the asking thread when
  // handle() calls finish.
  if (stopping) return;
  pending.push_back(pipeline);
  if (!threadRunning) {
    // A thread that found the queue empty has ended (it takes the lock no more): join it here.
    if (thread.joinable()) thread.join();
    // The flag is set under the lock before the thread starts, so a second queue call meanwhile
    // starts no other thread.
    threadRunning = true;
    thread = platform::startEngineThread([this] {
      // What it makes is needed later than what the main thread, the renderer's own threads and
      // the world's load are doing meanwhile: it takes the processor time they leave.
      platform::setCurrentThreadPriority(platform::ThreadPriority::BelowNormal);
      run();
    });
  }
}

// The caller holds `mutex`. It returns false when the pipeline is not queued: the thread already
// took it, or stop or finishAll cleared it.
bool PipelineBuilder::takeQueued(GraphicsPipeline* pipeline) {
  auto found = std::find(pending.begin(), pending.end(), pipeline);
  if (found == pending.end()) return false;
  pending.erase(found);
  return true;
}

void PipelineBuilder::finish(GraphicsPipeline* pipeline) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The result is ignored: whether the pipeline was taken here or not, makePipeline below either
    // makes it or waits for the one call in progress.
    takeQueued(pipeline);
  }
  // Made here when it was queued (or left unmade by stop()); while the thread makes it, this
  // waits for that call to end.
  pipeline->makePipeline();
}

void PipelineBuilder::forget(GraphicsPipeline* pipeline) {
  std::unique_lock<std::mutex> lock(mutex);
  takeQueued(pipeline);
  // run signals `changed` after each pipeline it makes, which wakes this wait to check again.
  changed.wait(lock, [&] { return inProgress != pipeline; });
}

void PipelineBuilder::finishAll() {
  std::deque<GraphicsPipeline*> taken;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The whole queue is taken at once, so the thread finds it empty after its current pipeline
    // and ends.
    taken.swap(pending);
    changed.wait(lock, [&] { return inProgress == nullptr; });
  }
  // The taken pipelines are made on the calling thread, outside the lock.
  for (GraphicsPipeline* pipeline : taken) pipeline->makePipeline();
}

void PipelineBuilder::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The thread checks `stopping` before each pipeline, so at most the one in progress is
    // finished before the join below returns.
    stopping = true;
    pending.clear();
    changed.notify_all();
  }
  if (thread.joinable()) thread.join();
}

size_t PipelineBuilder::queuedCount() {
  std::lock_guard<std::mutex> lock(mutex);
  // A snapshot only: the thread or other callers may change the count right after.
  return pending.size();
}

void PipelineBuilder::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping && !pending.empty()) {
    GraphicsPipeline* pipeline = pending.front();
    pending.pop_front();
    inProgress = pipeline;
    // The lock is released while making, so queue, finish and forget are not held up by a slow
    // compile.
    lock.unlock();
    pipeline->makePipeline();
    lock.lock();
    inProgress = nullptr;
    changed.notify_all();
  }
  // Cleared under the lock, so the next queue call sees a stopped thread, joins it and starts a
  // new one.
  threadRunning = false;
}

VkShaderModule GraphicsPipeline::createShaderModule(const std::string& code) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // SPIR-V is a stream of 32-bit words: a length that is not a multiple of 4 is no module.
  std::vector<uint32_t> words(code.size() / 4);
  // Copying into uint32_t storage gives pCode the 4-byte alignment the string's bytes may not
  // have. A 1234-byte file gives 308 words, and 1234 % 4 = 2 rejects it before the Vulkan call.
  if (!words.empty()) std::memcpy(words.data(), code.data(), words.size() * 4);
  info.codeSize = code.size();
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (code.size() % 4 != 0 || vkCreateShaderModule(context->device, &info, nullptr, &module) != VK_SUCCESS) {
    VXLog("failed to create shader module!");
    return VK_NULL_HANDLE;
  }
  return module;
}

void GraphicsPipeline::createDescriptorSetLayout() {
  std::vector<VkDescriptorSetLayoutBinding> layoutBindings;
  uint32_t binding = 0;
  for (const DescriptorBindingInfo& info : bindings) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = binding;
    b.descriptorType = static_cast<VkDescriptorType>(info.descriptorType);
    b.descriptorCount = info.descriptorCount;
    b.stageFlags = info.stageFlags;
    b.pImmutableSamplers = nullptr;
    layoutBindings.push_back(b);
    // An entry with descriptorCount 0 still gets a layout binding but advances the number by
    // nothing, so the next entry shares its number.
    binding += info.descriptorCount;
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.flags = 0;
  info.bindingCount = uint32_t(layoutBindings.size());
  info.pBindings = layoutBindings.data();
  // On failure the layout stays null; the pipeline layout is then made without sets, and set
  // allocation reports failure.
  if (vkCreateDescriptorSetLayout(context->device, &info, nullptr, &descriptorSetLayout) != VK_SUCCESS) {
    VXLog("failed to create descriptor set layout!");
    descriptorSetLayout = VK_NULL_HANDLE;
  }
}

VkDescriptorPool GraphicsPipeline::createDescriptorPool(int32_t setCount) {
  std::vector<VkDescriptorPoolSize> sizes;
  for (const DescriptorBindingInfo& info : bindings) {
    // Each entry adds one pool size, scaled by setCount: a uniform buffer of count 1 and a sampler
    // array of count 4, with setCount 3, ask for 3 buffers and 12 samplers.
    sizes.push_back({static_cast<VkDescriptorType>(info.descriptorType), uint32_t(setCount) * info.descriptorCount});
  }
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.flags = 0;
  info.maxSets = uint32_t(setCount);
  info.poolSizeCount = uint32_t(sizes.size());
  info.pPoolSizes = sizes.data();
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(context->device, &info, nullptr, &pool) != VK_SUCCESS) {
    VXLog("failed to create descriptor pool!");
    return VK_NULL_HANDLE;
  }
  return pool;
}

std::vector<VkDescriptorSet> GraphicsPipeline::allocateDescriptorSets(
    VkDescriptorPool pool, const std::vector<std::vector<DescriptorWriteRecord>>& writeLists, int32_t count) {
  std::vector<VkDescriptorSet> sets(size_t(count), VK_NULL_HANDLE);
  // A count of 0 returns an empty vector without touching the pool.
  if (count <= 0) return sets;
  if (!allocateDescriptorSets(pool, uint32_t(count), sets.data())) return sets;
  // Sets beyond writeLists' length stay unwritten, and lists beyond `count` are ignored.
  for (size_t i = 0; i < sets.size() && i < writeLists.size(); ++i) writeDescriptorSets(sets[i], writeLists[i]);
  return sets;
}

bool GraphicsPipeline::allocateDescriptorSets(VkDescriptorPool pool, uint32_t count, VkDescriptorSet* sets) {
  // Zero sets succeed even with a null pool or set layout.
  if (count == 0) return true;
  std::vector<VkDescriptorSetLayout> layouts(count, descriptorSetLayout);
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorPool = pool;
  info.descriptorSetCount = count;
  info.pSetLayouts = layouts.data();
  // A null pool or set layout is reported the same way as a refused allocation; every out entry is
  // nulled so the caller holds no partial result.
  if (!pool || !descriptorSetLayout || vkAllocateDescriptorSets(context->device, &info, sets) != VK_SUCCESS) {
    VXLog("failed to allocate descriptor sets!");
    std::fill(sets, sets + count, VK_NULL_HANDLE);
    return false;
  }
  return true;
}

void GraphicsPipeline::writeDescriptorSets(VkDescriptorSet set, const std::vector<DescriptorWriteRecord>& records) {
  WriteBatch batch(records.size());
  uint32_t binding = 0;
  // Records buffer, texture with 2 views, buffer land at bindings 0, 1 and 3; all writes go to the
  // device in one update.
  for (const DescriptorWriteRecord& record : records) binding += batch.add(set, record, binding);
  batch.update(context->device);
}

void GraphicsPipeline::writeDescriptor(VkDescriptorSet set, const DescriptorWriteRecord& record, uint32_t binding) {
  WriteBatch batch(1);
  // The binding number this returns is not needed for a single write; a texture without views
  // writes nothing.
  batch.add(set, record, binding);
  batch.update(context->device);
}
