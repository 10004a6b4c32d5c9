#version 450
// The game-object view's picture under a clipping ancestor: as the unclipped form, with the clip
// transform (the quad's own point into the clip rectangle as 0..1) at the end of the block.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Quad {
  mat4 transform;
  vec4 color;
  vec4 size;
  vec4 uvRect;
  mat4 clipTransform;
} quad;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;
layout(location = 2) flat out float outGrey;
layout(location = 3) out vec2 outClip;

void main() {
  vec4 local = vec4(position * quad.size.xy, 0.0, 1.0);
  gl_Position = camera.projection * camera.view * quad.transform * local;
  outUV = quad.uvRect.xy + position * quad.uvRect.zw;
  outColor = quad.color;
  outGrey = quad.size.z;
  outClip = (quad.clipTransform * local).xy;
}
