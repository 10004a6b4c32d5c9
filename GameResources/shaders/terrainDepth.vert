#version 450
// The depth pre-pass of every terrain level (both vertex formats start with the position).
#include "terrainVert.glsl"
layout(location = 0) in vec4 position;

void main() { gl_Position = camera.projection * v0.view * vec4(position.xyz, 1.0); }
