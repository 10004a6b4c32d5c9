/*
 * Draws a cached object model inside the view tree with the object lighting inputs, plus optional
 * edge decals and an x-ray outline, and hit-tests rays against the model's faces. setModel only
 * records a pending index and remap. The next prepareFrame of a visible view with a frame fetches
 * the model and its vertex buffers. ensureDrawable then builds the main drawable, followed by the
 * decal and outline drawables that depend on it. Changing the radial mask state or the depth test
 * releases all drawables so they are rebuilt with another pipeline. updateTransforms writes the
 * main block and copies it into the decal block, while the outline binds the main block directly.
 */
#include "ui/VXModelView.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/printf.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include "foundation/Log.h"
#include "objects/Model.h"
#include "objects/RayTriangleIntersect.h"
#include "render/CameraUBO.h"
#include "render/ObjectVertices.h"
#include "render/Textures.h"
#include "scripting/bind/Bind.h"

namespace {

constexpr const char* kLightBlockName = "f0";
constexpr size_t kLightBlockSize = 16;

// A remap entry's key or value as an integer: numbers, and strings that read as numbers.
bool remapNumber(const vxbind::LuaRef& value, int32_t& out) {
  // Only numbers and strings pass. lua_isnumber also accepts numeric strings, so "7" reads as 7
  // while "x" is refused.
  if (!value.isNumber() && !value.isString()) return false;
  lua_State* L = value.state();
  value.push(L);
  const bool isNumber = lua_isnumber(L, -1) != 0;
  const double number = isNumber ? lua_tonumber(L, -1) : 0.0;
  lua_pop(L, 1);
  // Non-finite or out-of-range numbers are refused rather than wrapped. The cast truncates toward
  // zero, so 3.9 maps to 3 and -2.5 to -2.
  if (!isNumber || !std::isfinite(number) || number < -2147483648.0 || number > 2147483647.0) return false;
  out = static_cast<int32_t>(number);
  return true;
}

}  // namespace

VXModelView::VXModelView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) { masksEvents = true; }

VXModelView::~VXModelView() { releaseDrawable(); }

std::string VXModelView::description() {
  return fmt::sprintf("VXModelView %p (%.2f,%.2f)\nsubviews:\n", static_cast<const void*>(this), size.x, size.y) +
         describeSubviews();
}

void VXModelView::setModel(int32_t modelIndex, const vxbind::LuaRef& remap) {
  // The default entry is checked before anything changes, so that a refused remap keeps the
  // previous request.
  int32_t newDefault = -1;
  std::map<int32_t, int32_t> newRemap;
  if (remap.isTable()) {
    vxbind::LuaRef fallback = remap["default"];
    if (!fallback.isNil()) {
      // Anything that isNumber rejects throws here, before any field changes. An accepted number
      // is truncated to an integer.
      if (!fallback.isNumber()) {
        throw std::runtime_error(std::string("ModelView:setModel: the remap's default must be a number, got ") +
                                 lua_typename(fallback.state(), fallback.type()));
      }
      newDefault = static_cast<int32_t>(fallback.cast<double>());
    }
    lua_State* L = remap.state();
    remap.push(L);
    lua_pushnil(L);
    // Popping the value keeps the key on the stack for lua_next, which is why the pop comes before
    // the continue below.
    while (lua_next(L, -2) != 0) {
      vxbind::LuaRef value = vxbind::LuaRef::fromStack(L, -1);
      vxbind::LuaRef key = vxbind::LuaRef::fromStack(L, -2);
      lua_pop(L, 1);
      int32_t from = 0, to = 0;
      // The "default" entry was read above and is kept out of the map.
      if (key.isString() && key.cast<std::string>() == "default") continue;
      // Entries whose key or value can't be read as an int32 are dropped silently. When two keys
      // read as the same number (2 and "2"), whichever lua_next visits last wins.
      if (remapNumber(key, from) && remapNumber(value, to)) newRemap[from] = to;
    }
    lua_pop(L, 1);
  }
  // Nothing is fetched here; prepareFrame applies the index and remap on the next visible frame.
  // An index of -1 leaves nothing pending.
  pendingModelIndex = modelIndex;
  defaultMaterial = newDefault;
  materialRemap = std::move(newRemap);
}

void VXModelView::setRadialMaskFraction(double fraction) {
  // Fractions from 0.99999 up turn the mask off; 1.0 disables it and leaves radialMaskFraction at
  // its last value. Only a change of the mask state releases the drawables, because it picks
  // another pipeline. A new fraction alone reaches the shader through the block.
  if (fraction >= 0.99999) {
    if (radialMaskEnabled) {
      radialMaskEnabled = false;
      releaseDrawable();
    }
    return;
  }
  radialMaskFraction = static_cast<float>(fraction);
  if (!radialMaskEnabled) {
    radialMaskEnabled = true;
    releaseDrawable();
  }
}

void VXModelView::setDepthTestEnabled(bool flag) {
  // The depth test selects the pipeline, so a change releases every drawable for rebuilding.
  if (flag == depthTestEnabled) return;
  depthTestEnabled = flag;
  releaseDrawable();
}

void VXModelView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                               double interpolation, double time) {
  // The pending index is cleared before loading, so each setModel is applied once and a failed
  // load is not retried.
  if (!hidden && !removed && pendingModelIndex != -1 && frame) {
    const int32_t index = pendingModelIndex;
    pendingModelIndex = -1;
    Model* loaded = cache->getModel(index);
    if (!loaded) {
      // The cache has logged it: the view is left without a model and draws nothing of its own.
      model = nullptr;
      modelBuffers = ModelViewBuffers{};
      releaseDrawable();
    } else if (loaded->skinned) {
      VXLog("ERROR:VXModelView does not support boned models:%s", loaded->name);
      // Refused: nothing of the previous model stays either (no buffers, drawables or hit test).
      model = nullptr;
      modelBuffers = ModelViewBuffers{};
      releaseDrawable();
      return;
    } else {
      // The same model keeps its drawables, and only the buffers are fetched again, which picks up
      // a new remap.
      if (loaded != model) releaseDrawable();
      model = loaded;
      modelBuffers = cache->getModelViewBuffers_(frame, model, materialRemap, defaultMaterial);
      // Transfer writes made into the model buffers become visible to vertex input before any
      // later draw in this command buffer.
      VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
      vkCmdPipelineBarrier(frame->current(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0,
                           1, &barrier, 0, nullptr, 0, nullptr);
    }
  }
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time);
}

const char* VXModelView::objectPipelineName(bool clippedNow) const {
  // Without the depth test the clip variants are not used, so a clipped view still gets the
  // unclipped no-depth pipeline.
  if (radialMaskEnabled) {
    if (!depthTestEnabled) return "objectUIRadialMaskNoDepth";
    return clippedNow ? "objectUIRadialMaskClip" : "objectUIRadialMask";
  }
  if (!depthTestEnabled) return "objectUINoDepth";
  return clippedNow ? "objectUIClip" : "objectUI";
}

std::unique_ptr<VXDrawable> VXModelView::makeDrawable(const RenderPassInfo& target, int32_t variant,
                                                      const char* pipeline, bool decal) {
  // Decal drawables read the decal vertex layout; every other drawable reads the object vertex
  // layout.
  return std::make_unique<VXDrawable>(
      cache, target, pipeline, 1, decal ? objectDecalVertexBindingDescription() : objectVertexBindingDescription(),
      decal ? objectDecalVertexAttributeDescriptions() : objectVertexAttributeDescriptions(), variant,
      cache->vrActive);
}

void VXModelView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  if (!model || model->skinned) return;
  // The object texture is fetched once and kept across rebuilds. Until it has a view, no drawable
  // is built.
  if (!objectTexture_) {
    TextureOptions options;
    options.mipmaps = true;
    objectTexture_ = cache->getTextureWithOptions("img/objectTexturesNormal.png", options, "img/objectTextures.png");
  }
  if (!objectTexture_ || objectTexture_->view == VK_NULL_HANDLE) return;
  auto addLighting = [this](VXDrawable& drawable) {
    drawable.addTexture(cache->objectCubeMap->view, cache->objectCubeMap->sampler, "t0");
    drawable.addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t0");
  };
  if (!objectDrawable) {
    // Clipping is decided when the drawable is built. It fixes both the pipeline and the block
    // size until the next release.
    clipped = drawsClipped(*this);
    objectDrawable = makeDrawable(target, variant, objectPipelineName(clipped), false);
    objectDrawable->addDynamicUBO_(clipped ? kClipBlockSize : kBlockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
    objectDrawable->addCameraUBO(*cache->cameraUBO);
    addLighting(*objectDrawable);
    objectDrawable->addTexture(objectTexture_->view, objectTexture_->sampler, "t1");
    objectDrawable->finalize();
    objectBlockBuffers.assign(*objectDrawable, kVertexBlockName);
  }
  // Decals read the unclipped block: a clipped view draws none.
  if (!decalDrawable && !clipped && modelBuffers.edgeDecalVertexCount > 0) {
    // The decal texture is fetched once. Without a view, the decal drawable waits for a later
    // call.
    if (!decalTexture_) decalTexture_ = cache->getTexture("img/objectDecals.png", false, false, true);
    if (decalTexture_ && decalTexture_->view != VK_NULL_HANDLE) {
      decalDrawable = makeDrawable(target, variant, "objectToTextureDecal", true);
      decalDrawable->addDynamicUBO_(kBlockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
      decalDrawable->addCameraUBO(*cache->cameraUBO);
      decalDrawable->addDynamicUBO_(kLightBlockSize, kLightBlockName, VK_SHADER_STAGE_FRAGMENT_BIT);
      addLighting(*decalDrawable);
      decalDrawable->addTexture(decalTexture_->view, decalTexture_->sampler, "t0");
      decalDrawable->finalize();
      decalBlockBuffers_.assign(*decalDrawable, kVertexBlockName);
    }
  }
  // The outline reads the main block in its unclipped layout: a clipped view draws none.
  if (!outlineDrawable && renderXRay && !clipped) {
    auto block = objectDrawable->dynamicUBOs.find(kVertexBlockName);
    // Without the main drawable's block buffers the outline can't be built; returning here means
    // the next call tries again.
    if (block == objectDrawable->dynamicUBOs.end() || block->second.empty()) return;
    outlineDrawable =
        makeDrawable(target, variant, radialMaskEnabled ? "objectUIRadialMaskOutline" : "modelViewOutline", false);
    // The outline binds the main drawable's first "v0" buffer instead of a block of its own, so
    // updateTransforms never writes a separate block for it.
    outlineDrawable->addPerImageUBO(block->second[0], kBlockSize, VK_SHADER_STAGE_VERTEX_BIT);
    outlineDrawable->addCameraUBO(*cache->cameraUBO);
    addLighting(*outlineDrawable);
    outlineDrawable->addTexture(objectTexture_->view, objectTexture_->sampler, "t1");
    outlineDrawable->finalize();
  }
}

void VXModelView::releaseDrawable() {
  // The outline reads the main drawable's block: it goes first.
  outlineDrawable.reset();
  decalBlockBuffers_.clear();
  decalDrawable.reset();
  objectBlockBuffers.clear();
  objectDrawable.reset();
}

void VXModelView::render(FrameCommandBuffers* frame, int32_t buffer) {
  if (!model || !objectDrawable) return;
  // objectTexture_ is set whenever objectDrawable exists, because the drawable is only built after
  // the texture has a view.
  if (!objectTexture_->uploaded) return;
  // A negative vertex count draws nothing instead of wrapping to a huge unsigned count.
  const uint32_t count = uint32_t(std::max(modelBuffers.vertexCount, 0));
  // The outline draws before the model and the decals after it, all in the same pass.
  if (renderXRay && outlineDrawable) drawVertices(*frame, *outlineDrawable, buffer, modelBuffers.vertexBuffer.buffer, count);
  drawVertices(*frame, *objectDrawable, buffer, modelBuffers.vertexBuffer.buffer, count);
  if (modelBuffers.edgeDecalVertexCount > 0 && decalDrawable && decalTexture_->uploaded) {
    drawVertices(*frame, *decalDrawable, buffer, modelBuffers.edgeDecalBuffer.buffer,
                 uint32_t(modelBuffers.edgeDecalVertexCount));
  }
}

glm::dmat4 VXModelView::modelMatrix() const {
  // Example: size (100, 50) at effectiveScale 2 with scale3D (1, 1, 1) puts the model origin at
  // (100, 50, 0) in the view's frame, its centre in pixels, and scales the model by 2.
  const double s = effectiveScale;
  return finalTransform * glm::translate(glm::dmat4(1.0), glm::dvec3(size.x * 0.5 * s, size.y * 0.5 * s, 0.0)) *
         glm::scale(glm::dmat4(1.0), s * scale3D);
}

void VXModelView::writeBlock(void* out, float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) const {
  float block[kClipBlockSize / sizeof(float)] = {};
  const glm::dmat4 m = modelMatrix();
  const glm::mat4 scaled = renderModelMatrix(m);
  std::memcpy(block, &scaled[0][0], 64);
  // The normal matrix is finalTransform's upper 3 x 3 only, without effectiveScale or scale3D.
  const glm::mat4 normalMatrix{glm::dmat4(glm::dmat3(finalTransform))};
  std::memcpy(block + 16, &normalMatrix[0][0], 64);
  size_t at = 32;
  // A clipped block puts the clip matrix at float 32 and moves the tail to float 48. Without a
  // clippingView those 16 floats stay zero.
  if (clipped) {
    if (clippingView) {
      const glm::mat4 clip(clipMatrix(*this, m));
      std::memcpy(block + 32, &clip[0][0], 64);
    }
    at = 48;
  }
  const float tail[12] = {1.0f,
                          1.0f,
                          1.0f,
                          parentAlpha * alpha,
                          float(a.x),
                          float(a.y),
                          float(a.z),
                          1.0f,
                          float(b.x + scaled[3][0]),
                          float(b.y + scaled[3][1]),
                          float(b.z + scaled[3][2]),
                          radialMaskFraction};
  std::memcpy(block + at, tail, sizeof tail);
  // Only the layout's own size is copied, so an unclipped view writes the shorter block.
  std::memcpy(out, block, clipped ? kClipBlockSize : kBlockSize);
}

void VXModelView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  VXView::updateTransforms(parentAlpha, a, b);
  // The base class runs first so that finalTransform is current. Nothing is written until the main
  // drawable exists.
  if (hidden || removed || !model || !objectDrawable) return;
  void* out = objectBlockBuffers.current(*cache->context);
  if (!out) return;
  writeBlock(out, parentAlpha, a, b);
  // The decal block receives a copy of the unclipped main block. The outline needs no copy because
  // it binds the main buffer.
  if (!clipped && decalDrawable && modelBuffers.edgeDecalVertexCount > 0) {
    if (void* decalOut = decalBlockBuffers_.current(*cache->context)) std::memcpy(decalOut, out, kBlockSize);
  }
}

bool VXModelView::containsRay(const glm::dvec3& origin, const glm::dvec3& direction) {
  if (hidden || removed || !model) return false;
  // With the model hit test off, the view's own test decides. With the circle hit on, that test
  // also serves as a prefilter before any face is checked.
  if (!usesModelHitTest) return VXView::containsRay(origin, direction);
  if (usesCircleHit && !VXView::containsRay(origin, direction)) return false;
  // The ray is moved into model space in single precision. Because the direction is renormalised,
  // t is measured in model-space units.
  const glm::mat4 inverse(glm::inverse(modelMatrix()));
  const glm::vec3 o(inverse * glm::vec4(glm::vec3(origin), 1.0f));
  const glm::vec3 d = glm::normalize(glm::mat3(inverse) * glm::vec3(direction));
  for (const ModelFace& face : model->faces) {
    // Faces whose normal doesn't oppose the ray are back-facing or edge-on, and are skipped.
    if (glm::dot(d, face.faceNormal) >= 0.0f) continue;
    glm::vec2 barycentric;
    float t = 0.0f;
    // Only hits in front of the origin count, and the first such face ends the search.
    if (rayTriangleIntersectFloat(o, d, face.positions[0], face.positions[1], face.positions[2], barycentric, t) &&
        t > 0.0f) {
      return true;
    }
  }
  return false;
}

// ---- Lua ----

namespace {

void setModelFromLua(VXModelView* view, int32_t modelIndex, const vxbind::LuaRef& remap) {
  view->setModel(modelIndex, remap);
}
glm::dvec4 getColor(const VXModelView* view) { return view->color; }
void setColor(VXModelView* view, const glm::dvec4& value) { view->color = value; }
glm::dvec3 getScale3D(const VXModelView* view) { return view->scale3D; }
// scale3D takes effect through modelMatrix, at the next updateTransforms and in containsRay.
void setScale3D(VXModelView* view, const glm::dvec3& value) { view->scale3D = value; }

}  // namespace

void registerModelViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXModelView, VXView>("ModelView")
      .addStaticFunction("new", &newView<VXModelView>)
      .addFunction("setModel", &setModelFromLua)
      .addFunction("removeModel", &VXModelView::removeModel)
      .addProperty("color", &getColor, &setColor)
      .addProperty("scale3D", &getScale3D, &setScale3D)
      .addFunction("setUsesModelHitTest", &VXModelView::setUsesModelHitTest)
      .addFunction("setRadialMaskFraction", &VXModelView::setRadialMaskFraction)
      .addFunction("setDepthTestEnabled", &VXModelView::setDepthTestEnabled)
      .endClass();
}
