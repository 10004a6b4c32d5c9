// The fragment stage of the model view's pipelines (included with OBJECT_UI_CLIP,
// OBJECT_UI_RADIAL and OBJECT_UI_OUTLINE set to 0 or 1): the material colour lit by a fixed light
// from the upper right front, ambient light from the object environment cube map (binding 2) and
// split-sum reflection through the BRDF table (binding 3), with the detail normals of the object
// texture (binding 4). The radial mask keeps the part of a full turn clockwise from straight up
// around the model's centre that the fraction gives.
layout(set = 0, binding = 2) uniform samplerCube environment;
layout(set = 0, binding = 3) uniform sampler2D brdf;
layout(set = 0, binding = 4) uniform sampler2D objectTexture;

layout(location = 0) in vec3 viewPosition;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 tangent;
layout(location = 3) in vec2 uv;
layout(location = 4) flat in uvec4 materialA;
layout(location = 5) in vec4 color;
layout(location = 6) in vec3 centre;
layout(location = 7) flat in float fraction;
layout(location = 8) in vec2 clip;
layout(location = 0) out vec4 outColor;

#include "uiLighting.glsl"

void main() {
#if OBJECT_UI_CLIP
  if (any(lessThan(clip, vec2(0.0))) || any(greaterThan(clip, vec2(1.0)))) discard;
#endif
#if OBJECT_UI_RADIAL
  vec2 fromCentre = viewPosition.xy - centre.xy;
  float turn = atan(fromCentre.x, fromCentre.y) / 6.283185307179586;
  if (turn < 0.0) turn += 1.0;
  if (turn > fraction) discard;
#endif
#if OBJECT_UI_OUTLINE
  outColor = vec4(1.0, 1.0, 1.0, 0.6 * color.a);
#else
  vec3 n = normalize(normal);
  vec3 t = tangent - n * dot(n, tangent);
  vec4 detail = texture(objectTexture, uv);
  if (dot(t, t) > 1e-8) n = normalize(mat3(normalize(t), cross(n, normalize(t)), n) * (detail.xyz * 2.0 - 1.0));
  vec3 albedo = vec3(materialA.rgb) / 255.0 * (0.85 + 0.3 * detail.a);
  vec3 lit = litMaterial(albedo, materialA.a, n, viewPosition);
  outColor = vec4(lit, color.a);
#endif
}
