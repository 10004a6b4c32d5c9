#version 450
#extension GL_GOOGLE_include_directive : require
// Inside the clip rectangle only.
#include "maskedPicture.glsl"
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 2) flat in float grey;
layout(location = 3) in vec2 clip;
layout(location = 0) out vec4 outColor;

void main() {
  if (any(lessThan(clip, vec2(0.0))) || any(greaterThan(clip, vec2(1.0)))) discard;
  outColor = maskedPicture(uv, color, grey);
}
