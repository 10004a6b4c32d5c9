#version 450
#extension GL_GOOGLE_include_directive : require
// "objectDecalsBonedDepth": per-object boned decal vertices, depth only.
#define OBJECT_BONED 1
#define OBJECT_DECAL 1
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_DEPTH
#define OBJECT_V1_BINDING 3
#include "objectSceneVert.glsl"
