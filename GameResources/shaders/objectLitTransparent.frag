#version 450
#extension GL_GOOGLE_include_directive : require
// Transparent build objects: lit as the others, drawn at half coverage (premultiplied).
#define OBJECT_DECAL 0
#define OBJECT_AO_BINDING 14
#define OBJECT_TEXTURE_BINDING 15
#define main litMain
#include "objectSceneFrag.glsl"
#undef main
void main() {
  litMain();
  outColor = vec4(outColor.rgb * 0.5, 0.5);
}
