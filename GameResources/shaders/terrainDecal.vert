#version 450
#include "decalVert.glsl"
layout(location = 0) out vec3 outNormal;
layout(location = 1) out vec3 outColour;
layout(location = 2) out vec4 outShadowCoord;
layout(location = 3) out vec3 outPosition;
layout(location = 4) out vec2 outTexture;
layout(location = 5) out float outFade;

void main() {
  float fade;
  vec3 corner = swayedCorner(fade);
  gl_Position = camera.projection * v0.view * vec4(corner, 1.0);
  outNormal = normal.xyz;
  outColour = vec3(vertexColour.rgb) / 255.0;
  outShadowCoord = v0.shadow[0] * vec4(corner, 1.0);
  outPosition = corner;
  outTexture = textureValues.xy;
  outFade = fade;
}
