#version 450
// The sea: corners on the unit sphere relative to the mesh origin, w the depth below sea level.
#include "seaVert.glsl"
layout(location = 0) in vec4 position;
layout(location = 0) out vec3 outToCamera;
layout(location = 1) out float outDepth;
layout(location = 2) out vec4 outShadowCoord;
layout(location = 3) out vec3 outPosition;
layout(location = 4) out vec2 outWave;

void main() {
  gl_Position = camera.projection * v0.view * vec4(position.xyz, 1.0);
  outToCamera = v0.cameraPosition.xyz - position.xyz;
  outDepth = position.w;
  outShadowCoord = v0.shadow[0] * vec4(position.xyz, 1.0);
  outPosition = position.xyz;
  vec3 local = transpose(mat3(v0.tangentFrame)) * position.xyz;
  outWave = local.xz * 0.0002 + v0.localWind.xy * v0.sunAndTime.w * 0.01;
}
