#version 450
// The bright part of the floating-point main target: each colour scaled by how far its strongest
// channel rises above 1.0, so whatever the tone mapping would show at most as white (and anything
// darker) adds nothing to the bloom.
layout(set = 0, binding = 0) uniform sampler2D mainTarget;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

void main() {
  vec3 colour = max(texture(mainTarget, uv).rgb, vec3(0.0));
  float peak = max(colour.r, max(colour.g, colour.b));
  float excess = max(peak - 1.0, 0.0);
  vec3 bright = peak > 0.0 ? colour * (excess / peak) : vec3(0.0);
  outColor = vec4(bright, 1.0);
}
