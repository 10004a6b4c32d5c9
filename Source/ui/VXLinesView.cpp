/*
 * Keeps a lines view's points in memory and copies them into a GPU vertex buffer. The setters
 * replace the points and set needsUpload. prepareFrame swaps in a new buffer before the shader
 * rectangle's own preparation runs. render then draws uploadedVertexCount vertices with the
 * rectangle's drawable.
 */
#include "ui/VXLinesView.h"

#include <fmt/printf.h>

#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "ui/ViewDrawing.h"

VXLinesView::VXLinesView(lua_State* L, ScreenInfo* screen) : VXShaderRectView(L, screen, "linesView") {}

VXLinesView::~VXLinesView() { releaseVertexBuffer(); }

std::string VXLinesView::description() {
  return fmt::sprintf("VXLinesView %p (%.2f,%.2f) - (%.2f,%.2f,%.2f,%.2f)\nsubviews:\n",
                      static_cast<const void*>(this), size.x, size.y, color.r, color.g, color.b, color.a) +
         describeSubviews();
}

void VXLinesView::setPoints(std::vector<glm::vec2> newPoints) {
  points = std::move(newPoints);
  needsUpload = true;
}

void VXLinesView::setLineCoordinates(const double* coordinates, size_t lineCount) {
  std::vector<glm::vec2> newPoints;
  newPoints.reserve(lineCount * 2);
  // Reads 4 * lineCount doubles. With lineCount 2 the points are (c[0],c[1]), (c[2],c[3]),
  // (c[4],c[5]) and (c[6],c[7]); with lineCount 0 the list is empty, and the next upload only
  // frees the old buffer.
  for (size_t i = 0; i < lineCount * 2; ++i) {
    newPoints.emplace_back(static_cast<float>(coordinates[2 * i]), static_cast<float>(coordinates[2 * i + 1]));
  }
  setPoints(std::move(newPoints));
}

void VXLinesView::releaseVertexBuffer() {
  // A second call, or the destructor after a failed upload, destroys nothing.
  if (!vertexBufferUploaded) return;
  cache->context->destroySingleBuffer(vertexBuffer);
  vertexBuffer = VMABuffer{};
  vertexBufferUploaded = false;
  uploadedVertexCount = 0;
}

void VXLinesView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                               double interpolation, double time_) {
  // A hidden or removed view keeps needsUpload set, so its points are uploaded once it is prepared
  // while visible.
  if (needsUpload && frame && !hidden && !removed) {
    releaseVertexBuffer();
    if (!points.empty()) {
      uploadVertexBuffer(*cache->context, *frame, vertexBuffer, points.size() * sizeof(glm::vec2), points.data(),
                         "VXLinesView");
      // A failed upload leaves the handle null; vertexBufferUploaded then stays false and render
      // draws nothing, while needsUpload is still cleared.
      vertexBufferUploaded = vertexBuffer.buffer != VK_NULL_HANDLE;
      if (vertexBufferUploaded) uploadedVertexCount = static_cast<uint32_t>(points.size());
    }
    needsUpload = false;
  }
  VXShaderRectView::prepareFrame(frame, target, variant, dt, interpolation, time_);
}

void VXLinesView::render(FrameCommandBuffers* frame, int32_t buffer) {
  if (!drawable || !vertexBufferUploaded) return;
  drawVertices(*frame, *drawable, buffer, vertexBuffer.buffer, uploadedVertexCount);
}
