#version 450
// The VR pointer's ray, point and teleport ray: model matrix and colour of block "v0", the eye's
// camera with its translation in the same units as the model.
layout(location = 0) in vec3 position;
layout(set = 0, binding = 0) uniform V0 { mat4 model; vec4 colour; } v0;
layout(set = 0, binding = 1) uniform Camera { mat4 projection; mat4 view; mat4 scaledView; } camera;
layout(location = 0) out vec4 outColour;

void main() {
  gl_Position = camera.projection * camera.scaledView * v0.model * vec4(position, 1.0);
  gl_PointSize = 8.0;
  outColour = v0.colour;
}
