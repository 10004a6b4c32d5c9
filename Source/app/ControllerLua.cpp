// The main-thread Lua registration and the application's Lua classes: "WorldData" and
// "WorldConfig" (the scripts' copies of a world's records) and "Controller".
#include <string>

#include "app/Controller.h"
#include "app/EventManager.h"
#include "foundation/ConfigFiles.h"
#include "render/VRState.h"
#include "render/VXAudio.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

namespace {

// controller:getWorldSavePath(worldID [, subPath]): a missing or nil sub-path is the world
// folder itself; a number is taken in its string form.
int luaGetWorldSavePath(lua_State* L) {
  Controller* controller = static_cast<Controller*>(
      vxbind::getSelf(L, vxbind::classInfo<Controller>()));
  std::string worldID = vxbind::getArg<std::string>(L, 2);
  std::string subPath;
  if (!lua_isnoneornil(L, 3)) subPath = vxbind::getArg<std::string>(L, 3);
  vxbind::pushArg(L, controller->getWorldSavePath(worldID, subPath));
  return 1;
}

}  // namespace

bool Controller::appModIsEnabled(const std::string& modName) { return enabledAppMods.count(modName) > 0; }

void Controller::registerLua() {
  // The game-state globals, the engine's type constants and noise class, the random generator,
  // the material table, the resource cache with the view classes and the root view, the bloom
  // chain, the final output quad and the projection are made here with the cache and the views.
  registerControllerClass();
  eventManager->registerLua();
  audio->registerLua();
  vrState->luaEnvironment = luaEnvironment.get();
  vrState->eventManager = eventManager.get();

  lua_State* L = luaEnvironment->state();
  LuaRef keptState(L);
  if (!keptScriptState.empty()) deserializeLuaValue(keptState, keptScriptState);
  controllerModule = luaEnvironment->getModule("mainThread/controller");
  controllerModule->callFunction("setBridge", this, vrState->active, keptState);
}

void Controller::registerControllerClass() {
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<WorldConfigurationJSONLuaData>("WorldData")
      .addProperty("id", &WorldConfigurationJSONLuaData::id)
      .addProperty("name", &WorldConfigurationJSONLuaData::name)
      .addProperty("seed", &WorldConfigurationJSONLuaData::seed)
      .addProperty("creationTime", &WorldConfigurationJSONLuaData::creationTime)
      .addProperty("lastPlayedTime", &WorldConfigurationJSONLuaData::lastPlayedTime)
      .addProperty("lastPlayedVersion", &WorldConfigurationJSONLuaData::lastPlayedVersion)
      .addProperty("path", &WorldConfigurationJSONLuaData::path)
      .addProperty("worldTime", &WorldConfigurationJSONLuaData::worldTime)
      .endClass()
      .beginClass<WorldConfigurationXMLLuaData>("WorldConfig")
      .addProperty("name", &WorldConfigurationXMLLuaData::name)
      .addProperty("dayLength", &WorldConfigurationXMLLuaData::dayLength)
      .addProperty("yearLength", &WorldConfigurationXMLLuaData::yearLength)
      .addProperty("globalTimeZone", &WorldConfigurationXMLLuaData::globalTimeZone)
      .endClass()
      .beginClass<Controller>("Controller")
      // The saved worlds.
      .addFunction("getWorldList", &Controller::getWorldList)
      .addFunction("getMostRecentWorldID", &Controller::getWorldList)
      .addFunction("getHasEverLoadedWorld", &Controller::getHasEverLoadedWorld)
      .addFunction("renameWorld", &Controller::renameWorld)
      .addFunction("getWorldConfigurationInfo", &Controller::getWorldConfigurationInfo)
      .addFunction("deleteWorld", &Controller::deleteWorld)
      .addFunction("getEnabledModListFromConfig", &Controller::getEnabledModListFromConfig)
      .addFunction("getWorldSavePath", &luaGetWorldSavePath)
      .addFunction("setModEnabledForWorld", &Controller::setModEnabledForWorld)
      .addFunction("updateMod", &Controller::updateMod)
      // Application mods.
      .addFunction("appModIsEnabled", &Controller::appModIsEnabled)
      // Display modes and window settings.
      .addFunction("getSupportedScreenResolutionList", &Controller::getSupportedScreenResolutionList)
      .addFunction("selectScreenResolutionAndWindowMode", &Controller::selectScreenResolutionAndWindowMode)
      .addFunction("getCurrentScreenResolutionIndexAndMode", &Controller::getCurrentScreenResolutionIndexAndMode)
      .addFunction("setVsync", &Controller::setVsync)
      .addFunction("getWindowSize", &Controller::getWindowSize)
      .addFunction("getVRAMUsageInfo", &Controller::getVRAMUsageInfo)
      .addFunction("generateVRAMProfile", &Controller::generateVRAMProfile)
      .endClass();
}
