/*
 * A view that renders a model into its own off-screen target, then shows that target through a
 * masked, textured quad, optionally with an x-ray quad drawn under it. Setters that change how the
 * model looks mark every swapchain image dirty. prepareFrame builds the camera block, the model
 * buffers and the target when first needed, redraws the model only for a dirty image whose
 * textures are uploaded, then clears that image's mark. render shows the quad only for images
 * already drawn, and updateTransforms refreshes the quad's per-frame block. Scripts reach it as
 * the Lua class GameObjectView.
 */
#include "ui/VXGameObjectView.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/printf.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>

#include "foundation/Log.h"
#include "objects/Model.h"
#include "render/CameraUBO.h"
#include "render/Textures.h"
#include "render/VXDrawQuad.h"
#include "scripting/bind/Bind.h"

namespace {

// The same half angle sets the projection in makeCameraBlock and the fitting distance in
// writeObjectBlocks, so the framed model matches what is seen.
constexpr double kHalfFieldOfView = 0.2617995;
constexpr float kNearDistance = 0.00011920928955078125f;  // 1000 x 2^-23
// A fixed light direction copied into the light block on every draw.
constexpr float kLightDirection[3] = {0.41959f, 0.75526f, 0.50351f};
constexpr const char* kLightBlockName = "f0";
constexpr const char* kBoneBlockName = "v1";

// 64 bytes hold the 16 floats of a column-major mat4.
void copyMatrix(float* out, const glm::mat4& m) { std::memcpy(out, &m[0][0], 64); }

// Stores `value` into `slot` only when its bits differ.
void keepValue(float& slot, float value) {
  // Bits are compared rather than values: an unchanged NaN is not rewritten, while 0 and -0 still
  // count as different.
  if (std::bit_cast<uint32_t>(slot) != std::bit_cast<uint32_t>(value)) slot = value;
}

}  // namespace

VXGameObjectView::VXGameObjectView(lua_State* L, ScreenInfo* screen, glm::dvec2 renderSize_)
    : VXView(L, screen), renderSize(renderSize_) {
  masksEvents = true;
  // This default mask stays until setMaskTexture replaces it.
  maskTexture = cache->getTexture("img/circleMask256.png", false, false, false);
}

VXGameObjectView::~VXGameObjectView() {
  // Drawables that sample the target's image views are dropped before the target goes to deferred
  // destruction.
  releaseDrawable();
  if (ownTarget) cache->context->destroyRenderTargetDeferred(std::move(ownTarget));
  if (cameraBufferCreated) cache->context->destroySingleBuffer(cameraBuffer);
  retainedFunction.reset();
}

std::string VXGameObjectView::description() {
  return fmt::sprintf("VXGameObjectView %p (%.2f,%.2f)\nsubviews:\n", static_cast<const void*>(this), size.x,
                      size.y) +
         describeSubviews();
}

// ---- State ----

void VXGameObjectView::markAllImagesDirty() {
  // Without a target there is nothing to redraw; makeOwnTarget marks all images once the target
  // exists. The bits are sized to the current swapchain image count.
  if (removed || !ownTarget) return;
  dirtyImages.assign(size_t(cache->context->swapchainImageCount()), true);
}

bool VXGameObjectView::imageIsDirty(uint32_t image) const {
  // An image the bits do not reach (the image count grew since the marking) counts as marked.
  return image >= dirtyImages.size() || dirtyImages[image];
}

void VXGameObjectView::setSize(glm::dvec2 newSize) {
  // Sizes within 1e-15 on both axes count as unchanged and keep the images clean.
  if (std::abs(newSize.x - size.x) < 1e-15 && std::abs(newSize.y - size.y) < 1e-15) return;
  VXView::setSize(newSize);
  markAllImagesDirty();
}

void VXGameObjectView::setRelativeView(VXView* view) {
  VXView::setRelativeView(view);
  markAllImagesDirty();
}

void VXGameObjectView::setRelativePosition(const VXViewPosition& position) {
  // Layout is recomputed only when the anchor changes, but the images are marked either way.
  if (position.h != relativePosition.h || position.v != relativePosition.v) {
    relativePosition = position;
    recalculateLayout(0);
  }
  markAllImagesDirty();
}

void VXGameObjectView::setViewOffset(const glm::dvec3& value) {
  viewOffset = value;
  markAllImagesDirty();
}

void VXGameObjectView::setCameraDirection(const glm::dvec3& value) {
  cameraDirection = value;
  markAllImagesDirty();
}

void VXGameObjectView::setObjectRotation(const glm::dmat3& value) {
  objectRotation = value;
  markAllImagesDirty();
}

void VXGameObjectView::setModel(int32_t modelIndex, const vxbind::LuaRef& subModelFunction,
                                const vxbind::LuaRef& retained) {
  // The buffers for the looked-up model are built in the next prepareFrame, which reads and clears
  // pendingModelIndex. An index of -1 keeps the current model and triggers no rebuild.
  pendingModelIndex = modelIndex;
  if (modelIndex != -1) model = cache->getModel(modelIndex);
  // The retained reference is replaced on every call and dropped when nil is passed.
  retainedFunction.reset();
  if (!retained.isNil()) retainedFunction = std::make_unique<VXLuaRef>(retained);
  // Without a model or a sub-model function, the previous subModels table stays.
  if (!model || subModelFunction.isNil()) return;

  VXLuaRef function(subModelFunction);
  std::map<std::string, SubModelAttachment> table;
  // The function is called once per placeholder node with the model index and the node name. Its
  // result is nil to skip the node, or a table holding a model index and an optional scale.
  for (const auto& [name, node] : model->placeholders) {
    (void)node;
    // A false function logs "Trying to call nil function" per node and gives nil.
    vxbind::LuaRef result = function.callAt("VXGameObjectView", __LINE__, model->modelIndex, name);
    if (result.isNil()) continue;
    if (!result.isTable()) {
      throw std::runtime_error("GameObjectView:setModel: the sub-model function gave a " +
                               std::string(lua_typename(result.state(), result.type())) + " for node \"" + name +
                               "\" where a table or nil belongs");
    }
    vxbind::LuaRef index = result[1];
    if (index.isNil()) continue;
    vxbind::LuaRef scale = result[2];
    if (!index.isNumber() || !(scale.isNil() || scale.isNumber())) {
      throw std::runtime_error("GameObjectView:setModel: the sub-model function's result for node \"" + name +
                               "\" needs a model index and an optional scale, both numbers");
    }
    const double indexValue = index.cast<double>();
    // The range check comes before the int32 cast, which NaN, infinities or out-of-range values
    // would break. For example, 3.7 passes and truncates to 3.
    if (!std::isfinite(indexValue) || indexValue < -2147483648.0 || indexValue > 2147483647.0) {
      throw std::runtime_error("GameObjectView:setModel: the sub-model index for node \"" + name +
                               "\" is no model index");
    }
    SubModelAttachment attachment;
    attachment.modelIndex = static_cast<int32_t>(indexValue);
    // A missing scale means 1.
    attachment.scale = scale.isNil() ? 1.0 : scale.cast<double>();
    table[name] = attachment;
  }
  // The new table is swapped in only after every node passed, so a throw leaves the old subModels
  // in place.
  subModels = std::move(table);
}

void VXGameObjectView::setMaskTexture(ImageTexture* texture) {
  // nil selects the plain white texture; an unchanged mask keeps the existing drawables.
  if (texture && texture == maskTexture) return;
  ImageTexture* replacement = texture ? texture : cache->getTexture("img/white8.png", false, false, false);
  if (replacement == maskTexture) return;
  maskTexture = replacement;
  // The quads bind the mask when they are finalized, so they are dropped here and rebuilt by
  // ensureMaskedQuad on the next prepareFrame.
  xRayQuadDrawable.reset();
  quadBlocks_.clear();
  quadDrawable.reset();
}

// ---- Frame ----

void VXGameObjectView::makeCameraBlock(FrameCommandBuffers& frame) {
  // The block is built once per view, so the aspect is that of the size at the first prepared
  // frame.
  cameraAspect = static_cast<float>(size.x / size.y);
  const float t = std::tan(static_cast<float>(kHalfFieldOfView));
  float block[kCameraBlockSize / sizeof(float)] = {};
  // Column-major projection: infinite far plane, reversed depth n / -z, y turned over.
  block[0] = 1.0f / (t * cameraAspect);
  block[5] = -1.0f / t;
  block[11] = -1.0f;
  // With block[11] = -1, clip w is -z and clip z is n. Depth n / -z is therefore 1 at the near
  // plane and falls towards 0 with distance.
  block[14] = kNearDistance;
  // The view matrix: identity.
  block[16] = block[21] = block[26] = block[31] = 1.0f;
  VkCommandBuffer cmd = frame.current();
  cache->context->createDeviceLocalBuffer(cmd, cameraBuffer, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kCameraBlockSize,
                                          block, "VXGameObjectView");
  // The flag stops later frames from rebuilding the block and tells the destructor to free the
  // buffer.
  cameraBufferCreated = true;
}

void VXGameObjectView::makeOwnTarget() {
  // Under VR the effective scale is left out and renderSize is used as it stands.
  const double s = cache->vrActive ? 1.0 : effectiveScale;
  const double w = static_cast<float>(renderSize.x * s);
  const double h = static_cast<float>(renderSize.y * s);
  VkPhysicalDeviceProperties properties;
  vkGetPhysicalDeviceProperties(cache->context->physicalDevice, &properties);
  const double largest = properties.limits.maxImageDimension2D;
  // isfinite rejects NaN and infinity, and sides below 1 or above the device's largest 2D image
  // are refused. For example, renderSize 64 at scale 2.5 gives 160 x 160, which passes.
  if (!(std::isfinite(w) && std::isfinite(h)) || w < 1.0 || h < 1.0 || w > largest || h > largest) {
    VXLog("ERROR: VXGameObjectView cannot make a target of %g x %g pixels (the largest side is %g)", w, h, largest);
    // prepareFrame checks this flag and never tries again.
    targetRefused_ = true;
    return;
  }
  try {
    // The int32 cast truncates, so 160.7 becomes 160.
    ownTarget = std::make_unique<RenderTarget>(cache->context, uint32_t(int32_t(w)), uint32_t(int32_t(h)),
                                               VK_FORMAT_R8G8B8A8_UNORM, true, 4, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  } catch (const std::exception& e) {
    VXLog("ERROR: VXGameObjectView could not make its target: %s", e.what());
    ownTarget.reset();
    targetRefused_ = true;
    return;
  }
  // Drawables made for this target use kTargetVariant. Marking all images makes each swapchain
  // image draw once into the new target.
  targetVariant = kTargetVariant;
  markAllImagesDirty();
}

void VXGameObjectView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant,
                                    double dt, double interpolation, double time_) {
  if (hidden || removed || !frame) return;
  // Stored for the light block's fourth value.
  time = static_cast<float>(time_);
  bool copied = false;
  if (!cameraBufferCreated) {
    makeCameraBlock(*frame);
    copied = true;
  }

  // Deferred setModel work: the buffers are built here because they are copied through this
  // frame's command buffer.
  if (pendingModelIndex != -1) {
    const int32_t index = pendingModelIndex;
    pendingModelIndex = -1;
    if (!model) {
      // The pending index is already cleared, so this logs once. This frame, subviews included, is
      // skipped, and later frames go on without a model.
      VXLog("Failed to load model with index:%d", index);
      return;
    }
    modelBuffers = cache->getGameObjectViewBuffers_(frame, model, subModels);
    copied = true;
    if (model->skinned) {
      // A skinned model drops the retained Lua reference and has its bones posed here from key
      // frame 0, or with no key bones when frame 0 is missing. This happens once per model change.
      retainedFunction.reset();
      BoneLimits limits;
      std::map<int32_t, BoneRotationOverride> overrides;
      auto frame0 = model->keyFrames.find(0);
      const std::vector<ModelBone>* keyBones = frame0 == model->keyFrames.end() ? nullptr : &frame0->second.bones;
      bones = BonePoseOutput{};
      BonePoseEvaluator::evaluateForGameObjectView(bones, glm::mat3(1.0f), *model, limits, overrides, keyBones,
                                                   keyBones, keyBones, 0.5f, 1.0f, 1.0);
    }
    markAllImagesDirty();
  }
  if (copied) {
    // The camera block and the model buffers are copied in this command buffer: the draws
    // recorded after it (here and in later frames) wait for the copies.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT;
    vkCmdPipelineBarrier(frame->current(), VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
  }

  // A size that is no number goes to makeOwnTarget, which refuses it with an error line.
  if (!removed && !ownTarget && !targetRefused_ && !(renderSize.x <= 1.0 || renderSize.y <= 1.0)) makeOwnTarget();
  // Without a target the view draws nothing of its own; its subviews are still prepared and drawn.
  if (ownTarget) ensureMaskedQuad(target, variant);
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time_);
  if (removed || !ownTarget) return;

  const uint32_t image = frame->currentImageIndex;
  // Only a marked image is redrawn, so a still view draws nothing more once every image has its
  // copy.
  if (!imageIsDirty(image)) return;
  // Textures still waiting for their upload leave the image marked for a later frame.
  if (model && !modelTexturesReady()) return;
  // The target is cleared to transparent black before the model is drawn.
  ownTarget->beginRenderPass(*frame, {0.0f, 0.0f, 0.0f, 0.0f});
  drawModelToTarget(*frame);
  frame->endRenderPass();
  // The image count may have grown since the marking. The bits then grow to the current count, or
  // past this image, and the new entries start marked, so other new images still get drawn.
  if (image >= dirtyImages.size()) dirtyImages.resize(size_t(cache->context->swapchainImageCount()) > image
                                                          ? size_t(cache->context->swapchainImageCount())
                                                          : size_t(image) + 1,
                                                      true);
  dirtyImages[image] = false;
}

bool VXGameObjectView::modelTexturesReady() const {
  const bool boned = model->skinned;
  VXDrawable* object = boned ? bonedObjectDrawable.get() : objectDrawable.get();
  // A part with vertices is not ready until its drawable exists and its texture is uploaded; a
  // part with no vertices needs nothing.
  if (modelBuffers.vertexCount > 0 && (!object || !objectTexture_ || !objectTexture_->uploaded)) return false;
  if (modelBuffers.edgeDecalVertexCount > 0 && (!decalTexture_ || !decalTexture_->uploaded)) return false;
  return true;
}

void VXGameObjectView::writeObjectBlocks(float* objectBlock, float* lightBlock) const {
  glm::dmat3 m;
  glm::dmat4 v;
  glm::dvec3 eye;
  auto camera = model->placeholders.find("icon_camera");
  // A model with an icon_camera placeholder is seen from that node, and objectRotation, viewOffset
  // and cameraDirection are then ignored.
  if (camera != model->placeholders.end()) {
    const glm::dmat3 r = glm::mat3_cast(glm::dquat(camera->second.rotation));
    const glm::dvec3 p = glm::dvec3(camera->second.translation);
    m = glm::dmat3(glm::inverse(glm::dmat4(r)));
    // The transpose of the rotation is its inverse, which gives the eye in the rotated frame.
    eye = glm::transpose(r) * p;
    v = glm::translate(glm::dmat4(1.0), -eye);
  } else {
    m = objectRotation;
    glm::dvec3 centre, half;
    if (model->hasBoundingSphere) {
      // For an orthonormal objectRotation, its inverse transpose is the rotation itself.
      centre = glm::transpose(glm::inverse(objectRotation)) * glm::dvec3(model->boundingSphereCentre);
      half = glm::dvec3(double(model->boundingSphereRadius));
    } else {
      // Otherwise the box's centre and half extents are used as they are, without rotation.
      centre = (glm::dvec3(model->boundsMax) + glm::dvec3(model->boundsMin)) * 0.5;
      half = (glm::dvec3(model->boundsMax) - glm::dvec3(model->boundsMin)) * 0.5;
    }
    // The larger of the half width and half height is fitted into the half field of view, and half
    // the depth is added. For example, half extents (1, 2, 4) give 2 / tan + 2.
    const double distance = std::max(half.x, half.y) / std::tan(kHalfFieldOfView) + 0.5 * half.z;
    const glm::dvec3 targetPoint = centre + viewOffset;
    // cameraDirection is not normalised here, so its length scales the distance.
    eye = targetPoint + distance * cameraDirection;
    v = glm::lookAtRH(eye, targetPoint, glm::dvec3(0.0, 1.0, 0.0));
  }
  const glm::dmat4 m4(m);
  // Object block layout: model-view matrix (16 floats), model matrix (16 floats), then the eye
  // with w = 1.
  copyMatrix(objectBlock, glm::mat4(v * m4));
  copyMatrix(objectBlock + 16, glm::mat4(m4));
  objectBlock[32] = float(eye.x);
  objectBlock[33] = float(eye.y);
  objectBlock[34] = float(eye.z);
  objectBlock[35] = 1.0f;
  lightBlock[0] = kLightDirection[0];
  lightBlock[1] = kLightDirection[1];
  lightBlock[2] = kLightDirection[2];
  // The light block holds the light direction, then the time in its fourth slot.
  lightBlock[3] = time;
}

void VXGameObjectView::drawModelToTarget(FrameCommandBuffers& frame) {
  if (!model) return;
  const bool boned = model->skinned;
  VXDrawable* object = boned ? bonedObjectDrawable.get() : objectDrawable.get();
  VXDrawable* decal = boned ? bonedDecalDrawable.get() : decalDrawable.get();
  float objectBlock[kObjectBlockSize / sizeof(float)];
  float lightBlock[kLightBlockSize / sizeof(float)];
  writeObjectBlocks(objectBlock, lightBlock);
  auto writeBlocks = [&](VXDrawable& drawable) {
    // A drawable without a given block gets nothing written for it.
    if (void* out = mappedBlock(drawable, kVertexBlockName)) std::memcpy(out, objectBlock, kObjectBlockSize);
    if (void* out = mappedBlock(drawable, kLightBlockName)) std::memcpy(out, lightBlock, kLightBlockSize);
    if (boned) {
      if (void* out = mappedBlock(drawable, kBoneBlockName)) std::memcpy(out, &bones, kBoneBlockSize);
    }
  };
  if (object) writeBlocks(*object);
  // Decal blocks are written only when decal vertices exist, matching the draw below.
  if (decal && modelBuffers.edgeDecalVertexCount > 0) writeBlocks(*decal);
  if (object && modelBuffers.vertexCount > 0) {
    drawVertices(frame, *object, 0, modelBuffers.vertexBuffer.buffer, uint32_t(modelBuffers.vertexCount));
  }
  if (decal && modelBuffers.edgeDecalVertexCount > 0) {
    drawVertices(frame, *decal, 0, modelBuffers.edgeDecalBuffer.buffer, uint32_t(modelBuffers.edgeDecalVertexCount));
  }
}

// ---- Drawables ----

std::unique_ptr<VXDrawable> VXGameObjectView::makeModelDrawable(const char* pipeline, bool boned, bool decal) {
  // The two flags pick one of four vertex layouts: plain or boned, object or decal.
  auto bindings = decal ? (boned ? objectBonedDecalVertexBindingDescription() : objectDecalVertexBindingDescription())
                        : (boned ? objectBonedVertexBindingDescription() : objectVertexBindingDescription());
  auto attributes = decal ? (boned ? objectBonedDecalVertexAttributeDescriptions()
                                   : objectDecalVertexAttributeDescriptions())
                          : (boned ? objectBonedVertexAttributeDescriptions() : objectVertexAttributeDescriptions());
  // Built against the view's own target, so ownTarget and the chosen texture must exist;
  // ensureDrawable checks both before calling.
  auto drawable = std::make_unique<VXDrawable>(cache, ownTarget->renderPassInfo, pipeline, 1, bindings, attributes,
                                               targetVariant, false);
  drawable->addDynamicUBO_(kObjectBlockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addUBO(cameraBuffer, kCameraBlockSize, VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addDynamicUBO_(kLightBlockSize, kLightBlockName, VK_SHADER_STAGE_FRAGMENT_BIT);
  drawable->addTexture(cache->objectCubeMap->view, cache->objectCubeMap->sampler, "t0");
  drawable->addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t0");
  ImageTexture* texture = decal ? decalTexture_ : objectTexture_;
  drawable->addTexture(texture->view, texture->sampler, decal ? "t0" : "t1");
  // The bone block is added last, and only for boned pipelines.
  if (boned) drawable->addDynamicUBO_(kBoneBlockSize, kBoneBlockName, VK_SHADER_STAGE_VERTEX_BIT);
  drawable->finalize();
  return drawable;
}

void VXGameObjectView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // Any missing prerequisite returns early, so a later call tries again.
  if (!model || !cameraBufferCreated || !ownTarget) return;
  if (!objectTexture_) {
    TextureOptions options;
    options.repeat = false;
    options.keepOrientation = false;
    options.mipmaps = true;
    objectTexture_ = cache->getTextureWithOptions("img/objectTexturesNormal.png", options, "img/objectTextures.png");
  }
  // The decal texture is fetched only once a model has decal vertices.
  if (!decalTexture_ && modelBuffers.edgeDecalVertexCount > 0) {
    decalTexture_ = cache->getTexture("img/objectDecals.png", false, false, true);
  }
  // Textures that could not be read have no view: no drawable can sample them.
  const bool objectUsable = objectTexture_ && objectTexture_->view != VK_NULL_HANDLE;
  const bool decalUsable = decalTexture_ && decalTexture_->view != VK_NULL_HANDLE;
  // The boned pair serves skinned models and the plain pair all others. Each drawable is made once
  // and kept until releaseDrawable.
  if (model->skinned) {
    if (!bonedObjectDrawable && objectUsable) {
      bonedObjectDrawable = makeModelDrawable("objectToTextureBoned", true, false);
    }
    if (!bonedDecalDrawable && decalUsable && modelBuffers.edgeDecalVertexCount > 0) {
      bonedDecalDrawable = makeModelDrawable("objectToTextureBonedDecal", true, true);
    }
  } else {
    if (!objectDrawable && objectUsable) objectDrawable = makeModelDrawable("objectToTexture", false, false);
    if (!decalDrawable && decalUsable && modelBuffers.edgeDecalVertexCount > 0) {
      decalDrawable = makeModelDrawable("objectToTextureDecal", false, true);
    }
  }
  ensureMaskedQuad(target, variant);
}

void VXGameObjectView::ensureMaskedQuad(const RenderPassInfo& target, int32_t variant) {
  // The quad is made once per target. A renderSize at or below 1 on either axis never gets one,
  // matching the target check in prepareFrame.
  if (removed || !ownTarget || quadDrawable || renderSize.x <= 1.0 || renderSize.y <= 1.0) return;
  if (!maskTexture || maskTexture->view == VK_NULL_HANDLE) return;
  // The clip choice is fixed when the quad is made. The clipped pipeline's larger block carries
  // the clip matrix.
  quadClipped = drawsClipped(*this);
  quadDrawable = std::make_unique<VXDrawable>(
      cache, target,
      quadClipped ? "drawQuadTexturedNonPremultipledMaskedClip" : "drawQuadTexturedNonPremultipledMasked", 1,
      quadVertexBindingDescription(), quadVertexAttributeDescriptions(), variant, cache->vrActive);
  quadDrawable->addDynamicUBO_(quadClipped ? kClipQuadBlockSize : kQuadBlockSize, kVertexBlockName,
                               VK_SHADER_STAGE_VERTEX_BIT);
  quadDrawable->addCameraUBO(*cache->cameraUBO);
  // Each swapchain image samples its own copy of the target, which is why dirtiness is tracked per
  // image.
  quadDrawable->addPerImageTexture(ownTarget->perImageViews, ownTarget->sampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  quadDrawable->addTexture(maskTexture->view, maskTexture->sampler, "t0");
  quadDrawable->finalize();
  quadBlocks_.assign(*quadDrawable, kVertexBlockName);

  // The x-ray quad is made only without clipping. It reads the main quad's first per-image block,
  // so it follows that quad's transform and colour.
  if (!xRayQuadDrawable && renderXRay && !quadClipped) {
    auto block = quadDrawable->dynamicUBOs.find(kVertexBlockName);
    // Without a block to share, the x-ray quad is not made until the quads are rebuilt, because
    // the early return above skips every call while quadDrawable exists.
    if (block == quadDrawable->dynamicUBOs.end() || block->second.empty()) return;
    xRayQuadDrawable = std::make_unique<VXDrawable>(cache, target, "drawQuadTexturedNonPremultipledMaskedXRay", 1,
                                                    quadVertexBindingDescription(), quadVertexAttributeDescriptions(),
                                                    variant, cache->vrActive);
    xRayQuadDrawable->addPerImageUBO(block->second[0], kQuadBlockSize, VK_SHADER_STAGE_VERTEX_BIT);
    xRayQuadDrawable->addCameraUBO(*cache->cameraUBO);
    xRayQuadDrawable->addPerImageTexture(ownTarget->perImageViews, ownTarget->sampler, VK_SHADER_STAGE_FRAGMENT_BIT);
    xRayQuadDrawable->addTexture(maskTexture->view, maskTexture->sampler, "t0");
    xRayQuadDrawable->finalize();
  }
}

void VXGameObjectView::releaseDrawable() {
  // Dropped drawables are rebuilt by ensureDrawable and ensureMaskedQuad on later frames.
  objectDrawable.reset();
  bonedObjectDrawable.reset();
  decalDrawable.reset();
  bonedDecalDrawable.reset();
  // The x-ray quad reads the main quad's block: it goes first.
  xRayQuadDrawable.reset();
  quadBlocks_.clear();
  quadDrawable.reset();
}

void VXGameObjectView::render(FrameCommandBuffers* frame, int32_t buffer) {
  if (!model || hidden || removed || !quadDrawable) return;
  // An image that has not yet been drawn into is not shown, so an empty or stale copy never
  // reaches the screen.
  if (imageIsDirty(frame->currentImageIndex)) return;
  if (!maskTexture->uploaded) return;
  // The x-ray quad goes first, under the normal quad.
  if (renderXRay && xRayQuadDrawable) drawUnitQuad(*frame, *xRayQuadDrawable, buffer);
  drawUnitQuad(*frame, *quadDrawable, buffer);
}

void VXGameObjectView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  VXView::updateTransforms(parentAlpha, a, b);
  if (hidden || removed || !quadDrawable) return;
  // This is the block of the current image; a null result leaves it unwritten.
  void* out = quadBlocks_.current(*cache->context);
  if (!out) return;
  // The block is kept whole in the view and written whole every frame. Only what changed is
  // stored into it: a still view's frame is a few compares and the copy (building the block anew
  // each frame stalled on the stores, and converting the transform cost as much, in profiles).
  if (quadModelGeneration_ != transformGeneration) {
    quadModelGeneration_ = transformGeneration;
    // The matrix is converted only when the transform generation has moved.
    copyMatrix(quadBlock_, renderModelMatrix(finalTransform));
  }
  float* tail = quadBlock_ + 16;
  keepValue(tail[0], float(color.r));
  keepValue(tail[1], float(color.g));
  keepValue(tail[2], float(color.b));
  // For example, colour alpha 1, parent alpha 0.5 and own alpha 0.8 give 0.4.
  keepValue(tail[3], float(color.a) * parentAlpha * alpha);
  // The quad's size, scaled by the effective scale.
  keepValue(tail[4], float(size.x * effectiveScale));
  keepValue(tail[5], float(size.y * effectiveScale));
  keepValue(tail[6], greyScale ? 1.0f : 0.0f);
  keepValue(tail[7], 1.0f);
  // The uv rectangle.
  keepValue(tail[8], 0.0f);
  keepValue(tail[9], 1.0f);
  keepValue(tail[10], 1.0f);
  // These values are constant, so keepValue stores them only on the first frame.
  keepValue(tail[11], -1.0f);
  if (quadClipped) {
    // The clip matrix sits at floats 28 to 43, after the 28 floats above. Without a clipping view
    // it is all zeros.
    const glm::mat4 clip = clippingView ? glm::mat4(clipMatrix(*this, finalTransform)) : glm::mat4(0.0f);
    for (int i = 0; i < 16; ++i) keepValue(quadBlock_[28 + i], (&clip[0][0])[i]);
  }
  // The whole block is copied every frame, at the larger size when clipped.
  writeMappedBlock(out, quadBlock_, quadClipped ? kClipQuadBlockSize : kQuadBlockSize);
}

// ---- Lua ----

namespace {

// These bridge Lua to the view. color, greyScale and animates are set directly and mark no image
// dirty, while viewOffset, cameraDirection and objectRotation go through setters that mark every
// image.
void setModelFromLua(VXGameObjectView* view, int32_t modelIndex, const vxbind::LuaRef& function,
                     const vxbind::LuaRef& retained) {
  view->setModel(modelIndex, function, retained);
}
glm::dvec4 getViewColor(const VXGameObjectView* view) { return view->color; }
void setViewColor(VXGameObjectView* view, const glm::dvec4& value) { view->color = value; }
bool getGreyScale(const VXGameObjectView* view) { return view->greyScale; }
void setGreyScale(VXGameObjectView* view, bool value) { view->greyScale = value; }
glm::dvec3 getViewOffset(const VXGameObjectView* view) { return view->viewOffset; }
glm::dvec3 getCameraDirection(const VXGameObjectView* view) { return view->cameraDirection; }
glm::dmat3 getObjectRotation(const VXGameObjectView* view) { return view->objectRotation; }
bool getAnimates(const VXGameObjectView* view) { return view->animates; }
void setAnimates(VXGameObjectView* view, bool value) { view->animates = value; }

}  // namespace

void registerGameObjectViewClass(lua_State* L) {
  // Registers GameObjectView as a subclass of the Lua View class. Its new passes a dvec2 through
  // newView to the constructor's renderSize.
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXGameObjectView, VXView>("GameObjectView")
      .addStaticFunction("new", &newView<VXGameObjectView, glm::dvec2>)
      .addFunction("setModel", &setModelFromLua)
      .addFunction("removeModel", &VXGameObjectView::removeModel)
      .addFunction("setMaskTexture", &VXGameObjectView::setMaskTexture)
      .addProperty("color", &getViewColor, &setViewColor)
      .addProperty("greyScale", &getGreyScale, &setGreyScale)
      .addProperty("viewOffset", &getViewOffset, &VXGameObjectView::setViewOffset)
      .addProperty("cameraDirection", &getCameraDirection, &VXGameObjectView::setCameraDirection)
      .addProperty("animates", &getAnimates, &setAnimates)
      .addProperty("objectRotation", &getObjectRotation, &VXGameObjectView::setObjectRotation)
      .endClass();
}
