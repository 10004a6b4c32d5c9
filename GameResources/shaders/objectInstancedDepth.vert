#version 450
#extension GL_GOOGLE_include_directive : require
// "objectInstancedDepth": instanced vertices, depth only.
#define OBJECT_BONED 0
#define OBJECT_DECAL 0
#define OBJECT_INSTANCED 1
#define OBJECT_MODE OBJECT_MODE_DEPTH
#include "objectSceneVert.glsl"
