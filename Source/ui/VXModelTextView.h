#pragma once
// VXModelTextView (Lua class "ModelTextView"): text from a bitmap font with a normal map, whose
// runs carry material colours of the material table instead of colours: the glyph quads
// (MaterialGlyphVertex, 20 bytes: position, texture coordinate, the run's packed material colour)
// are drawn through "modelText" under the cache's VR flag, else "modelTextNoDepth", with the
// object shaders' lighting inputs ("t0" environment cube map, "t1" BRDF table), the font's page
// image ("t2") and its normal map ("t3").
//
// The font is set once; text may come before it (it is laid out once the font is there). The
// view sizes itself to its text on addText and fontGeometryScale; alignment and wrap width lay
// the glyphs out again at the next prepareFrame but keep the size; setText("") leaves the size.
//
// Block "v0" (144 bytes, single precision), T = finalTransform x T(textOffset) with translation t:
//   0    T, columns 0-2 x fontGeometryScale x 100000 x 2^-23, translation x 100000 x 2^-23
//   64   the rotation of finalTransform (through its normalised quaternion), 4 x 4
//   128  (1, 1, 1, alpha handed down x own alpha)
// On the screen tree with fontGeometryScale 1 (VR flag clear), t is snapped to whole pixels: it
// goes through the window record's projection (seen from the origin towards the tree's window
// z offset), is floored in pixels from the window centre, and takes the z offset as its z.
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "render/BitmapFont.h"
#include "render/GpuResources.h"
#include "render/VXDrawable.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewLua.h"

class VXModelTextView : public VXView {
 public:
  static constexpr size_t kBlockSize = 144;

  VXModelTextView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXModelTextView() override;

  // "VXModelTextView %p (%.2f,%.2f) - (%s)\nsubviews:\n" (address, size, text), then the subviews'.
  std::string description() override;
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // A second font logs "changing the FontNameAndSize after creation is not supported" and keeps
  // the first.
  void setFont(const FontNameAndSize& value);
  void setText(const std::string& value, int32_t materialIndex);
  // Appends a run with the material's packed colour; nothing for empty text.
  void addText(const std::string& value, int32_t materialIndex);
  void setTextAlignment(int32_t value);
  void setWrapWidth(int32_t value);
  void setFontGeometryScale(double value);
  // The translation the block uses for T's translation t (snapped when it applies).
  glm::dvec3 blockTranslation(const glm::dmat4& t) const;
  void writeBlock(void* out, float parentAlpha) const;

  // ---- Fields, in their order ----
  FontNameAndSize font;
  BitmapFont* bitmapFont = nullptr;
  std::vector<MaterialGlyphVertex> glyphVertices;
  int32_t textAlignment = 0;
  std::unique_ptr<VXDrawable> drawable;
  bool needsRebuild = false;
  std::string text;
  std::vector<TextRun> runs;
  glm::dvec2 textOffset{0.0};
  int32_t wrapWidth = 0;
  double fontScale = 0.0;
  double fontGeometryScale = 1.0;
  bool vertexBufferUploaded = false;
  VMABuffer vertexBuffer;

 private:
  void recomputeSize();
  void rebuild(FrameCommandBuffers& frame);
  void releaseVertexBuffer();
  MappedBlocks blocks_;
};
