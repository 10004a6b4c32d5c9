#version 450
// The unit square over the whole output image; texture coordinate (0, 0) at its top left.
layout(location = 0) in vec2 position;
layout(location = 0) out vec2 outUV;

void main() {
  gl_Position = vec4(position * 2.0 - 1.0, 0.0, 1.0);
  outUV = position;
}
