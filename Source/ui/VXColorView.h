#pragma once
// VXColorView (Lua class "ColorView"): fills its rectangle with one colour through the pipeline
// "colorView" ("colorViewClip" under a clipping ancestor), or through a pipeline the scripts name
// with setShader, which then gets the free parameters and the running time of the block "v0"
// (VXShaderRectView.h). It draws the renderer's unit square (six vertices), which its shaders
// scale by the size at offset 80. It takes pointer events from the start (masksEvents). Main
// thread only.

#include "ui/VXShaderRectView.h"

class VXColorView : public VXShaderRectView {
 public:
  VXColorView(lua_State* luaState, ScreenInfo* windowInfo);

  // "VXColorView %p (%.2f,%.2f) - (%.2f,%.2f,%.2f,%.2f)\nsubviews:\n" (address, size, color),
  // then the subviews'.
  std::string description() override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
};
