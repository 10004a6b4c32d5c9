#version 450
// Lit terrain of the environment capture: one cube face per view.
#include "terrainCubeVert.glsl"
#include "terrainFinestInputs.glsl"
#include "terrainOutputs.glsl"
#include "cubeFace.glsl"

void main() {
  gl_Position = v0.projection * v0.faces[cubeFaceView()] * vec4(position.xyz, 1.0);
  outNormal = normal.xyz;
  outColour = cornerColour();
  outShadowCoord = v0.shadow[0] * vec4(position.xyz, 1.0);
  outPosition = position.xyz;
  outTexture = position.xy * 0.0005;
}
