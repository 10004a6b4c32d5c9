#version 450
// The terrain map: cells of terrain around a point of the planet, in map units (one unit per
// view point) about the middle of the view, coloured by their packed material and lit from above.
layout(location = 0) in vec4 position;  // map x, map y, selected, altitude
layout(location = 1) in vec4 normal;    // view-space normal
layout(location = 2) in uvec4 material; // packed material R, G, B, roughness and metal
layout(set = 0, binding = 0) uniform Map {
  mat4 model;
  vec4 color;     // 1, 1, 1, alpha
  vec4 size;      // width, height, 0, 1
  vec4 time;      // time, 0, 0, 0
  vec4 uniformA;
  vec4 uniformB;
} map;
layout(set = 0, binding = 1) uniform Camera {
  mat4 projection;
  mat4 view;
} camera;
layout(location = 0) out vec4 outColor;

void main() {
  vec4 local = vec4(map.size.xy * 0.5 + position.xy, 0.0, 1.0);
  gl_Position = camera.projection * camera.view * map.model * local;
  vec3 base = vec3(material.rgb) / 255.0;
  float light = 0.55 + 0.45 * clamp(normal.z, 0.0, 1.0);
  vec3 lit = base * light + vec3(0.25) * position.z;
  outColor = vec4(min(lit, vec3(1.0)), 1.0) * map.color;
}
