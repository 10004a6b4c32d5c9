#version 450
// Test drawable: positions through the camera block's projection and view, the colour of the
// dynamic block "v0" and the texture coordinates passed on.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(set = 0, binding = 0) uniform V0 { vec4 color; } v0;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;

void main() {
  gl_Position = camera.projection * camera.view * vec4(position, 0.5, 1.0);
  outUV = uv;
  outColor = v0.color;
}
