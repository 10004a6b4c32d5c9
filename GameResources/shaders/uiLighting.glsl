// The lighting of the user interface's lit elements (model views, model images, model text), in
// camera space with the eye at the origin: a fixed light from the upper right front, ambient
// light from the object environment cube map and split-sum reflection through the BRDF table.
// The includer declares `environment` (samplerCube) and `brdf` (sampler2D). Material words: R, G,
// B, then roughness in the low seven bits and the metal flag in the top bit.
const vec3 kUILight = vec3(0.41959, 0.75526, 0.50351);

vec3 litMaterial(vec3 albedo, uint roughnessWord, vec3 n, vec3 viewPosition) {
  float roughness = clamp(float(roughnessWord & 127u) / 127.0, 0.02, 1.0);
  float metal = (roughnessWord & 128u) != 0u ? 1.0 : 0.0;
  vec3 v = normalize(-viewPosition);
  if (dot(n, v) < 0.0) n = -n;
  float levels = float(textureQueryLevels(environment));
  vec3 ambient = textureLod(environment, n, levels - 1.0).rgb;
  vec3 reflected = textureLod(environment, reflect(-v, n), roughness * (levels - 1.0)).rgb;
  vec2 ab = texture(brdf, vec2(max(dot(n, v), 0.0), roughness)).rg;
  vec3 f0 = mix(vec3(0.04), albedo, metal);
  return albedo * (1.0 - metal) * (max(dot(n, kUILight), 0.0) * 0.8 + ambient + 0.15) + reflected * (f0 * ab.x + ab.y);
}
