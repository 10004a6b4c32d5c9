// The sea's fragment side: block "f0" (228 bytes), the lit sequence, the water noise last.
#include "sceneLit.glsl"
layout(set = 0, binding = 3) uniform F0 {
  vec4 sunAndCloud;
  vec4 viewDirection;
  mat4 tangentFrame;
  mat4 view;
  vec4 lightOriginOffset;
  vec4 timeAndWind;
  vec4 cameraPosition;
  vec4 localWind;
  int flags;
} f0;
layout(location = 0) in vec3 inToCamera;
layout(location = 1) in float inDepth;
layout(location = 2) in vec4 inShadowCoord;
layout(location = 3) in vec3 inPosition;
layout(location = 4) in vec2 inWave;
layout(location = 0) out vec4 outColor;

vec3 seaColour(sampler2D noise, vec3 reflected) {
  vec3 up = normalize(mat3(f0.tangentFrame)[1]);
  float ripple = texture(noise, inWave).r - 0.5;
  vec3 normal = normalize(up + mat3(f0.tangentFrame)[0] * ripple * 0.1);
  float shallow = clamp(inDepth * 0.002, 0.0, 1.0);
  vec3 water = mix(vec3(0.05, 0.32, 0.42), vec3(0.01, 0.07, 0.2), shallow);
  vec3 lit = shadeSurface(water, normal, f0.sunAndCloud.xyz, inShadowCoord, inPosition - f0.lightOriginOffset.xyz, 1.0,
                          f0.sunAndCloud.w);
  vec3 toCamera = normalize(inToCamera);
  float fresnel = 0.02 + 0.98 * pow(1.0 - clamp(dot(toCamera, normal), 0.0, 1.0), 5.0);
  return mix(lit, reflected, fresnel * 0.5);
}
