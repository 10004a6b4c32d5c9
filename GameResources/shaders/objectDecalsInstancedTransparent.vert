#version 450
#extension GL_GOOGLE_include_directive : require
// "objectDecalsInstancedTransparent": instanced decal vertices, lit.
#define OBJECT_BONED 0
#define OBJECT_DECAL 1
#define OBJECT_INSTANCED 1
#define OBJECT_MODE OBJECT_MODE_LIT
#include "objectSceneVert.glsl"
