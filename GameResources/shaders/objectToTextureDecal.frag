#version 450
#extension GL_GOOGLE_include_directive : require
// Edge decals in the game-object view's target: the material colour lit, its coverage the decal
// texture's alpha (binding 5) at (u, v).
#include "objectToTextureLighting.glsl"
layout(set = 0, binding = 5) uniform sampler2D decalTexture;
layout(location = 0) in vec3 worldPosition;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 tangent;
layout(location = 3) in vec3 uvSide;
layout(location = 4) flat in uvec4 materialA;
layout(location = 5) in vec3 eye;
layout(location = 0) out vec4 outColor;

void main() {
  float coverage = texture(decalTexture, uvSide.xy).a;
  if (coverage < 0.01) discard;
  vec3 albedo = vec3(materialA.rgb) / 255.0;
  outColor = vec4(shade(albedo, materialA.a, normalize(normal), worldPosition, eye), coverage);
}
