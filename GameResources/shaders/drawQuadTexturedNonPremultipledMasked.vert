#version 450
// The game-object view's picture: the unit square scaled to the view's size, placed by its
// transform, with the target's and the mask's coordinates from the block's uv rectangle (which
// turns the target's rows over). size.z is 1 for a grey picture.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Quad {
  mat4 transform;
  vec4 color;
  vec4 size;    // width, height, grey flag, 1
  vec4 uvRect;  // uvMin, uvMax - uvMin
} quad;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;
layout(location = 2) flat out float outGrey;

void main() {
  gl_Position = camera.projection * camera.view * quad.transform * vec4(position * quad.size.xy, 0.0, 1.0);
  outUV = quad.uvRect.xy + position * quad.uvRect.zw;
  outColor = quad.color;
  outGrey = quad.size.z;
}
