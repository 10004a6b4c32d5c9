#pragma once
// VXRenderTargetView (Lua class "RenderTargetView"): shows the colour image of an off-screen
// RenderTarget that another component renders (VXQuadView.h), through the pipeline
// "drawQuadTextured" with the identity as clip transform. The target is not owned. The quad is
// built for the target set when it is first needed; setting another target afterwards is stored
// but only logged as unsupported (the quad keeps the old one until it is built again). Without a
// target nothing is built or drawn. Main thread only.

#include "ui/VXQuadView.h"

class VXRenderTargetView : public VXQuadView {
 public:
  VXRenderTargetView(lua_State* luaState, ScreenInfo* windowInfo);

  // "VXRenderTargetView %p (%.2f,%.2f))\nsubviews:\n" (address, size), then the subviews'.
  std::string description() override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // The same target does nothing; another is stored and, when the quad exists, logs
  // "ERROR: changing the render target of an VXRenderTargetView is not yet supported.".
  void setRenderTarget(RenderTarget* target);

  RenderTarget* renderTarget = nullptr;
};
