#version 450
#extension GL_GOOGLE_include_directive : require
// Lit text: the glyph atlas ("t2", coverage in alpha) cuts out the run's material colour, lit
// with the font's normal map ("t3").
layout(set = 0, binding = 2) uniform samplerCube environment;
layout(set = 0, binding = 3) uniform sampler2D brdf;
layout(set = 0, binding = 4) uniform sampler2D page;
layout(set = 0, binding = 5) uniform sampler2D normalMap;
#include "uiLighting.glsl"
layout(location = 0) in vec2 uv;
layout(location = 1) in vec3 viewPosition;
layout(location = 2) in vec3 normal;
layout(location = 3) in float alpha;
layout(location = 4) flat in uvec4 material;
layout(location = 0) out vec4 outColor;

void main() {
  float coverage = texture(page, uv).a;
  vec3 bump = texture(normalMap, uv).xyz * 2.0 - 1.0;
  vec3 n = normalize(normal + vec3(bump.xy, 0.0));
  vec3 albedo = vec3(material.rgb) / 255.0;
  outColor = vec4(litMaterial(albedo, material.a, n, viewPosition), coverage * alpha);
}
