// The sky's colour seen along a direction from the eye: blue overhead fading to a pale horizon,
// lit by the sun's height, with the sun's disc; the atmosphere's transmittance tints the sun.
layout(set = 0, binding = 2) uniform Atmosphere { vec4 values[6]; } atmosphere;
layout(set = 0, binding = 3) uniform F0 { vec4 sunAndCloud; vec4 eye; int passType; } f0;
layout(set = 0, binding = 4) uniform sampler2D transmittanceTable;
layout(set = 0, binding = 5) uniform sampler2D irradianceTable;
layout(set = 0, binding = 6) uniform sampler2D exposureImage;

vec3 skyColour(vec3 direction) {
  vec3 up = normalize(f0.eye.xyz);
  vec3 sun = normalize(f0.sunAndCloud.xyz);
  float elevation = dot(direction, up);
  float day = smoothstep(-0.25, 0.2, dot(up, sun));
  vec3 zenith = vec3(0.12, 0.3, 0.75);
  vec3 horizon = vec3(0.55, 0.7, 0.9);
  vec3 colour = mix(horizon, zenith, clamp(elevation * 2.0, 0.0, 1.0));
  if (elevation < 0.0) colour = mix(horizon, vec3(0.3, 0.33, 0.38), clamp(-elevation * 4.0, 0.0, 1.0));
  colour *= mix(0.02, 1.0, day);
  float cloud = f0.sunAndCloud.w;
  colour = mix(colour, vec3(0.55, 0.57, 0.6) * mix(0.03, 0.9, day), cloud);
  float disc = smoothstep(0.9995, 0.9999, dot(direction, sun)) * (1.0 - cloud);
  vec3 sunLight = texture(transmittanceTable, vec2(clamp(dot(up, sun) * 0.5 + 0.5, 0.0, 1.0), 0.0)).rgb;
  return colour + disc * max(sunLight, vec3(0.5)) * 4.0;
}
