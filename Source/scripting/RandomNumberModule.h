#pragma once
// The scripts' face of the hash-based random numbers: the Lua class "RandomNumberGenerator" and
// the module "common/randomNumberGenerator", which receives the environment's generator through
// its "setBridge".
//
// Methods (called on the object, ':'), k a seed argument taken modulo 2^32, n a count >= 1:
//   valueForPosition(vec3, k)        number in [0, 1]
//   valueForUniqueID(id, k)          number in [0, 1]
//   valueForSeed(k)                  number in [0, 1]
//   integerForUniqueID(id, k, n)     integer in [0, n)
//   integerForSeed(k, n)             integer in [0, n)
//   randomHashString()               40 lower-case hexadecimal digits
// A count of 0 raises the Lua error "count must be at least 1".

#include <cstdint>
#include <memory>

#include "scripting/RandomNumbers.h"

class VXLuaEnvironment;

// Gives `object` the seed, registers the class in the environment's Lua state and hands the object
// to "common/randomNumberGenerator" through its "setBridge". The object must outlive every script
// of the environment that can reach it.
void registerRandomNumberModule(RandomNumberGenerator& object, VXLuaEnvironment& environment,
                                uint32_t seed);

// The same, with a generator owned by the caller.
std::unique_ptr<RandomNumberGenerator> registerRandomNumberModule(VXLuaEnvironment& environment,
                                                                  uint32_t seed);
