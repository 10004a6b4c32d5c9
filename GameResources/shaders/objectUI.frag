#version 450
#extension GL_GOOGLE_include_directive : require
// The model view: a model in the tree's pass.
#define OBJECT_UI_CLIP 0
#define OBJECT_UI_RADIAL 0
#define OBJECT_UI_OUTLINE 0
#include "objectUIFrag.glsl"
