// The smoke particles' fragment stage: a soft round puff, lit by the sky's ambient light, the sun
// (its height, the cloud cover and the first shadow cascade) and nearby point lights, premultiplied.
#include "smokeParticlesCommon.glsl"

layout(location = 0) in vec2 uv;
layout(location = 1) in float opacity;
layout(location = 2) in vec3 up;
layout(location = 3) in vec3 pointLight;
layout(location = 4) in float sunVisibility;
layout(location = 5) in vec4 cascadeCoord;

layout(set = 0, binding = 4) uniform samplerCube environment;
layout(set = 0, binding = 6) uniform sampler2DShadow firstCascade;
layout(set = 0, binding = 11) uniform sampler2D exposureImage;

layout(location = 0) out vec4 outColor;

const vec3 kAlbedo = vec3(0.55, 0.55, 0.56);
const vec3 kSunColour = vec3(1.0, 0.96, 0.9);

void main() {
  vec2 d = uv * 2.0 - 1.0;
  float r2 = dot(d, d);
  if (r2 >= 1.0) discard;
  float density = opacity * (1.0 - r2) * (1.0 - r2);

  vec3 n = normalize(up);
  float sunHeight = dot(n, normalize(v0.sunDirection.xyz));
  float daylight = smoothstep(-0.1, 0.3, sunHeight);
  float cloudShade = 1.0 - 0.6 * clamp(v0.cloudCover, 0.0, 1.0);
  float lit = sunVisibility;
  vec3 c = cascadeCoord.xyz / cascadeCoord.w;
  if (all(greaterThanEqual(c.xy, vec2(0.0))) && all(lessThanEqual(c.xy, vec2(1.0)))) {
    // The comparing sampler answers 1 where the stored depth is nearer the sun than the particle.
    lit *= 1.0 - 0.65 * texture(firstCascade, c);
  }
  vec3 ambient = textureLod(environment, n, 4.0).rgb;
  vec3 light = ambient + kSunColour * daylight * cloudShade * lit + pointLight;
  float exposure = max(texelFetch(exposureImage, ivec2(0), 0).r, 0.0);
  vec3 colour = kAlbedo * light / (1.0 + exposure);
  outColor = vec4(colour * density, density);
}
