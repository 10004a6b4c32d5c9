#version 450
// The eye image times the quad's colour.
layout(set = 0, binding = 1) uniform sampler2D eye;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 outColor;

void main() { outColor = color * texture(eye, uv); }
