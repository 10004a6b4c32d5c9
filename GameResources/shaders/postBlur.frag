#version 450
// The blur of the post passes ("bloomBlur", "ssaoBlur"): the centre and four diagonal taps, each
// a bilinear sample between four texels, spaced by 1 / f0.xy in texture coordinates. f0.xy is the
// target's size for the output and ping-pong passes (one texel), twice it for a halving pass (half
// a texel of the target, drawn from a larger image).
layout(set = 0, binding = 0) uniform F0 { vec4 scale; } f0;
layout(set = 0, binding = 1) uniform sampler2D source;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

void main() {
  vec2 o = 1.0 / f0.scale.xy;
  vec4 sum = texture(source, uv) * 4.0;
  sum += texture(source, uv + vec2(-o.x, -o.y));
  sum += texture(source, uv + vec2(o.x, -o.y));
  sum += texture(source, uv + vec2(-o.x, o.y));
  sum += texture(source, uv + vec2(o.x, o.y));
  outColor = sum * 0.125;
}
