/*
 * Draws a model image view as a unit quad through a pipeline chosen with setShader. The pipeline
 * samples the cache's object cube map and BRDF table plus two textures chosen by scripts. Its
 * vertex block "v0" is rewritten in updateTransforms from the transform, colour, image rectangle,
 * material colour, time, age and two free shader vectors. setTextures and setShader change what
 * ensureDrawable reads when it builds the drawable, and setShader drops the drawable so it is
 * rebuilt with the new pipeline. The Lua registration at the end exposes these values as
 * properties and functions.
 */
#include "ui/VXModelImageView.h"

#include <cmath>
#include <cstring>

#include <fmt/printf.h>
#include <glm/gtc/quaternion.hpp>

#include "render/CameraUBO.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "scripting/bind/Bind.h"
#include "terrain/MaterialTable.h"

// Keeps only the orientation of the frame. It turns the upper 3x3 into a quaternion and normalises
// it, falling back to the identity when the length is zero, so mat3_cast gets a unit quaternion;
// the result is a float 4x4 without translation.
glm::mat4 frameRotationMatrix(const glm::dmat4& frame) {
  glm::dquat q = glm::quat_cast(glm::dmat3(frame));
  const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  q = length > 0.0 ? q / length : glm::dquat(1.0, 0.0, 0.0, 0.0);
  return glm::mat4(glm::dmat4(glm::mat3_cast(q)));
}

// Unpacks packedColor low byte first: 0x11223344 gives {0x44, 0x33, 0x22, 0x11}. A missing table
// or material gives four zeros.
std::array<uint8_t, 4> materialColorBytes(const VXCache& cache, int32_t materialIndex) {
  std::array<uint8_t, 4> bytes{};
  const VXMaterial* material = cache.materialTable ? cache.materialTable->materialWithIndex(materialIndex) : nullptr;
  if (!material) return bytes;
  for (int i = 0; i < 4; ++i) bytes[size_t(i)] = uint8_t((material->packedColor >> (8 * i)) & 0xFFu);
  return bytes;
}

VXModelImageView::VXModelImageView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) {}

VXModelImageView::~VXModelImageView() { releaseDrawable(); }

std::string VXModelImageView::description() {
  return fmt::sprintf("VXModelImageView %p (%.2f,%.2f) - (%s)\nsubviews:\n", static_cast<const void*>(this), size.x,
                      size.y, firstTexture ? firstTexture->path : std::string("null")) +
         describeSubviews();
}

void VXModelImageView::setMaterialIndex(int32_t index) {
  materialIndex = index;
  // The colour is looked up only here, so it reflects the material table as it stands when the
  // index is set.
  materialColor = materialColorBytes(*cache, index);
}

void VXModelImageView::setTextures(const std::string& first, const std::string& second) {
  // An identical pair does nothing; otherwise both textures are requested from the cache again.
  if (first == firstTexturePath && second == secondTexturePath) return;
  firstTexturePath = first;
  secondTexturePath = second;
  firstTexture = cache->getTexture(first, true, false, true);
  secondTexture = cache->getTexture(second, true, false, true);
  // Without a drawable, ensureDrawable binds the new textures when it builds one. With a drawable,
  // a texture that has no view yet leaves the old one bound in its slot.
  if (!drawable) return;
  if (firstTexture && firstTexture->view != VK_NULL_HANDLE) {
    drawable->setTexture(firstTexture->view, firstTexture->sampler, "t2");
  }
  if (secondTexture && secondTexture->view != VK_NULL_HANDLE) {
    drawable->setTexture(secondTexture->view, secondTexture->sampler, "t3");
  }
}

void VXModelImageView::setShader(const std::string& name) {
  if (name == pipelineName) return;
  pipelineName = name;
  // ensureDrawable builds the drawable again on a later frame, this time with the new pipeline.
  releaseDrawable();
}

void VXModelImageView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant,
                                    double dt, double interpolation, double time_) {
  time = time_;
  // age adds up each frame's dt, while time is the value handed down; writeBlock puts them in
  // floats 48 and 49.
  age += dt;
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time_);
}

void VXModelImageView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // Nothing is built until setTextures has obtained both textures from the cache.
  if (drawable || !firstTexture || !secondTexture) return;
  // A texture the cache could not read has no view to bind.
  if (firstTexture->view == VK_NULL_HANDLE || secondTexture->view == VK_NULL_HANDLE) return;
  drawable = std::make_unique<VXDrawable>(cache, target, pipelineName, 1, quadVertexBindingDescription(),
                                          quadVertexAttributeDescriptions(), variant, cache->vrActive);
  drawable->addDynamicUBO_(kBlockSize, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->addTexture(cache->objectCubeMap->view, cache->objectCubeMap->sampler, "t0");
  drawable->addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t1");
  drawable->addTexture(firstTexture->view, firstTexture->sampler, "t2");
  drawable->addTexture(secondTexture->view, secondTexture->sampler, "t3");
  drawable->finalize();
  // Ties blocks_ to the new drawable's "v0" so updateTransforms can write the current copy.
  blocks_.assign(*drawable, "v0");
}

void VXModelImageView::releaseDrawable() {
  // The blocks are cleared before the drawable they point into is freed.
  blocks_.clear();
  drawable.reset();
}

void VXModelImageView::render(FrameCommandBuffers* frame, int32_t buffer) {
  if (!drawable || !drawable->ready()) return;
  // A drawable can exist while its textures are still loading; drawing waits until both are
  // uploaded.
  if (!firstTexture->uploaded || !secondTexture->uploaded) return;
  drawUnitQuad(*frame, *drawable, buffer);
}

// Floats in order: 0-15 model matrix, 16-31 rotation only, 32-35 colour, 36-37 size times
// effectiveScale, 38-39 (0, 1), 40-43 image offset and size, 44-47 material colour, 48 time, 49
// age, 50-51 zero, 52-59 the two shader vectors; any rest of kBlockSize stays zero. Alpha
// multiplies in: color.a 1 with parentAlpha 0.5 and alpha 0.8 gives 0.4.
void VXModelImageView::writeBlock(void* out, float parentAlpha) const {
  float block[kBlockSize / sizeof(float)] = {};
  const glm::mat4 model = renderModelMatrix(finalTransform);
  std::memcpy(block, &model[0][0], 64);
  const glm::mat4 rotationMatrix = frameRotationMatrix(finalTransform);
  std::memcpy(block + 16, &rotationMatrix[0][0], 64);
  const float tail[28] = {float(color.r),
                          float(color.g),
                          float(color.b),
                          float(color.a) * parentAlpha * alpha,
                          float(size.x * effectiveScale),
                          float(size.y * effectiveScale),
                          0.0f,
                          1.0f,
                          float(imageOffset.x),
                          float(imageOffset.y),
                          float(imageSize.x),
                          float(imageSize.y),
                          materialColor[0] / 255.0f,
                          materialColor[1] / 255.0f,
                          materialColor[2] / 255.0f,
                          materialColor[3] / 255.0f,
                          float(time),
                          float(age),
                          0.0f,
                          0.0f,
                          float(shaderUniformA.x),
                          float(shaderUniformA.y),
                          float(shaderUniformA.z),
                          float(shaderUniformA.w),
                          float(shaderUniformB.x),
                          float(shaderUniformB.y),
                          float(shaderUniformB.z),
                          float(shaderUniformB.w)};
  std::memcpy(block + 32, tail, sizeof tail);
  std::memcpy(out, block, kBlockSize);
}

void VXModelImageView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  VXView::updateTransforms(parentAlpha, a, b);
  // The base update runs first even when the block is skipped, so the transforms stay current for
  // views without a drawable.
  if (hidden || removed || !drawable) return;
  if (void* out = blocks_.current(*cache->context)) writeBlock(out, parentAlpha);
}

// ---- Lua ----

namespace {

// Templates over member pointers give each vector field its own getter and setter for the Lua
// properties below.
template <glm::dvec4 VXModelImageView::*Field>
glm::dvec4 getVector(const VXModelImageView* view) {
  return view->*Field;
}
template <glm::dvec4 VXModelImageView::*Field>
void setVector(VXModelImageView* view, const glm::dvec4& value) {
  view->*Field = value;
}
template <glm::dvec2 VXModelImageView::*Field>
glm::dvec2 getVector2(const VXModelImageView* view) {
  return view->*Field;
}
template <glm::dvec2 VXModelImageView::*Field>
void setVector2(VXModelImageView* view, const glm::dvec2& value) {
  view->*Field = value;
}
int32_t getMaterialIndex(const VXModelImageView* view) { return view->materialIndex; }

}  // namespace

// materialIndex is assigned through setMaterialIndex, so each assignment from Lua looks the
// material colour up again.
void registerModelImageViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXModelImageView, VXView>("ModelImageView")
      .addStaticFunction("new", &newView<VXModelImageView>)
      .addProperty("imageSize", &getVector2<&VXModelImageView::imageSize>,
                   &setVector2<&VXModelImageView::imageSize>)
      .addProperty("imageOffset", &getVector2<&VXModelImageView::imageOffset>,
                   &setVector2<&VXModelImageView::imageOffset>)
      .addProperty("materialIndex", &getMaterialIndex, &VXModelImageView::setMaterialIndex)
      .addFunction("setTextures", &VXModelImageView::setTextures)
      .addFunction("setShader", &VXModelImageView::setShader)
      .addProperty("color", &getVector<&VXModelImageView::color>, &setVector<&VXModelImageView::color>)
      .addProperty("shaderUniformA", &getVector<&VXModelImageView::shaderUniformA>,
                   &setVector<&VXModelImageView::shaderUniformA>)
      .addProperty("shaderUniformB", &getVector<&VXModelImageView::shaderUniformB>,
                   &setVector<&VXModelImageView::shaderUniformB>)
      .endClass();
}
