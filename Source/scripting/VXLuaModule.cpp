#include "scripting/VXLuaModule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Log.h"
#include "scripting/VXLuaEnvironment.h"

VXLuaModule::VXLuaModule(VXLuaEnvironment* environment, const std::string& path)
    : environment_(environment),
      path_(path),
      L_(environment->state()),
      tracebackHandlerRef_(environment->tracebackHandlerRef()) {
  LuaRef value = environment_->callGlobalFunction("vxrequire", path_);
  // Every call looks its function up in the module: a chunk that returned anything but a table
  // (require gives true for a chunk that returned nothing) would fail outside a protected call.
  if (!value.isNil() && !value.isTable()) {
    VXLog("ERROR:module %s returned a %s instead of a table", path_.c_str(),
          lua_typename(L_, value.type()));
  }
  if (!value.isTable()) {
    VXLog("Error, module not found:%s", path_.c_str());
    std::fflush(nullptr);
    // Other threads may be running: end without running static destructors under them.
    std::_Exit(1);
  }
  module_ = std::make_unique<VXLuaRef>(std::move(value));
  moduleRef_ = module_->registryRef();
}

VXLuaModule::~VXLuaModule() = default;

LuaRef VXLuaModule::getField(const char* name) const {
  lua_State* L = state();
  if (!module_) return LuaRef(L);
  module_->push(L);
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  return LuaRef::popFromStack(L);
}

LuaRef VXLuaModule::callFailed(const char* name, int top) {
  lua_State* L = state();
  // Calling nil fails with this message before any script runs; the function's slot is nil too
  // unless a script error happened to read the same.
  static constexpr char kCalledNil[] = "attempt to call a nil value";
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  if (message && std::strncmp(message, kCalledNil, sizeof kCalledNil - 1) == 0) {
    lua_getfield(L, top + 2, name);
    const bool missing = lua_isnil(L, -1);
    if (missing) {
      lua_settop(L, top);
      VXLog("Engine couldn't find expected function:%s in module:%s", name, path_.c_str());
      return LuaRef(L);
    }
    lua_pop(L, 1);
  }
  std::string text = vxlua_detail::takeCallError(L, top);
  VXLog("Exception calling lua function %s %s", name, text.c_str());
  throw LuaException(std::move(text));
}
