#version 450
// Lit terrain of the main and reflection passes.
#include "terrainVert.glsl"
#include "terrainFinestInputs.glsl"
#include "terrainOutputs.glsl"

void main() {
  gl_Position = camera.projection * v0.view * vec4(position.xyz, 1.0);
  outNormal = normal.xyz;
  outColour = cornerColour();
  outShadowCoord = v0.shadow[0] * vec4(position.xyz, 1.0);
  outPosition = position.xyz;
  outTexture = position.xy * 0.0005;
}
