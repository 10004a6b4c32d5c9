/*
 * Builds the off-screen Vulkan targets of the lighting passes: a sampled depth map, a colour
 * target whose drawing is copied into a sampled image, a cube capture with its own depth, an array
 * of shadow cascade depths, and a cube map with a chain of levels. Each constructor fills the
 * sizes and a single-sample pass record, then runs build under buildOrDestroy, so a throw tears
 * down whatever was already made. build makes images, views, samplers, one render pass and its
 * framebuffers, and destroyAll releases framebuffers first and each image after its views, nulling
 * every handle so it can run twice. Cube and layered targets draw all layers in one multiview pass
 * with one framebuffer, or, when layerByLayer is set, each layer through its own framebuffer over
 * a one-layer view.
 */
#include "render/LightingTargets.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "render/CubeFaceDraws.h"
#include "render/FrameCommandBuffers.h"
#include "render/VulkanContext.h"

namespace {

// The text of each image-creating call goes to createTargetImage together with the image and
// allocation that call fills.
constexpr const char* kDepthImageCall =
    "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &depthImage, "
    "&depthImageAllocation, nullptr)";
constexpr const char* kTextureImageCall =
    "vmaCreateImage(vulkan->vmaAllocator, &imageInfo, &finalImageBufferAllocInfo, &textureImage, "
    "&textureImageAllocation, nullptr)";
constexpr const char* kRenderToImageCall =
    "vmaCreateImage(vulkan->vmaAllocator, &renderToImageInfo, &finalImageBufferAllocInfo, &renderToTextureImage, "
    "&renderToTextureImageAllocation, nullptr)";
constexpr const char* kRenderWithImageCall =
    "vmaCreateImage(vulkan->vmaAllocator, &renderWithImageInfo, &finalImageBufferAllocInfo, "
    "&renderWithTextureImage, &renderWithTextureImageAllocation, nullptr)";

// Failure messages for createView, which throws the one it is given.
constexpr const char* kViewFailure = "failed to create texture image view!";
constexpr const char* kDepthViewFailure = "failed to create texture depth image view!";

// The six faces of a cube and the cascade layers are the views of one multiview pass, unless the
// target is drawn layer by layer (view mask 0: passes of one view without multiview).
uint32_t layeredViewMask(uint32_t layers, bool layerByLayer) { return layerByLayer ? 0 : (1u << layers) - 1; }

// Views one level range and one layer range of `image`; the caller chooses the message, so colour
// and depth views can report different errors.
VkImageView createView(VkDevice device, VkImage image, VkImageViewType type, VkFormat format,
                       VkImageAspectFlags aspect, uint32_t baseLevel, uint32_t levelCount, uint32_t baseLayer,
                       uint32_t layerCount, const char* failure) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = type;
  info.format = format;
  info.subresourceRange = {aspect, baseLevel, levelCount, baseLayer, layerCount};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) throw std::runtime_error(failure);
  return view;
}

// One subpass of at most one colour and one depth attachment, with `dependencies`, and, for a
// non-zero view mask, the multiview information of that mask (correlated as a whole).
VkRenderPass createRenderPass(VkDevice device, const std::vector<VkAttachmentDescription>& attachments,
                              const VkAttachmentReference* colour, const VkAttachmentReference* depth,
                              const std::array<VkSubpassDependency, 2>& dependencies, uint32_t viewMask) {
  // The subpass keeps pointers to the caller's references, which must live until
  // vkCreateRenderPass returns; a null colour pointer gives a depth-only pass, as the depth and
  // shadow targets use.
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = colour ? 1 : 0;
  subpass.pColorAttachments = colour;
  subpass.pDepthStencilAttachment = depth;
  // The multiview structure points at the local viewMask and is chained only for a non-zero mask;
  // the correlation mask is that same mask, declaring all views spatially correlated.
  VkRenderPassMultiviewCreateInfo multiview{VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO};
  multiview.subpassCount = 1;
  multiview.pViewMasks = &viewMask;
  multiview.correlationMaskCount = 1;
  multiview.pCorrelationMasks = &viewMask;
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.pNext = viewMask ? &multiview : nullptr;
  info.attachmentCount = static_cast<uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  // Both dependencies of the pair are always passed: the one from outside into the subpass and the
  // one out of it.
  info.dependencyCount = static_cast<uint32_t>(dependencies.size());
  info.pDependencies = dependencies.data();
  VkRenderPass renderPass = VK_NULL_HANDLE;
  if (vkCreateRenderPass(device, &info, nullptr, &renderPass) != VK_SUCCESS) {
    throw std::runtime_error("failed to create render pass!");
  }
  return renderPass;
}

// A framebuffer over `attachments` in the order of the render pass attachments; the signed sizes
// of the targets are reinterpreted as unsigned.
VkFramebuffer createFramebuffer(VkDevice device, VkRenderPass renderPass, const std::vector<VkImageView>& attachments,
                                int32_t width, int32_t height) {
  VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  info.renderPass = renderPass;
  info.attachmentCount = static_cast<uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.width = static_cast<uint32_t>(width);
  info.height = static_cast<uint32_t>(height);
  info.layers = 1;  // multiview passes address their layers through the views, the others draw one
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (vkCreateFramebuffer(device, &info, nullptr, &framebuffer) != VK_SUCCESS) {
    throw std::runtime_error("failed to create framebuffer!");
  }
  return framebuffer;
}

// A 2-D image of the target shape with `layers` layers and `levels` levels; a cube when `cube`.
VkImageCreateInfo layeredImageInfo(VkFormat format, int32_t width, int32_t height, uint32_t levels, uint32_t layers,
                                   bool cube, VkImageUsageFlags usage) {
  // targetImageInfo supplies the rest of a single-sample 2-D target; only levels, layers and the
  // cube flag are set here, so a cube target must itself ask for six layers and square sizes.
  VkImageCreateInfo info =
      targetImageInfo(format, uint32_t(width), uint32_t(height), VK_SAMPLE_COUNT_1_BIT, usage);
  info.mipLevels = levels;
  info.arrayLayers = layers;
  // Without this flag the CUBE views later made from the image would not be allowed by Vulkan.
  if (cube) info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  return info;
}

// Moves every layer of a freshly made depth image into DEPTH_STENCIL_ATTACHMENT_OPTIMAL, in a
// one-time command buffer that is waited for.
void prepareDepthImage(VulkanContext* context, VkImage image, VkFormat format, uint32_t layers) {
  // The wait in endSingleTimeCommands means the first render pass already finds the image in the
  // attachment layout.
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  // The 1 is the level count; `layers` covers every array layer: one for the plain depth target,
  // six for the cube depth, the cascade count for shadows.
  context->transitionImageLayout(cmd, image, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 1, layers);
  context->endSingleTimeCommands(cmd);
}

// Throws with the target name and both sizes, for example "CubeCaptureTarget of 256 x 128: cube
// faces must be square".
void requireSquare(const char* target, int32_t width, int32_t height) {
  if (width != height) {
    throw std::runtime_error(fmt::format("{} of {} x {}: cube faces must be square", target, width, height));
  }
}

// The clamped target sampler with linear filters, for a depth format that the GPU can filter
// linearly; otherwise with nearest filters and mipmap mode (a linear sampler on such a format is
// invalid when not comparing).
VkSamplerCreateInfo depthSamplerInfo(VulkanContext* context, VkFormat format) {
  if (context->formatProperties(format).optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) {
    return clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  }
  // Both filters and the mipmap mode are nearest, so no part of the sampler asks for linear
  // filtering of this format.
  VkSamplerCreateInfo info = clampedTargetSamplerInfo(VK_FILTER_NEAREST, VK_FILTER_NEAREST);
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  return info;
}

// The pass information of a single-sampled target, its render pass still to be made.
RenderPassInfo singleSamplePass(uint32_t width, uint32_t height) {
  // Braced in the order render pass, sample count, width, height; build fills the render pass
  // later.
  return {VK_NULL_HANDLE, VK_SAMPLE_COUNT_1_BIT, int32_t(width), int32_t(height)};
}

// Runs `build`; when it throws, `destroy` takes away what it had made before the error goes on.
void buildOrDestroy(const std::function<void()>& build, const std::function<void()>& destroy) {
  // The error is rethrown unchanged after cleanup, so the constructor still fails; since a
  // destructor does not run for a failed constructor, `destroy` is the only cleanup of a partial
  // build.
  try {
    build();
  } catch (...) {
    destroy();
    throw;
  }
}

VkSubpassDependency byRegion(uint32_t srcSubpass, uint32_t dstSubpass, VkPipelineStageFlags srcStages,
                             VkPipelineStageFlags dstStages, VkAccessFlags srcAccess, VkAccessFlags dstAccess) {
  // VK_DEPENDENCY_BY_REGION_BIT lets each framebuffer region go on as soon as its own part is
  // done, instead of waiting on the whole image.
  return {srcSubpass, dstSubpass, srcStages, dstStages, srcAccess, dstAccess, VK_DEPENDENCY_BY_REGION_BIT};
}

// Destroys a handle once and nulls it, so destroyAll can run over a partly built target, and again
// from the destructor, without releasing anything twice.
template <typename Handle, typename Destroy>
void destroyHandle(Handle& handle, Destroy destroy) {
  if (handle != VK_NULL_HANDLE) destroy(handle);
  handle = VK_NULL_HANDLE;
}

}  // namespace

// Dependencies for passes whose single depth attachment is sampled later, used by the depth target
// and the shadow cascades.
std::array<VkSubpassDependency, 2> depthDependencyPair() {
  const VkAccessFlags depthAccess =
      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  const VkPipelineStageFlags fragmentTests =
      VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  // Shaders sample these depths in both stages: the particles read the wide shadow cascade in
  // their vertex shader.
  const VkPipelineStageFlags samplingShaders =
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  // In: the clear waits for the depth writes of the pass before over the same target and for the
  // shaders that sampled it (anywhere: not by region). Out: the shaders that sample the depth wait
  // for its writes (anywhere as well: a vertex shader is no framebuffer region).
  VkSubpassDependency in{VK_SUBPASS_EXTERNAL,
                         0,
                         fragmentTests | samplingShaders,
                         fragmentTests,
                         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                         depthAccess,
                         0};
  // Out: the fragment-test reads and writes of the depth are made visible to shader reads in the
  // vertex and fragment stages, with no region flag.
  VkSubpassDependency out{0, VK_SUBPASS_EXTERNAL, fragmentTests, samplingShaders, depthAccess,
                          VK_ACCESS_SHADER_READ_BIT, 0};
  return {in, out};
}

// Used by the ping-pong target, whose colour is copied out after each pass: the colour writes of a
// pass wait for the transfer that last read the image, and the transfer after the pass waits for
// those writes.
std::array<VkSubpassDependency, 2> transferDependencyPair() {
  return {byRegion(VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT),
          byRegion(0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT)};
}

// ---------------------------------------------------------------------------------------------
// DepthRenderTarget

DepthRenderTarget::DepthRenderTarget(VulkanContext* context_, uint32_t width_, uint32_t height_)
    : renderPassInfo(singleSamplePass(width_, height_)), width(int32_t(width_)), height(int32_t(height_)),
      context(context_) {
  // build runs in the body, after the initialiser list has set width, height and context, which
  // build reads.
  buildOrDestroy([this] { build(); }, [this] { destroyAll(); });
}

// The same destroyAll also serves as the failure path of the constructor; it is harmless on
// handles already nulled.
DepthRenderTarget::~DepthRenderTarget() { destroyAll(); }

void DepthRenderTarget::build() {
  VkDevice device = context->device;
  // Unlike a RenderTarget's depth, this one is sampled after its pass.
  depthFormat = context->findSupportedFormat(
      {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT}, VK_IMAGE_TILING_OPTIMAL,
      VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT);
  // The sampler is made after depthFormat because depthSamplerInfo picks linear or nearest
  // filtering from the features of that format.
  sampler = createTargetSampler(context, depthSamplerInfo(context, depthFormat));
  VkImageCreateInfo imageInfo = layeredImageInfo(
      depthFormat, width, height, 1, 1, false, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  // createTargetImage fills depthImage and depthImageAllocation together; destroyAll frees them as
  // a pair.
  createTargetImage(context, imageInfo, depthImage, depthImageAllocation, kDepthImageCall);
  depthView = createView(device, depthImage, VK_IMAGE_VIEW_TYPE_2D, depthFormat, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0,
                         1, kViewFailure);
  // The pass starts from the attachment layout set here and, through its final layout, leaves the
  // depth in SHADER_READ_ONLY_OPTIMAL.
  prepareDepthImage(context, depthImage, depthFormat, 1);
  // One entry per swapchain image, all the same view, since every frame uses the one depth image.
  perImageViews.assign(size_t(context->swapchainImageCount()), depthView);

  // Cleared on load and stored, so the depth survives the pass for sampling; the final layout lets
  // shaders read it right after.
  const std::vector<VkAttachmentDescription> attachments{
      attachmentDescription(depthFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                            VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
  const VkAttachmentReference depthRef{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  renderPassInfo.renderPass =
      createRenderPass(device, attachments, nullptr, &depthRef, depthDependencyPair(), 0);
  framebuffer = createFramebuffer(device, renderPassInfo.renderPass, {depthView}, width, height);
}

// Releases framebuffer, view and image before the render pass and sampler; since each step skips
// null handles, this works on a build that stopped anywhere.
void DepthRenderTarget::destroyAll() {
  VkDevice device = context->device;
  destroyHandle(framebuffer, [&](VkFramebuffer h) { vkDestroyFramebuffer(device, h, nullptr); });
  destroyHandle(depthView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(depthImage, [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, depthImageAllocation); });
  // The context finishes its queued pipelines before the render pass is destroyed, and only when
  // there is a pass, so a build that failed early does not wait.
  if (renderPassInfo.renderPass) context->finishQueuedPipelines();
  destroyHandle(renderPassInfo.renderPass, [&](VkRenderPass h) { vkDestroyRenderPass(device, h, nullptr); });
  destroyHandle(sampler, [&](VkSampler h) { vkDestroySampler(device, h, nullptr); });
  perImageViews.clear();
}

// ---------------------------------------------------------------------------------------------
// PingPongRenderTarget

PingPongRenderTarget::PingPongRenderTarget(VulkanContext* context_, uint32_t width_, uint32_t height_)
    : renderPassInfo(singleSamplePass(width_, height_)), width(int32_t(width_)), height(int32_t(height_)),
      context(context_) {
  buildOrDestroy([this] { build(); }, [this] { destroyAll(); });
}

PingPongRenderTarget::~PingPongRenderTarget() { destroyAll(); }

void PingPongRenderTarget::build() {
  VkDevice device = context->device;
  // The image drawn into: a colour attachment and a copy source, never sampled.
  VkImageCreateInfo renderToImageInfo = layeredImageInfo(
      format, width, height, 1, 1, false, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  createTargetImage(context, renderToImageInfo, renderToTextureImage, renderToTextureImageAllocation,
                    kRenderToImageCall);
  renderToView = context->createImageView(renderToTextureImage, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                          VK_IMAGE_VIEW_TYPE_2D);
  // The image shaders sample: a copy destination filled from the render-to image.
  VkImageCreateInfo renderWithImageInfo = layeredImageInfo(
      format, width, height, 1, 1, false, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  createTargetImage(context, renderWithImageInfo, renderWithTextureImage, renderWithTextureImageAllocation,
                    kRenderWithImageCall);
  renderWithView = context->createImageView(renderWithTextureImage, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, 1,
                                            VK_IMAGE_VIEW_TYPE_2D);
  // The per-image views all point at the sampled image, not at the one drawn into.
  perImageViews.assign(size_t(context->swapchainImageCount()), renderWithView);
  sampler = createTargetSampler(context, clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR));

  // The final layout TRANSFER_SRC_OPTIMAL leaves the drawn image ready to be copied right after
  // the pass, as the out dependency of transferDependencyPair expects.
  const std::vector<VkAttachmentDescription> attachments{
      attachmentDescription(format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)};
  const VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  renderPassInfo.renderPass =
      createRenderPass(device, attachments, &colourRef, nullptr, transferDependencyPair(), 0);
  framebuffer = createFramebuffer(device, renderPassInfo.renderPass, {renderToView}, width, height);

  // The sampled image is valid (with undefined contents) before the first blit reaches it.
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  context->transitionImageLayout(cmd, renderWithTextureImage, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
  context->endSingleTimeCommands(cmd);
}

// Both images are released after their views and the framebuffer; the render pass waits for the
// queued pipelines as in the other targets.
void PingPongRenderTarget::destroyAll() {
  VkDevice device = context->device;
  destroyHandle(framebuffer, [&](VkFramebuffer h) { vkDestroyFramebuffer(device, h, nullptr); });
  destroyHandle(renderToView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(renderToTextureImage,
                [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, renderToTextureImageAllocation); });
  destroyHandle(renderWithView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(renderWithTextureImage,
                [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, renderWithTextureImageAllocation); });
  if (renderPassInfo.renderPass) context->finishQueuedPipelines();
  destroyHandle(renderPassInfo.renderPass, [&](VkRenderPass h) { vkDestroyRenderPass(device, h, nullptr); });
  destroyHandle(sampler, [&](VkSampler h) { vkDestroySampler(device, h, nullptr); });
  perImageViews.clear();
}

// ---------------------------------------------------------------------------------------------
// CubeCaptureTarget

CubeCaptureTarget::CubeCaptureTarget(VulkanContext* context_, uint32_t width_, uint32_t height_)
    : CubeCaptureTarget(context_, width_, height_, cubeFacesDrawnOneByOne(context_->physicalDevice)) {}

// The three-argument constructors take layerByLayer from cubeFacesDrawnOneByOne for the physical
// device; this one receives it directly.
CubeCaptureTarget::CubeCaptureTarget(VulkanContext* context_, uint32_t width_, uint32_t height_, bool layerByLayer_)
    : renderPassInfo(singleSamplePass(width_, height_)), width(int32_t(width_)), height(int32_t(height_)),
      context(context_), layerByLayer(layerByLayer_) {
  // Checked before build, so no Vulkan object exists yet when a non-square size is refused.
  requireSquare("CubeCaptureTarget", width, height);
  buildOrDestroy([this] { build(); }, [this] { destroyAll(); });
}

CubeCaptureTarget::~CubeCaptureTarget() { destroyAll(); }

void CubeCaptureTarget::build() {
  VkDevice device = context->device;
  const VkFormat colourFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
  // Six layers with the cube flag, sampled through a cube view and drawn as a colour attachment.
  VkImageCreateInfo imageInfo = layeredImageInfo(colourFormat, width, height, 1, 6, true,
                                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  createTargetImage(context, imageInfo, textureImage, textureImageAllocation, kTextureImageCall);
  cubeView = createView(device, textureImage, VK_IMAGE_VIEW_TYPE_CUBE, colourFormat, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                        0, 6, kViewFailure);
  // Every swapchain image gets the same cube view.
  perImageViews.assign(size_t(context->swapchainImageCount()), cubeView);
  sampler = createTargetSampler(context, clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR));
  // Must run before the attachment list below, which reads depthFormat.
  createDepthResources();

  // The colour ends in SHADER_READ_ONLY_OPTIMAL for sampling through cubeView; the depth is
  // cleared and not stored, serving only the depth test inside the pass.
  const std::vector<VkAttachmentDescription> attachments{
      attachmentDescription(colourFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                            VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
      attachmentDescription(depthFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                            VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL)};
  const VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  const VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  // With multiview the mask has one bit per face: for six faces (1u << 6) - 1 gives 63, binary
  // 111111, and one pass draws all of them; in layer-by-layer mode the mask is 0.
  renderPassInfo.renderPass = createRenderPass(device, attachments, &colourRef, &depthRef, colorDependencyPair(),
                                               layeredViewMask(CUBE_FACE_VIEWS, layerByLayer));
  if (!layerByLayer) {
    // Multiview: one framebuffer over the six-layer colour and depth cube views, whose layers the
    // views of the pass address.
    framebuffers.push_back(createFramebuffer(device, renderPassInfo.renderPass, {cubeView, depthView}, width, height));
    return;
  }
  // Layer by layer: each face gets a one-layer colour view and a one-layer depth view and a
  // framebuffer of its own, six framebuffers in face order.
  for (uint32_t face = 0; face < CUBE_FACE_VIEWS; ++face) {
    faceAttachmentViews.push_back(createView(device, textureImage, VK_IMAGE_VIEW_TYPE_2D, colourFormat,
                                             VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, face, 1, kViewFailure));
    faceAttachmentViews.push_back(createView(device, depthImage, VK_IMAGE_VIEW_TYPE_2D, depthFormat,
                                             VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, face, 1, kDepthViewFailure));
    // faceAttachmentViews holds colour then depth for each face, so after the two pushes the pair
    // sits at last - 2 and last - 1; for face 2 these are indices 4 and 5.
    const size_t last = faceAttachmentViews.size();
    framebuffers.push_back(createFramebuffer(device, renderPassInfo.renderPass,
                                             {faceAttachmentViews[last - 2], faceAttachmentViews[last - 1]}, width,
                                             height));
  }
}

// The capture depth has attachment usage only, no sampled bit, since nothing reads it after the
// pass.
void CubeCaptureTarget::createDepthResources() {
  depthFormat = context->findDepthFormat();
  VkImageCreateInfo imageInfo =
      layeredImageInfo(depthFormat, width, height, 1, 6, true, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  createTargetImage(context, imageInfo, depthImage, depthImageAllocation, kDepthImageCall);
  depthView = createView(context->device, depthImage, VK_IMAGE_VIEW_TYPE_CUBE, depthFormat, VK_IMAGE_ASPECT_DEPTH_BIT,
                         0, 1, 0, 6, kDepthViewFailure);
  // All six layers move to the attachment layout, which the depth attachment then keeps as its
  // final layout.
  prepareDepthImage(context, depthImage, depthFormat, 6);
}

// Index 0 clears attachment 0, the colour, to opaque black; index 1 clears attachment 1, the
// depth.
std::array<VkClearValue, 2> CubeCaptureTarget::clearValues() const {
  std::array<VkClearValue, 2> values{};
  values[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  values[1].depthStencil = {0.0f, 0};  // reverse depth: far is 0
  return values;
}

void CubeCaptureTarget::recordPasses(FrameCommandBuffers& frame, const std::function<void()>& draw) {
  const std::array<VkClearValue, 2> values = clearValues();
  // recordLayeredPasses receives all framebuffers: one in multiview mode, one per face otherwise.
  recordLayeredPasses(frame, renderPassInfo.renderPass, framebuffers, width, height, values.data(),
                      uint32_t(values.size()), draw);
}

// Framebuffers go before the views they use and views before their images; the vectors are emptied
// only after every handle in them is released.
void CubeCaptureTarget::destroyAll() {
  VkDevice device = context->device;
  for (VkFramebuffer& framebuffer : framebuffers) {
    destroyHandle(framebuffer, [&](VkFramebuffer h) { vkDestroyFramebuffer(device, h, nullptr); });
  }
  for (VkImageView& view : faceAttachmentViews) {
    destroyHandle(view, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  }
  destroyHandle(cubeView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(textureImage, [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, textureImageAllocation); });
  destroyHandle(depthView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(depthImage, [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, depthImageAllocation); });
  if (renderPassInfo.renderPass) context->finishQueuedPipelines();
  destroyHandle(renderPassInfo.renderPass, [&](VkRenderPass h) { vkDestroyRenderPass(device, h, nullptr); });
  destroyHandle(sampler, [&](VkSampler h) { vkDestroySampler(device, h, nullptr); });
  perImageViews.clear();
  framebuffers.clear();
  faceAttachmentViews.clear();
}

// ---------------------------------------------------------------------------------------------
// ShadowMapArrayTarget

ShadowMapArrayTarget::ShadowMapArrayTarget(VulkanContext* context_, uint32_t width_, uint32_t height_)
    : ShadowMapArrayTarget(context_, width_, height_, cubeFacesDrawnOneByOne(context_->physicalDevice)) {}

ShadowMapArrayTarget::ShadowMapArrayTarget(VulkanContext* context_, uint32_t width_, uint32_t height_,
                                           bool layerByLayer_)
    : renderPassInfo(singleSamplePass(width_, height_)), width(int32_t(width_)), height(int32_t(height_)),
      context(context_), layerByLayer(layerByLayer_) {
  // Sized before build, so build can write each layer view by index and destroyAll can walk the
  // vector even if build stopped early.
  layerViews.assign(SHADOW_CASCADE_LAYERS, VK_NULL_HANDLE);
  buildOrDestroy([this] { build(); }, [this] { destroyAll(); });
}

ShadowMapArrayTarget::~ShadowMapArrayTarget() { destroyAll(); }

void ShadowMapArrayTarget::build() {
  VkDevice device = context->device;
  // A comparing sampler: with compareEnable and LESS, a fetch returns the filtered result of
  // comparing a reference value with the stored depths rather than the depths.
  VkSamplerCreateInfo compareInfo = clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  compareInfo.compareEnable = VK_TRUE;
  compareInfo.compareOp = VK_COMPARE_OP_LESS;
  compareSampler = createTargetSampler(context, compareInfo);
  depthFormat = context->findDepthFormat();
  // A second, plain sampler for reading the raw depths, filtered as the format permits.
  sampler = createTargetSampler(context, depthSamplerInfo(context, depthFormat));

  const uint32_t layers = SHADOW_CASCADE_LAYERS;
  VkImageCreateInfo imageInfo = layeredImageInfo(depthFormat, width, height, 1, layers, false,
                                                 VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  createTargetImage(context, imageInfo, depthImage, depthImageAllocation, kDepthImageCall);
  arrayView = createView(device, depthImage, VK_IMAGE_VIEW_TYPE_2D_ARRAY, depthFormat, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1,
                         0, layers, kDepthViewFailure);
  perImageLayerViews.clear();
  for (uint32_t i = 0; i < layers; ++i) {
    layerViews[i] = createView(device, depthImage, VK_IMAGE_VIEW_TYPE_2D, depthFormat, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1,
                               i, 1, kViewFailure);
    // perImageLayerViews gets one vector per layer, each holding that layer's view once per
    // swapchain image.
    perImageLayerViews.emplace_back(size_t(context->swapchainImageCount()), layerViews[i]);
  }
  // Every cascade layer is moved to the attachment layout in one wait.
  prepareDepthImage(context, depthImage, depthFormat, layers);

  const std::vector<VkAttachmentDescription> attachments{
      attachmentDescription(depthFormat, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                            VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
  const VkAttachmentReference depthRef{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  renderPassInfo.renderPass = createRenderPass(device, attachments, nullptr, &depthRef, depthDependencyPair(),
                                               layeredViewMask(layers, layerByLayer));
  if (!layerByLayer) {
    // Multiview: one framebuffer over the array view covering all cascade layers.
    framebuffers.push_back(createFramebuffer(device, renderPassInfo.renderPass, {arrayView}, width, height));
    return;
  }
  // Layer by layer: one framebuffer per cascade, in layer order, each over that layer's view.
  for (uint32_t i = 0; i < layers; ++i) {
    framebuffers.push_back(createFramebuffer(device, renderPassInfo.renderPass, {layerViews[i]}, width, height));
  }
}

std::array<VkClearValue, 1> ShadowMapArrayTarget::clearValues() const {
  std::array<VkClearValue, 1> values{};
  // Depth is cleared to 0, as in the cube capture, whose clear marks 0 as far.
  values[0].depthStencil = {0.0f, 0};
  return values;
}

void ShadowMapArrayTarget::recordPasses(FrameCommandBuffers& frame, const std::function<void()>& draw, size_t first,
                                        size_t count) {
  const std::array<VkClearValue, 1> values = clearValues();
  // first and count go unchanged to recordLayeredPasses, together with all framebuffers and the
  // single depth clear value.
  recordLayeredPasses(frame, renderPassInfo.renderPass, framebuffers, width, height, values.data(),
                      uint32_t(values.size()), draw, first, count);
}

// framebuffers is emptied, while layerViews keeps its length with null entries, as the constructor
// sized it.
void ShadowMapArrayTarget::destroyAll() {
  VkDevice device = context->device;
  for (VkFramebuffer& framebuffer : framebuffers) {
    destroyHandle(framebuffer, [&](VkFramebuffer h) { vkDestroyFramebuffer(device, h, nullptr); });
  }
  framebuffers.clear();
  for (VkImageView& view : layerViews) {
    destroyHandle(view, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  }
  destroyHandle(arrayView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(depthImage, [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, depthImageAllocation); });
  if (renderPassInfo.renderPass) context->finishQueuedPipelines();
  destroyHandle(renderPassInfo.renderPass, [&](VkRenderPass h) { vkDestroyRenderPass(device, h, nullptr); });
  destroyHandle(compareSampler, [&](VkSampler h) { vkDestroySampler(device, h, nullptr); });
  destroyHandle(sampler, [&](VkSampler h) { vkDestroySampler(device, h, nullptr); });
  perImageLayerViews.clear();
}

// ---------------------------------------------------------------------------------------------
// CubeMapRenderTarget

CubeMapRenderTarget::CubeMapRenderTarget(VulkanContext* context_, uint32_t width_, uint32_t height_)
    : CubeMapRenderTarget(context_, width_, height_, cubeFacesDrawnOneByOne(context_->physicalDevice)) {}

CubeMapRenderTarget::CubeMapRenderTarget(VulkanContext* context_, uint32_t width_, uint32_t height_,
                                         bool layerByLayer_)
    : width(int32_t(width_)), height(int32_t(height_)), context(context_), layerByLayer(layerByLayer_) {
  // Seven levels that halve without a floor end at 1 x 1 only from 64 on; the faces of a cube are
  // square.
  if (width_ < uint32_t(kMinimumSize) || height_ < uint32_t(kMinimumSize) || width_ != height_) {
    throw std::runtime_error(fmt::format("CubeMapRenderTarget of {} x {} refused: its {} levels need square faces of "
                                         "at least {} x {}",
                                         width_, height_, mipLevels, kMinimumSize, kMinimumSize));
  }
  // Set only after the size check; the other targets set it in their initialiser lists.
  renderPassInfo = singleSamplePass(width_, height_);
  buildOrDestroy([this] { build(); }, [this] { destroyAll(); });
}

CubeMapRenderTarget::~CubeMapRenderTarget() { destroyAll(); }

void CubeMapRenderTarget::build() {
  VkDevice device = context->device;
  // The one-time buffer is begun before the image exists, so a failed image creation must end it
  // here.
  VkCommandBuffer cmd = context->beginSingleTimeCommands();
  try {
    VkImageCreateInfo imageInfo =
        layeredImageInfo(format, width, height, mipLevels, 6, true,
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    createTargetImage(context, imageInfo, textureImage, textureImageAllocation, kTextureImageCall);
  } catch (...) {
    // Nothing is recorded yet: the one-time buffer is ended, submitted empty and freed.
    context->endSingleTimeCommands(cmd);
    throw;
  }
  // Every level of all six faces moves to TRANSFER_DST_OPTIMAL so the clear can reach them all.
  context->transitionImageLayout(cmd, textureImage, format, VK_IMAGE_LAYOUT_UNDEFINED,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, mipLevels, 6);
  const VkImageSubresourceRange everything{VK_IMAGE_ASPECT_COLOR_BIT, 0, mipLevels, 0, 6};
  const VkClearColorValue grey{{0.1f, 0.1f, 0.1f, 1.0f}};
  // The level passes load what is already there, so every level of every face starts from this
  // grey instead of undefined contents.
  vkCmdClearColorImage(cmd, textureImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &everything);
  // SHADER_READ_ONLY_OPTIMAL is the layout the level passes expect on entry and leave on exit.
  context->transitionImageLayout(cmd, textureImage, format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, mipLevels, 6);
  // The clear runs before anything below can fail, so the image is never destroyed while in use.
  context->endSingleTimeCommands(cmd);

  // The cube view covers the full chain of levels, for sampling.
  cubeView = createView(device, textureImage, VK_IMAGE_VIEW_TYPE_CUBE, format, VK_IMAGE_ASPECT_COLOR_BIT, 0, mipLevels,
                        0, 6, kViewFailure);
  perImageViews.assign(size_t(context->swapchainImageCount()), cubeView);
  // mipViews has one entry per level: a single cube view of that level in multiview mode, or six
  // one-face views in layer-by-layer mode.
  for (uint32_t level = 0; level < mipLevels; ++level) {
    mipViews.emplace_back();
    if (!layerByLayer) {
      mipViews.back().push_back(createView(device, textureImage, VK_IMAGE_VIEW_TYPE_CUBE, format,
                                           VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 6, kViewFailure));
      continue;
    }
    for (uint32_t face = 0; face < CUBE_FACE_VIEWS; ++face) {
      mipViews.back().push_back(createView(device, textureImage, VK_IMAGE_VIEW_TYPE_2D, format,
                                           VK_IMAGE_ASPECT_COLOR_BIT, level, 1, face, 1, kViewFailure));
    }
  }
  VkSamplerCreateInfo samplerInfo = clampedTargetSamplerInfo(VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  // maxLod reaches past the last level index, so sampling never clamps away any level of the
  // chain.
  samplerInfo.maxLod = float(mipLevels);
  sampler = createTargetSampler(context, samplerInfo);

  // Each level keeps what earlier passes wrote into it.
  VkAttachmentDescription attachment = attachmentDescription(
      format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The image is already in this layout; giving it as the initial layout, rather than UNDEFINED,
  // lets the load keep what earlier passes wrote.
  attachment.initialLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  // One render pass serves every level; only the framebuffers differ in size.
  renderPassInfo.renderPass = createRenderPass(device, {attachment}, &colourRef, nullptr, colorDependencyPair(),
                                               layeredViewMask(CUBE_FACE_VIEWS, layerByLayer));

  // Sizes halve per level by integer division: a 128-wide cube gives 128, 64, 32 and so on, and
  // mipSizes records each pair for recordLevelPasses.
  int32_t levelWidth = width, levelHeight = height;
  for (uint32_t level = 0; level < mipLevels; ++level) {
    mipSizes.push_back({levelWidth, levelHeight});
    mipFramebuffers.emplace_back();
    // mipFramebuffers mirrors mipViews: one framebuffer per view, at the size of that level.
    for (VkImageView view : mipViews[level]) {
      mipFramebuffers.back().push_back(
          createFramebuffer(device, renderPassInfo.renderPass, {view}, levelWidth, levelHeight));
    }
    levelWidth /= 2;
    levelHeight /= 2;
  }
}

void CubeMapRenderTarget::recordLevelPasses(FrameCommandBuffers& frame, uint32_t level,
                                            const std::function<void()>& draw) {
  // The clear value is not used: the pass loads what earlier passes left.
  const VkClearValue unused{};
  // level must be below mipLevels; it indexes mipFramebuffers and mipSizes without a check, and
  // [0] and [1] are that level's width and height.
  recordLayeredPasses(frame, renderPassInfo.renderPass, mipFramebuffers[level], mipSizes[level][0],
                      mipSizes[level][1], &unused, 1, draw);
}

// Releases every level's framebuffers before every level's views, then the cube view and the
// image, then pass and sampler, and finally empties the per-level vectors.
void CubeMapRenderTarget::destroyAll() {
  VkDevice device = context->device;
  for (std::vector<VkFramebuffer>& level : mipFramebuffers) {
    for (VkFramebuffer& framebuffer : level) {
      destroyHandle(framebuffer, [&](VkFramebuffer h) { vkDestroyFramebuffer(device, h, nullptr); });
    }
  }
  for (std::vector<VkImageView>& level : mipViews) {
    for (VkImageView& view : level) {
      destroyHandle(view, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
    }
  }
  destroyHandle(cubeView, [&](VkImageView h) { vkDestroyImageView(device, h, nullptr); });
  destroyHandle(textureImage, [&](VkImage h) { vmaDestroyImage(context->vmaAllocator, h, textureImageAllocation); });
  if (renderPassInfo.renderPass) context->finishQueuedPipelines();
  destroyHandle(renderPassInfo.renderPass, [&](VkRenderPass h) { vkDestroyRenderPass(device, h, nullptr); });
  destroyHandle(sampler, [&](VkSampler h) { vkDestroySampler(device, h, nullptr); });
  mipFramebuffers.clear();
  mipViews.clear();
  mipSizes.clear();
  perImageViews.clear();
}
