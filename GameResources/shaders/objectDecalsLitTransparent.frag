#version 450
#extension GL_GOOGLE_include_directive : require
// Edge decals of transparent build objects, at half coverage (premultiplied).
#define OBJECT_DECAL 1
#define OBJECT_AO_BINDING 15
#define OBJECT_TEXTURE_BINDING 14
#define main litMain
#include "objectSceneFrag.glsl"
#undef main
void main() {
  litMain();
  outColor = vec4(outColor.rgb * 0.5, 0.5);
}
