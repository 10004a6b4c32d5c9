#version 450
#extension GL_GOOGLE_include_directive : require
// A model's triangles in the game-object view's target: the material colour lit, with the detail
// normals of the object texture (binding 5; its alpha is the roughness detail).
#include "objectToTextureLighting.glsl"
layout(set = 0, binding = 5) uniform sampler2D objectTexture;
layout(location = 0) in vec3 worldPosition;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 tangent;
layout(location = 3) in vec3 uv;
layout(location = 4) flat in uvec4 materialA;
layout(location = 5) in vec3 eye;
layout(location = 0) out vec4 outColor;

void main() {
  vec3 n = normalize(normal);
  vec3 t = tangent - n * dot(n, tangent);
  vec4 detail = texture(objectTexture, uv.xy);
  if (dot(t, t) > 1e-8) {
    t = normalize(t);
    vec3 d = detail.xyz * 2.0 - 1.0;
    n = normalize(mat3(t, cross(n, t), n) * d);
  }
  vec3 albedo = vec3(materialA.rgb) / 255.0 * (0.85 + 0.3 * detail.a);
  outColor = vec4(shade(albedo, materialA.a, n, worldPosition, eye), 1.0);
}
