#version 450
// The stars: points on the far sphere, sized by their magnitude and the visibility.
layout(location = 0) in vec4 star;  // direction x 1000000, magnitude value
layout(set = 0, binding = 0) uniform V0 { mat4 rotation; float scale; } v0;
layout(set = 0, binding = 1) uniform Camera { mat4 projection; mat4 view; } camera;
layout(location = 0) out float outBrightness;

void main() {
  gl_Position = camera.projection * v0.rotation * vec4(star.xyz, 1.0);
  gl_PointSize = max(1.0, v0.scale * (1.0 + star.w * 0.6));
  outBrightness = clamp(star.w / 8.43, 0.1, 1.0) * clamp(v0.scale, 0.0, 1.0);
}
