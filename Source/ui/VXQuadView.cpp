/*
 * Keeps the shared textured quad in step with the view. setSize, setImageSize and setImageOffset
 * push the new quad size or texture corners into a quad that already exists. updateQuad refreshes
 * the quad's block after the base's transform step. Subclasses build the quad in ensureDrawable
 * and call updateQuad from their updateTransforms.
 */
#include "ui/VXQuadView.h"

#include "ui/ViewDrawing.h"

VXQuadView::VXQuadView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) { masksEvents = true; }

VXQuadView::~VXQuadView() { releaseDrawable(); }

glm::vec2 VXQuadView::quadSize() const { return glm::vec2(size * effectiveScale); }

void VXQuadView::setSize(glm::dvec2 newSize) {
  VXView::setSize(newSize);
  // Without a quad nothing is pushed, and a quad built later has no other source for its size than
  // quadSize().
  if (quad) quad->quadSize = quadSize();
}

void VXQuadView::setImageSize(const glm::dvec2& value) {
  imageSize = value;
  // Only the far corner depends on imageSize, so uvMin is left as it is.
  if (quad) quad->uvMax = uvMax();
}

void VXQuadView::setImageOffset(const glm::dvec2& value) {
  imageOffset = value;
  if (quad) {
    quad->uvMin = uvMin();
    quad->uvMax = uvMax();
  }
}

void VXQuadView::render(FrameCommandBuffers* frame, int32_t buffer) {
  if (hidden || removed || !quad) return;
  quad->draw(*frame, buffer);
}

void VXQuadView::releaseDrawable() { quad.reset(); }

void VXQuadView::updateQuad(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b, bool clipped) {
  // Asked before the base's updateTransforms runs, so the answer reflects the state that step
  // starts from.
  const bool wanted = wantsUniformUpload();
  VXView::updateTransforms(parentAlpha, a, b);
  if (!wanted || !quad) return;
  // The colour's alpha multiplies three factors: for example, a handed-down 0.5, own alpha 0.8 and
  // color.a 1 give 0.4.
  const glm::vec4 colour(static_cast<float>(color.r), static_cast<float>(color.g), static_cast<float>(color.b),
                         parentAlpha * alpha * static_cast<float>(color.a));
  quad->updateUBO(renderModelMatrix(finalTransform), clipped ? clipMatrix(*this, finalTransform) : glm::dmat4(1.0),
                  colour);
}
