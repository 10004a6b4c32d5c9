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
  // Loads the module through the scripts' "vxrequire". A module that cannot be loaded logs
  // "Error, module not found:%s" and ends the process with exit code 1.
  VXLuaModule(VXLuaEnvironment* environment, const std::string& path);
  ~VXLuaModule();
  VXLuaModule(const VXLuaModule&) = delete;
  VXLuaModule& operator=(const VXLuaModule&) = delete;

  // module[name] with ordinary indexing; nil when absent. Thread-checked.
  LuaRef getField(const char* name) const;
  LuaRef getField(const std::string& name) const { return getField(name.c_str()); }

  template <class... A>
  LuaRef callFunction(const char* name, const A&... args) {
    int top = 0;
    if (!beginCall(name, top)) return LuaRef(state());
    try {
      (vxbind::pushArg(state(), args), ...);
    } catch (...) {
      lua_settop(state(), top);
      throw;
    }
    return finishCall(name, static_cast<int>(sizeof...(A)) + 1, top);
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
  // Pushes the function and the module (true), or logs the missing function (false).
  bool beginCall(const char* name, int& top);
  LuaRef finishCall(const char* name, int argCount, int top);

  VXLuaEnvironment* environment_;
  std::unique_ptr<VXLuaRef> module_;
  std::string path_;
  lua_State* L_;
  int tracebackHandlerRef_;
};
