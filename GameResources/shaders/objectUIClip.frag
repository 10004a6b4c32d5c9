#version 450
#extension GL_GOOGLE_include_directive : require
// The model view: a model cut off outside its clipping rectangle.
#define OBJECT_UI_CLIP 1
#define OBJECT_UI_RADIAL 0
#define OBJECT_UI_OUTLINE 0
#include "objectUIFrag.glsl"
