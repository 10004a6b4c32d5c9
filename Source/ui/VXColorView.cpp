/*
 * A shader rectangle view on the "colorView" pipeline that describes itself by address, size and
 * colour and draws the shared output quad.
 */
#include "ui/VXColorView.h"

#include <fmt/printf.h>

#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "ui/ViewDrawing.h"

VXColorView::VXColorView(lua_State* L, ScreenInfo* screen) : VXShaderRectView(L, screen, "colorView") {}

std::string VXColorView::description() {
  return fmt::sprintf("VXColorView %p (%.2f,%.2f) - (%.2f,%.2f,%.2f,%.2f)\nsubviews:\n",
                      static_cast<const void*>(this), size.x, size.y, color.r, color.g, color.b, color.a) +
         describeSubviews();
}

void VXColorView::render(FrameCommandBuffers* frame, int32_t buffer) {
  // Until the drawable exists, nothing is recorded.
  if (!drawable) return;
  drawVertices(*frame, *drawable, buffer, cache->context->outputQuadBuffer.buffer, 6);
}
