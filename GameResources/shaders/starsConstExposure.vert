#version 450
// One star: its direction placed far out by the sky matrix, a point whose size grows with the
// star's brightness and the window's width (the factor is width / 1920).
layout(set = 0, binding = 0) uniform Sky {
  mat4 sky;
  float windowFactor;
} block;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;

layout(location = 0) in vec4 star;  // direction x, y, z, brightness (8.43 down to 1.19)
layout(location = 0) out float outBrightness;

void main() {
  gl_Position = camera.projection * camera.view * block.sky * vec4(star.xyz, 1.0);
  gl_PointSize = max(1.0, (1.0 + 0.5 * star.w) * block.windowFactor);
  outBrightness = clamp((star.w - 1.0) / 7.5, 0.05, 1.0);
}
