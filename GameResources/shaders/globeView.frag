#version 450
// The globe's colour: the face's material texel picked by the index image at the corner
// coordinates, shaded across the face, lit by the sun direction and faded.
layout(set = 0, binding = 3) uniform Light {
  vec4 lightFade;
} light;
layout(set = 0, binding = 7) uniform sampler2D mat;
layout(set = 0, binding = 8) uniform sampler2D mi;
layout(set = 0, binding = 9) uniform sampler2D mb;

layout(location = 0) in vec3 normal;
layout(location = 1) in vec4 faceTexture;
layout(location = 2) in vec4 lightFade;
layout(location = 3) flat in vec2 faceCorner;
layout(location = 0) out vec4 outColor;

#include "faceTexel.glsl"

void main() {
  vec3 color = faceColour(mat, mi, mb, faceTexture.xy, faceTexture.zw, faceCorner);
  float sun = max(dot(normalize(normal), normalize(light.lightFade.xyz)), 0.0);
  color *= 0.3 + 0.7 * sun;
  float fade = light.lightFade.w;
  outColor = vec4(color, 1.0) * fade;
}
