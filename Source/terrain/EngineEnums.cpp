/*
 * Makes the engine's physics, mesh and render type numbers visible to Lua scripts: a fixed table
 * of name and value pairs is walked on each call, each value set as an integer global of the
 * environment's state.
 */
#include "terrain/EngineEnums.h"

#include <lua.hpp>

#include "scripting/VXLuaEnvironment.h"

void registerEngineEnumGlobals(VXLuaEnvironment& environment) {
  static const struct {
    const char* name;
    int value;
  } kGlobals[] = {
      {"PHYSICS_TYPE_NONE", PHYSICS_TYPE_NONE},
      {"PHYSICS_TYPE_STATIC_BOX", PHYSICS_TYPE_STATIC_BOX},
      {"PHYSICS_TYPE_STATIC_MODEL_COLLIDERS", PHYSICS_TYPE_STATIC_MODEL_COLLIDERS},
      {"MeshTypeUndefined", MeshTypeUndefined},
      {"MeshTypeTerrain", MeshTypeTerrain},
      {"MeshTypeGameObject", MeshTypeGameObject},
      {"RENDER_TYPE_NONE", RENDER_TYPE_NONE},
      {"RENDER_TYPE_STATIC", RENDER_TYPE_STATIC},
      {"RENDER_TYPE_STATIC_TRANSPARENT_BUILD", RENDER_TYPE_STATIC_TRANSPARENT_BUILD},
      {"RENDER_TYPE_DYNAMIC", RENDER_TYPE_DYNAMIC},
  };
  lua_State* L = environment.state();
  for (const auto& global : kGlobals) {
    lua_pushinteger(L, global.value);
    // lua_setfield pops the integer just pushed, so each pair leaves the stack as it found it.
    lua_setfield(L, LUA_GLOBALSINDEX, global.name);
  }
}
