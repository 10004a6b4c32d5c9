/*
 * Collects the descriptor bindings of one drawable, builds its pipeline from them at finalize, and
 * keeps a descriptor set for every family, instance and swapchain image. Each successful add call
 * appends one binding whose index is its position in `sources`, so the order of adds must match
 * the shader's binding numbers, and nothing may be added after finalize. Dynamic uniform blocks
 * live in one mapped buffer per name, with one aligned slice per instance and image. Sets are
 * allocated and written lazily, in batches of kInstancesWrittenAtOnce instances, when
 * descriptorSetWithChecks first asks. setTexture queues replacements, written into each set when
 * it is next fetched.
 */
#include "render/VXDrawable.h"

#include <algorithm>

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
  // A drawable of zero instances gets no sets at finalize, so every fetch returns a null set.
  if (instanceCount < 1) {
    VXLog("ERROR: VXDrawable %s made with %d instances: it has none", pipelineName, instanceCount);
    instanceCount = 0;
  }
  // Each family starts with one empty per-image list per instance; finalize fills them with null
  // handles before allocation.
  for (int f = 0; f < familyCount(); ++f) descriptorSets[f].assign(size_t(instanceCount), {});
}

VXDrawable::~VXDrawable() {
  // Each dynamic block name's whole buffer is destroyed once; the entries in dynamicUBOs are
  // slices of it and are not destroyed separately.
  if (descriptorPool) context->destroyDescriptorPoolDeferred(descriptorPool);
  for (const auto& [name, buffer] : dynamicBlockBuffers) context->destroySingleBuffer(buffer);
}

bool VXDrawable::canAdd(const char* call) {
  // After finalize the pipeline layout is fixed, so a later binding would not be in it.
  if (!finalized) return true;
  VXLog("ERROR: VXDrawable %s: %s after finalize is ignored", pipelineName, call);
  return false;
}

bool VXDrawable::perImage(size_t size, const char* call) {
  // Per-image sources need exactly one entry per swapchain image.
  if (size == imageCount()) return true;
  VXLog("ERROR: VXDrawable %s: %s given %zu entries for %u swapchain images; no binding added", pipelineName, call,
        size, imageCount());
  return false;
}

void VXDrawable::addBindingSource(BindingSource source, VkDescriptorType type, uint32_t stageFlags) {
  // The binding's index is its position in `sources`; `bindings` gets the matching layout entry,
  // one descriptor of this type and stage, which finalize hands to getPipeline.
  source.type = type;
  sources.push_back(std::move(source));
  ++bindingCount;
  bindings.push_back({uint32_t(type), stageFlags, 1});
}

template <class WriteFor>
void VXDrawable::addBinding(VkDescriptorType type, uint32_t stageFlags, WriteFor writeFor) {
  BindingSource source;
  // writeFor is called here for every family and image and its results are stored, so the
  // arguments its lambda captures by reference are not needed after the add call returns.
  for (int f = 0; f < familyCount(); ++f) {
    source.perImage[size_t(f)].reserve(imageCount());
    for (uint32_t image = 0; image < imageCount(); ++image) source.perImage[size_t(f)].push_back(writeFor(f, image));
  }
  addBindingSource(std::move(source), type, stageFlags);
}

void VXDrawable::addDynamicUBO_(uint64_t size, const std::string& name, uint32_t stageFlags) {
  if (!canAdd("addDynamicUBO_")) return;
  auto existing = dynamicUBOs.find(name);
  // Only an entry that has instances counts as taken.
  if (existing != dynamicUBOs.end() && !existing->second.empty()) {
    VXLog("ERROR: attempt to use duplicate identifier in VXDrawable addDynamicUBO");
    return;
  }
  if (size == 0) {
    VXLog("ERROR: VXDrawable %s: dynamic uniform buffer %s of 0 bytes; no binding added", pipelineName, name);
    return;
  }
  // Every instance's and image's block in one mapped buffer, each block at an offset the device
  // accepts for a uniform buffer descriptor.
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(context->physicalDevice, &properties);
  const uint64_t alignment = std::max<uint64_t>(1, properties.limits.minUniformBufferOffsetAlignment);
  // The block is rounded up to the alignment: a 112- or 176-byte block with a 256-byte alignment
  // takes 256 bytes, and a 300-byte one takes 512.
  const uint64_t stride = (size + alignment - 1) / alignment * alignment;
  const uint32_t images = imageCount();
  std::vector<std::vector<VMABuffer>>& perInstance = dynamicUBOs[name];
  // The entries exist even when no buffer is made below. With zero instances the list is empty,
  // which updateUBO takes as no block.
  perInstance.assign(size_t(instanceCount), std::vector<VMABuffer>(images));
  BindingSource source;
  source.stride = stride;
  source.range = size;
  if (instanceCount > 0 && images > 0) {
    VMABuffer whole;
    // One instance, three images and a 256-byte stride make a 768-byte buffer.
    context->createMappedBuffer(whole, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, stride * uint64_t(instanceCount) * images);
    dynamicBlockBuffers[name] = whole;
    source.blockBuffer = whole.buffer;
    auto* base = static_cast<unsigned char*>(whole.allocInfo.pMappedData);
    for (size_t instance = 0; instance < perInstance.size(); ++instance) {
      for (uint32_t image = 0; image < images; ++image) {
        // Slices are instance-major: instance 1, image 2 of three images at stride 256 lies at (1
        // × 3 + 2) × 256 = 1280. There is no family term, so both families share each slice.
        const uint64_t offset = (instance * images + image) * stride;
        VMABuffer& block = perInstance[instance][image];
        // Each slice copies the whole buffer's handle, with its offset, size and mapped pointer
        // moved to its own part; the destructor frees only the whole buffer.
        block = whole;
        block.allocInfo.offset += offset;
        block.allocInfo.size = size;
        // A null mapping leaves every slice's pointer null.
        block.allocInfo.pMappedData = base ? base + offset : nullptr;
      }
    }
  }
  // `source.perImage` stays empty: bindingWrite computes this binding's offset from blockBuffer
  // and stride.
  addBindingSource(std::move(source), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, stageFlags);
}

void VXDrawable::addUBO(const VMABuffer& buffer, uint64_t range, uint32_t stageFlags) {
  if (!canAdd("addUBO")) return;
  // The same buffer serves every family and image, at offset 0.
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, stageFlags, [&](int, uint32_t) {
    BindingWrite write;
    write.buffer = buffer.buffer;
    write.range = range;
    return write;
  });
}

void VXDrawable::addPerImageUBO(const std::vector<VMABuffer>& buffers, uint64_t range, uint32_t stageFlags) {
  if (!canAdd("addPerImageUBO") || !perImage(buffers.size(), "addPerImageUBO")) return;
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, stageFlags, [&](int, uint32_t image) {
    BindingWrite write;
    write.buffer = buffers[image].buffer;
    write.range = range;
    return write;
  });
}

void VXDrawable::addCameraUBO(const CameraUBO& cameraUBO) {
  if (!canAdd("addCameraUBO") || !perImage(cameraUBO.buffers[0].size(), "addCameraUBO")) return;
  // The second camera buffer is checked only for a double-buffered drawable.
  if (doubleBuffered && !perImage(cameraUBO.buffers[1].size(), "addCameraUBO (second camera)")) return;
  addBinding(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, [&](int family, uint32_t image) {
    BindingWrite write;
    write.buffer = cameraUBO.buffers[size_t(family)][image].buffer;
    write.range = CAMERA_BLOCK_SIZE;
    return write;
  });
}

void VXDrawable::addTexture(VkImageView view, VkSampler sampler, const std::string& name) {
  if (!canAdd("addTexture")) return;
  // The index is taken before the add, so it equals the binding's position; a repeated name points
  // at its newest binding.
  textureBindingIndex[name] = bindingCount;
  addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT, [&](int, uint32_t) {
    BindingWrite write;
    write.view = view;
    write.sampler = sampler;
    return write;
  });
}

void VXDrawable::addPerImageTexture(const std::vector<VkImageView>& views, VkSampler sampler, uint32_t stageFlags) {
  if (!canAdd("addPerImageTexture") || !perImage(views.size(), "addPerImageTexture")) return;
  addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, stageFlags, [&](int, uint32_t image) {
    BindingWrite write;
    write.view = views[image];
    write.sampler = sampler;
    return write;
  });
}

void VXDrawable::addDoubleBufferedTexture(const std::vector<VkImageView>& views0, VkSampler sampler0,
                                          const std::vector<VkImageView>& views1, VkSampler sampler1) {
  if (!canAdd("addDoubleBufferedTexture") || !perImage(views0.size(), "addDoubleBufferedTexture")) return;
  if (doubleBuffered && !perImage(views1.size(), "addDoubleBufferedTexture (second family)")) return;
  addBinding(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT, [&](int family, uint32_t image) {
    BindingWrite write;
    // views1 and sampler1 are read only for family 1.
    write.view = family == 0 ? views0[image] : views1[image];
    write.sampler = family == 0 ? sampler0 : sampler1;
    return write;
  });
}

VXDrawable::BindingWrite VXDrawable::bindingWrite(int32_t family, int32_t instance, uint32_t image,
                                                  int32_t binding) const {
  // An unknown binding index gives an empty write.
  if (binding < 0 || size_t(binding) >= sources.size()) return {};
  const BindingSource& source = sources[size_t(binding)];
  if (source.blockBuffer) {
    BindingWrite write;
    write.buffer = source.blockBuffer;
    // This is the same instance-major offset addDynamicUBO_ gave the slice, whatever the family.
    write.offset = (uint64_t(instance) * imageCount() + image) * source.stride;
    write.range = source.range;
    return write;
  }
  // Without double buffering any family reads family 0's lists; an image past the list gives an
  // empty write.
  const std::vector<BindingWrite>& perImage = source.perImage[doubleBuffered && family == 1 ? 1 : 0];
  return image < perImage.size() ? perImage[image] : BindingWrite{};
}

void VXDrawable::writeInstancesUpTo(int32_t end) {
  const uint32_t images = imageCount();
  const size_t bindingTotal = sources.size();
  // Batches of sets small enough to stay in the caches; the infos are reserved up front so the
  // writes' pointers into them stay valid until the update.
  const size_t setsPerBatch = std::max<size_t>(1, 4096 / std::max<size_t>(1, bindingTotal));
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<VkDescriptorBufferInfo> bufferInfos;
  std::vector<VkDescriptorImageInfo> imageInfos;
  writes.reserve(setsPerBatch * bindingTotal);
  bufferInfos.reserve(setsPerBatch * bindingTotal);
  imageInfos.reserve(setsPerBatch * bindingTotal);
  // The sets in order of family, instance and image.
  const size_t instances = size_t(end - writtenInstanceCount);
  const size_t total = size_t(familyCount()) * instances * images;
  for (size_t first = 0; first < total; first += setsPerBatch) {
    writes.clear();
    bufferInfos.clear();
    imageInfos.clear();
    const size_t last = std::min(total, first + setsPerBatch);
    for (size_t k = first; k < last; ++k) {
      // k walks image fastest, then instance, then family: with 3 images and 4 new instances, k 14
      // is image 2 of the first new instance in family 1.
      const uint32_t image = uint32_t(k % images);
      const int32_t instance = writtenInstanceCount + int32_t((k / images) % instances);
      const int32_t family = int32_t(k / (size_t(images) * instances));
      const VkDescriptorSet set = descriptorSets[size_t(family)][size_t(instance)][image];
      for (size_t binding = 0; binding < bindingTotal; ++binding) {
        const BindingSource& source = sources[binding];
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = uint32_t(binding);
        write.dstArrayElement = 0;
        write.descriptorCount = 1;
        write.descriptorType = source.type;
        const BindingWrite from = bindingWrite(family, instance, image, int32_t(binding));
        if (source.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
          // Every texture is written as already in the shader-read layout.
          imageInfos.push_back({from.sampler, from.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
          write.pImageInfo = &imageInfos.back();
        } else {
          bufferInfos.push_back({from.buffer, from.offset, from.range});
          write.pBufferInfo = &bufferInfos.back();
        }
        writes.push_back(write);
      }
    }
    if (!writes.empty()) vkUpdateDescriptorSets(context->device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  }
  writtenInstanceCount = end;
  updateQuickInstanceLimit();
}

void VXDrawable::finalize() {
  if (finalized) {
    VXLog("WARNING: calling finalize twice on drawable");
    return;
  }
  // Set first, so even a failed finalize blocks later adds and a second finalize.
  finalized = true;
  pipeline = cache->getPipeline(pipelineName, renderPassInfo, vertexBindings, vertexAttributes, bindings, variant);
  // The pipeline object itself may still be being made on the cache's builder thread: the sets
  // need only its layouts, and ready() waits for the rest when the drawable is first drawn.
  if (!pipeline || !pipeline->layoutsUsable()) {
    // Nothing may bind a null handle: without a pipeline there are no sets to draw with.
    VXLog("ERROR: drawable %s has no usable pipeline and draws nothing", pipelineName);
  } else if (instanceCount > 0 && !sources.empty() && imageCount() > 0) {
    const uint32_t images = imageCount();
    // One set is needed per image, family and instance: 3 images, 2 families and 4 instances need
    // 24.
    descriptorPoolSetCount = int32_t(images) * familyCount() * instanceCount;
    descriptorPool = pipeline->createDescriptorPool(descriptorPoolSetCount);
    for (int f = 0; f < familyCount(); ++f) {
      for (std::vector<VkDescriptorSet>& perImage : descriptorSets[f]) perImage.assign(images, VK_NULL_HANDLE);
    }
    // These bound descriptorSetWithChecks and are reset to 0 if the sets cannot be had. The first
    // batch below is only allocated; its sets are written when first fetched.
    setInstanceCount = instanceCount;
    setImageCount = images;
    // The first batch's sets now, so that a drawable whose sets cannot be had is never ready.
    if (descriptorPool == VK_NULL_HANDLE || !allocateInstancesUpTo(std::min(instanceCount, kInstancesWrittenAtOnce))) {
      // A failed allocation (logged) leaves the drawable without sets rather than with some null.
      if (descriptorPool) context->destroyDescriptorPoolDeferred(descriptorPool);
      descriptorPool = VK_NULL_HANDLE;
      descriptorPoolSetCount = 0;
      setInstanceCount = 0;
      setImageCount = 0;
      for (int f = 0; f < familyCount(); ++f) {
        for (std::vector<VkDescriptorSet>& perImage : descriptorSets[f]) perImage.clear();
      }
    }
    updateQuickInstanceLimit();
  }
}

bool VXDrawable::allocateInstancesUpTo(int32_t end) {
  // Instances already allocated are never allocated again.
  if (end <= allocatedInstanceCount) return true;
  const uint32_t images = imageCount();
  const size_t instances = size_t(end - allocatedInstanceCount);
  // Every family's set of each instance and image in one allocation, family by family.
  std::vector<VkDescriptorSet> sets(size_t(familyCount()) * instances * images, VK_NULL_HANDLE);
  // On a refused allocation nothing is stored and allocatedInstanceCount is kept, so a later fetch
  // tries again.
  if (!pipeline->allocateDescriptorSets(descriptorPool, uint32_t(sets.size()), sets.data())) return false;
  size_t k = 0;
  for (int f = 0; f < familyCount(); ++f) {
    for (int32_t instance = allocatedInstanceCount; instance < end; ++instance) {
      std::vector<VkDescriptorSet>& perImage = descriptorSets[f][size_t(instance)];
      // The allocation is laid out family by family, then by instance, then by image, and is
      // handed out in that same order.
      for (uint32_t image = 0; image < images; ++image) perImage[image] = sets[k++];
    }
  }
  allocatedInstanceCount = end;
  return true;
}

VkDescriptorSet VXDrawable::descriptorSetWithChecks(int32_t instance, int32_t family, uint32_t image) {
  const size_t f = doubleBuffered && family == 1 ? 1 : 0;
  // The unsigned casts also reject negative instances and families. A single-buffered drawable
  // reads family 0 for any family value.
  if (uint32_t(instance) >= uint32_t(setInstanceCount) || image >= setImageCount ||
      (doubleBuffered && uint32_t(family) > 1u)) {
    return missingDescriptorSet(instance, family);
  }
  // Sets exist, so there is a pipeline; its object failed after they were made.
  if (!pipeline->handle()) return VK_NULL_HANDLE;
  // Allocated and written as the sources stand now; a texture change still pending for the set
  // follows. Only an allocation the device refuses (logged) leaves a null set.
  if (instance >= writtenInstanceCount) {
    // This rounds up to the end of the instance's batch: instance 5 with batches of 4 instances
    // gives end 8, capped at setInstanceCount.
    const int32_t batches = instance / kInstancesWrittenAtOnce + 1;
    const int32_t end = std::min(setInstanceCount, batches * kInstancesWrittenAtOnce);
    if (!allocateInstancesUpTo(end)) return VK_NULL_HANDLE;
    // Writing starts at writtenInstanceCount, so any instances skipped over are written too.
    writeInstancesUpTo(end);
  }
  // Only this one set's queued textures are written; the other images and instances keep theirs
  // queued.
  if (!pendingTextureWrites[f].empty()) writePendingTextures(f, instance, image);
  return descriptorSets[f][size_t(instance)][image];
}

VkDescriptorSet VXDrawable::missingDescriptorSet(int32_t instance, int32_t family) const {
  // The bounds mirror descriptorSetWithChecks, so the log can tell an unfinalized drawable or a
  // bad index from one that lost its sets.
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
    // Each name is written at the binding index addTexture recorded for it.
    pipeline->writeDescriptor(set, record, uint32_t(textureBindingIndex.at(name)));
  }
  // Each set's entry is removed once written, and its instance's map once that is empty, so a set
  // is rewritten only after another setTexture.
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
  // `sources` keeps the view given to addTexture; the replacement exists only in this queue until
  // each set is fetched.
  record.imageViews = {view};
  record.sampler = sampler;
  for (int f = 0; f < familyCount(); ++f) {
    for (int32_t instance = 0; instance < instanceCount; ++instance) {
      auto& perImage = pendingTextureWrites[f][instance];
      // Every family, instance and image is queued. A later setTexture for the same name
      // overwrites the record, so only the newest is written.
      for (uint32_t image = 0; image < imageCount(); ++image) perImage[image][name] = record;
    }
  }
  updateQuickInstanceLimit();
}
