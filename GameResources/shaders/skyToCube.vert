#version 450
#extension GL_EXT_multiview : require
// The dome in the environment capture, one cube face per view.
layout(location = 0) in vec3 position;
layout(set = 0, binding = 0) uniform V0 { mat4 projection; mat4 inverseFaces[6]; vec4 eye; } v0;
layout(location = 0) out vec3 outDirection;
#include "cubeFace.glsl"

void main() {
  // The face's rotation is the transpose of its inverse view's.
  mat3 rotation = transpose(mat3(v0.inverseFaces[cubeFaceView()]));
  gl_Position = v0.projection * vec4(rotation * position, 1.0);
  outDirection = position;
}
