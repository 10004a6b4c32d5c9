#version 450
// texturedVertColored.frag inside the clip rectangle only.
layout(set = 0, binding = 2) uniform sampler2D t0;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 clip;
layout(location = 0) out vec4 outColor;

void main() {
  if (any(lessThan(clip, vec2(0.0))) || any(greaterThan(clip, vec2(1.0)))) discard;
  outColor = texture(t0, uv) * color;
}
