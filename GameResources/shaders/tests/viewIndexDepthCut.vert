#version 450
#extension GL_EXT_multiview : require
// Layered-target test geometry for depth targets whose far and near planes cut it in some views: the
// unit square over the whole target. A view whose bit is set in v0.y leans it from beyond the far
// plane at the left edge (depth -0.5) to beyond the near plane at the right edge (depth 1.5), so
// only its middle half is left; every other view draws it flat at depth (view + 1) x v0.x.
// The view as the layered passes' shaders take it (shaders/cubeFace.glsl).
layout(location = 0) in vec2 position;
layout(set = 0, binding = 0) uniform V0 { vec4 depthStepAndCutViews; } v0;
#include "cubeFace.glsl"

void main() {
  const int view = cubeFaceView();
  const bool cut = ((int(v0.depthStepAndCutViews.y) >> view) & 1) != 0;
  const float depth = cut ? position.x * 2.0 - 0.5 : float(view + 1) * v0.depthStepAndCutViews.x;
  gl_Position = vec4(position * 2.0 - 1.0, depth, 1.0);
}
