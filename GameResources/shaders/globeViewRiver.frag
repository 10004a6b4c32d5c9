#version 450
// River water, lit by the sun direction and faded with the rivers.
layout(set = 0, binding = 3) uniform Light {
  vec4 lightFade;
} light;

layout(location = 0) in vec3 normal;
layout(location = 0) out vec4 outColor;

void main() {
  float sun = max(dot(normalize(normal), normalize(light.lightFade.xyz)), 0.0);
  vec3 water = vec3(0.16, 0.36, 0.78) * (0.4 + 0.6 * sun);
  outColor = vec4(water, 1.0) * light.lightFade.w;
}
