#version 450
#extension GL_GOOGLE_include_directive : require
// River lines, lifted just above the globe's surface.
#include "globeViewBlock.glsl"

layout(location = 0) in vec4 position;  // x, y, z, line width
layout(location = 1) in vec4 normal;
layout(location = 2) in vec4 unused;

layout(location = 0) out vec3 outNormal;

void main() {
  mat4 frame = globe.model * globe.spin;
  gl_Position = camera.projection * globeViewSpacePosition(position.xyz * 1.001);
  outNormal = normalize(mat3(frame) * normal.xyz);
}
