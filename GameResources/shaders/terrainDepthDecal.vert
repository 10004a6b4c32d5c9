#version 450
#include "decalVert.glsl"
layout(location = 0) out vec2 outTexture;
layout(location = 1) out float outFade;

void main() {
  float fade;
  gl_Position = camera.projection * v0.view * vec4(swayedCorner(fade), 1.0);
  outTexture = textureValues.xy;
  outFade = fade;
}
