// The fragment stage of the game-object renderer's lit pipelines (main colour, reflection and
// environment cube). Included after defining OBJECT_DECAL (0 or 1), OBJECT_AO_BINDING and
// OBJECT_TEXTURE_BINDING (the object texture, or the decal texture for decals).
// Bindings of the lit list: 3 "f0", 4 the light block, 7 the prefiltered environment, 8 the BRDF
// table, 9-12 the shadow cascades (compare sampler, reverse depth), 13 the exposure texel.
// Material words: R, G, B, then roughness in the low seven bits and the metal flag in the top bit.
#include "perFragment.glsl"

layout(set = 0, binding = 3) uniform Fragment {
  vec4 sunAndWindTime;
  vec4 viewDirection;
  vec4 lightOrigin;      // (light origin - render origin) x 100000
  vec4 screen;           // render width, height, cloud cover^0.4
  ivec4 passAndSSAO;     // pass type; 1 when ambient occlusion applies
} f0;
layout(set = 0, binding = 4) uniform Lights {
  vec4 positions[64];
  vec4 colours[64];
  int count;
} lights;
layout(set = 0, binding = 7) uniform samplerCube environment;
layout(set = 0, binding = 8) uniform sampler2D brdf;
layout(set = 0, binding = 9) uniform sampler2DShadow shadow0;
layout(set = 0, binding = 10) uniform sampler2DShadow shadow1;
layout(set = 0, binding = 11) uniform sampler2DShadow shadow2;
layout(set = 0, binding = 12) uniform sampler2DShadow shadow3;
layout(set = 0, binding = OBJECT_AO_BINDING) uniform sampler2D ambientOcclusion;
layout(set = 0, binding = OBJECT_TEXTURE_BINDING) uniform sampler2D surfaceTexture;

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 tangent;
layout(location = 3) in vec3 uv;
layout(location = 4) flat in uvec4 materialA;
layout(location = 5) in vec3 eye;
layout(location = 6) in vec4 shadowCoord0;
layout(location = 7) in vec4 shadowCoord1;
layout(location = 8) in vec4 shadowCoord2;
layout(location = 9) in vec4 shadowCoord3;
layout(location = 10) in vec4 parameters;
layout(location = 0) out vec4 outColor;

bool inside(vec4 c) { return all(greaterThan(c.xy, vec2(0.001))) && all(lessThan(c.xy, vec2(0.999))) && c.z > 0.0 && c.z < 1.0; }

// 1 where the sun reaches the point: the finest cascade that covers it decides. The compare
// sampler answers 1 where the stored depth is nearer to the light (reverse depth: greater).
float sunlight() {
  const float bias = 0.00002;
  if (inside(shadowCoord0)) return 1.0 - texture(shadow0, vec3(shadowCoord0.xy, shadowCoord0.z + bias));
  if (inside(shadowCoord1)) return 1.0 - texture(shadow1, vec3(shadowCoord1.xy, shadowCoord1.z + bias));
  if (inside(shadowCoord2)) return 1.0 - texture(shadow2, vec3(shadowCoord2.xy, shadowCoord2.z + bias));
  if (inside(shadowCoord3)) return 1.0 - texture(shadow3, vec3(shadowCoord3.xy, shadowCoord3.z + bias));
  return 1.0;
}

void main() {
  vec3 n = normalize(normal);
  vec4 detail = texture(surfaceTexture, uv.xy);
#if OBJECT_DECAL
  // Decals take the texture's coverage as their alpha.
  if (detail.a < 0.05) discard;
#else
  vec3 t = tangent - n * dot(n, tangent);
  if (dot(t, t) > 1e-8) {
    t = normalize(t);
    n = normalize(mat3(t, cross(n, t), n) * (detail.xyz * 2.0 - 1.0));
  }
#endif
  vec3 v = normalize(eye - position);
  if (dot(n, v) < 0.0) n = -n;
  vec3 albedo = vec3(materialA.rgb) / 255.0;
  float roughness = clamp(float(materialA.a & 127u) / 127.0, 0.02, 1.0);
  float metal = (materialA.a & 128u) != 0u ? 1.0 : 0.0;

  vec3 sun = f0.sunAndWindTime.xyz;
  vec3 l = perFragment(dot(sun, sun) > 1e-12) ? normalize(sun) : vec3(0.0, 1.0, 0.0);
  float direct = max(dot(n, l), 0.0) * sunlight();

  float occlusion = 1.0;
  if (perFragment(all(bvec2(f0.passAndSSAO.y == 1, f0.screen.x > 0.0)))) {
    occlusion = texture(ambientOcclusion, gl_FragCoord.xy / f0.screen.xy).r;
  }
  float levels = float(textureQueryLevels(environment));
  vec3 ambient = textureLod(environment, n, max(levels - 1.0, 0.0)).rgb;
  vec3 reflected = textureLod(environment, reflect(-v, n), roughness * max(levels - 1.0, 0.0)).rgb;
  vec2 ab = texture(brdf, vec2(max(dot(n, v), 0.0), roughness)).rg;

  vec3 pointLight = vec3(0.0);
  const int lightCount = perFragment(min(lights.count, 64));
  for (int i = 0; i < lightCount; ++i) {
    vec3 toLight = lights.positions[i].xyz + f0.lightOrigin.xyz - position;
    float d2 = max(dot(toLight, toLight), 1.0);
    pointLight += lights.colours[i].rgb * max(dot(n, normalize(toLight)), 0.0) * min(1.0, 4.0 / d2);
  }

  vec3 specularF0 = mix(vec3(0.04), albedo, metal);
  vec3 diffuse = albedo * (1.0 - metal) * (direct * 0.85 + (ambient + 0.15) * occlusion + pointLight);
  outColor = vec4(diffuse + reflected * (specularF0 * ab.x + ab.y) * occlusion, 1.0);
}
