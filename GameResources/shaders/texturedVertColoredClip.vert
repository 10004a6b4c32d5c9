#version 450
// texturedVertColored.vert with the clip matrix after the model matrix, taking each vertex into
// the clipping rectangle (0..1 in x and y).
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(set = 0, binding = 0) uniform Text {
  mat4 model;
  mat4 clip;
  vec4 color;
} text;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;
layout(location = 2) out vec2 outClip;

void main() {
  vec4 local = vec4(position, 0.0, 1.0);
  gl_Position = camera.projection * camera.view * text.model * local;
  outUV = uv;
  outColor = color * text.color;
  outClip = (text.clip * local).xy;
}
