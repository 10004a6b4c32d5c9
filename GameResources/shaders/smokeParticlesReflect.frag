#version 450
#extension GL_GOOGLE_include_directive : require
// Smoke particles: the water reflection.
#define SMOKE_CUBE 0
#define SMOKE_REFLECT 1
#include "smokeParticlesFrag.glsl"
