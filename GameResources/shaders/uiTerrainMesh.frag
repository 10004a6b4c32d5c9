#version 450
// The outline's colour: a warm yellow that stands out on terrain and sea alike.
layout(location = 0) out vec4 outColor;

void main() {
  outColor = vec4(1.0, 0.85, 0.2, 1.0);
}
