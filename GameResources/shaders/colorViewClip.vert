#version 450
// colorView.vert with the view's local point taken into the clipping rectangle (0..1 in x and y)
// by the clip matrix.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Rect {
  mat4 model;
  vec4 color;
  vec4 size;
  vec4 time;
  vec4 uniformA;
  vec4 uniformB;
  mat4 clip;
} rect;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec2 outClip;

void main() {
  vec4 local = vec4(position * rect.size.xy, 0.0, 1.0);
  gl_Position = camera.projection * camera.view * rect.model * local;
  outColor = rect.color;
  outClip = (rect.clip * local).xy;
}
