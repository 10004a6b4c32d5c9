// The vertex stage of the model view's pipelines (included with OBJECT_UI_CLIP and
// OBJECT_UI_OUTLINE set to 0 or 1). Binding 0 is the view's block "v0": the render-scaled model
// matrix, the rotation of the view's frame, in the clipped form the clip matrix, then the colour
// (1, 1, 1, alpha), a, and the model's centre with the radial mask fraction. Binding 1 is the
// tree's camera block.
layout(set = 0, binding = 0) uniform ModelBlock {
  mat4 model;
  mat4 normalMatrix;
#if OBJECT_UI_CLIP
  mat4 clipTransform;
#endif
  vec4 color;
  vec4 a;
  vec4 centreAndFraction;
} block;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 normal;
layout(location = 3) in vec4 tangent;
layout(location = 4) in uvec4 materialA;
layout(location = 5) in uvec4 materialB;

layout(location = 0) out vec3 outViewPosition;
layout(location = 1) out vec3 outNormal;
layout(location = 2) out vec3 outTangent;
layout(location = 3) out vec2 outUV;
layout(location = 4) flat out uvec4 outMaterialA;
layout(location = 5) out vec4 outColor;
layout(location = 6) out vec3 outCentre;
layout(location = 7) flat out float outFraction;
layout(location = 8) out vec2 outClip;

// One tree unit in the camera block's units (100000 x 2^-23).
const float kTreeUnit = 0.011920928955078125;

void main() {
  vec4 viewPosition = camera.view * block.model * vec4(position, 1.0);
  outNormal = normalize(mat3(camera.view) * mat3(block.normalMatrix) * normal.xyz);
#if OBJECT_UI_OUTLINE
  // The outline: the surface pushed out by two tree units along its normal.
  viewPosition.xyz += outNormal * (2.0 * kTreeUnit);
#endif
  gl_Position = camera.projection * viewPosition;
  outViewPosition = viewPosition.xyz;
  outTangent = mat3(camera.view) * mat3(block.normalMatrix) * tangent.xyz;
  outUV = uv;
  outMaterialA = materialA;
  outColor = block.color;
  outCentre = (camera.view * vec4(block.centreAndFraction.xyz, 1.0)).xyz;
  outFraction = block.centreAndFraction.w;
#if OBJECT_UI_CLIP
  outClip = (block.clipTransform * vec4(position, 1.0)).xy;
#else
  outClip = vec2(0.5);
#endif
}
