/*
 * Builds the render-target quad on first need from the stored target and the base's size and
 * texture corners. Transform updates go through the shared quad update with clipping off.
 */
#include "ui/VXRenderTargetView.h"

#include <fmt/printf.h>

#include "foundation/Log.h"
#include "render/VXCache.h"

VXRenderTargetView::VXRenderTargetView(lua_State* L, ScreenInfo* screen) : VXQuadView(L, screen) {}

std::string VXRenderTargetView::description() {
  return fmt::sprintf("VXRenderTargetView %p (%.2f,%.2f))\nsubviews:\n", static_cast<const void*>(this), size.x,
                      size.y) +
         describeSubviews();
}

void VXRenderTargetView::setRenderTarget(RenderTarget* target) {
  if (target == renderTarget) return;
  renderTarget = target;
  // The new target is stored anyway. The existing quad keeps showing the old target's image until
  // releaseDrawable and ensureDrawable build it again.
  if (quad) VXLog("ERROR: changing the render target of an VXRenderTargetView is not yet supported.");
}

void VXRenderTargetView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // The quad reads the target's views as it is built: without a target there is nothing to show.
  if (quad || !renderTarget) return;
  quad = std::make_unique<VXDrawQuad>();
  quad->initWithRenderTarget(cache, target, variant, cache->vrActive, renderTarget, quadSize(), uvMin(), uvMax(),
                             "");
}

void VXRenderTargetView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  // Passes false, so the block always gets the identity as clip matrix, whatever clipping view the
  // view has.
  updateQuad(parentAlpha, a, b, false);
}
