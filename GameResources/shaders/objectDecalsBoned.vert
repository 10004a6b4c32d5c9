#version 450
#extension GL_GOOGLE_include_directive : require
// "objectDecalsBoned": per-object boned decal vertices, lit.
#define OBJECT_BONED 1
#define OBJECT_DECAL 1
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_LIT
#define OBJECT_V1_BINDING 16
#include "objectSceneVert.glsl"
