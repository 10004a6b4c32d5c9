#version 450
#extension GL_EXT_multiview : require
// Multiview test geometry: the unit square over the whole target in every view, at the depth
// (view index + 1) x v0.x, so each layer of a depth target shows which view drew it.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform V0 { vec4 depthStep; } v0;

void main() { gl_Position = vec4(position * 2.0 - 1.0, float(gl_ViewIndex + 1) * v0.depthStep.x, 1.0); }
