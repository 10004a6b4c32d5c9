#version 450
// The star sprite at the star's brightness and a constant exposure (a power of two).
layout(set = 0, binding = 2) uniform Exposure {
  float exposure;
} exposure;
layout(set = 0, binding = 3) uniform sampler2D starSprite;

layout(location = 0) in float brightness;
layout(location = 0) out vec4 outColor;

void main() {
  float a = texture(starSprite, gl_PointCoord).a * brightness * exp2(exposure.exposure);
  outColor = vec4(vec3(a), a);
}
