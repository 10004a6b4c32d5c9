#pragma once
// One loaded script module of one environment, and the calls of its named functions.
//
//   VXLuaModule* module = environment.getModule("mainThread/controller");
//   module->callFunction("setBridge", this, isFirstLaunch, settings);
//   LuaRef result = module->callFunction("update", dt);
//
// callFunction(name, args...) calls module.name(module, args...) with one result under the
// traceback handler. Arguments convert as in scripting/bind/Stack.h: engine objects of bound
// classes as non-owning userdata (null: nil), uint64_t identifiers as hexadecimal text, vectors
// and matrices through the scripts' "p2vec*"/"p2mat3", LuaRef as its value.
// - a missing function logs "Engine couldn't find expected function:%s in module:%s", returns nil;
// - a script error logs "Exception calling lua function %s %s" and rethrows the LuaException.

#include <memory>
#include <string>

#include "scripting/VXLuaRef.h"

class VXLuaEnvironment;

class VXLuaModule {
 public:
  // Loads the module through the scripts' "vxrequire". A module that cannot be loaded, or whose
  // chunk returned something other than a table (or nothing), logs "Error, module not found:%s"
  // and ends the process with exit code 1.
  VXLuaModule(VXLuaEnvironment* environment, const std::string& path);
  ~VXLuaModule();
  VXLuaModule(const VXLuaModule&) = delete;
  VXLuaModule& operator=(const VXLuaModule&) = delete;

  // module[name] with ordinary indexing; nil when absent. Thread-checked.
  LuaRef getField(const char* name) const;
  LuaRef getField(const std::string& name) const { return getField(name.c_str()); }

  template <class... A>
  LuaRef callFunction(const char* name, const A&... args) {
    lua_State* L = L_;
    if (!module_) return LuaRef(L);
    module_->checkThread();
    if constexpr ((vxbind::kPushCannotThrow<A> && ...)) {
      // Nothing can leave half an argument list behind: the stack needs no mark. Below the
      // function and its arguments sit the handler and the module; both go with the result.
      constexpr int argCount = static_cast<int>(sizeof...(A)) + 1;
      lua_rawgeti(L, LUA_REGISTRYINDEX, tracebackHandlerRef_);
      lua_rawgeti(L, LUA_REGISTRYINDEX, moduleRef_);  // the module, its thread checked above
      lua_getfield(L, -1, name);
      lua_pushvalue(L, -2);
      (vxbind::pushArg(L, args), ...);
      if (lua_pcall(L, argCount, 1, -(argCount + 3)) != 0) return callFailed(name, lua_gettop(L) - 3);
      return LuaRef::takeResultAbove(L, 2);
    } else {
      const int top = lua_gettop(L);
      lua_rawgeti(L, LUA_REGISTRYINDEX, tracebackHandlerRef_);
      lua_rawgeti(L, LUA_REGISTRYINDEX, moduleRef_);  // the module, its thread checked above
      // Looked up on every call: scripts may replace their functions at any time. A missing
      // function is told apart from a script error when the call fails, off the common path.
      lua_getfield(L, -1, name);
      lua_pushvalue(L, -2);  // handler, module, function, module (the first module stays unused)
      try {
        (vxbind::pushArg(L, args), ...);
      } catch (...) {
        lua_settop(L, top);
        throw;
      }
      if (lua_pcall(L, static_cast<int>(sizeof...(A)) + 1, 1, top + 1) != 0) return callFailed(name, top);
      return LuaRef::takeResult(L, top);
    }
  }
  template <class... A>
  LuaRef callFunction(const std::string& name, const A&... args) {
    return callFunction(name.c_str(), args...);
  }

  VXLuaEnvironment* environment() const { return environment_; }
  const std::string& path() const { return path_; }
  const VXLuaRef* moduleValue() const { return module_.get(); }
  lua_State* state() const { return L_; }

 private:
  // After a failed call (the handler, the module and the error above `top`): a function that
  // was not there logs "Engine couldn't find expected function" and gives nil; any other error
  // is logged and thrown as LuaException. The stack is back at `top` either way.
  LuaRef callFailed(const char* name, int top);

  VXLuaEnvironment* environment_;
  std::unique_ptr<VXLuaRef> module_;
  std::string path_;
  lua_State* L_;
  int tracebackHandlerRef_;
  int moduleRef_ = LUA_NOREF;  // module_'s registry slot
};
