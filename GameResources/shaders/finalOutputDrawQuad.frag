#version 450
// The last draw of a frame: the floating-point main target plus the bloom output, tone-mapped
// (Reinhard, per channel) and gamma-encoded (1 / 2.2) for the swapchain's UNORM image.
layout(set = 0, binding = 0) uniform sampler2D mainTarget;
layout(set = 0, binding = 1) uniform sampler2D bloom;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

void main() {
  vec3 hdr = max(texture(mainTarget, uv).rgb + texture(bloom, uv).rgb, vec3(0.0));
  vec3 mapped = hdr / (vec3(1.0) + hdr);
  outColor = vec4(pow(mapped, vec3(1.0 / 2.2)), 1.0);
}
