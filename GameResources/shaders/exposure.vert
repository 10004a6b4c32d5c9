#version 450
// The one texel of the exposure target.
layout(location = 0) in vec2 position;

void main() { gl_Position = vec4(position * 2.0 - 1.0, 0.0, 1.0); }
