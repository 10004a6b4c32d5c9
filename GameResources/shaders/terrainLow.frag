#version 450
// The coarser levels: each face's colour is one texel of its block in the material texture, the
// one the triangle index image names at the fragment's corner coordinates, shaded across the face.
#include "sceneLit.glsl"
#include "terrainLit.glsl"
layout(set = 0, binding = 15) uniform sampler2D materialTexture;
layout(set = 0, binding = 16) uniform sampler2D triangleIndex;
layout(set = 0, binding = 17) uniform sampler2D faceShading;
layout(location = 5) flat in vec4 inBlock;  // the face's block (u, v of its first texel), a corner's s, t
#include "faceQuarter.glsl"

void main() {
  ivec2 size = textureSize(materialTexture, 0);
  vec2 st = withinFaceQuarter(inTexture, inBlock.zw);
  int index = int(texture(triangleIndex, st).r * 255.0 / 16.0 + 0.5);
  ivec2 texel = ivec2(int(inBlock.x * float(size.x) + 0.5) + index, int(inBlock.y * float(size.y) + 0.5));
  vec3 base = texelFetch(materialTexture, clamp(texel, ivec2(0), size - 1), 0).rgb * texture(faceShading, st).r;
  outColor = vec4(shadeTerrain(base), 1.0);
}
