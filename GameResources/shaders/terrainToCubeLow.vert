#version 450
// Lit terrain of the environment capture: one cube face per view.
#include "terrainCubeVert.glsl"
#include "terrainLowInputs.glsl"
#include "terrainOutputs.glsl"
#include "cubeFace.glsl"

void main() {
  gl_Position = v0.projection * v0.faces[cubeFaceView()] * vec4(position.xyz, 1.0);
  outNormal = normal.xyz;
  outColour = vec3(0.0);
  outShadowCoord = v0.shadow[0] * vec4(position.xyz, 1.0);
  outPosition = position.xyz;
  passMaterialCoordinates(outTexture);
}
