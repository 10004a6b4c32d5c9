#version 450
#extension GL_EXT_multiview : require
// Layered-target test geometry that the clipper must cut, as a cube face cuts a sphere around its
// eye: the unit square as a plane leaning away from the eye whose lower quarter lies behind it
// (w < 0 below y = 0.25). What is in front still covers the whole target in every view. Binding
// "v0": the depth in normalised device coordinates is v0.x. The view (as the layered passes'
// shaders take it, shaders/cubeFace.glsl) goes on to the fragment stage.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform V0 { vec4 depthStep; } v0;
layout(location = 0) flat out int outView;
#include "cubeFace.glsl"

void main() {
  outView = cubeFaceView();
  const float w = position.y * 4.0 - 1.0;
  gl_Position = vec4((position * 2.0 - 1.0) * 3.0, v0.depthStep.x * w, w);
}
