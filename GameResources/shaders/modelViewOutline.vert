#version 450
#extension GL_GOOGLE_include_directive : require
// The model view: the outline drawn before an x-ray model.
#define OBJECT_UI_CLIP 0
#define OBJECT_UI_RADIAL 0
#define OBJECT_UI_OUTLINE 1
#include "objectUIVert.glsl"
