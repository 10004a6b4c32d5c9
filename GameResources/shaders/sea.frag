#version 450
// The sea with the water reflection image.
#include "seaFrag.glsl"
layout(set = 0, binding = 14) uniform sampler2D reflectionImage;
layout(set = 0, binding = 15) uniform sampler2D waterNoise;

void main() {
  vec2 screen = gl_FragCoord.xy / vec2(textureSize(reflectionImage, 0));
  vec3 reflected = texture(reflectionImage, vec2(screen.x, 1.0 - screen.y)).rgb;
  outColor = vec4(seaColour(waterNoise, reflected), 1.0);
}
