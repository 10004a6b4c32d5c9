// The globe view's block "v0" (binding 0) and the tree's camera block (binding 1): the model
// matrix (the view's frame scaled by the globe's radius in camera units, moved to the view's
// middle and back by the slide-in), the spin (the dragged orientation turned about y), a, the
// light direction with the fade, and the globe's centre with the morph.
layout(set = 0, binding = 0) uniform GlobeBlock {
  mat4 model;
  mat4 spin;
  vec4 a;
  vec4 lightFade;
  vec4 centreMorph;
} globe;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
