#version 450
// Ambient occlusion from the scene depth. Each texel's view-space position comes back from its
// depth through the inverse projection; sixteen points of a hemisphere around its normal, turned
// by the random-direction noise "t1" and reaching a quarter of the texel's distance from the camera,
// are projected onto the depth again. A point counts as occluded when the surface seen at its
// place lies nearer to the camera than the point itself; surfaces much farther off in depth than
// the reach count less. Distances are measured from the camera, so the projection may look down
// either axis. Depth 0 (the cleared far plane of reverse depth) is open sky: no occlusion there.
layout(set = 0, binding = 0) uniform F0 {
  mat4 projection;
  mat4 inverseProjection;
  vec4 size;  // the depth's width and height, 0, 0
} f0;
layout(set = 0, binding = 1) uniform sampler2D depthMap;
layout(set = 0, binding = 2) uniform sampler2D noise;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

const int kSamples = 16;
const float kReach = 0.25;
// Hemisphere points around +z, denser near the centre.
const vec3 kKernel[kSamples] = vec3[](
    vec3(-0.0335, -0.0664, 0.0669), vec3(-0.0738, 0.0062, 0.0397), vec3(0.0013, -0.0810, 0.0454),
    vec3(-0.0746, -0.0138, 0.0777), vec3(-0.0699, 0.0322, 0.1206), vec3(-0.0380, 0.1751, 0.0349),
    vec3(-0.0951, -0.1608, 0.0565), vec3(0.1444, -0.1459, 0.1472), vec3(-0.1981, 0.0741, 0.1578),
    vec3(-0.2270, 0.1393, 0.1982), vec3(0.1649, -0.0902, 0.3901), vec3(0.2080, -0.2675, 0.3336),
    vec3(0.4700, 0.2874, 0.2473), vec3(-0.3954, -0.0848, 0.4108), vec3(-0.0142, -0.5930, 0.4620),
    vec3(0.1403, 0.7213, 0.4002));

ivec2 depthSize() { return ivec2(f0.size.xy); }

bool inside(ivec2 texel) { return all(greaterThanEqual(texel, ivec2(0))) && all(lessThan(texel, depthSize())); }

// The depth of a texel; 0 (nothing there) outside the image.
float depthAt(ivec2 texel) { return inside(texel) ? texelFetch(depthMap, texel, 0).r : 0.0; }

vec3 viewPosition(ivec2 texel, float depth) {
  vec2 at = (vec2(texel) + 0.5) / f0.size.xy;
  vec4 p = f0.inverseProjection * vec4(at * 2.0 - 1.0, depth, 1.0);
  return p.xyz / p.w;
}

// The step along the surface towards a neighbour, taken on the side whose depth differs least, so
// the normal does not bend across an edge; zero when neither side has a surface.
vec3 surfaceStep(ivec2 texel, ivec2 offset, vec3 p) {
  float ahead = depthAt(texel + offset);
  float behind = depthAt(texel - offset);
  vec3 forward = ahead > 0.0 ? viewPosition(texel + offset, ahead) - p : vec3(0.0);
  vec3 backward = behind > 0.0 ? p - viewPosition(texel - offset, behind) : vec3(0.0);
  if (ahead <= 0.0) return backward;
  if (behind <= 0.0) return forward;
  return abs(length(forward + p) - length(p)) <= abs(length(p) - length(p - backward)) ? forward : backward;
}

void main() {
  ivec2 texel = ivec2(gl_FragCoord.xy);
  float depth = depthAt(texel);
  if (depth <= 0.0) {
    outColor = vec4(1.0);
    return;
  }
  vec3 p = viewPosition(texel, depth);
  float distanceToP = length(p);
  vec3 n = cross(surfaceStep(texel, ivec2(1, 0), p), surfaceStep(texel, ivec2(0, 1), p));
  n = dot(n, n) > 1e-20 ? normalize(n) : -p / distanceToP;
  if (dot(n, p) > 0.0) n = -n;  // towards the camera

  vec3 random = texelFetch(noise, texel % textureSize(noise, 0), 0).rgb * 2.0 - 1.0;
  vec3 t = random - n * dot(random, n);
  if (dot(t, t) < 1e-6) t = abs(n.x) < 0.9 ? cross(n, vec3(1.0, 0.0, 0.0)) : cross(n, vec3(0.0, 1.0, 0.0));
  t = normalize(t);
  mat3 tbn = mat3(t, cross(n, t), n);

  float radius = kReach * distanceToP;
  float bias = 0.025 * radius;
  float occlusion = 0.0;
  for (int i = 0; i < kSamples; ++i) {
    vec3 s = p + tbn * kKernel[i] * radius;
    vec4 clip = f0.projection * vec4(s, 1.0);
    if (clip.w <= 0.0) continue;
    ivec2 at = ivec2(floor(((clip.xy / clip.w) * 0.5 + 0.5) * f0.size.xy));
    float sceneDepth = depthAt(at);
    if (sceneDepth <= 0.0) continue;
    float sceneDistance = length(viewPosition(at, sceneDepth));
    float range = smoothstep(0.0, 1.0, radius / max(abs(distanceToP - sceneDistance), 1e-6));
    occlusion += (sceneDistance <= length(s) - bias ? 1.0 : 0.0) * range;
  }
  float ao = 1.0 - occlusion / float(kSamples);
  outColor = vec4(ao, ao, ao, 1.0);
}
