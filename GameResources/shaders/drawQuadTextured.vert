#version 450
// A textured quad: the unit square scaled to the quad's size, placed by the owner's transform and
// seen through the camera, with texture coordinates from the quad's sub-rectangle of the texture.
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform Quad {
  mat4 transform;
  vec4 color;
  vec4 size;    // quad width, height, 0, 1
  vec4 uvRect;  // uvMin, uvMax - uvMin
} quad;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec2 outUV;
layout(location = 1) out vec4 outColor;

void main() {
  gl_Position = camera.projection * camera.view * quad.transform * vec4(position * quad.size.xy, 0.0, 1.0);
  outUV = quad.uvRect.xy + position * quad.uvRect.zw;
  outColor = quad.color;
}
