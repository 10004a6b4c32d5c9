// The lit binding sequence shared by the terrain, decal and sea shaders (fragment side): the sun
// and the atmosphere, the point lights of the lighting manager, the prefiltered environment, the
// shadow cascades, the exposure and the ambient occlusion.
#include "perFragment.glsl"

layout(set = 0, binding = 2) uniform Atmosphere { vec4 values[6]; } atmosphere;
layout(set = 0, binding = 4) uniform Lights {
  vec4 positions[64];  // relative to the light origin, x 100000
  vec4 colours[64];
  int count;
} lights;
layout(set = 0, binding = 5) uniform sampler2D transmittanceTable;
layout(set = 0, binding = 6) uniform sampler2D irradianceTable;
layout(set = 0, binding = 7) uniform samplerCube environmentMap;
layout(set = 0, binding = 8) uniform sampler2D brdfTable;
layout(set = 0, binding = 9) uniform sampler2DShadow shadowCascade0;
layout(set = 0, binding = 10) uniform sampler2DShadow shadowCascade1;
layout(set = 0, binding = 11) uniform sampler2DShadow shadowCascade2;
layout(set = 0, binding = 12) uniform sampler2DShadow shadowCascade3;
layout(set = 0, binding = 13) uniform sampler2D exposureImage;

// 1 where the point is lit by the sun, 0 where the first cascade holds something nearer the sun.
// The shadow map keeps the largest depth (nearest the sun); the comparison passes behind it.
float sunVisibility(vec4 shadowCoord) {
  vec3 p = shadowCoord.xyz / shadowCoord.w;
  if (any(lessThan(p.xy, vec2(0.0))) || any(greaterThan(p.xy, vec2(1.0))) || p.z <= 0.0 || p.z >= 1.0) return 1.0;
  return 1.0 - texture(shadowCascade0, vec3(p.xy, p.z + 0.0005));
}

// Diffuse light of the point lights at `position` (relative to the light origin, x 100000).
vec3 pointLights(vec3 position, vec3 normal) {
  vec3 sum = vec3(0.0);
  const int count = perFragment(min(lights.count, 64));
  for (int i = 0; i < count; ++i) {
    vec3 toLight = lights.positions[i].xyz - position;
    float d2 = max(dot(toLight, toLight), 1.0);
    sum += lights.colours[i].rgb * max(dot(normal, toLight * inversesqrt(d2)), 0.0) * (4.0 / d2);
  }
  return sum;
}

// Sun, sky and point light on a surface of colour `base`, with `occlusion` on the ambient part.
vec3 shadeSurface(vec3 base, vec3 normal, vec3 sunDirection, vec4 shadowCoord, vec3 lightRelative, float occlusion,
                  float cloud) {
  float sunHeight = clamp(dot(normal, sunDirection), 0.0, 1.0);
  float sun = sunHeight * sunVisibility(shadowCoord) * (1.0 - 0.7 * cloud);
  vec3 ambient = textureLod(environmentMap, normal, 5.0).rgb * 0.6 + vec3(0.08);
  return base * (vec3(sun) + ambient * occlusion + pointLights(lightRelative, normal));
}
