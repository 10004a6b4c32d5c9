#version 450
#extension GL_GOOGLE_include_directive : require
// A model-image view: the first texture ("t2") times the material colour, lit with the normals of
// the second texture ("t3", tangent space of the rectangle), its coverage the first texture's
// alpha times the view's colour alpha.
layout(set = 0, binding = 2) uniform samplerCube environment;
layout(set = 0, binding = 3) uniform sampler2D brdf;
layout(set = 0, binding = 4) uniform sampler2D firstTexture;
layout(set = 0, binding = 5) uniform sampler2D secondTexture;
#include "uiLighting.glsl"
layout(location = 0) in vec2 uv;
layout(location = 1) in vec3 viewPosition;
layout(location = 2) in vec3 normal;
layout(location = 3) in vec4 color;
layout(location = 4) flat in vec4 material;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 base = texture(firstTexture, uv);
  vec3 bump = texture(secondTexture, uv).xyz * 2.0 - 1.0;
  vec3 n = normalize(normal + vec3(bump.xy, 0.0));
  vec3 albedo = base.rgb * material.rgb * color.rgb;
  uint roughnessWord = uint(material.a * 255.0 + 0.5);
  outColor = vec4(litMaterial(albedo, roughnessWord, n, viewPosition), base.a * color.a);
}
