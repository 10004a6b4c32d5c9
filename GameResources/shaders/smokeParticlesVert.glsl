// The smoke particles' vertex stage (see smokeParticlesCommon.glsl for the variants).
#include "smokeParticlesCommon.glsl"

layout(location = 0) in vec3 position;  // relative to the origin, planet units
layout(location = 1) in vec4 corner;    // u, v, opacity, size in metres

layout(location = 0) out vec2 uv;
layout(location = 1) out float opacity;
layout(location = 2) out vec3 up;
layout(location = 3) out vec3 pointLight;
layout(location = 4) out float sunVisibility;
layout(location = 5) out vec4 cascadeCoord;

#if SMOKE_CUBE
#include "cubeFace.glsl"
#endif
#if !SMOKE_CUBE
layout(set = 0, binding = 2) uniform Lights {
  vec4 positions[64];  // relative to the light origin, times 100000
  vec4 colours[64];
  int count;
} lights;
#endif
#if !SMOKE_CUBE && !SMOKE_REFLECT
layout(set = 0, binding = 14) uniform sampler2D wideShadow;
#endif

void main() {
  vec3 p = position * POSITION_SCALE;
#if SMOKE_CUBE
  gl_Position = v0.projection * v0.faceViews[cubeFaceView()] * vec4(p, 1.0);
#else
  gl_Position = camera.projection * v0.view * vec4(p, 1.0);
#endif
  uv = corner.xy;
  opacity = clamp(corner.z, 0.0, 1.0);
  up = normalize(v0.origin.xyz + p);
  cascadeCoord = v0.shadowMatrices[0] * vec4(p, 1.0);

  pointLight = vec3(0.0);
#if !SMOKE_CUBE
  // Point lights fade over about ten metres.
  int count = min(lights.count, 64);
  for (int i = 0; i < count; ++i) {
    vec3 toLight = lights.positions[i].xyz + v0.lightOrigin.xyz - p;
    float d = length(toLight) / (10.0 * METRE);
    pointLight += lights.colours[i].rgb / (1.0 + d * d);
  }
#endif

  sunVisibility = 1.0;
#if !SMOKE_CUBE && !SMOKE_REFLECT
  // Reverse depth: a stored depth above the particle's own means something nearer the sun.
  vec4 s = v0.wideShadowMatrix * vec4(p, 1.0);
  if (all(greaterThanEqual(s.xy, vec2(0.0))) && all(lessThanEqual(s.xy, vec2(1.0)))) {
    float stored = textureLod(wideShadow, s.xy, 0.0).r;
    sunVisibility = s.z + 0.0005 >= stored ? 1.0 : 0.35;
  }
#endif
}
