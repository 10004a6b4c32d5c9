#version 450
#extension GL_EXT_multiview : require
// Red is (view index + 1) / 8: each face of a colour target shows which view drew it.
layout(location = 0) out vec4 outColor;

void main() { outColor = vec4(float(gl_ViewIndex + 1) / 8.0, 0.25, 0.5, 1.0); }
