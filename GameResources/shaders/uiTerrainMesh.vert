#version 450
// The outline of a terrain vertex's cell: positions relative to the mesh origin in render units,
// seen through the mesh's own view matrix (built from the camera relative to that origin) and the
// camera's projection.
layout(location = 0) in vec3 position;
layout(set = 0, binding = 0) uniform Mesh {
  mat4 view;
  float time;
} mesh;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
} camera;

void main() {
  gl_Position = camera.projection * mesh.view * vec4(position, 1.0);
}
