#pragma once
// VXShaderRectView: the drawing set-up shared by the colour view and the lines view (the "shader
// rectangle"). A pipeline that scripts may replace by name (setShader), drawn with one drawable
// that owns the 208-byte uniform block "v0" and binds the camera block, fed with the view's
// placement, colour, size, the running time and two free parameter vectors:
//
//   0    model matrix: finalTransform, columns 0-2 and translation x, y, z x 100000 x 2^-23
//   64   colour: color.rgb, alpha handed down x own alpha x color.a
//   80   size x effectiveScale, 0, 1
//   96   time (the last prepareFrame's running time), then 12 bytes of zero
//   112  shaderUniformA
//   128  shaderUniformB
//   144  clip matrix: inverse(K) x finalTransform when the view draws clipped (K the clipping
//        view's finalTransform with columns 0 and 1 scaled to its rectangle), zero otherwise
//
// A shader reads the view's local point as its vertex scaled as it chooses (the colour view's unit
// square times the size at 80); the clip matrix takes that local point into the clipping
// rectangle as the unit square, and clip variants discard what falls outside it.
//
// Subclasses give the default shader name and the vertices (vertexBuffer and vertexCount, the
// vertex layout of 8-byte points at binding 0); this class builds, writes, draws and releases the
// drawable. The drawable is drawn only when it is ready(): a pipeline that cannot be had (logged
// by the resource cache) draws nothing. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec4.hpp>
#include <vulkan/vulkan.h>

#include "render/VXDrawable.h"
#include "ui/VXView.h"
#include "ui/ViewDrawing.h"

inline constexpr size_t kShaderRectBlockSize = 208;

class VXShaderRectView : public VXView {
 public:
  VXShaderRectView(lua_State* luaState, ScreenInfo* windowInfo, const std::string& defaultShaderName);
  ~VXShaderRectView() override;

  // Stores the running time (the last argument), then the base's prepareFrame.
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // The same name does nothing; another becomes both shaderName and clipShaderName (no "Clip"
  // is added) and drops the drawable, which the next prepareFrame builds again.
  void setShader(const std::string& name);

  // Fills the 208-byte block for the handed-down alpha.
  void writeBlock(void* out, float alpha) const;

  glm::dvec4 color{1.0};
  glm::dvec4 shaderUniformA{0.0};
  glm::dvec4 shaderUniformB{0.0};
  std::unique_ptr<VXDrawable> drawable;
  std::string shaderName;
  std::string clipShaderName;
  double time = 0.0;
  // The drawable's "v0" per swapchain image (empty without a drawable).
  MappedBlocks blocks;
};
