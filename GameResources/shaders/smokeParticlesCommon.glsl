// The smoke particles' shared declarations. Before including, define SMOKE_CUBE (the environment
// cube's multiview pass, whose "v0" has six face views) and SMOKE_REFLECT (the water reflection)
// to 0 or 1. Positions are relative to the group's origin, in planet units times 100000.
//
// Set 0, in the particle drawables' order (smoke has no textures of its own): 0 "v0", 1 camera,
// 2 light list, 3 transmittance, 4 prefiltered environment, 5 BRDF table, 6 to 10 shadow layers
// (comparing), 11 exposure, 12 inscatter, 13 atmosphere constants, 14 (main view only) the wide
// shadow layer read by the vertex stage.

#define POSITION_SCALE 100000.0
// One metre in positions: 100000 / 2^23.
#define METRE 0.011920928955078125

#if SMOKE_CUBE
layout(set = 0, binding = 0) uniform V0 {
  mat4 faceViews[6];
  mat4 projection;
  mat4 shadowMatrices[4];
  mat4 wideShadowMatrix;
  vec4 cameraPosition;
  vec3 sunDirection;
  float animationTime;
  vec4 origin;
  vec2 renderSize;
  float cloudCover;
  float unused0;
  int passType;
  int ssao;
} v0;
#else
layout(set = 0, binding = 0) uniform V0 {
  mat4 view;
  vec4 sunDirection;
  vec4 origin;
  vec2 renderSize;
  float cloudCover;
  float unused0;
  vec4 lightOrigin;
  vec4 cameraPosition;
  mat4 shadowMatrices[4];
  mat4 wideShadowMatrix;
  int passType;
  int ssao;
} v0;
#endif

layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
  mat4 scaledView;
  mat4 rotation;
  vec4 position;
  vec4 extra;
} camera;
