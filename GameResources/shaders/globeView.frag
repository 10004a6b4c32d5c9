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

#include "faceQuarter.glsl"

void main() {
  ivec2 size = textureSize(mat, 0);
  vec2 st = withinFaceQuarter(faceTexture.zw, faceCorner);
  int index = int(texture(mi, st).r * 255.0 / 16.0 + 0.5);
  ivec2 texel = ivec2(int(faceTexture.x * float(size.x) + 0.5) + index, int(faceTexture.y * float(size.y) + 0.5));
  vec3 material = texelFetch(mat, clamp(texel, ivec2(0), size - 1), 0).rgb;
  float shade = texture(mb, st).r;
  float sun = max(dot(normalize(normal), normalize(light.lightFade.xyz)), 0.0);
  vec3 color = material * shade * (0.3 + 0.7 * sun);
  float fade = light.lightFade.w;
  outColor = vec4(color, 1.0) * fade;
}
