#version 450
// The glyph atlas (white, coverage in alpha) times the vertex colour.
layout(set = 0, binding = 2) uniform sampler2D t0;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 outColor;

void main() { outColor = texture(t0, uv) * color; }
