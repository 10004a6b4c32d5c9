#version 450
#extension GL_GOOGLE_include_directive : require
// "objectBonedSSAO": per-object boned vertices, scene depth for ambient occlusion.
#define OBJECT_BONED 1
#define OBJECT_DECAL 0
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_SSAO
#define OBJECT_V1_BINDING 1
#include "objectSceneVert.glsl"
