#version 450
// The vertex colour times the texture.
layout(set = 0, binding = 2) uniform sampler2D image;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 outColor;

void main() { outColor = color * texture(image, uv); }
