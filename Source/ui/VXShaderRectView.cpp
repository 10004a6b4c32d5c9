/*
 * Builds, fills and releases the one drawable of a shader rectangle. ensureDrawable makes it from
 * the current shader name (the clip name when the view draws clipped) with the 208-byte "v0" block
 * and the camera block. updateTransforms writes that block for the current swapchain image, and
 * prepareFrame records the running time the block carries. Changing the shader drops the drawable,
 * so it is built again on next need.
 */
#include "ui/VXShaderRectView.h"

#include <algorithm>
#include <cstring>

#include "render/FrameCommandBuffers.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "ui/ViewDrawing.h"

VXShaderRectView::VXShaderRectView(lua_State* L, ScreenInfo* screen, const std::string& defaultShaderName)
    : VXView(L, screen), shaderName(defaultShaderName), clipShaderName(defaultShaderName + "Clip") {
  masksEvents = true;
}

VXShaderRectView::~VXShaderRectView() { releaseDrawable(); }

void VXShaderRectView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant,
                                    double dt, double interpolation, double time_) {
  // Stored first, because writeBlock copies this value into the block at byte 96.
  time = time_;
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time_);
}

void VXShaderRectView::setShader(const std::string& name) {
  if (name == shaderName) return;
  shaderName = name;
  clipShaderName = name;
  // The pipeline, clipped or not, is chosen anew when the drawable is next built.
  releaseDrawable();
}

void VXShaderRectView::releaseDrawable() {
  // The block mapping refers to the drawable's buffers, so it is cleared before the drawable goes.
  blocks.clear();
  drawable.reset();
}

void VXShaderRectView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // Built once. Clipping is read only at build time, while writeBlock checks it again on every
  // write.
  if (drawable) return;
  // The points of the lines view share the unit square's layout: two floats at binding 0.
  drawable = std::make_unique<VXDrawable>(cache, target, drawsClipped(*this) ? clipShaderName : shaderName, 1,
                                          quadVertexBindingDescription(), quadVertexAttributeDescriptions(), variant,
                                          cache->vrActive);
  drawable->addDynamicUBO_(kShaderRectBlockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->finalize();
  // Maps the drawable's "v0" per swapchain image; updateTransforms writes through it.
  blocks.assign(*drawable, kVertexBlockName);
}

void VXShaderRectView::writeBlock(void* out, float parentAlpha) const {
  // Filled on the stack and copied into the mapped buffer in one piece: whole-line stores into
  // memory that the GPU reads.
  float block[kShaderRectBlockSize / sizeof(float)];
  const glm::mat4 model = renderModelMatrix(finalTransform);
  std::memcpy(block, &model[0][0], 64);
  block[16] = static_cast<float>(color.r);
  block[17] = static_cast<float>(color.g);
  block[18] = static_cast<float>(color.b);
  block[19] = parentAlpha * alpha * static_cast<float>(color.a);
  // The size is given in scaled units: 100 x 40 at effectiveScale 2 gives 200, 80.
  block[20] = static_cast<float>(size.x * effectiveScale);
  block[21] = static_cast<float>(size.y * effectiveScale);
  block[22] = 0.0f;
  block[23] = 1.0f;
  block[24] = static_cast<float>(time);
  block[25] = block[26] = block[27] = 0.0f;
  for (int i = 0; i < 4; ++i) block[28 + i] = static_cast<float>(shaderUniformA[i]);
  for (int i = 0; i < 4; ++i) block[32 + i] = static_cast<float>(shaderUniformB[i]);
  if (drawsClipped(*this)) {
    const glm::mat4 clip(clipMatrix(*this, finalTransform));
    std::memcpy(block + 36, &clip[0][0], 64);
  } else {
    // Unclipped, 16 zero floats fill bytes 144 to 207.
    std::fill(block + 36, block + 52, 0.0f);
  }
  std::memcpy(out, block, sizeof(block));
}

void VXShaderRectView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  const bool wanted = wantsUniformUpload();
  VXView::updateTransforms(parentAlpha, a, b);
  if (!wanted || !drawable) return;
  // When current yields no mapped block for this image, nothing is written.
  if (void* out = blocks.current(*cache->context)) writeBlock(out, parentAlpha);
}
