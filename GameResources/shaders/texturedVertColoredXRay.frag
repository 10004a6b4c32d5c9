#version 450
// The faint copy of depth-tested text drawn without depth test, so that text hidden behind the
// scene still shows through.
layout(set = 0, binding = 2) uniform sampler2D t0;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 outColor;

const float kXRayOpacity = 0.3;

void main() { outColor = texture(t0, uv) * color * vec4(1.0, 1.0, 1.0, kXRayOpacity); }
