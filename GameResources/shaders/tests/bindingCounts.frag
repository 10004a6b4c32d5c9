#version 450
// Reads a uniform block at binding 0, an array of three textures at binding 1 and a uniform block
// at binding 4 (the numbers of descriptor counts 1, 3 and 1): red from the first texture, green
// from the second, blue from the third, scaled by the blocks.
layout(set = 0, binding = 0) uniform A { vec4 a; };
layout(set = 0, binding = 1) uniform sampler2D images[3];
layout(set = 0, binding = 4) uniform B { vec4 b; };
layout(location = 0) out vec4 outColor;

void main() {
  const vec2 uv = vec2(0.5);
  outColor = vec4(texture(images[0], uv).r * a.x, texture(images[1], uv).g * a.y, texture(images[2], uv).b * b.x, 1.0);
}
