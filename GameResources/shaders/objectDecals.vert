#version 450
#extension GL_GOOGLE_include_directive : require
// "objectDecals": per-object decal vertices, lit.
#define OBJECT_BONED 0
#define OBJECT_DECAL 1
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_LIT
#include "objectSceneVert.glsl"
