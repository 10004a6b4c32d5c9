#version 450
#extension GL_GOOGLE_include_directive : require
// "objectSSAO": per-object vertices, scene depth for ambient occlusion.
#define OBJECT_BONED 0
#define OBJECT_DECAL 0
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_SSAO
#include "objectSceneVert.glsl"
