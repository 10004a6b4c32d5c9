/*
 * Binds a RandomNumberGenerator into a Lua environment. Small adapters turn script numbers into
 * the generator's unsigned 32-bit arguments, and the class is registered in the global namespace.
 * The object is then passed to "common/randomNumberGenerator" through "setBridge". The owning
 * entry point builds a generator and hands it on to the entry point that takes a caller's object.
 */
#include "scripting/RandomNumberModule.h"

#include <stdexcept>
#include <string>

#include <glm/vec3.hpp>

#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

namespace {

// Counts wrap like seeds, so 4294967296 becomes 0 and is rejected as well; the exception thrown
// here is what scripts see as the error "count must be at least 1".
uint32_t count(double n) {
  const uint32_t value = RandomNumberGenerator::wrapToUInt32(n);
  if (value == 0) throw std::invalid_argument(RandomNumberGenerator::kZeroCountError);
  return value;
}

double valueForPosition(const RandomNumberGenerator* rng, glm::dvec3 position, double k) {
  return rng->valueForPosition(position.x, position.y, position.z,
                               RandomNumberGenerator::wrapToUInt32(k));
}

double valueForUniqueID(const RandomNumberGenerator* rng, uint64_t uniqueID, double k) {
  return rng->valueForUniqueID(uniqueID, RandomNumberGenerator::wrapToUInt32(k));
}

double valueForSeed(const RandomNumberGenerator* rng, double k) {
  return rng->valueForSeed(RandomNumberGenerator::wrapToUInt32(k));
}

// The dereference is reached only after count() returned a nonzero n, the one case in which the
// generator gives a value rather than nullopt.
uint32_t integerForUniqueID(const RandomNumberGenerator* rng, uint64_t uniqueID, double k, double n) {
  return *rng->integerForUniqueID(uniqueID, RandomNumberGenerator::wrapToUInt32(k), count(n));
}

uint32_t integerForSeed(const RandomNumberGenerator* rng, double k, double n) {
  return *rng->integerForSeed(RandomNumberGenerator::wrapToUInt32(k), count(n));
}

std::string randomHashString(const RandomNumberGenerator* rng) { return rng->randomHashString(); }

}  // namespace

void registerRandomNumberModule(RandomNumberGenerator& object, VXLuaEnvironment& environment,
                                uint32_t seed) {
  // Replaces any earlier seed of the object, so registering the same object again reseeds it.
  object = RandomNumberGenerator(seed);
  vxbind::getGlobalNamespace(environment.state())
      .beginClass<RandomNumberGenerator>("RandomNumberGenerator")
      .addFunction("valueForPosition", &valueForPosition)
      .addFunction("valueForUniqueID", &valueForUniqueID)
      .addFunction("valueForSeed", &valueForSeed)
      .addFunction("integerForUniqueID", &integerForUniqueID)
      .addFunction("integerForSeed", &integerForSeed)
      .addFunction("randomHashString", &randomHashString)
      .endClass();
  environment.getModule("common/randomNumberGenerator")->callFunction("setBridge", &object);
}

std::unique_ptr<RandomNumberGenerator> registerRandomNumberModule(VXLuaEnvironment& environment,
                                                                  uint32_t seed) {
  auto object = std::make_unique<RandomNumberGenerator>(seed);
  registerRandomNumberModule(*object, environment, seed);
  return object;
}
