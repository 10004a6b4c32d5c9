#version 450
#extension GL_GOOGLE_include_directive : require
// The globe: the current mesh (locations 0 to 2) morphed from the previous one (3 to 5).
#include "globeViewBlock.glsl"

layout(location = 0) in vec4 position;
layout(location = 1) in vec4 normal;
layout(location = 2) in vec4 faceTexture;  // tile u, tile v, corner u, corner v
layout(location = 3) in vec4 previousPosition;
layout(location = 4) in vec4 previousNormal;
layout(location = 5) in vec4 previousFaceTexture;

layout(location = 0) out vec3 outNormal;
layout(location = 1) out vec4 outFaceTexture;
layout(location = 2) out vec4 outLightFade;
layout(location = 3) flat out vec2 outFaceCorner;  // the corner coordinates of the first corner

void main() {
  float morph = globe.centreMorph.w;
  vec3 p = mix(position.xyz, previousPosition.xyz, morph);
  vec3 n = mix(normal.xyz, previousNormal.xyz, morph);
  mat4 frame = globe.model * globe.spin;
  gl_Position = camera.projection * globeViewSpacePosition(p);
  outNormal = normalize(mat3(frame) * n);
  outFaceTexture = faceTexture;
  outFaceCorner = faceTexture.zw;
  outLightFade = globe.lightFade;
}
