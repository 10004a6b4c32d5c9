#version 450
#extension GL_GOOGLE_include_directive : require
// "objectShadowInstanced": instanced vertices, five shadow cascades.
#define OBJECT_BONED 0
#define OBJECT_DECAL 0
#define OBJECT_INSTANCED 1
#define OBJECT_MODE OBJECT_MODE_SHADOW
#include "objectSceneVert.glsl"
