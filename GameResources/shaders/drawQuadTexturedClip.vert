#version 450
// A textured quad that is cut off outside a clip rectangle: the clip transform takes the quad's
// own point (the unit square scaled to the quad's size, before its transform) into the
// rectangle's space, where the rectangle is 0..1 in x and y. The owner's transform carries the
// render scale; the clip transform works in the owner's unscaled frame.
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
layout(location = 2) out vec2 outClip;

void main() {
  vec4 local = vec4(position * quad.size.xy, 0.0, 1.0);
  gl_Position = camera.projection * camera.view * quad.transform * local;
  outUV = quad.uvRect.xy + position * quad.uvRect.zw;
  outColor = quad.color;
  outClip = (quad.clipTransform * local).xy;
}
