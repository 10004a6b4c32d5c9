// Block "v0" of the sea (448 bytes) and the camera block.
layout(set = 0, binding = 0) uniform V0 {
  mat4 view;
  mat4 shadow[4];
  mat4 tangentFrame;
  vec4 cameraPosition;
  vec4 sunAndTime;
  vec4 originAndWind;
  vec4 localWind;
} v0;
layout(set = 0, binding = 1) uniform Camera { mat4 projection; mat4 view; } camera;
