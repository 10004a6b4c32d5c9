#include "scripting/VXLuaModule.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/Log.h"
#include "scripting/VXLuaEnvironment.h"

VXLuaModule::VXLuaModule(VXLuaEnvironment* environment, const std::string& path)
    : environment_(environment),
      path_(path),
      L_(environment->state()),
      tracebackHandlerRef_(environment->tracebackHandlerRef()) {
  LuaRef value = environment_->callGlobalFunction("vxrequire", path_);
  if (value.isNil()) {
    VXLog("Error, module not found:%s", path_.c_str());
    std::fflush(nullptr);
    // Other threads may be running: end without running static destructors under them.
    std::_Exit(1);
  }
  module_ = std::make_unique<VXLuaRef>(std::move(value));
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

bool VXLuaModule::beginCall(const char* name, int& top) {
  lua_State* L = state();
  if (!module_) return false;
  module_->checkThread();
  top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, tracebackHandlerRef_);
  module_->push(L);
  // Looked up on every call: scripts may replace their functions at any time.
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) {
    lua_settop(L, top);
    VXLog("Engine couldn't find expected function:%s in module:%s", name, path_.c_str());
    return false;
  }
  lua_pushvalue(L, -2);  // handler, module, function, module (the first module stays unused)
  return true;
}

LuaRef VXLuaModule::finishCall(const char* name, int argCount, int top) {
  try {
    return vxlua_detail::callWithHandler(state(), argCount, top);
  } catch (const LuaException& e) {
    VXLog("Exception calling lua function %s %s", name, e.what());
    throw;
  }
}
