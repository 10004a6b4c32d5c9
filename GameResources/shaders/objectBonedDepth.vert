#version 450
#extension GL_GOOGLE_include_directive : require
// "objectBonedDepth": per-object boned vertices, depth only.
#define OBJECT_BONED 1
#define OBJECT_DECAL 0
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_DEPTH
#define OBJECT_V1_BINDING 2
#include "objectSceneVert.glsl"
