// The vertex stage of the game-object renderer's scene pipelines. Included after defining:
//   OBJECT_BONED, OBJECT_DECAL, OBJECT_INSTANCED (0 or 1),
//   OBJECT_MODE: OBJECT_MODE_LIT, _DEPTH (main passes, reflection), _CUBE (six-view environment
//     capture), _SHADOW (five-view shadow cascades), _SSAO (scene depth),
//   OBJECT_V1_BINDING: the binding of the bone block "v1" of boned pipelines.
// Render space: positions relative to the render origin, times 100000. Per-object pipelines get
// the object's matrices in their block "v0"; instanced ones get the pass-wide block and place
// each instance from its 64-byte record at locations 6-9 (7-10 after the decal attributes):
// position and scale, the quaternion of the inverse rotation, the sub-model offset, shader
// parameters. Bone block: per joint a quaternion whose inverse turns the joint, then a
// translation; a vertex bound to joint j is posed as inverse(q_j) * (v + t_j), blended between its
// two joints by its weight.
#define OBJECT_MODE_LIT 0
#define OBJECT_MODE_DEPTH 1
#define OBJECT_MODE_CUBE 2
#define OBJECT_MODE_SHADOW 3
#define OBJECT_MODE_SSAO 4

#if OBJECT_MODE == OBJECT_MODE_CUBE || OBJECT_MODE == OBJECT_MODE_SHADOW
#extension GL_EXT_multiview : require
#endif

#if OBJECT_MODE == OBJECT_MODE_LIT || OBJECT_MODE == OBJECT_MODE_DEPTH
layout(set = 0, binding = 0) uniform ObjectBlock {
  mat4 viewModel;     // V x M (V for instanced pipelines)
  mat4 rotation;
  mat4 tangentFrame;  // T (instanced)
  mat4 shadow[4];
  mat4 topDown;
  vec4 eye;
  vec4 sunAndWindTime;
  vec4 originAndHeight;
  vec4 objectPosition;
  vec4 parameters;
  vec4 wind;          // wind 2-D (instanced)
} block;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
} camera;
#elif OBJECT_MODE == OBJECT_MODE_CUBE
layout(set = 0, binding = 0) uniform CubeBlock {
  mat4 faceViews[6];
  mat4 projection;
  mat4 rotation;
  mat4 shadow[4];
  mat4 topDown;
  vec4 eye;
  vec4 sunAndWindTime;
  vec4 originAndHeight;
  vec4 zero;
} block;
#elif OBJECT_MODE == OBJECT_MODE_SHADOW
layout(set = 0, binding = 0) uniform ShadowBlock {
  mat4 lightModel[4];   // L x M
  mat4 topDownModel;    // D' x M
  mat4 cascades[4];     // cascade projections
  mat4 farProjection;   // the fifth layer's projection
  mat4 rotation;
  mat4 tangentFrame;
  vec4 sunAndWindTime[4];
  vec4 localUpAndWindTime;
  vec4 wind;
} block;
#else
layout(set = 0, binding = 0) uniform SSAOBlock {
  mat4 viewModel;
  mat4 projection;
  mat4 tangentFrame;
  vec4 sunAndWindTime;
  vec4 wind;
} block;
#endif

#if OBJECT_BONED
layout(set = 0, binding = OBJECT_V1_BINDING) uniform Bones {
  vec4 rotations[16];
  vec4 translations[16];
} bones;
#endif

#if OBJECT_INSTANCED && OBJECT_MODE != OBJECT_MODE_CUBE
layout(push_constant) uniform Wind {
  vec4 values;  // the model's two wind strengths, the world's wind strength, 0
#if OBJECT_MODE == OBJECT_MODE_SHADOW
  int face;     // the shadow layer drawn (cubeFace.glsl)
#endif
} wind;
#endif
// The layered passes take their view from cubeFace.glsl: instanced shadow pipelines hold the
// layer after the wind, the others alone at 0.
#if OBJECT_MODE == OBJECT_MODE_CUBE || OBJECT_MODE == OBJECT_MODE_SHADOW
#if OBJECT_INSTANCED && OBJECT_MODE == OBJECT_MODE_SHADOW
#define CUBE_FACE_VALUE wind.face
#endif
#include "cubeFace.glsl"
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
#define INSTANCE_LOCATION 7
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
#define INSTANCE_LOCATION 6
#endif

#if OBJECT_INSTANCED
layout(location = INSTANCE_LOCATION) in vec4 instancePlacement;    // position, scale
layout(location = INSTANCE_LOCATION + 1) in vec4 instanceRotation; // inverse rotation
layout(location = INSTANCE_LOCATION + 2) in vec4 instanceOffset;   // sub-model offset
layout(location = INSTANCE_LOCATION + 3) in vec4 instanceParameters;
#endif

#if OBJECT_MODE == OBJECT_MODE_LIT || OBJECT_MODE == OBJECT_MODE_CUBE
layout(location = 0) out vec3 outPosition;   // render space
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec3 outTangent;
layout(location = 3) out vec3 outUV;
layout(location = 4) flat out uvec4 outMaterialA;
layout(location = 5) out vec3 outEye;
layout(location = 6) out vec4 outShadow0;
layout(location = 7) out vec4 outShadow1;
layout(location = 8) out vec4 outShadow2;
layout(location = 9) out vec4 outShadow3;
layout(location = 10) out vec4 outParameters;
#elif OBJECT_MODE == OBJECT_MODE_DEPTH && OBJECT_DECAL
layout(location = 3) out vec3 outUV;  // the decal texture's coverage cuts the outline
#endif

vec3 rotateByInverse(vec4 q, vec3 v) {
  vec3 u = -q.xyz;
  return v + 2.0 * cross(u, cross(u, v) + q.w * v);
}

#if OBJECT_BONED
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
  vec3 n = poseDirection(normal.xyz);
#if OBJECT_DECAL
  vec3 tangentIn = poseDirection(edgeVector.xyz);
  vec3 texCoord = uvSide;
#else
  vec3 tangentIn = poseDirection(tangent.xyz);
  vec3 texCoord = vec3(uv, 0.0);
#endif
  vec4 parameters = vec4(0.0);

#if OBJECT_INSTANCED
  // Instances: scaled model vertex, swayed by the wind above the model's foot, turned and moved.
  vec3 local = p * instancePlacement.w + instanceOffset.xyz;
#if OBJECT_MODE != OBJECT_MODE_CUBE
#if OBJECT_MODE == OBJECT_MODE_SHADOW
  vec4 windTime = block.localUpAndWindTime;
#else
  vec4 windTime = block.sunAndWindTime;
#endif
  float sway = wind.values.x * wind.values.z * max(p.y, 0.0) * instancePlacement.w * 0.02 *
               sin(windTime.w * (1.0 + wind.values.y) + dot(instancePlacement.xyz, vec3(0.013)));
  vec3 windDirection = transpose(mat3(block.tangentFrame)) * vec3(block.wind.x, 0.0, block.wind.y);
  vec3 placed = instancePlacement.xyz + rotateByInverse(instanceRotation, local) + windDirection * sway;
#else
  vec3 placed = instancePlacement.xyz + rotateByInverse(instanceRotation, local);
#endif
  vec3 worldNormal = rotateByInverse(instanceRotation, n);
  vec3 worldTangent = rotateByInverse(instanceRotation, tangentIn);
  parameters = instanceParameters;
  vec4 modelPoint = vec4(placed, 1.0);
#else
  vec4 modelPoint = vec4(p, 1.0);
#endif

#if OBJECT_MODE == OBJECT_MODE_LIT || OBJECT_MODE == OBJECT_MODE_DEPTH
  gl_Position = camera.projection * block.viewModel * modelPoint;
#if OBJECT_MODE == OBJECT_MODE_LIT
#if OBJECT_INSTANCED
  outPosition = placed;
#else
  outPosition = block.objectPosition.xyz + mat3(block.rotation) * p;
  vec3 worldNormal = mat3(block.rotation) * n;
  vec3 worldTangent = mat3(block.rotation) * tangentIn;
  parameters = block.parameters;
#endif
  outNormal = worldNormal;
  outTangent = worldTangent;
  outUV = texCoord;
  outMaterialA = materialA;
  outEye = block.eye.xyz;
  outShadow0 = block.shadow[0] * vec4(outPosition, 1.0);
  outShadow1 = block.shadow[1] * vec4(outPosition, 1.0);
  outShadow2 = block.shadow[2] * vec4(outPosition, 1.0);
  outShadow3 = block.shadow[3] * vec4(outPosition, 1.0);
  outParameters = parameters;
#elif OBJECT_DECAL
  outUV = texCoord;
#endif
#elif OBJECT_MODE == OBJECT_MODE_CUBE
  gl_Position = block.projection * block.faceViews[cubeFaceView()] * modelPoint;
  outPosition = placed;
  outNormal = worldNormal;
  outTangent = worldTangent;
  outUV = texCoord;
  outMaterialA = materialA;
  outEye = block.eye.xyz;
  outShadow0 = block.shadow[0] * vec4(outPosition, 1.0);
  outShadow1 = block.shadow[1] * vec4(outPosition, 1.0);
  outShadow2 = block.shadow[2] * vec4(outPosition, 1.0);
  outShadow3 = block.shadow[3] * vec4(outPosition, 1.0);
  outParameters = parameters;
#elif OBJECT_MODE == OBJECT_MODE_SHADOW
  // Layers 0-3: the cascades of the light view; layer 4: the top-down view.
  const int layer = cubeFaceView();
  if (layer < 4) {
    gl_Position = block.cascades[layer] * block.lightModel[layer] * modelPoint;
  } else {
    gl_Position = block.farProjection * block.topDownModel * modelPoint;
  }
#else
  gl_Position = block.projection * block.viewModel * modelPoint;
#endif
}
