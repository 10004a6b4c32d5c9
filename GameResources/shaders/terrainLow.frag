#version 450
// The coarser levels: the material texture's colour of the face's block.
#include "sceneLit.glsl"
#include "terrainLit.glsl"
layout(set = 0, binding = 15) uniform sampler2D materialTexture;
layout(set = 0, binding = 16) uniform sampler2D triangleIndex;
layout(set = 0, binding = 17) uniform sampler2D terrainTexture;

void main() {
  vec3 base = texture(materialTexture, inTexture).rgb * (0.9 + 0.2 * texture(terrainTexture, inTexture * 64.0).r);
  outColor = vec4(shadeTerrain(base), 1.0);
}
