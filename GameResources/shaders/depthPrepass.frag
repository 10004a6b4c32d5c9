#version 450
// The depth pre-pass into the main target: the depth is written, the colour kept (the pipeline
// blends this transparent black over it).
layout(location = 0) out vec4 outColor;

void main() { outColor = vec4(0.0); }
