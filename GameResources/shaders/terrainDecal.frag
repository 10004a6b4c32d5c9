#version 450
// Standing decals, cut out by the decal texture's alpha.
#include "sceneLit.glsl"
layout(set = 0, binding = 3) uniform F0 {
  vec4 sunDirection;
  vec4 viewDirection;
  vec4 lightOriginOffset;
  vec2 renderSize;
  float cloud;
  float zero;
  int passType;
  int ssaoActive;
} f0;
layout(set = 0, binding = 14) uniform sampler2D decalTexture;
layout(set = 0, binding = 15) uniform sampler2D ambientOcclusion;
layout(location = 0) in vec3 inNormal;
layout(location = 1) in vec3 inColour;
layout(location = 2) in vec4 inShadowCoord;
layout(location = 3) in vec3 inPosition;
layout(location = 4) in vec2 inTexture;
layout(location = 5) in float inFade;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 texel = texture(decalTexture, inTexture);
  if (texel.a * inFade < 0.5) discard;
  float occlusion = perFragment(f0.ssaoActive) == 1 ? texture(ambientOcclusion, gl_FragCoord.xy / f0.renderSize).r : 1.0;
  vec3 lit = shadeSurface(inColour * texel.rgb, normalize(inNormal), f0.sunDirection.xyz, inShadowCoord,
                          inPosition - f0.lightOriginOffset.xyz, occlusion, f0.cloud);
  outColor = vec4(lit, 1.0);
}
