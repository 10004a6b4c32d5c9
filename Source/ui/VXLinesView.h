#pragma once
// VXLinesView (Lua class "LinesView"): draws points that scripts give, as a list of vec2
// (setLines) or as a block of doubles, four per line (setLineBuffer), through the pipeline
// "linesView" ("linesViewClip" under a clipping ancestor) or one named with setShader; the shader
// rectangle (VXShaderRectView.h) feeds it the block "v0". Each point is one vertex of two floats;
// the pipeline joins them (the project's "linesView" draws a line list, each pair one line, with
// points in the view's unit square: (0, 0) its lower left, (1, 1) its upper right). It takes
// pointer events from the start (masksEvents).
//
// Points changed by scripts are uploaded in the next prepareFrame of the visible view into a
// device-local buffer named "VXLinesView"; the replaced buffer goes to the deferred release. No
// points, no buffer, nothing drawn. Main thread only.

#include <vector>

#include <glm/vec2.hpp>

#include "render/GpuResources.h"
#include "ui/VXShaderRectView.h"

class VXLinesView : public VXShaderRectView {
 public:
  VXLinesView(lua_State* luaState, ScreenInfo* windowInfo);
  ~VXLinesView() override;

  // "VXLinesView %p (%.2f,%.2f) - (%.2f,%.2f,%.2f,%.2f)\nsubviews:\n" (address, size, color),
  // then the subviews'.
  std::string description() override;
  // Uploads changed points (when given a frame), then the shader rectangle's prepareFrame.
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;

  // Replaces the points (single precision) and marks them for upload.
  void setPoints(std::vector<glm::vec2> newPoints);
  // Lines given as (x0, y0, x1, y1) each: the points (x0, y0), (x1, y1) per line.
  void setLineCoordinates(const double* coordinates, size_t lineCount);

  std::vector<glm::vec2> points;
  bool needsUpload = false;
  bool vertexBufferUploaded = false;
  VMABuffer vertexBuffer;
  uint32_t uploadedVertexCount = 0;  // the points in vertexBuffer

 private:
  void releaseVertexBuffer();
};
