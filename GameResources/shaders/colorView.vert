#version 450
// The shader rectangle of the colour and lines views: the vertex is a point of the view's unit
// square, scaled to the view's size and placed by its model matrix, seen through the camera.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Rect {
  mat4 model;
  vec4 color;
  vec4 size;  // width, height, 0, 1
  vec4 time;  // time, 0, 0, 0
  vec4 uniformA;
  vec4 uniformB;
  mat4 clip;
} rect;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 local = vec4(position * rect.size.xy, 0.0, 1.0);
  gl_Position = camera.projection * camera.view * rect.model * local;
  outColor = rect.color;
}
