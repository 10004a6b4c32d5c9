#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_multiview : require
// Smoke particles: the environment cube, one view per face.
#define SMOKE_CUBE 1
#define SMOKE_REFLECT 0
#include "smokeParticlesFrag.glsl"
