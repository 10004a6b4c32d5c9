/*
 * Lays out and draws text in a bitmap font as a list of coloured runs. setFont loads the font;
 * setText and addColoredText set the runs and recompute the view's size and text offset.
 * prepareFrame rebuilds the glyph vertex buffer while needsRebuild is set. ensureDrawable builds
 * the textured drawable, and an x-ray drawable sharing its block, once the font atlas exists.
 * updateTransforms writes the 80- or 144-byte "v0" block. Outside VR, layout runs at the view's
 * effective scale and is divided back; in VR it runs at scale 1 and fontScale carries the view
 * scale.
 */
#include "ui/VXTextView.h"

#include <cmath>
#include <cstring>

#include <fmt/printf.h>
#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "ui/GlyphBuffer.h"
#include "ui/ViewDrawing.h"

namespace {

// The plain block holds the model matrix, then the colour at byte 64. The clip block holds the
// model at 0, the clip matrix at 64 and the colour at 128.
constexpr size_t kBlockSize = 80;
constexpr size_t kClipBlockSize = 144;

// ColoredGlyphVertex: position, texture coordinate, colour.
std::vector<VkVertexInputBindingDescription> glyphVertexBindings() {
  // The stride is the size of ColoredGlyphVertex, and the offsets 0, 8 and 16 below follow its
  // order: two floats, two floats, four floats.
  return {{0, sizeof(ColoredGlyphVertex), VK_VERTEX_INPUT_RATE_VERTEX}};
}
std::vector<VkVertexInputAttributeDescription> glyphVertexAttributes() {
  return {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
          {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
          {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
}

// Each channel within 0.01 of 1 counts, so (0.995, 1, 1, 1) is white.
bool isWhite(const glm::vec4& colour) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(colour[i] - 1.0f) > 0.01f) return false;
  }
  return true;
}

}  // namespace

VXTextView::VXTextView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) {}

VXTextView::~VXTextView() {
  releaseDrawable();
  releaseVertexBuffer();
}

std::string VXTextView::description() {
  return fmt::sprintf("VXTextView %p (%.2f,%.2f) - (%s)\nsubviews:\n", static_cast<const void*>(this), size.x, size.y,
                      text) +
         describeSubviews();
}

// In VR layout uses 1.0 for both scales; outside it uses fontScale and effectiveScale.
double VXTextView::layoutFontScale() const { return cache->vrActive ? 1.0 : fontScale; }
double VXTextView::layoutViewScale() const { return cache->vrActive ? 1.0 : effectiveScale; }

// ---- Font and text ----

void VXTextView::setFont(const FontNameAndSize& value) {
  // Once a font is loaded the call only logs. A failed first load leaves bitmapFont null, so
  // setFont may be called again.
  if (bitmapFont) {
    VXLog("changing the FontNameAndSize after creation is not supported");
    return;
  }
  fontScale = 1.0;
  font = value;
  // Outside VR the font is requested at the scaled size: 14 at effectiveScale 2 requests 28. In VR
  // it is requested at 14.
  const double k = cache->vrActive ? 1.0 : effectiveScale;
  const int32_t requested = truncateToInt32(value.size * k);
  BitmapFont* loaded = cache->getFont(value.name, requested, fontScale, false);
  // In VR the view scale goes into fontScale instead of the requested size.
  if (cache->vrActive) fontScale *= effectiveScale;
  if (loaded != bitmapFont) {
    bitmapFont = loaded;
    // Only a different font pointer forces new glyphs.
    needsRebuild = true;
  }
  // With no font, every text call returns early and nothing is drawn.
  if (!loaded) VXLog("WARNING:Failed to load font:%s size:%d", value.name, requested);
}

void VXTextView::addColoredText(const std::string& value, const glm::dvec4& colour) {
  // Text given before a font is loaded is dropped, not kept for later.
  if (!bitmapFont || value.empty()) return;
  // Each call appends a run, so colours accumulate. text holds the concatenation, whose length
  // sets the last index in getRectForCharAtIndex.
  runs.push_back(TextRun{value, glm::vec4(colour), 0});
  text += value;
  recomputeSize();
  needsRebuild = true;
}

void VXTextView::setText(const std::string& value) {
  // Skipped only when the text is unchanged and is a single white run or no run. For example,
  // after addColoredText in red, setText with the same string still resets it to one white run.
  if (value == text && (runs.empty() || (runs.size() == 1 && isWhite(runs[0].color)))) return;
  text.clear();
  runs.clear();
  if (!value.empty()) {
    addColoredText(value, glm::dvec4(1.0));
  } else {
    // recomputeSize returns early on empty text, so size and offset are zeroed here instead.
    setSize(glm::dvec2(0.0));
    textOffset = glm::dvec2(0.0);
  }
  needsRebuild = true;
}

void VXTextView::setTextAlignment(int32_t value) {
  if (value == textAlignment) return;
  textAlignment = value;
  needsRebuild = true;
}

void VXTextView::setWrapWidth(int32_t value) {
  if (value == wrapWidth) return;
  wrapWidth = value;
  needsRebuild = true;
}

void VXTextView::setFontGeometryScale(double value) {
  fontGeometryScale = value;
  // Changes size and offset, and through recomputeSize also sets needsRebuild.
  recomputeSize();
}

void VXTextView::setDepthTestEnabled(bool value) {
  if (value == depthTestEnabled) return;
  depthTestEnabled = value;
  // The pipeline depends on this flag, so the drawable is built again at the next ensureDrawable.
  releaseDrawable();
}

void VXTextView::recomputeSize() {
  if (text.empty() || !bitmapFont) return;
  const double sF = layoutFontScale();
  const double sV = layoutViewScale();
  // The wrap width is given in view units and passed in layout units: wrapWidth 200 at
  // effectiveScale 2 gives 400.
  const TextBounds box = bitmapFont->textSize(runs, textAlignment, truncateToInt32(wrapWidth * sV),
                                              static_cast<float>(1.0 / sF));
  // The size goes back to view units: a box 400 wide at sV 2 with geometry scale 1 gives a width
  // of 200.
  setSize(glm::dvec2(box.width * fontGeometryScale / sV, box.height * fontGeometryScale / sV));
  needsRebuild = true;
  const double f = cache->vrActive ? effectiveScale : 1.0;
  // textOffset moves the box's origin to the view's origin. In VR it is multiplied by
  // effectiveScale, because layout there ran at scale 1.
  textOffset = glm::dvec2(-box.x * f * fontGeometryScale, -box.y * f * fontGeometryScale);
}

glm::dvec4 VXTextView::getRectForCharAtIndex(int32_t index) const {
  if (!bitmapFont || runs.empty()) return glm::dvec4(0.0);
  // A negative index asks for the last byte of the text.
  if (index < 0) index = static_cast<int32_t>(text.size()) - 1;
  const double sF = layoutFontScale();
  const double sV = layoutViewScale();
  const TextBounds r = bitmapFont->rectForCharAtIndex(runs, index, textAlignment, truncateToInt32(wrapWidth * sV),
                                                      static_cast<float>(1.0 / sF));
  // Converted from layout units to view units, the same way as the size.
  return glm::dvec4(r.x / sV, r.y / sV, r.width / sV, r.height / sV);
}

// ---- Geometry ----

void VXTextView::releaseVertexBuffer() { releaseGlyphBuffer(*cache->context, vertexBuffer, vertexBufferUploaded); }

void VXTextView::rebuildGeometry(FrameCommandBuffers& frame) {
  const double k = cache->vrActive ? 1.0 : effectiveScale;
  // The wrap width is in layout units as in recomputeSize. vertices receives the glyph quads and
  // vertexBuffer their upload.
  rebuildGlyphBuffer(*cache->context, frame, bitmapFont, runs,
                     {textAlignment, truncateToInt32(wrapWidth * k), static_cast<float>(1.0 / fontScale)}, vertices,
                     vertexBuffer, vertexBufferUploaded, "VXTextView");
}

void VXTextView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                              double interpolation, double time) {
  // Hidden or removed views keep needsRebuild set, so their glyphs are built once they show again.
  if (needsRebuild && frame && !hidden && !removed && bitmapFont) {
    rebuildGeometry(*frame);
    needsRebuild = false;
  }
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time);
}

// ---- Drawing ----

std::unique_ptr<VXDrawable> VXTextView::makeDrawable(const RenderPassInfo& target, int32_t variant,
                                                     const char* pipeline) {
  return std::make_unique<VXDrawable>(cache, target, pipeline, 1, glyphVertexBindings(), glyphVertexAttributes(),
                                      variant, cache->vrActive);
}

void VXTextView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  if (!bitmapFont || runs.empty()) return;
  const ImageTexture* page = bitmapFont->pageTexture;
  if (!page || page->view == VK_NULL_HANDLE) return;  // a font without atlas draws nothing
  if (!drawable) {
    // Clipping is read once, at build time. writeBlock follows usesClipPipeline, so the block it
    // writes matches the drawable's block size.
    usesClipPipeline = drawsClipped(*this);
    // Clipping takes precedence over depth testing: a clipped text has no depth-test variant.
    const char* pipeline = usesClipPipeline   ? "texturedVertColoredClip"
                           : depthTestEnabled ? "texturedVertColoredDepthTest"
                                              : "texturedVertColored";
    drawable = makeDrawable(target, variant, pipeline);
    drawable->addDynamicUBO_(usesClipPipeline ? kClipBlockSize : kBlockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
    drawable->addCameraUBO(*cache->cameraUBO);
    drawable->addTexture(page->view, page->sampler, "t0");
    drawable->finalize();
    blocks.assign(*drawable, kVertexBlockName);
  }
  // The x-ray pass exists only for unclipped text, because it reads the 80-byte plain block
  // layout.
  if (renderXRay && !xRayDrawable && !usesClipPipeline) {
    auto block = drawable->dynamicUBOs.find(kVertexBlockName);
    // With no block yet it returns, and the x-ray drawable is tried again on the next call.
    if (block == drawable->dynamicUBOs.end() || block->second.empty()) return;
    xRayDrawable = makeDrawable(target, variant, "texturedVertColoredXRay");
    // Takes the first entry of the main drawable's "v0" list instead of owning a block, so
    // writeBlock's update reaches both drawables.
    xRayDrawable->addPerImageUBO(block->second[0], kBlockSize, VK_SHADER_STAGE_VERTEX_BIT);
    xRayDrawable->addCameraUBO(*cache->cameraUBO);
    xRayDrawable->addTexture(page->view, page->sampler, "t0");
    xRayDrawable->finalize();
  }
}

void VXTextView::releaseDrawable() {
  // The x-ray drawable reads the main one's block: it goes first.
  xRayDrawable.reset();
  blocks.clear();
  drawable.reset();
}

void VXTextView::render(FrameCommandBuffers* frame, int32_t buffer) {
  // Needs an uploaded glyph buffer and a font atlas that has reached the GPU.
  if (!drawable || !vertexBufferUploaded) return;
  if (!bitmapFont->pageTexture->uploaded) return;
  const uint32_t count = static_cast<uint32_t>(vertices.size());
  // The x-ray pass is recorded first, and the normal glyphs are drawn over it.
  if (renderXRay && xRayDrawable) drawVertices(*frame, *xRayDrawable, buffer, vertexBuffer.buffer, count);
  drawVertices(*frame, *drawable, buffer, vertexBuffer.buffer, count);
}

void VXTextView::writeBlock(void* out, float parentAlpha) const {
  // Zero-filled, so an unused clip matrix stays all zeros.
  float block[kClipBlockSize / sizeof(float)] = {};
  glm::dmat4 m = finalTransform * glm::translate(glm::dmat4(1.0), glm::dvec3(textOffset, 0.0));
  // Outside VR and world views, at geometry scale 1, the translation is floored to whole units: an
  // x of 10.6 becomes 10.
  if (!cache->vrActive && !isWorldView && std::abs(fontGeometryScale - 1.0) < 1e-15) {
    for (int r = 0; r < 3; ++r) m[3][r] = std::floor(m[3][r]);
  }
  // The geometry scale is applied in the model matrix, not in the vertices.
  const glm::mat4 model = renderModelMatrix(m, fontGeometryScale);
  std::memcpy(block, &model[0][0], 64);
  const float colour[4] = {static_cast<float>(color.r), static_cast<float>(color.g), static_cast<float>(color.b),
                           parentAlpha * alpha * static_cast<float>(color.a)};
  size_t colourAt = 16;
  if (usesClipPipeline) {
    // Without a clipping view the clip matrix stays zero.
    if (clippingView) {
      // The glyph vertices are in layout units: the clip matrix takes them through the same
      // geometry scale as the model matrix.
      glm::dmat4 glyphFrame = m;
      for (int c = 0; c < 3; ++c) glyphFrame[c] *= fontGeometryScale;
      const glm::mat4 clip(clipMatrix(*this, glyphFrame));
      std::memcpy(block + 16, &clip[0][0], 64);
    }
    colourAt = 32;
  }
  std::memcpy(block + colourAt, colour, 16);
  // Only the pipeline's block size is copied: 80 bytes plain, 144 clipped.
  std::memcpy(out, block, usesClipPipeline ? kClipBlockSize : kBlockSize);
}

void VXTextView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  const bool wanted = wantsUniformUpload();
  VXView::updateTransforms(parentAlpha, a, b);
  // Also waits for an uploaded glyph buffer, so no block is written for text that has no geometry
  // yet.
  if (!wanted || !drawable || !vertexBufferUploaded) return;
  if (void* out = blocks.current(*cache->context)) writeBlock(out, parentAlpha);
}
