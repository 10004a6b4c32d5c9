#pragma once

// Lengths of the world. A world position is in planet radii (the planet's centre at the origin,
// its radius 1); one model unit, a metre, is 2^-23 of that. Geometry on its way to the GPU is
// relative to the render origin and scaled by kRenderScale, so that floats keep their precision.
inline constexpr double kModelUnit = 1.0 / 8388608.0;  // 2^-23: one metre in world units
inline constexpr double kRenderScale = 100000.0;       // world units to render units
