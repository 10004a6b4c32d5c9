#pragma once
// VXQuadView: what the image view and the render-target view share: one textured quad
// (VXDrawQuad) showing the rectangle from imageOffset to imageOffset + imageSize of its texture
// (texture coordinates) stretched over the view, tinted by `color`. Both take pointer events from
// the start (masksEvents). The subclasses say what the quad shows and build it in ensureDrawable;
// this class keeps its size and texture rectangle current, draws it and releases it.
//
// The quad's size changes only through setSize (and when it is built); the texture rectangle
// through setImageSize and setImageOffset. Main thread only.

#include <memory>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "render/VXDrawQuad.h"
#include "ui/VXView.h"

class VXQuadView : public VXView {
 public:
  VXQuadView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXQuadView() override;

  // The base's setSize; then the quad's size = size x effectiveScale.
  void setSize(glm::dvec2 newSize) override;
  // The quad draws itself (nothing while hidden or removed).
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void releaseDrawable() override;

  void setImageSize(const glm::dvec2& value);
  void setImageOffset(const glm::dvec2& value);

  std::unique_ptr<VXDrawQuad> quad;
  glm::dvec4 color{1.0};
  glm::dvec2 imageSize{1.0};
  glm::dvec2 imageOffset{0.0};

 protected:
  // The quad's size and texture corners from the view (single precision).
  glm::vec2 quadSize() const;
  glm::vec2 uvMin() const { return glm::vec2(imageOffset); }
  glm::vec2 uvMax() const { return glm::vec2(imageOffset + imageSize); }
  // After the base's steps: the quad's block from finalTransform, `clip` and the colour (alpha
  // handed down x own alpha x color.a), when uniforms are wanted and the quad exists.
  void updateQuad(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b, bool clipped);
};
