#version 450
// One level of the prefiltered environment: the capture averaged over a cone that widens with
// the level, blended over what the earlier frames left by the push constant's factor.
layout(set = 0, binding = 1) uniform Level { float level; float levels; } level;
layout(set = 0, binding = 2) uniform samplerCube capture;
layout(push_constant) uniform Constants { vec4 upAndBlend; } constants;
layout(location = 0) in vec3 inDirection;
layout(location = 0) out vec4 outColor;

void main() {
  vec3 n = normalize(inDirection);
  vec3 t = normalize(cross(n, abs(n.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0)));
  vec3 b = cross(n, t);
  float spread = level.level / level.levels;
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      vec3 d = normalize(n + (t * float(i) + b * float(j)) * spread * 0.5);
      float w = max(dot(d, n), 0.0);
      sum += textureLod(capture, d, 0.0).rgb * w;
      weight += w;
    }
  }
  outColor = vec4(sum / max(weight, 1e-4), constants.upAndBlend.w);
}
