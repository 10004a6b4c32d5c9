#version 450
// The sea reflecting the prefiltered environment only.
#include "seaFrag.glsl"
layout(set = 0, binding = 14) uniform sampler2D waterNoise;

void main() {
  vec3 toCamera = normalize(inToCamera);
  vec3 up = normalize(mat3(f0.tangentFrame)[1]);
  vec3 reflected = textureLod(environmentMap, reflect(-toCamera, up), 1.0).rgb;
  outColor = vec4(seaColour(waterNoise, reflected), 1.0);
}
