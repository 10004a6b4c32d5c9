#version 450
// A world UI shader mesh of the scripts: the position (relative to the mesh origin, render
// units) and one colour per vertex, seen through the mesh's view matrix and the camera's
// projection. Declared with the attribute types {"vec3", "vec4"} and 4 floats per vertex.
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
layout(set = 0, binding = 0) uniform Mesh {
  mat4 view;
  float time;
} mesh;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
} camera;
layout(location = 0) out vec4 outColor;

void main() {
  gl_Position = camera.projection * mesh.view * vec4(position, 1.0);
  outColor = color;
}
