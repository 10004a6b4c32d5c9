// The game-object view's lighting: one white light along the block "f0" direction, ambient light
// from the object environment cube map (binding 3), and split-sum specular reflection through the
// BRDF table (binding 4). Material words: R, G, B, then roughness in the low seven bits and the
// metal flag in the top bit.
layout(set = 0, binding = 2) uniform Light {
  vec4 directionAndTime;
} light;
layout(set = 0, binding = 3) uniform samplerCube environment;
layout(set = 0, binding = 4) uniform sampler2D brdf;

vec3 shade(vec3 albedo, uint roughnessWord, vec3 n, vec3 worldPosition, vec3 eye) {
  float roughness = clamp(float(roughnessWord & 127u) / 127.0, 0.02, 1.0);
  float metal = (roughnessWord & 128u) != 0u ? 1.0 : 0.0;
  vec3 v = normalize(eye - worldPosition);
  if (dot(n, v) < 0.0) n = -n;  // both sides of thin parts are lit
  // A block never written (the model view's decals) lights from the usual direction.
  vec3 l = dot(light.directionAndTime.xyz, light.directionAndTime.xyz) > 1e-12 ? normalize(light.directionAndTime.xyz)
                                                                               : vec3(0.41959, 0.75526, 0.50351);
  float levels = float(textureQueryLevels(environment));
  vec3 ambient = textureLod(environment, n, levels - 1.0).rgb;
  vec3 reflected = textureLod(environment, reflect(-v, n), roughness * (levels - 1.0)).rgb;
  vec2 ab = texture(brdf, vec2(max(dot(n, v), 0.0), roughness)).rg;
  vec3 f0 = mix(vec3(0.04), albedo, metal);
  vec3 diffuse = albedo * (1.0 - metal) * (max(dot(n, l), 0.0) * 0.8 + ambient + 0.15);
  return diffuse + reflected * (f0 * ab.x + ab.y);
}
