#version 450
#extension GL_GOOGLE_include_directive : require
// The faint copy of the picture drawn without depth test, so that a picture hidden behind the
// scene still shows through.
#include "maskedPicture.glsl"
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 2) flat in float grey;
layout(location = 0) out vec4 outColor;

const float kXRayOpacity = 0.3;

void main() { outColor = maskedPicture(uv, color, grey) * kXRayOpacity; }
