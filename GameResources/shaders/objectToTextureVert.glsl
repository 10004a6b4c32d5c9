// The vertex stage of the game-object view's model pipelines (included with OBJECT_BONED and
// OBJECT_DECAL set to 0 or 1). Bindings: 0 the view's block "v0" (view x object matrix, object
// matrix, eye), 1 the view's camera block (projection, view), 6 the bone block "v1" of boned
// models: per joint j a quaternion whose inverse turns the joint, and a translation; a vertex v
// bound to j is posed as inverse(q_j) * (v + t_j), blended between its two joints by its weight.
layout(set = 0, binding = 0) uniform ObjectBlock {
  mat4 viewModel;
  mat4 model;
  vec4 eye;
} object;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
#if OBJECT_BONED
layout(set = 0, binding = 6) uniform Bones {
  vec4 rotations[16];
  vec4 translations[16];
} bones;
#endif

layout(location = 0) in vec3 position;
#if OBJECT_DECAL
layout(location = 1) in vec3 uvSide;
layout(location = 2) in vec3 edgeCentre;
layout(location = 3) in vec4 normal;
layout(location = 4) in vec4 edgeVector;
layout(location = 5) in uvec4 materialA;
layout(location = 6) in uvec4 materialB;
#if OBJECT_BONED
layout(location = 7) in uvec2 boneIndices;
layout(location = 8) in float boneWeight;
#endif
#else
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 normal;
layout(location = 3) in vec4 tangent;
layout(location = 4) in uvec4 materialA;
layout(location = 5) in uvec4 materialB;
#if OBJECT_BONED
layout(location = 6) in uvec2 boneIndices;
layout(location = 7) in float boneWeight;
#endif
#endif

layout(location = 0) out vec3 outWorldPosition;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec3 outTangent;
layout(location = 3) out vec3 outUV;
layout(location = 4) flat out uvec4 outMaterialA;
layout(location = 5) out vec3 outEye;

#if OBJECT_BONED
vec3 rotateByInverse(vec4 q, vec3 v) {
  // The conjugate of q turns v.
  vec3 u = -q.xyz;
  return v + 2.0 * cross(u, cross(u, v) + q.w * v);
}
vec3 posePoint(vec3 v) {
  uint a = min(boneIndices.x, 15u), b = min(boneIndices.y, 15u);
  vec3 pa = rotateByInverse(bones.rotations[a], v + bones.translations[a].xyz);
  vec3 pb = rotateByInverse(bones.rotations[b], v + bones.translations[b].xyz);
  return mix(pb, pa, boneWeight);
}
vec3 poseDirection(vec3 v) {
  uint a = min(boneIndices.x, 15u), b = min(boneIndices.y, 15u);
  return mix(rotateByInverse(bones.rotations[b], v), rotateByInverse(bones.rotations[a], v), boneWeight);
}
#else
vec3 posePoint(vec3 v) { return v; }
vec3 poseDirection(vec3 v) { return v; }
#endif

void main() {
  vec3 p = posePoint(position);
  gl_Position = camera.projection * camera.view * object.viewModel * vec4(p, 1.0);
  outWorldPosition = (object.model * vec4(p, 1.0)).xyz;
  outNormal = mat3(object.model) * poseDirection(normal.xyz);
#if OBJECT_DECAL
  outTangent = mat3(object.model) * poseDirection(edgeVector.xyz);
  outUV = uvSide;
#else
  outTangent = mat3(object.model) * poseDirection(tangent.xyz);
  outUV = vec3(uv, 0.0);
#endif
  outMaterialA = materialA;
  outEye = object.eye.xyz;
}
