#version 450
// The push constants' colour, unchanged.
layout(push_constant) uniform Draw {
  vec4 color;
  vec4 area;
  vec4 depth;
} draw;
layout(location = 0) out vec4 outColor;

void main() { outColor = draw.color; }
