// The script class "ServerWorld": the scripts never create one; "server/serverWorld" receives the
// running world through "setBridge". Vectors are the scripts' vec3 values, ids lower-case
// hexadecimal text.
#include "objects/Physics.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "server/ServerTerrain.h"
#include "server/ServerWorld.h"

namespace {

// Properties are bound through these free functions over the world pointer. The worldTime setter
// goes through setWorldTime, so a script assignment that is not later than the current world time
// (or is NaN) changes nothing; a later one updates the sun and sends the time to every client.
double worldTimeOf(const ServerWorld* world) { return world->worldTime; }
void setWorldTimeOf(ServerWorld* world, double time) { world->setWorldTime(time); }
double speedMultiplierOf(const ServerWorld* world) { return world->speedMultiplier; }
int32_t speedMultiplierIndexOf(const ServerWorld* world) { return world->speedMultiplierIndex; }
// The world keeps owning its physics object; scripts get the raw pointer, so it is usable only
// while the world lives.
Physics* physicsOf(const ServerWorld* world) { return world->physics.get(); }
double sunRotationSpeedOf(const ServerWorld* world) { return world->sunRotationSpeed; }
double yearSpeedOf(const ServerWorld* world) { return world->yearSpeed; }
std::string worldNameOf(const ServerWorld* world) { return world->worldName; }
// The host's id as the same lower-case hexadecimal text the scripts use for every id.
std::string hostPlayerIDOf(const ServerWorld* world) { return uniqueIDToString(world->hostClientID); }

// (nil) the world folder; (text) that path inside it.
std::string worldSaveDirPath(const ServerWorld* world, const char* subPath) {
  // A nil argument arrives as a null pointer; it becomes "" so the world folder itself is
  // returned.
  return world->getWorldSaveDirPath(subPath ? subPath : "");
}

}  // namespace

// Only worldTime is writable; speed changes go through setSpeedMultiplier, which stores a negative
// request as 0, updates physics and tells the clients.
void ServerWorld::registerLuaClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .beginClass<ServerWorld>("ServerWorld")
      .addProperty("worldTime", &worldTimeOf, &setWorldTimeOf)
      .addFunction("setCreationWorldTime", &ServerWorld::setCreationWorldTime)
      .addFunction("getSunDot", &ServerWorld::getSunDot)
      .addProperty("speedMultiplier", &speedMultiplierOf)
      .addProperty("speedMultiplierIndex", &speedMultiplierIndexOf)
      .addFunction("setSpeedMultiplier", &ServerWorld::setSpeedMultiplier)
      .addProperty("physics", &physicsOf)
      .addProperty("sunRotationSpeed", &sunRotationSpeedOf)
      .addProperty("yearSpeed", &yearSpeedOf)
      .addProperty("worldName", &worldNameOf)
      .addProperty("hostPlayerID", &hostPlayerIDOf)
      .addFunction("getDatabase", &ServerWorld::getDatabase)
      .addFunction("getWorldSaveDirPath", &worldSaveDirPath)
      .addFunction("getTimeOfDayFraction", &ServerWorld::getTimeOfDayFraction)
      .addFunction("addCallbackTimerForWorldTime", &ServerWorld::addCallbackTimerForWorldTime)
      .addFunction("removeCallbackTimer", &ServerWorld::removeCallbackTimer)
      .addFunction("distance2FromClosestPlayer", &ServerWorld::distance2FromClosestPlayer)
      .addFunction("getWindDirection", &ServerWorld::getWindDirection)
      .endClass();
}
