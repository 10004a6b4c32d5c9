/*
 * Shows an image texture as a quad: setImageTexture stores the texture and passes it to a quad
 * that already exists, ensureDrawable builds the quad from the stored texture, and
 * updateTransforms refreshes the quad every frame.
 */
#include "ui/VXImageView.h"

#include <fmt/printf.h>

#include "render/Textures.h"
#include "render/VXCache.h"
#include "ui/ViewDrawing.h"

VXImageView::VXImageView(lua_State* L, ScreenInfo* screen) : VXQuadView(L, screen) {}

std::string VXImageView::description() {
  return fmt::sprintf("VXImageView %p (%.2f,%.2f) - (%s)\nsubviews:\n", static_cast<const void*>(this), size.x,
                      size.y, imageTexture ? imageTexture->path.c_str() : "null") +
         describeSubviews();
}

void VXImageView::setImageTexture(ImageTexture* texture) {
  if (texture == imageTexture) return;
  imageTexture = texture;
  // Without a quad, the stored texture is used later, when ensureDrawable builds one.
  if (quad && texture) quad->setTexture(texture);
}

void VXImageView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // Builds nothing while the texture is missing or not yet uploaded, so a later frame tries again;
  // a quad, once built, is kept.
  if (quad || !imageTexture || !imageTexture->uploaded) return;
  clipped = drawsClipped(*this);
  quad = std::make_unique<VXDrawQuad>();
  quad->init(cache, target, variant, cache->vrActive, clipped, imageTexture, quadSize(), uvMin(), uvMax());
}

void VXImageView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  updateQuad(parentAlpha, a, b, drawsClipped(*this));
}
