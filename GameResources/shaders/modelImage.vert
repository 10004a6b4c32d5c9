#version 450
// A model-image view's rectangle: the unit square scaled to the view's size and placed by its
// transform; texture coordinates from the image rectangle (offset, size).
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform ImageBlock {
  mat4 model;
  mat4 rotation;
  vec4 color;
  vec4 size;
  vec4 imageRect;
  vec4 material;
  vec4 timeAndAge;
  vec4 uniformA;
  vec4 uniformB;
} block;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec3 outViewPosition;
layout(location = 2) out vec3 outNormal;
layout(location = 3) out vec4 outColor;
layout(location = 4) flat out vec4 outMaterial;

void main() {
  vec4 viewPosition = camera.view * block.model * vec4(position * block.size.xy, 0.0, 1.0);
  gl_Position = camera.projection * viewPosition;
  outViewPosition = viewPosition.xyz;
  outNormal = mat3(camera.view) * mat3(block.rotation) * vec3(0.0, 0.0, 1.0);
  outUV = block.imageRect.xy + position * block.imageRect.zw;
  outColor = block.color;
  outMaterial = block.material;
}
