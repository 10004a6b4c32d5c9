/*
 * Registers Noise3DFast with Lua as the class vxNoise, constructed from a seed and a persistence,
 * with methods that forward to get, getInt and getChance.
 */
#include "terrain/NoiseLua.h"

#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"
#include "scripting/LuaVectors.h"
#include "terrain/Noise3DFast.h"

namespace {

// Each forwarder takes the noise first, then the arguments of the matching Noise3DFast call in the
// same order.
double noiseGet(const Noise3DFast* noise, const glm::dvec3& point, int octaves) {
  return noise->get(point, octaves);
}

uint32_t noiseGetInt(const Noise3DFast* noise, const glm::dvec3& point, int octaves, uint32_t max) {
  return noise->getInt(point, octaves, max);
}

bool noiseGetChance(const Noise3DFast* noise, const glm::dvec3& point, int octaves, uint32_t chance,
                    int range, uint64_t uniqueID, int32_t seed) {
  return noise->getChance(point, octaves, chance, range, uniqueID, seed);
}

}  // namespace

void registerNoiseClass(VXLuaEnvironment& environment) {
  vxbind::getGlobalNamespace(environment.state())
      .beginClass<Noise3DFast>("vxNoise")
      .addConstructor<int, double>()
      .addFunction("get", &noiseGet)
      .addFunction("getInt", &noiseGetInt)
      .addFunction("getChance", &noiseGetChance)
      .endClass();
}
