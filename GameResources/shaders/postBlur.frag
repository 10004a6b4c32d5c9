#version 450
// The blur of the post passes ("bloomBlur", "ssaoBlur"): four diagonal taps, each a bilinear
// sample between four texels, 1 / f0.xy away in texture coordinates. f0.xy is the target's size
// for the output and ping-pong passes, so each pass spreads a tent over about four texels; it is
// twice the target's size for a halving pass, so the taps cover the footprint of a target texel on
// the larger image it is drawn from.
layout(set = 0, binding = 0) uniform F0 { vec4 scale; } f0;
layout(set = 0, binding = 1) uniform sampler2D source;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

void main() {
  vec2 o = 1.0 / f0.scale.xy;
  vec4 sum = textureLod(source, uv + vec2(-o.x, -o.y), 0.0);
  sum += textureLod(source, uv + vec2(o.x, -o.y), 0.0);
  sum += textureLod(source, uv + vec2(-o.x, o.y), 0.0);
  sum += textureLod(source, uv + vec2(o.x, o.y), 0.0);
  outColor = sum * 0.25;
}
