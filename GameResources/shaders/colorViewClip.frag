#version 450
// colorView.frag inside the clip rectangle only.
layout(location = 0) in vec4 color;
layout(location = 1) in vec2 clip;
layout(location = 0) out vec4 outColor;

void main() {
  if (any(lessThan(clip, vec2(0.0))) || any(greaterThan(clip, vec2(1.0)))) discard;
  outColor = color;
}
