#version 450
// Glyph quads of the text views: vertices in layout units placed by the view's model matrix
// (which carries the geometry scale), each with its run's colour times the view's colour.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(set = 0, binding = 0) uniform Text {
  mat4 model;
  vec4 color;
} text;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;

void main() {
  gl_Position = camera.projection * camera.view * text.model * vec4(position, 0.0, 1.0);
  outUV = uv;
  outColor = color * text.color;
}
