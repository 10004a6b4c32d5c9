#version 450
// The coarser levels: each face's colour is one texel of its block in the material texture, the
// one the triangle index image names at the fragment's corner coordinates, shaded across the face.
#include "sceneLit.glsl"
#include "terrainLit.glsl"
layout(set = 0, binding = 15) uniform sampler2D materialTexture;
layout(set = 0, binding = 16) uniform sampler2D triangleIndex;
layout(set = 0, binding = 17) uniform sampler2D faceShading;
layout(location = 5) flat in vec4 inBlock;  // the face's block (u, v of its first texel), a corner's s, t
#include "faceTexel.glsl"

void main() {
  vec3 base = faceColour(materialTexture, triangleIndex, faceShading, inBlock.xy, inTexture, inBlock.zw);
  outColor = vec4(shadeTerrain(base), 1.0);
}
