// The finest level's vertex: position and altitude, normal, edge direction, the corners' colours.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 normal;
layout(location = 2) in vec4 edge;
layout(location = 3) in uvec4 colour0;
layout(location = 4) in uvec4 colour1;
layout(location = 5) in uvec4 colour2;
layout(location = 6) in uvec4 colourB0;
layout(location = 7) in uvec4 colourB1;
layout(location = 8) in uvec4 colourB2;

vec3 cornerColour() {
  int corner = gl_VertexIndex % 3;
  uvec4 c = corner == 0 ? colour0 : corner == 1 ? colour1 : colour2;
  return vec3(c.rgb) / 255.0;
}
