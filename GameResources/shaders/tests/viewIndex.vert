#version 450
#extension GL_EXT_multiview : require
// Layered-target test geometry: the unit square over the whole target in every view, at the depth
// (view + 1) x v0.x, so each layer of a depth target shows which view drew it; the view goes on to
// the fragment stage. The view as the layered passes' shaders take it (shaders/cubeFace.glsl).
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform V0 { vec4 depthStep; } v0;
layout(location = 0) flat out int outView;
#include "cubeFace.glsl"

void main() {
  outView = cubeFaceView();
  gl_Position = vec4(position * 2.0 - 1.0, float(outView + 1) * v0.depthStep.x, 1.0);
}
