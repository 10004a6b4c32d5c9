#version 450
// The decals' depth, cut out as the colour pass cuts them; the colour is kept (transparent black
// blended over it).
layout(set = 0, binding = 2) uniform sampler2D decalTexture;
layout(location = 0) in vec2 inTexture;
layout(location = 1) in float inFade;
layout(location = 0) out vec4 outColor;

void main() {
  if (texture(decalTexture, inTexture).a * inFade < 0.5) discard;
  outColor = vec4(0.0);
}
