// The script class "Logic" of the logic thread's Lua state: one declarative list over thin
// adapters. The single instance is the engine's Logic object, handed to "logicThread/logic" by
// "setBridge"; scripts cannot make one.
#include <cmath>
#include <string>

#include "logic/Logic.h"
#include "scripting/bind/Bind.h"

namespace {

void loadTerrain(Logic* logic) { logic->terrainLoadRequested = true; }

// Records an animation change into the buffer the scripts write now: the last change of an object
// before the next hand-over is the one the main thread sees.
void setAnimationIndexForObject(Logic* logic, uint64_t objectID, int32_t groupIndex, int32_t animationIndex,
                                double rate) {
  const int32_t buffer = logic->animationBufferIndex;
  logic->animationChanges[buffer][objectID] = AnimationChange{groupIndex, animationIndex, rate};
  logic->changedAnimationObjects[buffer].insert(objectID);
  logic->animationEraseSets[buffer].insert(objectID);
}

std::string clientIDText(const Logic* logic) { return uniqueIDToString(logic->clientID); }

}  // namespace

double Logic::getTimeOfDayFraction(const glm::dvec3& position) const {
  double angle = sunRotationSpeed * worldTime;
  if (!globalTimeZone) {
    const double longitude = std::atan2(position.z, position.x);
    if (!std::isnan(longitude)) angle -= longitude;
  }
  return std::fmod(angle + 4.71238898038469, 6.283185307179586) / 6.283185307179586;
}

void Logic::registerLuaClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .beginClass<Logic>("Logic")
      .addFunction("registerLogicThreadLocalFunction", &Logic::registerLogicThreadLocalFunction)
      .addFunction("registerLogicThreadNetFunction", &Logic::registerLogicThreadNetFunction)
      .addFunction("callMainThreadFunction", &Logic::callMainThreadFunction)
      .addFunction("callServerFunction", &Logic::callServerFunction)
      .addFunction("loadTerrain", &loadTerrain)
      .addFunction("setAnimationIndexForObject", &setAnimationIndexForObject)
      .addFunction("getTimeOfDayFraction", &Logic::getTimeOfDayFraction)
      .addProperty("worldTime", &Logic::worldTime, false)
      .addProperty("yearSpeed", &Logic::yearSpeed, false)
      .addProperty("sunRotationSpeed", &Logic::sunRotationSpeed, false)
      .addProperty("clientID", &clientIDText)
      .endClass();
}
