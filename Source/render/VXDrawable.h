#pragma once
// What one pipeline of a main-thread renderer reads: a drawable names a pipeline description,
// states the render pass and vertex input, declares one add call after the other the uniform
// buffers and textures of the pipeline's descriptor set (the k-th add call is binding k), and is
// finalized once: finalize() fetches the pipeline from the cache and creates one descriptor set
// per instance, per swapchain image and per set family (written when first fetched, see below).
// At draw time the owner binds `pipeline->handle()` and getDescriptorSet(instance, family) for the
// current image.
//
// Per-image sets let the CPU rewrite one image's uniform data and textures while the GPU reads
// another's. Family 0 always exists; family 1 only when `doubleBuffered` (the VR flag), for the
// second eye. A dynamic uniform buffer is filled through the persistent mapping of
// dynamicUBOs[name][instance][current swapchain image]: each entry is its own block of one
// mapped buffer per name (buffer, mapped address and allocation offset of the block's range).
//
// Calls outside the contract (an add after finalize, a per-image list without one entry per
// swapchain image, a zero-sized dynamic buffer, setTexture for a name no addTexture gave, a set
// asked for before finalize or beyond the instances) log an "ERROR:" line and change nothing. A
// drawable whose pipeline could not be had or built makes no pool or sets: owners draw it only
// when ready() says so. Main thread only; the destructor hands the pool and the owned buffers to
// the deferred release.
//
// finalize() makes the pool for every set, allocates the sets of the first kInstancesWrittenAtOnce
// instances and writes none: a drawable of many instances (the object renderer's have 512, times
// the images and families) mostly draws with its first few. The sets are allocated and written in
// order of instances, a batch of kInstancesWrittenAtOnce instances (every image's and family's set
// of each) when getDescriptorSet first asks for one beyond those written, so a set is always
// written before it is handed out. A batch's allocation that the device refuses (logged) answers
// that fetch with a null set; a drawable whose first batch cannot be allocated has no sets at all.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "render/FrameCommandBuffers.h"
#include "render/GpuResources.h"
#include "render/GraphicsPipeline.h"
#include "render/RenderTarget.h"
#include "render/VulkanContext.h"

class CameraUBO;
class VXCache;

// The names most drawables give their dynamic uniform blocks: the vertex stage's "v0" and the
// fragment stage's "f0"; and the shader stages of a binding list's entries.
inline constexpr const char* kVertexBlockName = "v0";
inline constexpr const char* kFragmentBlockName = "f0";
inline constexpr uint32_t kVertexStage = VK_SHADER_STAGE_VERTEX_BIT;
inline constexpr uint32_t kFragmentStage = VK_SHADER_STAGE_FRAGMENT_BIT;

class VXDrawable {
 public:
  VXDrawable(VXCache* cache, const RenderPassInfo& renderPassInfo, const std::string& pipelineName,
             int32_t instanceCount, const std::vector<VkVertexInputBindingDescription>& vertexBindings,
             const std::vector<VkVertexInputAttributeDescription>& vertexAttributes, int32_t variant,
             bool doubleBuffered);
  ~VXDrawable();
  VXDrawable(const VXDrawable&) = delete;
  VXDrawable& operator=(const VXDrawable&) = delete;

  // A uniform buffer owned by the drawable: per instance one mapped buffer of `size` bytes per
  // swapchain image. A name already in use logs
  // "ERROR: attempt to use duplicate identifier in VXDrawable addDynamicUBO" and adds nothing.
  void addDynamicUBO_(uint64_t size, const std::string& name, uint32_t stageFlags);
  // One caller-owned buffer read by every instance, image and family.
  void addUBO(const VMABuffer& buffer, uint64_t range, uint32_t stageFlags);
  // Caller-owned buffers, entry i read by the sets of swapchain image i.
  void addPerImageUBO(const std::vector<VMABuffer>& buffers, uint64_t range, uint32_t stageFlags);
  // The camera block (288 bytes, vertex stage): family 0 reads the first camera, family 1 the second.
  void addCameraUBO(const CameraUBO& cameraUBO);
  // A fragment-stage texture, the same for every set; `name` lets setTexture replace it (a name
  // given twice names the later binding).
  void addTexture(VkImageView view, VkSampler sampler, const std::string& name);
  // View i for the sets of swapchain image i (a render target's per-image views).
  void addPerImageTexture(const std::vector<VkImageView>& views, VkSampler sampler, uint32_t stageFlags);
  // Fragment stage; family 0 reads views0[i] with sampler0, family 1 views1[i] with sampler1.
  void addDoubleBufferedTexture(const std::vector<VkImageView>& views0, VkSampler sampler0,
                                const std::vector<VkImageView>& views1, VkSampler sampler1);

  // Fetches the pipeline and creates the sets (written when first asked for). A second call logs
  // "WARNING: calling finalize twice on drawable" and changes nothing.
  void finalize();
  static constexpr int32_t kInstancesWrittenAtOnce = 32;

  // True once finalized with a usable pipeline (and its sets, when it has bindings). Waits for a
  // pipeline object still being made (see GraphicsPipeline).
  bool ready() const { return finalized && pipeline && pipeline->usable() && (bindings.empty() || descriptorPool); }

  // The set of `instance` for the current swapchain image, after writing its pending texture
  // changes; `family` counts only when doubleBuffered. Null (logged) when there is no such set, and
  // null when the pipeline's object, made after the sets (see GraphicsPipeline), failed: nothing
  // then binds a null pipeline (the pipeline logged its failure).
  VkDescriptorSet getDescriptorSet(int32_t instance, int32_t family) {
    const uint32_t image = context->frameCommandBuffers->currentImageIndex;
    // Family 0 of a written instance without pending texture changes: one check covers instance
    // and image.
    if (family == 0 && uint32_t(instance) < quickInstanceLimit && image < setImageCount && pipeline->handle())
        [[likely]] {
      return descriptorSets[0][size_t(instance)][image];
    }
    return descriptorSetWithChecks(instance, family, image);
  }

  // Replaces the texture of the binding added as `name` in every set; each set is rewritten when
  // it is next fetched. A later call for the same name before that replaces this one.
  void setTexture(VkImageView view, VkSampler sampler, const std::string& name);

  GraphicsPipeline* pipeline = nullptr;
  std::string pipelineName;
  std::map<std::string, std::vector<std::vector<VMABuffer>>> dynamicUBOs;
  VulkanContext* context;
  int32_t instanceCount;
  bool doubleBuffered;
  VXCache* cache;
  RenderPassInfo renderPassInfo;
  int32_t variant;
  std::vector<VkVertexInputBindingDescription> vertexBindings;
  std::vector<VkVertexInputAttributeDescription> vertexAttributes;
  std::vector<DescriptorBindingInfo> bindings;
  // What one binding of a set reads: a buffer range, or an image view with its sampler.
  struct BindingWrite {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
  };
  // What binding k of every set reads, from the k-th add call.
  struct BindingSource {
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // [family][image]: what the sets of every instance read (family 1 only when doubleBuffered).
    std::array<std::vector<BindingWrite>, 2> perImage;
    // A dynamic block instead (perImage empty): the sets of instance i and image m, of either
    // family, read `range` bytes at (i * images + m) * stride of `blockBuffer`.
    VkBuffer blockBuffer = VK_NULL_HANDLE;
    uint64_t stride = 0;
    uint64_t range = 0;
  };
  std::vector<BindingSource> sources;
  // What `binding` of the set of (family, instance, image) reads, or nothing beyond the bindings.
  BindingWrite bindingWrite(int32_t family, int32_t instance, uint32_t image, int32_t binding) const;
  // The one mapped buffer behind each dynamic block name.
  std::map<std::string, VMABuffer> dynamicBlockBuffers;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  // The sets the pool was made for: every family's, instance's and image's (0 without a pool).
  int32_t descriptorPoolSetCount = 0;
  // [family][instance][image]
  std::array<std::vector<std::vector<VkDescriptorSet>>, 2> descriptorSets;
  int32_t bindingCount = 0;
  std::map<std::string, int32_t> textureBindingIndex;
  // [family]: instance -> image -> texture name -> record
  std::array<std::map<int32_t, std::map<uint32_t, std::map<std::string, DescriptorWriteRecord>>>, 2>
      pendingTextureWrites;
  bool finalized = false;
  // Instances and images that have sets in every family, allocated when first fetched (0 until
  // finalize has made the pool and the first batch).
  int32_t setInstanceCount = 0;
  uint32_t setImageCount = 0;
  // The first instances, whose sets (every image's and family's) are allocated, and written.
  int32_t allocatedInstanceCount = 0;
  int32_t writtenInstanceCount = 0;
  // writtenInstanceCount while no texture change of family 0 waits, else 0: the quick path of
  // getDescriptorSet.
  uint32_t quickInstanceLimit = 0;

 private:
  int familyCount() const { return doubleBuffered ? 2 : 1; }
  uint32_t imageCount() const { return uint32_t(context->swapchainImageCount()); }
  // Logs and answers false when add calls are no longer allowed.
  bool canAdd(const char* call);
  // Logs and answers false when `list` does not have one entry per swapchain image.
  bool perImage(size_t size, const char* call);
  // Adds the binding, read by every instance as writeFor(family, image) gives.
  template <class WriteFor>
  void addBinding(VkDescriptorType type, uint32_t stageFlags, WriteFor writeFor);
  void addBindingSource(BindingSource source, VkDescriptorType type, uint32_t stageFlags);
  // Allocates the sets of every family and image of the instances from allocatedInstanceCount up
  // to `end` (exclusive); false (logged) when the device refuses them.
  bool allocateInstancesUpTo(int32_t end);
  // Writes every binding of the sets of every family and image of the instances from
  // writtenInstanceCount up to `end` (exclusive), one update per batch of sets.
  void writeInstancesUpTo(int32_t end);
  void writePendingTextures(size_t family, int32_t instance, uint32_t image);
  void updateQuickInstanceLimit() {
    quickInstanceLimit = pendingTextureWrites[0].empty() ? uint32_t(writtenInstanceCount) : 0;
  }
  VkDescriptorSet descriptorSetWithChecks(int32_t instance, int32_t family, uint32_t image);
  VkDescriptorSet missingDescriptorSet(int32_t instance, int32_t family) const;
};
