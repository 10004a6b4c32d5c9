/*
 * Builds an off-screen colour target that later passes sample: a single-sampled colour image with
 * its view and sampler, an optional depth image, an optional multisampled colour image resolved
 * into the colour image, and one render pass and framebuffer over them. The constructor settles
 * the sample count, then build makes images, views, sampler, render pass and framebuffer in that
 * order, since the framebuffer needs the pass and every view. Attachment order is colour, then
 * depth if any, then multisampled colour if any; build, createRenderPass and clearValues all rely
 * on it. destroyAll frees whichever handles are set and nulls them, serving both a failed
 * construction and the destructor.
 */
#include "render/RenderTarget.h"

#include <stdexcept>

#include "foundation/Log.h"
#include "render/VulkanContext.h"

// maxLod 0 keeps sampling on the single mip level that targetImageInfo gives every target image,
// so the linear mipmap mode has no second level to blend.
VkSamplerCreateInfo clampedTargetSamplerInfo(VkFilter minFilter, VkFilter magFilter) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = magFilter;
  info.minFilter = minFilter;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.mipLodBias = 0.0f;
  info.anisotropyEnable = VK_FALSE;
  info.maxAnisotropy = 16.0f;
  info.compareEnable = VK_FALSE;
  info.compareOp = VK_COMPARE_OP_ALWAYS;
  info.minLod = 0.0f;
  info.maxLod = 0.0f;
  // Only read with a clamp-to-border address mode, which none of the three axes uses.
  info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  return info;
}

// Every attachment starts in the undefined layout, so its earlier contents are not kept; callers
// in this file pass CLEAR or DONT_CARE as the load op.
VkAttachmentDescription attachmentDescription(VkFormat format, VkSampleCountFlagBits samples,
                                              VkAttachmentLoadOp loadOp,
                                              VkAttachmentStoreOp storeOp,
                                              VkImageLayout finalLayout) {
  VkAttachmentDescription a{};
  a.format = format;
  a.samples = samples;
  a.loadOp = loadOp;
  a.storeOp = storeOp;
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  a.finalLayout = finalLayout;
  return a;
}

std::array<VkSubpassDependency, 2> colorDependencyPair() {
  std::array<VkSubpassDependency, 2> d{};
  // The pass clears or loads its attachments, colour and depth, which an earlier pass over the
  // same target (the frame before) wrote and later passes read: the clears wait for those writes
  // (the depth's in the fragment tests) and reads. Not by region: the readers sampled texels
  // other than their own.
  d[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  d[0].dstSubpass = 0;
  // Fragment-shader and transfer stages are sources so that earlier sampling or copying of the
  // colour image finishes before the clear overwrites it; such reads need only this execution
  // wait, so the source access mask lists writes alone.
  d[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                      VK_PIPELINE_STAGE_TRANSFER_BIT;
  d[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  d[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  d[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                       VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  d[0].dependencyFlags = 0;
  // Later passes sample the colour in their fragment shaders (post chains, views) or copy it:
  // those stages wait for the colour writes and see them. A bottom-of-pipe destination alone
  // would order nothing and make no write visible.
  d[1].srcSubpass = 0;
  d[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  d[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  d[1].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT |
                      VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
  d[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  d[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_MEMORY_READ_BIT;
  // Not by region: a blur or a view samples texels other than the one each fragment wrote.
  d[1].dependencyFlags = 0;
  return d;
}

VkImageCreateInfo targetImageInfo(VkFormat format, uint32_t width, uint32_t height,
                                  VkSampleCountFlagBits samples, VkImageUsageFlags usage) {
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = samples;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return info;
}

// `call` is used only in the error message. WITHIN_BUDGET makes the allocator refuse rather than
// exceed the heap budget, and that refusal becomes the logged DeviceMemoryError.
void createTargetImage(VulkanContext* context, const VkImageCreateInfo& imageInfo, VkImage& image,
                       VmaAllocation& allocation, const char* call) {
  VmaAllocationCreateInfo finalImageBufferAllocInfo{};
  finalImageBufferAllocInfo.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
  finalImageBufferAllocInfo.usage = VMA_MEMORY_USAGE_GPU_ONLY;
  // The multisampled colour image prefers memory that need not exist until it is used.
  if (imageInfo.usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) {
    finalImageBufferAllocInfo.preferredFlags = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  }
  if (vmaCreateImage(context->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &image, &allocation,
                     nullptr) != VK_SUCCESS) {
    std::string message = std::string("FAILED TO ALLOCATE VIDEO MEMORY: ") + call;
    VXLog("ERROR:%s", message);
    throw DeviceMemoryError(message);
  }
}

// The sampler is owned by the caller; RenderTarget destroys its own in destroyAll.
VkSampler createTargetSampler(VulkanContext* context, const VkSamplerCreateInfo& info) {
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(context->device, &info, nullptr, &sampler) != VK_SUCCESS) {
    throw std::runtime_error("failed to create texture sampler!");
  }
  return sampler;
}

// A request of 1 or less never queries the device and yields VK_SAMPLE_COUNT_1_BIT; a request of 8
// becomes whatever count maxUsableSampleCount returns for 8, and only a result above 1 turns
// multisampling on.
RenderTarget::RenderTarget(VulkanContext* context_, uint32_t width_, uint32_t height_,
                           VkFormat format_, bool hasDepth_, int requestedSamples,
                           VkFilter minFilter, VkFilter magFilter)
    : width(static_cast<int32_t>(width_)), height(static_cast<int32_t>(height_)), format(format_),
      hasDepth(hasDepth_), context(context_) {
  // Built with the count the device gives: a request it rounds down to 1 sample is an ordinary
  // single-sampled target, without a multisampled image or a resolve.
  const VkSampleCountFlagBits samples = requestedSamples > 1
                                            ? context->maxUsableSampleCount(requestedSamples)
                                            : VK_SAMPLE_COUNT_1_BIT;
  multisampled = samples != VK_SAMPLE_COUNT_1_BIT;
  // Stored as an int32_t; the sample-count flag values equal the counts themselves
  // (VK_SAMPLE_COUNT_4_BIT is 4), so the casts back in createDepthResources and createRenderPass
  // recover the same flag.
  renderPassInfo.samples = samples;
  renderPassInfo.width = width;
  renderPassInfo.height = height;
  // A constructor that throws never reaches the destructor, so the catch frees the partial build
  // itself before rethrowing.
  try {
    build(minFilter, magFilter);
  } catch (...) {
    // Nothing of a half-built target may stay behind.
    destroyAll();
    throw;
  }
}

RenderTarget::~RenderTarget() { destroyAll(); }

void RenderTarget::build(VkFilter minFilter, VkFilter magFilter) {
  VkDevice device = context->device;
  // The colour image is always single-sampled: it is the one later passes sample, and with
  // multisampling it is the resolve destination.
  VkImageCreateInfo imageInfo = targetImageInfo(format, width, height, VK_SAMPLE_COUNT_1_BIT,
                                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  createTargetImage(context, imageInfo, textureImage, textureImageAllocation,
                    "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &textureImage, "
                    "&textureImageAllocation, nullptr)");
  colorView = context->createImageView(textureImage, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                       VK_IMAGE_VIEW_TYPE_2D);
  // Every entry is the same colorView handle, one per swapchain image, for code that looks views
  // up by swapchain image; no extra views are made, and destroyAll destroys colorView once and
  // then clears this vector.
  perImageViews.assign(static_cast<size_t>(context->swapchainImageCount()), colorView);

  sampler = createTargetSampler(context, clampedTargetSamplerInfo(minFilter, magFilter));
  if (hasDepth) createDepthResources();
  if (multisampled) createMsaaResources();
  // createRenderPass reads depthFormat, which createDepthResources sets, so the depth resources
  // must exist first.
  createRenderPass();

  // The order here must match the indices in createRenderPass: with depth and multisampling the
  // list is {colorView, depthView, msaaView}; without depth it is {colorView, msaaView}, where
  // msaaIndex is 1.
  std::vector<VkImageView> attachments{colorView};
  if (hasDepth) attachments.push_back(depthView);
  if (multisampled) attachments.push_back(msaaView);
  VkFramebufferCreateInfo fbInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fbInfo.renderPass = renderPassInfo.renderPass;
  fbInfo.attachmentCount = static_cast<uint32_t>(attachments.size());
  fbInfo.pAttachments = attachments.data();
  fbInfo.width = static_cast<uint32_t>(width);
  fbInfo.height = static_cast<uint32_t>(height);
  fbInfo.layers = 1;
  if (vkCreateFramebuffer(device, &fbInfo, nullptr, &framebuffer) != VK_SUCCESS) {
    throw std::runtime_error("failed to create framebuffer!");
  }
}

// The depth format comes from the context rather than a parameter, and is kept in depthFormat for
// the render pass.
void RenderTarget::createDepthResources() {
  depthFormat = context->findDepthFormat();
  // The depth image takes the pass's sample count so it matches the colour attachment it is drawn
  // with: multisampled alongside the multisampled image, single-sampled otherwise.
  VkImageCreateInfo imageInfo =
      targetImageInfo(depthFormat, width, height, static_cast<VkSampleCountFlagBits>(renderPassInfo.samples),
                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  createTargetImage(context, imageInfo, depthImage, depthImageAllocation,
                    "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &depthImage, "
                    "&depthImageAllocation, nullptr)");
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = depthImage;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = depthFormat;
  // The view covers the depth aspect only, while the barrier below takes its aspect from
  // transitionAspect for the format and layout.
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(context->device, &viewInfo, nullptr, &depthView) != VK_SUCCESS) {
    throw std::runtime_error("failed to create texture depth image view!");
  }
  // The barrier waits on nothing (top of pipe, no source access) and makes the early fragment
  // tests wait for the layout change.
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = depthImage;
  barrier.subresourceRange = {transitionAspect(depthFormat, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL),
                              0, 1, 0, 1};
  barrier.srcAccessMask = 0;
  barrier.dstAccessMask =
      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &barrier);
  context->endSingleTimeCommands(cmd);
}

void RenderTarget::createMsaaResources() {
  // TRANSIENT usage makes createTargetImage prefer lazily allocated memory; the image is never
  // stored, only resolved into the colour image.
  VkImageCreateInfo imageInfo =
      targetImageInfo(format, width, height, static_cast<VkSampleCountFlagBits>(renderPassInfo.samples),
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT);
  createTargetImage(context, imageInfo, msaaColorImage, msaaColorImageAllocation,
                    "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &msaaColorImage, "
                    "&msaaColorImageAllocation, nullptr)");
  msaaView = context->createImageView(msaaColorImage, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                      VK_IMAGE_VIEW_TYPE_2D);
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  context->transitionImageLayout(cmd, msaaColorImage, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 1, 1);
  context->endSingleTimeCommands(cmd);
}

void RenderTarget::createRenderPass() {
  const auto samples = static_cast<VkSampleCountFlagBits>(renderPassInfo.samples);
  std::vector<VkAttachmentDescription> attachments;
  // Attachment 0, the sampled colour image, ends in SHADER_READ_ONLY_OPTIMAL so later passes
  // sample it without a transition of their own. When multisampled its contents come wholly from
  // the resolve, so it is not cleared.
  attachments.push_back(attachmentDescription(
      format, VK_SAMPLE_COUNT_1_BIT,
      multisampled ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_CLEAR,
      VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  if (hasDepth) {
    // Depth is cleared every pass and discarded afterwards; nothing outside the pass reads it.
    attachments.push_back(attachmentDescription(depthFormat, samples, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                                VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL));
  }
  if (multisampled) {
    // The multisampled colour is cleared with the caller's colour and discarded; only the resolved
    // result in attachment 0 survives the pass.
    attachments.push_back(attachmentDescription(format, samples, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                                VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
  }
  // With depth the multisampled attachment is the third (index 2), without it the second (index
  // 1), matching the push order above.
  const uint32_t msaaIndex = hasDepth ? 2 : 1;
  // Drawing writes to the multisampled image when there is one, otherwise straight into attachment
  // 0.
  VkAttachmentReference colorRef{multisampled ? msaaIndex : 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference resolveRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  // Index 1 is only referenced when hasDepth, which is exactly when depth is pushed second.
  VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colorRef;
  subpass.pResolveAttachments = multisampled ? &resolveRef : nullptr;
  subpass.pDepthStencilAttachment = hasDepth ? &depthRef : nullptr;
  auto dependencies = colorDependencyPair();
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = static_cast<uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = static_cast<uint32_t>(dependencies.size());
  info.pDependencies = dependencies.data();
  // The pass lands in renderPassInfo, the value pipelines and drawables are built for.
  if (vkCreateRenderPass(context->device, &info, nullptr, &renderPassInfo.renderPass) != VK_SUCCESS) {
    throw std::runtime_error("failed to create render pass!");
  }
}

// One value per attachment in attachment order. With depth and multisampling the result is {opaque
// black, depth 0, clearColor}; without either it is {clearColor}.
std::vector<VkClearValue> RenderTarget::clearValues(const std::array<float, 4>& c) const {
  std::vector<VkClearValue> values;
  VkClearValue first{};
  if (multisampled) {
    // Attachment 0 is not cleared when multisampled, so this value is never read and only keeps
    // the positions aligned.
    first.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  } else {
    first.color = {{c[0], c[1], c[2], c[3]}};
  }
  values.push_back(first);
  if (hasDepth) {
    VkClearValue depth{};
    depth.depthStencil = {0.0f, 0};  // reverse depth: far is 0
    values.push_back(depth);
  }
  if (multisampled) {
    VkClearValue msaa{};
    msaa.color = {{c[0], c[1], c[2], c[3]}};
    values.push_back(msaa);
  }
  return values;
}

void beginTargetRenderPass(FrameCommandBuffers& frame, VkRenderPass renderPass, VkFramebuffer framebuffer,
                           int32_t width, int32_t height, const VkClearValue* clearValues, uint32_t clearValueCount,
                           int32_t layer) {
  VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  info.renderPass = renderPass;
  info.framebuffer = framebuffer;
  info.renderArea.offset = {0, 0};
  info.renderArea.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  info.clearValueCount = clearValueCount;
  info.pClearValues = clearValues;
  frame.beginRenderPass(info, layer);
  VkCommandBuffer cmd = frame.current();
  // These calls set the viewport and scissor states that pipelines take as dynamic; they apply to
  // draws recorded after the pass begins on the current command buffer.
  VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  VkRect2D scissor{{0, 0}, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}};
  vkCmdSetScissor(cmd, 0, 1, &scissor);
}

void RenderTarget::beginRenderPass(FrameCommandBuffers& frame, const std::array<float, 4>& clearColor) {
  // `values` lives until this function returns, which covers the whole beginTargetRenderPass call
  // that reads it.
  std::vector<VkClearValue> values = clearValues(clearColor);
  beginTargetRenderPass(frame, renderPassInfo.renderPass, framebuffer, width, height, values.data(),
                        static_cast<uint32_t>(values.size()));
}

// Every handle is checked before it is destroyed, so this works on a target stopped anywhere in
// build and on one already destroyed. The framebuffer goes before the views and render pass it
// refers to.
void RenderTarget::destroyAll() {
  VkDevice device = context->device;
  if (framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
  if (colorView) vkDestroyImageView(device, colorView, nullptr);
  if (textureImage) vmaDestroyImage(context->vmaAllocator, textureImage, textureImageAllocation);
  if (depthView) vkDestroyImageView(device, depthView, nullptr);
  if (depthImage) vmaDestroyImage(context->vmaAllocator, depthImage, depthImageAllocation);
  if (msaaView) vkDestroyImageView(device, msaaView, nullptr);
  if (msaaColorImage) vmaDestroyImage(context->vmaAllocator, msaaColorImage, msaaColorImageAllocation);
  if (renderPassInfo.renderPass) {
    // context->finishQueuedPipelines runs only when a render pass exists, before that pass is
    // destroyed.
    context->finishQueuedPipelines();
    vkDestroyRenderPass(device, renderPassInfo.renderPass, nullptr);
  }
  if (sampler) vkDestroySampler(device, sampler, nullptr);
  // Nulling the handles makes a second call destroy nothing.
  framebuffer = VK_NULL_HANDLE;
  colorView = depthView = msaaView = VK_NULL_HANDLE;
  textureImage = depthImage = msaaColorImage = VK_NULL_HANDLE;
  renderPassInfo.renderPass = VK_NULL_HANDLE;
  sampler = VK_NULL_HANDLE;
  // Its entries were copies of colorView, destroyed above, so none may stay behind.
  perImageViews.clear();
}
