#version 450
// The exposure: the last frame's value moved a little towards what the light around the camera
// asks for, with the player's brightness setting.
layout(set = 0, binding = 0) uniform F0 { vec4 viewDirection; vec4 upAndBrightness; } f0;
layout(set = 0, binding = 1) uniform sampler2D previousExposure;
layout(set = 0, binding = 2) uniform samplerCube environment;
layout(location = 0) out vec4 outColor;

void main() {
  vec3 seen = textureLod(environment, f0.viewDirection.xyz, 6.0).rgb * 0.5 +
              textureLod(environment, f0.upAndBrightness.xyz, 6.0).rgb * 0.5;
  float luminance = dot(seen, vec3(0.2126, 0.7152, 0.0722));
  float wanted = (0.5 + f0.upAndBrightness.w) / (luminance + 0.25);
  float previous = texture(previousExposure, vec2(0.5)).r;
  float next = previous > 0.0 ? mix(previous, wanted, 0.05) : wanted;
  outColor = vec4(next, luminance, 0.0, 1.0);
}
