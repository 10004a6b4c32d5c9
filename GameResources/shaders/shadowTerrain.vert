#version 450
#extension GL_EXT_multiview : require
// The terrain's shadow: views 0 to 3 the cascades, view 4 the wide map looking straight down.
layout(location = 0) in vec4 position;
layout(set = 0, binding = 0) uniform V0 {
  mat4 views[4];
  mat4 wide;
  mat4 projections[5];
} v0;
#include "cubeFace.glsl"

void main() {
  const int layer = cubeFaceView();
  mat4 view = layer < 4 ? v0.views[layer] : v0.wide;
  gl_Position = v0.projections[layer] * view * vec4(position.xyz, 1.0);
}
