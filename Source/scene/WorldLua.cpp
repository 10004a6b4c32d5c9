// The script classes "MainThreadObjectInfo" and "World": thin adapters, then the one list of names
// in the order the scripts' world module expects them, then the hand-over to "mainThread/world".
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/VRState.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/World.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "services/PhysicsQueriesLua.h"

// What "getDynamicObjectInfo" hands the scripts: a copy of an object's settled transform.
struct MainThreadObjectInfo {
  glm::dvec3 pos{0.0};
  glm::dmat3 rotation{1.0};
  bool found = false;
};

namespace {

World* worldAt(lua_State* L) { return static_cast<World*>(vxbind::getSelf(L, vxbind::classInfo<World>())); }

// The components a function needs exist from the end of the staged load on; a script that keeps
// the world past its teardown gets a plain error instead of a crash.
template <class C>
C& component(const std::unique_ptr<C>& held, const char* what) {
  if (!held) throw std::runtime_error(std::string("the world has no ") + what);
  return *held;
}
PhysicsQueries* queriesOf(World& world) { return world.physicsQueries.get(); }

// ---- Properties with a rule on read or write ----

Database* settingsDatabaseOf(World* world) { return world->clientWorldSettingsDatabase.get(); }

double renderDistanceOf(World* world) { return world->renderDistance; }
void setRenderDistance(World* world, double value) {
  world->renderDistance = std::fmax(0.1, std::fmin(15.0, value));
  world->renderDistanceFactor = 3.0 * std::pow(0.83, (world->renderDistance + 1.2) * 0.7);
}

int32_t decalRenderDistanceOf(World* world) { return world->decalRenderDistanceLevel; }
void setDecalRenderDistance(World* world, int32_t level) {
  world->decalRenderDistanceLevel = level;
  world->decalRenderDistance = level > 1 ? 5.0 * std::pow(static_cast<double>(level), 1.2) + 4.0 : 0.0;
}

// Percent on the script side, truncated towards zero: 0.29 x 100 reads back as 28.
int32_t brightnessOf(World* world) { return static_cast<int32_t>(world->brightness * 100.0); }
void setBrightness(World* world, int32_t percent) { world->brightness = percent / 100.0; }

int32_t animatedObjectsCountOf(World* world) { return world->animatedObjectsCount; }
void setAnimatedObjectsCount(World* world, int32_t count) { world->animatedObjectsCount = std::clamp(count, 1, 10); }

// The callback the logic interface calls when the server changes the speed. Held shared: the
// logic interface keeps its own copy through the call, so a script that replaces the callback
// from inside it does not free the reference being called.
int speedMultiplierChangedFunctionOf(lua_State* L) {
  const std::shared_ptr<VXLuaRef>& held = worldAt(L)->speedMultiplierChangedFunction;
  if (held) held->push(L);
  else lua_pushnil(L);
  return 1;
}
int setSpeedMultiplierChangedFunction(lua_State* L) {
  World* world = worldAt(L);
  LuaRef value = LuaRef::fromStack(L, 2);
  world->speedMultiplierChangedFunction.reset();
  if (!value.isNilOrFalse()) world->speedMultiplierChangedFunction = std::make_shared<VXLuaRef>(value);
  return 0;
}

// ---- Functions ----

void exportDebugImage(World* world) { component(world->lightingManager, "lighting manager").debugImageExportRequested = true; }

// A path below the world's own save folder; a sub-path that climbs out of it ("..") is refused.
std::string getWorldSavePath(World* world, std::string subPath) {
  if (!isContainedSubPath(subPath)) {
    VXLog("ERROR:getWorldSavePath refused a sub-path with a \"..\" component: it leaves the world folder");
    return std::string();
  }
  return getPlayerWorldPath(world->playerID, world->worldID_, subPath);
}

void setCloseBoundingRadiusDistanceForBonedObjects(World* world, double distance) {
  component(world->physicsQueries, "physics queries").animatedExactRange = distance;
}

// The fraction of the local day at `position`: 0.75 at world time 0 on the +x axis. With a global
// time zone every place shares the day of the +x axis.
double getTimeOfDayFraction(World* world, glm::dvec3 position) {
  constexpr double kTwoPi = 6.283185307179586;
  double angle = world->sunRotationSpeed * world->worldTime;
  if (!world->globalTimeZone) {
    const double longitude = std::atan2(position.z, position.x);
    if (!std::isnan(longitude)) angle -= longitude;
  }
  return std::fmod(angle + 4.71238898038469, kTwoPi) / kTwoPi;
}

// setMapMode(mode|nil): nil is map mode 0.
int setMapMode(lua_State* L) {
  World* world = worldAt(L);
  world->mapMode = lua_isnoneornil(L, 2) ? 0 : vxbind::Stack<int32_t>::get(L, 2);
  return 0;
}

void setDisableTransparantBuildObjectRender(World* world, bool disabled) {
  component(world->gameObjectRenderer, "object renderer").transparentBuildObjectsDisabled = disabled;
}

// getDynamicObjectInfo(objectID) -> a MainThreadObjectInfo, or nil when the object renderer has no
// record of the object.
int getDynamicObjectInfo(lua_State* L) {
  World* world = worldAt(L);
  const uint64_t objectID = luaToUniqueID(L, 2);
  MainThreadObjectInfo info;
  if (!world->gameObjectRenderer ||
      !world->gameObjectRenderer->getDynamicObjectInfo(objectID, info.pos, info.rotation)) {
    lua_pushnil(L);
    return 1;
  }
  info.found = true;
  vxbind::Stack<MainThreadObjectInfo>::push(L, info);
  return 1;
}

void logDebug(World* world) { component(world->gameObjectRenderer, "object renderer").logInstanceCounts(); }

}  // namespace

void World::registerLua() {
  lua_State* L = luaEnvironment->state();
  vxbind::Class<World> world = vxbind::getGlobalNamespace(L)
                                   .beginClass<MainThreadObjectInfo>("MainThreadObjectInfo")
                                   .addProperty("pos", &MainThreadObjectInfo::pos)
                                   .addProperty("rotation", &MainThreadObjectInfo::rotation)
                                   .addProperty("found", &MainThreadObjectInfo::found)
                                   .endClass()
                                   .beginClass<World>("World");
  world.addProperty("renderOceans", &World::renderOceans)
      .addProperty("dataDisplay", &World::dataDisplay)
      .addProperty("cloudCover", &World::cloudCover)
      .addProperty("windStrength", &World::windStrength)
      .addProperty("sunRotation", &World::sunRotation, false)
      .addProperty("globalTimeZone", &World::globalTimeZone, false)
      .addProperty("yearSpeed", &World::yearSpeed, false)
      .addProperty("sunRotationSpeed", &World::sunRotationSpeed, false)
      .addFunction("exportDebugImage", &exportDebugImage)
      .addProperty("worldID", &World::worldID_, false)
      .addProperty("worldName", &World::worldName, false)
      .addProperty("clientWorldSettingsDatabase", &settingsDatabaseOf)
      .addProperty("renderDistance", &renderDistanceOf, &setRenderDistance)
      .addProperty("decalRenderDistance", &decalRenderDistanceOf, &setDecalRenderDistance)
      .addProperty("brightness", &brightnessOf, &setBrightness)
      .addProperty("ssaoEnabled", &World::ssaoEnabled)
      .addProperty("highQualityWater", &World::highQualityWater)
      .addProperty("animatedObjectsCount", &animatedObjectsCountOf, &setAnimatedObjectsCount)
      .addFunction("getWorldSavePath", &getWorldSavePath);
  addPhysicsQueryFunctionRange<World, &queriesOf, 0, kPhysicsSetFunctionIndex>(world);
  world.addFunction("setCloseBoundingRadiusDistanceForBonedObjects", &setCloseBoundingRadiusDistanceForBonedObjects)
      .addFunction("getRayDirectionForScreenFraction", &World::getRayDirectionForScreenFraction)
      .addFunction("getPointerRayStartForPlayerAtPosition", &World::getPointerRayStartForPlayerAtPosition)
      .addFunction("getPointerRayStart", &World::getPointerRayStart)
      .addFunction("getPointerRayDirection", &World::getPointerRayDirection)
      .addFunction("getPointerLocalZRotation", &World::getPointerLocalZRotation)
      .addFunction("getPointerRayStartUISpace", &World::getPointerRayStartUISpace)
      .addFunction("getPointerRayDirectionUISpace", &World::getPointerRayDirectionUISpace)
      .addFunction("getTeleportRayStart", &World::getTeleportRayStart)
      .addFunction("getTeleportRayDirection", &World::getTeleportRayDirection)
      .addFunction("getRealPlayerLookDirection", &World::getRealPlayerLookDirection)
      .addFunction("getRealPlayerHeadPos", &World::getRealPlayerHeadPos)
      .addFunction("getHeadDirectionUISpace", &World::getHeadDirectionUISpace)
      .addFunction("getHeadPositionUISpace", &World::getHeadPositionUISpace)
      .addFunction("getHeadOffset", &World::getHeadOffset)
      .addFunction("getTimeOfDayFraction", &getTimeOfDayFraction)
      .addFunction("setMapMode", &setMapMode)
      .addProperty("pointerActive", &World::pointerActive)
      .addProperty("teleportActive", &World::teleportActive)
      .addProperty("pointerLengthMeters", &World::pointerLengthMeters)
      .addProperty("pointerIntersection", &World::pointerIntersection)
      .addProperty("teleportPos", &World::teleportPos)
      .addProperty("teleportIntersection", &World::teleportIntersection)
      .addFunction("setDisableTransparantBuildObjectRender", &setDisableTransparantBuildObjectRender);
  addPhysicsQueryFunctionRange<World, &queriesOf, kPhysicsSetFunctionIndex, kPhysicsSetFunctionIndex + 1>(world);
  world.addFunction("getDynamicObjectInfo", &getDynamicObjectInfo)
      .addFunction("logDebug", &logDebug)
      .addProperty("clientID", &World::clientID, false)
      .addProperty("worldTime", &World::worldTime, false)
      .addProperty("speedMultiplier", &World::speedMultiplier, false)
      .addProperty("speedMultiplierIndex", &World::speedMultiplierIndex, false)
      .addProperty("speedMultiplierChangedFunction", &speedMultiplierChangedFunctionOf,
                   &setSpeedMultiplierChangedFunction)
      .endClass();

  // A script missing one of these functions is logged by the module call; the hand-over goes on.
  VXLuaModule* worldModule = luaEnvironment->getModule("mainThread/world");
  worldModule->callFunction("setBridge", this, initialWorldDataRef ? initialWorldDataRef->get() : LuaRef(L),
                            vrState && vrState->active);
  LuaRef welcome = worldModule->callFunction("getWelcomeMessage");
  luaEnvironment->getModule("mainThread/loadState")->callFunction("setLoadState", "gotWelcomeMessage", welcome);
  initialWorldDataRef.reset();
}
