// The game-object view's target (binding 2, premultiplied by its coverage) cut out by the mask's
// alpha (binding 3) and tinted: the result is premultiplied.
layout(set = 0, binding = 2) uniform sampler2D picture;
layout(set = 0, binding = 3) uniform sampler2D mask;

vec4 maskedPicture(vec2 uv, vec4 color, float grey) {
  vec4 c = texture(picture, uv);
  if (grey > 0.5) c.rgb = vec3(dot(c.rgb, vec3(0.299, 0.587, 0.114)));
  return vec4(c.rgb * color.rgb, c.a) * (color.a * texture(mask, uv).a);
}
