#version 450
// A model-text view's glyph quads: positions in layout units placed by the view's block, the
// run's packed material colour passed on.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in uvec4 material;
layout(set = 0, binding = 0) uniform TextBlock {
  mat4 model;
  mat4 rotation;
  vec4 color;
} block;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec3 outViewPosition;
layout(location = 2) out vec3 outNormal;
layout(location = 3) out float outAlpha;
layout(location = 4) flat out uvec4 outMaterial;

void main() {
  vec4 viewPosition = camera.view * block.model * vec4(position, 0.0, 1.0);
  gl_Position = camera.projection * viewPosition;
  outViewPosition = viewPosition.xyz;
  outNormal = mat3(camera.view) * mat3(block.rotation) * vec3(0.0, 0.0, 1.0);
  outUV = uv;
  outAlpha = block.color.a;
  outMaterial = material;
}
