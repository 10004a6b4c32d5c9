#version 450
#include "skyFrag.glsl"
layout(location = 0) in vec3 inDirection;
layout(location = 0) out vec4 outColor;

void main() { outColor = vec4(skyColour(normalize(inDirection)), 1.0); }
