#version 450
// A depth image of two halves: v0.y left of the texture coordinate v0.x, v0.z from there on.
layout(set = 0, binding = 0) uniform V0 { vec4 step; } v0;
layout(location = 0) in vec2 uv;

void main() { gl_FragDepth = uv.x < v0.step.x ? v0.step.y : v0.step.z; }
