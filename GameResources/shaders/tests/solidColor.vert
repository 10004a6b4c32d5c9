#version 450
// A rectangle (two triangles from the vertex index) over `area` (x0, y0, x1, y1 in clip space)
// at depth `depth.x`: the pipeline tests draw it with the options under test.
layout(push_constant) uniform Draw {
  vec4 color;
  vec4 area;
  vec4 depth;
} draw;

void main() {
  const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(1, 1), vec2(0, 0), vec2(1, 1), vec2(0, 1));
  vec2 c = corners[gl_VertexIndex];
  gl_Position = vec4(mix(draw.area.xy, draw.area.zw, c), draw.depth.x, 1.0);
}
