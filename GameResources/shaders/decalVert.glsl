// Standing decal quads: block "v0" (448 bytes) and the camera block.
layout(set = 0, binding = 0) uniform V0 {
  mat4 view;
  mat4 shadow[4];
  mat4 tangentFrame;
  vec4 cameraAndDistance;  // camera relative to the decal origin, render distance
  vec4 sunAndTime;
  vec4 originAndWind;
  vec4 localWind;
} v0;
layout(set = 0, binding = 1) uniform Camera { mat4 projection; mat4 view; } camera;
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 foot;
layout(location = 2) in vec4 textureValues;
layout(location = 3) in vec4 normal;
layout(location = 4) in vec4 facing;
layout(location = 5) in uvec4 vertexColour;
layout(location = 6) in uvec4 colourA;
layout(location = 7) in uvec4 colourB;

// The corner swayed by the wind (more at the tip than at the foot) and faded with distance.
vec3 swayedCorner(out float fade) {
  float distance = length(foot - v0.cameraAndDistance.xyz);
  fade = 1.0 - smoothstep(v0.cameraAndDistance.w * 0.7, v0.cameraAndDistance.w, distance);
  vec3 up = position - foot;
  vec3 wind = mat3(v0.tangentFrame) * vec3(v0.localWind.x, 0.0, v0.localWind.y);
  return position + wind * length(up) * 0.1 * sin(v0.sunAndTime.w + foot.x * 0.01) * v0.originAndWind.w;
}
