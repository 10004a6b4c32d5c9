#version 450
#extension GL_EXT_multiview : require
// The unit icosahedron seen from its centre, one cube face per view.
layout(location = 0) in vec3 position;
layout(set = 0, binding = 0) uniform Faces { mat4 faces[6]; mat4 identity; } faces;
layout(location = 0) out vec3 outDirection;
// The fragment stage's 16 bytes come first.
#define CUBE_FACE_OFFSET 16
#include "cubeFace.glsl"

void main() {
  gl_Position = faces.faces[cubeFaceView()] * vec4(position, 1.0);
  outDirection = position;
}
