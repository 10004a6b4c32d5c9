#version 450
// The window's mirror of a VR eye: the owner's transform places the quad directly in clip space.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Quad {
  mat4 transform;
  vec4 color;
  vec4 size;
  vec4 uvRect;
} quad;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;

void main() {
  gl_Position = quad.transform * vec4(position * quad.size.xy, 0.0, 1.0);
  outUV = quad.uvRect.xy + position * quad.uvRect.zw;
  outColor = quad.color;
}
