#include "render/VXDrawable.h"

#include "foundation/Log.h"
#include "render/CameraUBO.h"
#include "render/VXCache.h"

VXDrawable::VXDrawable(VXCache* cache_, const RenderPassInfo& renderPassInfo_, const std::string& pipelineName_,
                       int32_t instanceCount_, const std::vector<VkVertexInputBindingDescription>& vertexBindings_,
                       const std::vector<VkVertexInputAttributeDescription>& vertexAttributes_, int32_t variant_,
                       bool doubleBuffered_)
    : pipelineName(pipelineName_), context(cache_->context), instanceCount(instanceCount_),
      doubleBuffered(doubleBuffered_), cache(cache_), renderPassInfo(renderPassInfo_), variant(variant_),
      vertexBindings(vertexBindings_), vertexAttributes(vertexAttributes_) {
  if (instanceCount < 1) {
    VXLog("ERROR: VXDrawable %s made with %d instances: it has none", pipelineName, instanceCount);
    instanceCount = 0;
  }
  for (int f = 0; f < familyCount(); ++f) {
    writeLists[f].assign(size_t(instanceCount), std::vector<std::vector<DescriptorWriteRecord>>(imageCount()));
    descriptorSets[f].assign(size_t(instanceCount), {});
  }
}

VXDrawable::~VXDrawable() {
  if (descriptorPool) context->destroyDescriptorPoolDeferred(descriptorPool);
  for (const auto& [name, perInstance] : dynamicUBOs) {
    for (const std::vector<VMABuffer>& buffers : perInstance) context->destroyBufferList(buffers);
  }
}

bool VXDrawable::canAdd(const char* call) {
  if (!finalized) return true;
  VXLog("ERROR: VXDrawable %s: %s after finalize is ignored", pipelineName, call);
  return false;
}

bool VXDrawable::perImage(size_t size, const char* call) {
  if (size == imageCount()) return true;
  VXLog("ERROR: VXDrawable %s: %s given %zu entries for %u swapchain images; no binding added", pipelineName, call,
        size, imageCount());
  return false;
}

template <class RecordFor>
void VXDrawable::addBinding(VkDescriptorType type, uint32_t stageFlags, RecordFor recordFor) {
  for (int f = 0; f < familyCount(); ++f) {
    for (size_t instance = 0; instance < writeLists[f].size(); ++instance) {
      std::vector<std::vector<DescriptorWriteRecord>>& perImage = writeLists[f][instance];
      for (uint32_t image = 0; image < perImage.size(); ++image) {
        perImage[image].push_back(recordFor(f, instance, image));
      }
    }
  }
  ++bindingCount;
  bindings.push_back({uint32_t(type), stageFlags, 1});
}

void VXDrawable::addDynamicUBO_(uint64_t size, const std::string& name, uint32_t stageFlags) {
  if (!canAdd("addDynamicUBO_")) return;
  auto existing = dynamicUBOs.find(name);
  if (existing != dynamicUBOs.end() && !existing->second.empty()) {
    VXLog("ERROR: attempt to use duplicate identifier in VXDrawable addDynamicUBO");
    return;
  }
  if (size == 0) {
    VXLog("ERROR: VXDrawable %s: dynamic uniform buffer %s of 0 bytes; no binding added", pipelineName, name);
    return;
  }
  std::vector<std::vector<VMABuffer>>& perInstance = dynamicUBOs[name];
  perInstance.resize(size_t(instanceCount));
  for (std::vector<VMABuffer>& buffers : perInstance) {
    context->createPerImageBuffers(buffers, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, size, name);
  }
  // Every set reads the buffer of its own instance and image.
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, stageFlags, [&](int, size_t instance, uint32_t image) {
    DescriptorWriteRecord record;
    record.buffer = perInstance[instance][image].buffer;
    record.range = size;
    return record;
  });
}

void VXDrawable::addUBO(const VMABuffer& buffer, uint64_t range, uint32_t stageFlags) {
  if (!canAdd("addUBO")) return;
  DescriptorWriteRecord record;
  record.buffer = buffer.buffer;
  record.range = range;
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, stageFlags, [&](int, size_t, uint32_t) { return record; });
}

void VXDrawable::addPerImageUBO(const std::vector<VMABuffer>& buffers, uint64_t range, uint32_t stageFlags) {
  if (!canAdd("addPerImageUBO") || !perImage(buffers.size(), "addPerImageUBO")) return;
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, stageFlags, [&](int, size_t, uint32_t image) {
    DescriptorWriteRecord record;
    record.buffer = buffers[image].buffer;
    record.range = range;
    return record;
  });
}

void VXDrawable::addCameraUBO(const CameraUBO& cameraUBO) {
  if (!canAdd("addCameraUBO") || !perImage(cameraUBO.buffers[0].size(), "addCameraUBO")) return;
  if (doubleBuffered && !perImage(cameraUBO.buffers[1].size(), "addCameraUBO (second camera)")) return;
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, [&](int family, size_t, uint32_t image) {
    DescriptorWriteRecord record;
    record.buffer = cameraUBO.buffers[size_t(family)][image].buffer;
    record.range = CAMERA_BLOCK_SIZE;
    return record;
  });
}

void VXDrawable::addTexture(VkImageView view, VkSampler sampler, const std::string& name) {
  if (!canAdd("addTexture")) return;
  textureBindingIndex[name] = bindingCount;
  DescriptorWriteRecord record;
  record.isTexture = true;
  record.imageViews = {view};
  record.sampler = sampler;
  addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT,
             [&](int, size_t, uint32_t) { return record; });
}

void VXDrawable::addPerImageTexture(const std::vector<VkImageView>& views, VkSampler sampler, uint32_t stageFlags) {
  if (!canAdd("addPerImageTexture") || !perImage(views.size(), "addPerImageTexture")) return;
  addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, stageFlags, [&](int, size_t, uint32_t image) {
    DescriptorWriteRecord record;
    record.isTexture = true;
    record.imageViews = {views[image]};
    record.sampler = sampler;
    return record;
  });
}

void VXDrawable::addDoubleBufferedTexture(const std::vector<VkImageView>& views0, VkSampler sampler0,
                                          const std::vector<VkImageView>& views1, VkSampler sampler1) {
  if (!canAdd("addDoubleBufferedTexture") || !perImage(views0.size(), "addDoubleBufferedTexture")) return;
  if (doubleBuffered && !perImage(views1.size(), "addDoubleBufferedTexture (second family)")) return;
  addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT, [&](int family, size_t, uint32_t image) {
    DescriptorWriteRecord record;
    record.isTexture = true;
    record.imageViews = {family == 0 ? views0[image] : views1[image]};
    record.sampler = family == 0 ? sampler0 : sampler1;
    return record;
  });
}

void VXDrawable::finalize() {
  if (finalized) {
    VXLog("WARNING: calling finalize twice on drawable");
    return;
  }
  finalized = true;
  pipeline = cache->getPipeline(pipelineName, renderPassInfo, vertexBindings, vertexAttributes, bindings, variant);
  if (!pipeline || !pipeline->usable()) {
    // Nothing may bind a null handle: without a pipeline there are no sets to draw with.
    VXLog("ERROR: drawable %s has no usable pipeline and draws nothing", pipelineName);
  } else if (instanceCount > 0 && !writeLists[0][0][0].empty()) {
    const int32_t images = int32_t(imageCount());
    descriptorPoolSetCount = images * familyCount() * instanceCount;
    descriptorPool = pipeline->createDescriptorPool(descriptorPoolSetCount);
    bool complete = descriptorPool != VK_NULL_HANDLE;
    for (int32_t instance = 0; complete && instance < instanceCount; ++instance) {
      for (int f = 0; complete && f < familyCount(); ++f) {
        std::vector<VkDescriptorSet> sets =
            pipeline->allocateDescriptorSets(descriptorPool, writeLists[f][size_t(instance)], images);
        complete = !sets.empty() && sets[0] != VK_NULL_HANDLE;
        descriptorSets[f][size_t(instance)] = std::move(sets);
      }
    }
    if (complete) {
      setInstanceCount = instanceCount;
      setImageCount = uint32_t(images);
      updateQuickInstanceLimit();
    } else {
      // A failed allocation (logged) leaves the drawable without sets rather than with some null.
      context->destroyDescriptorPoolDeferred(descriptorPool);
      descriptorPool = VK_NULL_HANDLE;
      descriptorPoolSetCount = 0;
      for (auto& family : descriptorSets) {
        for (auto& perInstance : family) perInstance.clear();
      }
    }
  }
  for (auto& lists : writeLists) lists.clear();
}

VkDescriptorSet VXDrawable::descriptorSetWithChecks(int32_t instance, int32_t family, uint32_t image) {
  const size_t f = doubleBuffered && family == 1 ? 1 : 0;
  if (uint32_t(instance) >= uint32_t(setInstanceCount) || image >= setImageCount ||
      (doubleBuffered && uint32_t(family) > 1u)) {
    return missingDescriptorSet(instance, family);
  }
  if (!pendingTextureWrites[f].empty()) writePendingTextures(f, instance, image);
  return descriptorSets[f][size_t(instance)][image];
}

VkDescriptorSet VXDrawable::missingDescriptorSet(int32_t instance, int32_t family) const {
  if (!finalized) {
    VXLog("ERROR: getDescriptorSet on drawable %s before finalize", pipelineName);
  } else if (instance < 0 || instance >= instanceCount || (doubleBuffered && family != 0 && family != 1)) {
    VXLog("ERROR: getDescriptorSet(%d, %d) on drawable %s of %d instances", instance, family, pipelineName,
          instanceCount);
  } else {
    VXLog("ERROR: getDescriptorSet on drawable %s, which has no descriptor sets", pipelineName);
  }
  return VK_NULL_HANDLE;
}

void VXDrawable::writePendingTextures(size_t family, int32_t instance, uint32_t image) {
  auto byInstance = pendingTextureWrites[family].find(instance);
  if (byInstance == pendingTextureWrites[family].end()) return;
  auto byImage = byInstance->second.find(image);
  if (byImage == byInstance->second.end()) return;
  VkDescriptorSet set = descriptorSets[family][size_t(instance)][image];
  for (const auto& [name, record] : byImage->second) {
    pipeline->writeDescriptor(set, record, uint32_t(textureBindingIndex.at(name)));
  }
  byInstance->second.erase(byImage);
  if (byInstance->second.empty()) pendingTextureWrites[family].erase(byInstance);
  updateQuickInstanceLimit();
}

void VXDrawable::setTexture(VkImageView view, VkSampler sampler, const std::string& name) {
  if (textureBindingIndex.find(name) == textureBindingIndex.end()) {
    VXLog("ERROR: VXDrawable %s: setTexture for %s, which no addTexture named", pipelineName, name);
    return;
  }
  DescriptorWriteRecord record;
  record.isTexture = true;
  record.imageViews = {view};
  record.sampler = sampler;
  for (int f = 0; f < familyCount(); ++f) {
    for (int32_t instance = 0; instance < instanceCount; ++instance) {
      auto& perImage = pendingTextureWrites[f][instance];
      for (uint32_t image = 0; image < imageCount(); ++image) perImage[image][name] = record;
    }
  }
  updateQuickInstanceLimit();
}
