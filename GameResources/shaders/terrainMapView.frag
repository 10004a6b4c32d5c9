#version 450
// The cell's colour (the "premultiplied" blend mode multiplies it by its alpha).
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 outColor;

void main() { outColor = color; }
