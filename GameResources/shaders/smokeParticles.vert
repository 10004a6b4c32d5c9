#version 450
#extension GL_GOOGLE_include_directive : require
// Smoke particles: the main view.
#define SMOKE_CUBE 0
#define SMOKE_REFLECT 0
#include "smokeParticlesVert.glsl"
