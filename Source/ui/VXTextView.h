#pragma once
// VXTextView (Lua class "TextView"): text in the user interface from a bitmap font of the resource
// cache. The text is a list of coloured runs, laid out by the font (BitmapFont::layoutText) into
// glyph quads, uploaded once per change into a vertex buffer and drawn with one textured,
// vertex-coloured pipeline:
//   "texturedVertColored"           the plain one
//   "texturedVertColoredClip"       under a clipping ancestor (block "v0" of 144 bytes)
//   "texturedVertColoredDepthTest"  with setDepthTestEnabled(true), unclipped
//   "texturedVertColoredXRay"       drawn first when renderXRay is set (unclipped only), reading
//                                   the main drawable's "v0"
// The view sizes itself to its text: adding text, replacing it and fontGeometryScale measure it
// again (setSize); alignment and wrap width re-lay the glyphs at the next prepareFrame but keep
// the size. The glyphs fill the view's rectangle from its lower-left corner.
//
// The font is set once, before the text: it is loaded for the effective scale of that moment
// (Font size x effectiveScale pixels, or a substitute size, fontScale being requested / loaded),
// and text given while no font is loaded is dropped.
//
// Uniform block "v0" (single precision, current swapchain image), with M = finalTransform x
// T(textOffset), its translation floored on the screen tree when fontGeometryScale is 1:
//   0    M, columns 0-2 x fontGeometryScale x 100000 x 2^-23, translation x 100000 x 2^-23
//   64   colour: color.rgb, alpha handed down x own alpha x color.a      (unclipped: 80 bytes)
//   64   clipped: inverse(K) x M x S(fontGeometryScale), which takes a glyph vertex into the
//        clipping rectangle as the unit square; 128 colour                 (clipped: 144 bytes)
//
// Under the cache's VR flag the text is laid out unscaled (sF, sV below are 1, 1 instead of
// fontScale, effectiveScale). Main thread only.

#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/BitmapFont.h"
#include "render/GpuResources.h"
#include "render/VXDrawable.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewLua.h"

class VXTextView : public VXView {
 public:
  VXTextView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXTextView() override;

  // "VXTextView %p (%.2f,%.2f) - (%s)\nsubviews:\n" (address, size, text), then the subviews'.
  std::string description() override;
  // Lays out and uploads the glyphs when they changed (visible views, given a frame), then the
  // base's prepareFrame.
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // A second font logs "changing the FontNameAndSize after creation is not supported" and keeps
  // the first; a font the cache cannot load logs "WARNING:Failed to load font:%s size:%d".
  void setFont(const FontNameAndSize& value);
  // Replaces the text by one white run; the same text (in at most one white run) does nothing;
  // "" empties the view (size (0, 0)).
  void setText(const std::string& value);
  // Appends a run; nothing without a loaded font or with an empty text.
  void addColoredText(const std::string& value, const glm::dvec4& colour);
  void setTextAlignment(int32_t value);
  void setWrapWidth(int32_t value);
  void setFontGeometryScale(double value);
  void setDepthTestEnabled(bool value);
  // The cell of the glyph at `index` (code points; negative: the text's length in bytes minus 1;
  // past the end: the last glyph) in the view's unscaled units: x, y of the cell's top-left in
  // layout coordinates (lines run downward from y = 0), width, height. Zero without font or text.
  glm::dvec4 getRectForCharAtIndex(int32_t index) const;

  // The 80- or 144-byte block for the handed-down alpha (clipped when usesClipPipeline).
  void writeBlock(void* out, float parentAlpha) const;

  FontNameAndSize font;
  BitmapFont* bitmapFont = nullptr;  // the cache's
  std::vector<ColoredGlyphVertex> vertices;
  int32_t textAlignment = 0;
  std::unique_ptr<VXDrawable> drawable;
  std::unique_ptr<VXDrawable> xRayDrawable;
  bool needsRebuild = false;
  std::string text;
  std::vector<TextRun> runs;
  glm::dvec4 color{1.0};
  glm::dvec2 textOffset{0.0};
  int32_t wrapWidth = 0;
  double fontScale = 0.0;
  double fontGeometryScale = 1.0;
  bool depthTestEnabled = false;
  bool vertexBufferUploaded = false;
  VMABuffer vertexBuffer;
  bool usesClipPipeline = false;
  // The drawable's "v0" per swapchain image (empty without a drawable).
  MappedBlocks blocks;

 private:
  // (sF, sV): (fontScale, effectiveScale), or (1, 1) under the VR flag.
  double layoutFontScale() const;
  double layoutViewScale() const;
  void recomputeSize();
  void rebuildGeometry(FrameCommandBuffers& frame);
  void releaseVertexBuffer();
  std::unique_ptr<VXDrawable> makeDrawable(const RenderPassInfo& target, int32_t variant, const char* pipeline);
};
