// The fragment side of the lit terrain drawables: block "f0" and what the vertex stage hands on.
layout(set = 0, binding = 3) uniform F0 {
  vec4 sunDirection;
  vec4 viewDirection;
  vec4 lightOriginOffset;  // (light origin - mesh origin) x 100000
  vec2 renderSize;
  float cloud;             // cloud cover ^ 0.4
  float zero;
  int passType;
  int ssaoActive;
} f0;
layout(set = 0, binding = 14) uniform sampler2D ambientOcclusion;

layout(location = 0) in vec3 inNormal;
layout(location = 1) in vec3 inColour;
layout(location = 2) in vec4 inShadowCoord;
layout(location = 3) in vec3 inPosition;  // relative to the mesh origin, x 100000
layout(location = 4) in vec2 inTexture;
layout(location = 0) out vec4 outColor;

vec3 shadeTerrain(vec3 base) {
  vec3 normal = normalize(inNormal);
  float occlusion = perFragment(f0.ssaoActive) == 1 ? texture(ambientOcclusion, gl_FragCoord.xy / f0.renderSize).r : 1.0;
  return shadeSurface(base, normal, f0.sunDirection.xyz, inShadowCoord, inPosition - f0.lightOriginOffset.xyz,
                      occlusion, f0.cloud);
}
