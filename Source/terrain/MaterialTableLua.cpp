#include <lua.hpp>

#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/MaterialTable.h"

namespace {

struct BuildCall {
  MaterialTable* table;
  const LuaRef* array;
};

// Runs under lua_cpcall, so that an entry that cannot be read becomes an error of this call
// instead of an unprotected error that ends the process.
int buildProtected(lua_State* L) {
  auto* call = static_cast<BuildCall*>(lua_touserdata(L, 1));
  call->array->push(L);
  call->table->buildFromLuaArray(L, -1);
  return 0;
}

}  // namespace

MaterialTable::MaterialTable(VXLuaEnvironment& environment) {
  VXLuaModule* module = environment.getModule("common/material");
  LuaRef array = module->callFunction("materials");
  lua_State* L = environment.state();
  const int top = lua_gettop(L);
  BuildCall call{this, &array};
  if (lua_cpcall(L, &buildProtected, &call) != 0) {
    std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object is not a string)";
    lua_settop(L, top);
    throw LuaException(message);
  }
  lua_settop(L, top);
}
