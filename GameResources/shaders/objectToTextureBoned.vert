#version 450
#extension GL_GOOGLE_include_directive : require
// The game-object view's model vertices, drawn into its own target.
#define OBJECT_BONED 1
#define OBJECT_DECAL 0
#include "objectToTextureVert.glsl"
