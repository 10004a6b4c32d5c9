#version 450
// Lit terrain of the main and reflection passes.
#include "terrainVert.glsl"
#include "terrainLowInputs.glsl"
#include "terrainOutputs.glsl"

// The depth pre-pass and the colour pass compute the same depths.
invariant gl_Position;

void main() {
  gl_Position = camera.projection * v0.view * vec4(position.xyz, 1.0);
  outNormal = normal.xyz;
  outColour = vec3(0.0);
  outShadowCoord = v0.shadow[0] * vec4(position.xyz, 1.0);
  outPosition = position.xyz;
  passMaterialCoordinates(outTexture);
}
