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

// Where a point of the globe (in its unit-sphere coordinates) is seen from the camera. The camera
// is a perspective one, and a sphere away from the middle of the picture would be seen as an
// ellipse stretched away from the middle, and one near the camera as larger than its view: the
// globe is drawn as the sphere straight ahead of the camera at the same depth is seen, moved
// across to where the view stands, with the radius whose outline is the view's width. In view
// space, about the globe's centre c (at depth D = -c.z), with r the radius: a point c + q is
// drawn at c + s q', s = D / sqrt(D^2 + r^2), q'.xy = q.xy + (c.xy / c.z) q.z, q'.z = q.z.
vec4 globeViewSpacePosition(vec3 p) {
  vec3 centre = (camera.view * vec4(globe.model[3].xyz, 1.0)).xyz;
  vec3 q = (camera.view * (globe.model * (globe.spin * vec4(p, 1.0)))).xyz - centre;
  float depth = -centre.z;
  float radius = length(globe.model[0].xyz);
  if (depth > 0.0) {
    q *= depth / sqrt(depth * depth + radius * radius);
    q.xy += centre.xy / centre.z * q.z;
  }
  return vec4(centre + q, 1.0);
}
