#version 450
// Red is (view + 1) / 8 for the view the vertex stage drew: each face of a colour target shows
// which view drew it.
layout(location = 0) flat in int view;
layout(location = 0) out vec4 outColor;

void main() { outColor = vec4(float(view + 1) / 8.0, 0.25, 0.5, 1.0); }
