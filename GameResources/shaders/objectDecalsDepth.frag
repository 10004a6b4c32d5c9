#version 450
// Decals in the depth pre-pass: the decal texture's coverage cuts their outline.
layout(set = 0, binding = 2) uniform sampler2D decalTexture;
layout(location = 3) in vec3 uv;
void main() {
  if (texture(decalTexture, uv.xy).a < 0.05) discard;
}
