/*
 * Lays out bitmap-font text whose runs carry packed material colours, and draws it as lit glyph
 * quads. The setters record the font, runs, alignment, wrap width and geometry scale. Where the
 * text's extent changes they recompute the size, and they raise needsRebuild. prepareFrame then
 * refills the glyph vertices through the shared glyph helpers, but only for a visible view that
 * has a font and a frame. ensureDrawable builds the drawable once the font's page and normal map
 * have views. updateTransforms writes the per-image block after the base class has updated
 * finalTransform, and render draws once the vertices and both font images are uploaded.
 */
#include "ui/VXModelTextView.h"

#include <cmath>
#include <cstring>

#include <fmt/printf.h>
#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"
#include "render/CameraUBO.h"
#include "render/ScreenInfo.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "scripting/bind/Bind.h"
#include "ui/GlyphBuffer.h"
#include "ui/VXModelImageView.h"

namespace {

// A single per-vertex stream at binding 0, stepping by the size of one MaterialGlyphVertex.
std::vector<VkVertexInputBindingDescription> materialGlyphBindings() {
  return {{0, sizeof(MaterialGlyphVertex), VK_VERTEX_INPUT_RATE_VERTEX}};
}
// Locations 0 and 1 each read two floats, at offsets 0 and 8. Location 2 reads the packed material
// colour at offset 16 as four unsigned bytes, matching packedMaterial below.
std::vector<VkVertexInputAttributeDescription> materialGlyphAttributes() {
  return {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}, {2, 0, VK_FORMAT_R8G8B8A8_UINT, 16}};
}

// Packs the four material bytes with the first one in the low byte. Bytes (10, 20, 30, 255) give
// 0xFF1E140A, which an R8G8B8A8_UINT read on a little-endian host returns as (10, 20, 30, 255).
uint32_t packedMaterial(const VXCache& cache, int32_t materialIndex) {
  const std::array<uint8_t, 4> bytes = materialColorBytes(cache, materialIndex);
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

VXModelTextView::VXModelTextView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) {}

VXModelTextView::~VXModelTextView() {
  releaseDrawable();
  releaseVertexBuffer();
}

std::string VXModelTextView::description() {
  return fmt::sprintf("VXModelTextView %p (%.2f,%.2f) - (%s)\nsubviews:\n", static_cast<const void*>(this), size.x,
                      size.y, text) +
         describeSubviews();
}

void VXModelTextView::setFont(const FontNameAndSize& value) {
  // The guard is on the loaded font. If the cache returned null before, bitmapFont is still null
  // and a later setFont is still accepted.
  if (bitmapFont) {
    VXLog("changing the FontNameAndSize after creation is not supported");
    return;
  }
  fontScale = 1.0;
  font = value;
  // Off VR the font is requested at size x effectiveScale, truncated: size 12 at scale 2 asks for
  // 24. In VR it is requested at its nominal size, and effectiveScale goes into fontScale
  // afterwards instead.
  const double k = cache->vrActive ? 1.0 : effectiveScale;
  BitmapFont* loaded = cache->getFont(value.name, truncateToInt32(value.size * k), fontScale, true);
  if (cache->vrActive) fontScale *= effectiveScale;
  // bitmapFont is null on entry here, so this holds exactly when the cache returned a font.
  if (loaded != bitmapFont) {
    bitmapFont = loaded;
    needsRebuild = true;
  }
}

void VXModelTextView::addText(const std::string& value, int32_t materialIndex) {
  // Empty text adds no run and leaves text, size and the rebuild flag as they were.
  if (value.empty()) return;
  runs.push_back(TextRun{value, glm::vec4(0.0f), packedMaterial(*cache, materialIndex)});
  text += value;
  recomputeSize();
}

void VXModelTextView::setText(const std::string& value, int32_t materialIndex) {
  // Because addText returns before recomputeSize, setText("") leaves no runs but keeps the
  // previous size. The flag below still forces the empty glyph rebuild.
  text.clear();
  runs.clear();
  addText(value, materialIndex);
  needsRebuild = true;
}

void VXModelTextView::setTextAlignment(int32_t value) {
  if (value == textAlignment) return;
  textAlignment = value;
  needsRebuild = true;
}

void VXModelTextView::setWrapWidth(int32_t value) {
  if (value == wrapWidth) return;
  wrapWidth = value;
  needsRebuild = true;
}

void VXModelTextView::setFontGeometryScale(double value) {
  fontGeometryScale = value;
  recomputeSize();
}

void VXModelTextView::recomputeSize() {
  // Without text or a font there is nothing to measure, so the size stays unchanged.
  if (text.empty() || !bitmapFont) return;
  const double sF = cache->vrActive ? 1.0 : fontScale;
  const double sV = cache->vrActive ? 1.0 : effectiveScale;
  // Off VR the wrap width is scaled into font pixels (200 at scale 2 becomes 400), and the box is
  // divided back by effectiveScale. A 300-pixel-wide box then gives a width of 150 x
  // fontGeometryScale.
  const TextBounds box =
      bitmapFont->textSize(runs, textAlignment, truncateToInt32(wrapWidth * sV), static_cast<float>(1.0 / sF));
  setSize(glm::dvec2(box.width * fontGeometryScale / sV, box.height * fontGeometryScale / sV));
  needsRebuild = true;
  const double f = cache->vrActive ? effectiveScale : 1.0;
  // The glyphs are shifted by the negated box origin, so the box's corner lands at the view's
  // origin. In VR the shift is multiplied by effectiveScale.
  textOffset = glm::dvec2(-box.x * f * fontGeometryScale, -box.y * f * fontGeometryScale);
}

void VXModelTextView::releaseVertexBuffer() {
  releaseGlyphBuffer(*cache->context, vertexBuffer, vertexBufferUploaded);
}

void VXModelTextView::rebuild(FrameCommandBuffers& frame) {
  const double k = cache->vrActive ? 1.0 : effectiveScale;
  // Off VR the wrap width is scaled into font pixels the same way recomputeSize measures it.
  rebuildGlyphBuffer(*cache->context, frame, bitmapFont, runs,
                     {textAlignment, truncateToInt32(wrapWidth * k), static_cast<float>(1.0 / fontScale)},
                     glyphVertices, vertexBuffer, vertexBufferUploaded, "VXModelTextView");
}

void VXModelTextView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant,
                                   double dt, double interpolation, double time) {
  // The rebuild waits for command buffers and a visible view with a font. Until then needsRebuild
  // stays set, so a hidden view lays out its text once it is shown.
  if (needsRebuild && frame && !hidden && !removed && bitmapFont) {
    rebuild(*frame);
    needsRebuild = false;
  }
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time);
}

void VXModelTextView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // Built once. With no font there is no drawable, and a later call tries again.
  if (drawable || !bitmapFont) return;
  const ImageTexture* page = bitmapFont->pageTexture;
  const ImageTexture* normals = bitmapFont->normalMapTexture;
  // A font without atlas or normal map has nothing to sample.
  if (!page || page->view == VK_NULL_HANDLE || !normals || normals->view == VK_NULL_HANDLE) return;
  drawable = std::make_unique<VXDrawable>(cache, target, cache->vrActive ? "modelText" : "modelTextNoDepth", 1,
                                          materialGlyphBindings(), materialGlyphAttributes(), variant,
                                          cache->vrActive);
  drawable->addDynamicUBO_(kBlockSize, "v0", VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->addTexture(cache->objectCubeMap->view, cache->objectCubeMap->sampler, "t0");
  drawable->addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t1");
  drawable->addTexture(page->view, page->sampler, "t2");
  drawable->addTexture(normals->view, normals->sampler, "t3");
  drawable->finalize();
  // Maps the per-image copies of "v0" so that updateTransforms can write the current one.
  blocks_.assign(*drawable, "v0");
}

void VXModelTextView::releaseDrawable() {
  blocks_.clear();
  drawable.reset();
}

void VXModelTextView::render(FrameCommandBuffers* frame, int32_t buffer) {
  // Nothing is drawn before the drawable exists and the glyph quads have been uploaded.
  if (!drawable || !vertexBufferUploaded) return;
  // bitmapFont is non-null here because the drawable is only built with a font. Both of its images
  // must also have finished uploading.
  if (!bitmapFont->pageTexture->uploaded || !bitmapFont->normalMapTexture->uploaded) return;
  drawVertices(*frame, *drawable, buffer, vertexBuffer.buffer, uint32_t(glyphVertices.size()));
}

glm::dvec3 VXModelTextView::blockTranslation(const glm::dmat4& m) const {
  glm::dvec3 t(m[3]);
  // Snapping applies only to the screen tree at geometry scale 1 off VR; 1e-15 absorbs tiny float
  // differences from 1.
  if (cache->vrActive || isWorldView || std::abs(fontGeometryScale - 1.0) >= 1e-15) return t;
  const glm::dmat4 look =
      glm::lookAtRH(glm::dvec3(0.0), glm::dvec3(0.0, 0.0, inheritedWindowZOffset), glm::dvec3(0.0, 1.0, 0.0));
  const glm::dvec4 c = windowInfo->projectionMatrix * look * glm::dvec4(t, 1.0);
  // Pixels from the window centre (y up), floored.
  t.x = std::floor(double(windowInfo->halfRenderWidth) * c.x / c.w);
  t.y = std::floor(-double(windowInfo->halfRenderHeight) * c.y / c.w);
  t.z = inheritedWindowZOffset;
  return t;
}

void VXModelTextView::writeBlock(void* out, float parentAlpha) const {
  float block[kBlockSize / sizeof(float)] = {};
  // The text offset is applied inside the view's frame, before finalTransform.
  glm::dmat4 m = finalTransform * glm::translate(glm::dmat4(1.0), glm::dvec3(textOffset, 0.0));
  const glm::dvec3 t = blockTranslation(m);
  m[3] = glm::dvec4(t, 1.0);
  const glm::mat4 model = renderModelMatrix(m, fontGeometryScale);
  std::memcpy(block, &model[0][0], 64);
  // The rotation comes from finalTransform alone, so the text offset and geometry scale don't
  // enter it.
  const glm::mat4 rotationMatrix = frameRotationMatrix(finalTransform);
  std::memcpy(block + 16, &rotationMatrix[0][0], 64);
  // The colour is white; only the alpha varies, as the handed-down alpha times the view's own.
  block[32] = block[33] = block[34] = 1.0f;
  block[35] = parentAlpha * alpha;
  std::memcpy(out, block, kBlockSize);
}

void VXModelTextView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  VXView::updateTransforms(parentAlpha, a, b);
  // The base class runs first so that finalTransform is current. Nothing is written until both the
  // drawable and the uploaded glyphs exist.
  if (hidden || removed || !drawable || !vertexBufferUploaded) return;
  // When current() yields null, this frame's block is skipped.
  if (void* out = blocks_.current(*cache->context)) writeBlock(out, parentAlpha);
}

// ---- Lua ----

namespace {

FontNameAndSize getFont(const VXModelTextView* view) { return view->font; }
// The property setter goes through setFont, so assigning a second font from Lua logs and keeps the
// first.
void setFont(VXModelTextView* view, const FontNameAndSize& value) { view->setFont(value); }
int32_t getTextAlignment(const VXModelTextView* view) { return view->textAlignment; }
int32_t getWrapWidth(const VXModelTextView* view) { return view->wrapWidth; }
double getFontGeometryScale(const VXModelTextView* view) { return view->fontGeometryScale; }

}  // namespace

void registerModelTextViewClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXModelTextView, VXView>("ModelTextView")
      .addStaticFunction("new", &newView<VXModelTextView>)
      .addProperty("font", &getFont, &setFont)
      .addFunction("setText", &VXModelTextView::setText)
      .addFunction("addText", &VXModelTextView::addText)
      .addProperty("textAlignment", &getTextAlignment, &VXModelTextView::setTextAlignment)
      .addProperty("wrapWidth", &getWrapWidth, &VXModelTextView::setWrapWidth)
      .addProperty("fontGeometryScale", &getFontGeometryScale, &VXModelTextView::setFontGeometryScale)
      .endClass();
}
