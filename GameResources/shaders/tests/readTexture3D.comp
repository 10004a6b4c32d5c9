#version 450
// Copies every texel of one slice of a sampled 3-D image into a storage buffer (texture read-back
// in tests).
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler3D source;
layout(set = 0, binding = 1) buffer Texels { vec4 texels[]; };
layout(push_constant) uniform Size { ivec3 size; };

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= size.x || p.y >= size.y) return;
  texels[p.y * size.x + p.x] = texelFetch(source, ivec3(p, size.z), 0);
}
