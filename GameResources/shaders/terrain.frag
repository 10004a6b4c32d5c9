#version 450
// The finest level: the corners' material colour with the terrain colour texture's detail.
#include "sceneLit.glsl"
#include "terrainLit.glsl"
layout(set = 0, binding = 15) uniform sampler2D terrainColour;
layout(set = 0, binding = 16) uniform sampler2D detailNormal;

void main() {
  float detail = texture(terrainColour, inTexture).a;
  vec3 base = inColour * (0.85 + 0.3 * detail);
  outColor = vec4(shadeTerrain(base), 1.0);
}
