// The vertex side of the cube drawables: block "v0" (752 bytes), one face per view.
#extension GL_EXT_multiview : require
layout(set = 0, binding = 0) uniform V0 {
  mat4 faces[6];
  mat4 projection;
  mat4 shadow[4];
  vec4 cameraPosition;
  vec4 sunAndTime;
  vec4 origin;
} v0;
