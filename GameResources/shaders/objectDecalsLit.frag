#version 450
#extension GL_GOOGLE_include_directive : require
// Lit edge decals: lit list, then the decal texture (14) and the ambient-occlusion result (15).
#define OBJECT_DECAL 1
#define OBJECT_AO_BINDING 15
#define OBJECT_TEXTURE_BINDING 14
#include "objectSceneFrag.glsl"
