#version 450
// A script's own pipeline for a model-image view in tests: the first texture times the colour,
// unlit.
layout(set = 0, binding = 4) uniform sampler2D firstTexture;
layout(location = 0) in vec2 uv;
layout(location = 3) in vec4 color;
layout(location = 0) out vec4 outColor;

void main() { outColor = texture(firstTexture, uv) * color; }
