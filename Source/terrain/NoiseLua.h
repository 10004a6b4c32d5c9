#pragma once
// The Lua class "vxNoise" over Noise3DFast:
//   local n = vxNoise(seed, persistence)
//   n:get(vec3, octaves)                              number
//   n:getInt(vec3, octaves, max)                      integer 0 to max - 1 (0 when max is 0)
//   n:getChance(vec3, octaves, chance, range, id, seed) boolean (false when range is 0)
// The noise lives inside its userdata and is destroyed with it. Same seed and persistence give
// the same values as Noise3DFast in C++.

class VXLuaEnvironment;

void registerNoiseClass(VXLuaEnvironment& environment);
