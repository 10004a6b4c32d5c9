#version 450
#extension GL_GOOGLE_include_directive : require
// Lit game objects: lit list, then the ambient-occlusion result (14) and the object texture (15).
#define OBJECT_DECAL 0
#define OBJECT_AO_BINDING 14
#define OBJECT_TEXTURE_BINDING 15
#include "objectSceneFrag.glsl"
