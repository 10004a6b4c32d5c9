#version 450
// The dome around the camera, turned by the view's rotation only.
layout(location = 0) in vec3 position;
layout(set = 0, binding = 0) uniform V0 { mat4 rotation; } v0;
layout(set = 0, binding = 1) uniform Camera { mat4 projection; mat4 view; } camera;
layout(location = 0) out vec3 outDirection;

void main() {
  gl_Position = camera.projection * v0.rotation * vec4(position, 1.0);
  outDirection = position;
}
