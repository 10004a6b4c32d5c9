// The application's Lua classes in the main thread's state: "WorldData" and "WorldConfig" (the
// scripts' copies of a world's records) and "Controller".
#include <string>

#include "app/Controller.h"
#include "foundation/ConfigFiles.h"
#include "scripting/VXLuaEnvironment.h"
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

void Controller::registerLuaClasses() {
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
      .endClass();
}
