// The client terrain's script side: the class "ClientTerrain" (derived from "Terrain"), its two
// callback properties and five functions, one declarative list at the end over thin adapters, and
// the hand-over to the module "logicThread/clientTerrain".
#include <cmath>
#include <string>

#include "logic/ClientTerrain.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace client_terrain_lua {
namespace {

ClientTerrain* self(lua_State* L) {
  // getSelf checks argument 1 against the ClientTerrain class info.
  return static_cast<ClientTerrain*>(vxbind::getSelf(L, vxbind::classInfo<ClientTerrain>()));
}

TerrainFaceVert* vertArg(lua_State* L, int index) {
  return static_cast<TerrainFaceVert*>(vxbind::getObject(L, index, vxbind::classInfo<TerrainFaceVert>(), false));
}

TerrainFace* faceArg(lua_State* L, int index) {
  return static_cast<TerrainFace*>(vxbind::getObject(L, index, vxbind::classInfo<TerrainFace>(), false));
}

int setDecalsHiddenForVert(lua_State* L) {
  ClientTerrain* terrain = self(L);
  TerrainFaceVert* vert = vertArg(L, 2);
  // lua_toboolean makes any value other than nil or false hide the decals, so a missing third
  // argument unhides them.
  terrain->setDecalsHiddenForVert(vert, lua_toboolean(L, 3) != 0);
  return 0;
}

int getSharedLuaStateForFace(lua_State* L) {
  ClientTerrain* terrain = self(L);
  TerrainFace* face = faceArg(L, 2);
  vxbind::Stack<LuaRef>::push(L, terrain->getSharedLuaStateForFace(face));
  return 1;
}

int setPlayerInfo(lua_State* L) {
  ClientTerrain* terrain = self(L);
  // Stack::get raises an argument error for a wrong type at that position.
  const glm::dvec3 position = vxbind::Stack<glm::dvec3>::get(L, 2);
  const double altitude = vxbind::Stack<double>::get(L, 3);
  terrain->setPlayerInfo(position, altitude);
  return 0;
}

int setDecalQuantityMultiplier(lua_State* L) {
  ClientTerrain* terrain = self(L);
  const double multiplier = vxbind::Stack<double>::get(L, 2);
  // Checked here so that a bad value raises an argument error at position 2 before
  // setDecalQuantityMultiplier's own std::invalid_argument check.
  if (!std::isfinite(multiplier) || multiplier < 0.0) {
    throw vxbind::LuaArgError(2, "finite number of at least 0 expected, got " + std::to_string(multiplier));
  }
  terrain->setDecalQuantityMultiplier(multiplier);
  return 0;
}

int getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(lua_State* L) {
  ClientTerrain* terrain = self(L);
  const glm::dvec3 position = vxbind::Stack<glm::dvec3>::get(L, 2);
  lua_pushnumber(L, terrain->getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(position));
  return 1;
}

}  // namespace
}  // namespace client_terrain_lua

void ClientTerrain::registerLuaClass(lua_State* L) {
  namespace adapters = client_terrain_lua;
  using FaceFunction = LuaCallbackProperty<ClientTerrain, &ClientTerrain::modifiedFaceFunction>;
  using VertFunction = LuaCallbackProperty<ClientTerrain, &ClientTerrain::modifiedVertFunction>;
  // The property names are the script-side names as spelled here. Each reads and sets its callback
  // member through LuaCallbackProperty.
  vxbind::getGlobalNamespace(L)
      .deriveClass<ClientTerrain, Terrain>("ClientTerrain")
      .addFunction("setDecalsHiddenForVert", &adapters::setDecalsHiddenForVert)
      .addProperty("modifiedFaceRecievedFromServerFunction", &FaceFunction::get, &FaceFunction::set)
      .addProperty("modifiedVertRecievedFromServerFunction", &VertFunction::get, &VertFunction::set)
      .addFunction("getSharedLuaStateForFace", &adapters::getSharedLuaStateForFace)
      .addFunction("setPlayerInfo", &adapters::setPlayerInfo)
      .addFunction("setDecalQuantityMultiplier", &adapters::setDecalQuantityMultiplier)
      .addFunction("getObjectInfluencedMaxPlayerCameraHeightAboveTerrain",
                   &adapters::getObjectInfluencedMaxPlayerCameraHeightAboveTerrain)
      .endClass();
}

void ClientTerrain::handToModule(const std::string& modulePath) {
  // The cast makes the pushed pointer a ClientTerrain, so the module's setBridge gets this class
  // and not a base.
  luaEnvironment->getModule(modulePath)->callFunction("setBridge", static_cast<ClientTerrain*>(this));
}
