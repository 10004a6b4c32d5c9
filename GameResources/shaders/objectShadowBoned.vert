#version 450
#extension GL_GOOGLE_include_directive : require
// "objectShadowBoned": per-object boned vertices, five shadow cascades.
#define OBJECT_BONED 1
#define OBJECT_DECAL 0
#define OBJECT_INSTANCED 0
#define OBJECT_MODE OBJECT_MODE_SHADOW
#define OBJECT_V1_BINDING 1
#include "objectSceneVert.glsl"
