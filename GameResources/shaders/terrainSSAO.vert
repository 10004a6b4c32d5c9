#version 450
// The terrain's depth for ambient occlusion.
layout(location = 0) in vec4 position;
layout(set = 0, binding = 0) uniform V0 { mat4 view; mat4 projection; } v0;

void main() { gl_Position = v0.projection * v0.view * vec4(position.xyz, 1.0); }
