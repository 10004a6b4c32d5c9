#version 450
layout(set = 0, binding = 2) uniform F0 { int passType; } f0;
layout(set = 0, binding = 3) uniform sampler2D starImage;
layout(set = 0, binding = 4) uniform sampler2D exposureImage;
layout(location = 0) in float inBrightness;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 texel = texture(starImage, gl_PointCoord);
  outColor = vec4(texel.rgb * inBrightness, texel.a * inBrightness);
}
