#version 450
#extension GL_GOOGLE_include_directive : require
#include "maskedPicture.glsl"
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 2) flat in float grey;
layout(location = 0) out vec4 outColor;

void main() { outColor = maskedPicture(uv, color, grey); }
