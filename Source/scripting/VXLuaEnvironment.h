#pragma once
// The Lua environment of one script-running thread ("MainThread", "Logic", "Server",
// "GlobeThread"): its Lua state with the engine's search path, the "VXLuaEnvironment" class and
// the "LuaEnvironment" global, the module cache, the 2 MiB serialiser buffer and the script
// helpers (serialize/unserialize/vectorTag of "common/vxs", p2vec2/3/4 and p2mat3 of "common/vxm").
//
// Built and destroyed on its owning thread. Code handed only a Lua state finds the environment
// with VXLuaEnvironment::environmentForState.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "scripting/VXLuaRef.h"

class VXLuaModule;
class VXLuaEnvironment;

// Something an environment owns and destroys after its modules (the timer service).
class LuaEnvironmentService {
 public:
  virtual ~LuaEnvironmentService() = default;
};

// Registrations that later subsystems add to every environment, run during construction in the
// order they were added:
//   Bindings  - after "common/vx" and before "common/vxs" (the Database classes, fileUtils);
//   Services  - after the helpers of "common/vxs" and "common/vxm" exist (the timer service,
//               which calls environment.setTimerService).
// Add them at start-up, before the first environment is created.
enum class LuaSetupPoint { Bindings, Services };
using LuaSetupFunction = std::function<void(VXLuaEnvironment&)>;
void addLuaEnvironmentSetup(LuaSetupPoint point, LuaSetupFunction function);

class VXLuaEnvironment {
 public:
  static constexpr size_t kSerializerBufferSize = 2097152;

  VXLuaEnvironment(const std::string& scriptFolder, const std::string& name);
  ~VXLuaEnvironment();
  VXLuaEnvironment(const VXLuaEnvironment&) = delete;
  VXLuaEnvironment& operator=(const VXLuaEnvironment&) = delete;

  // The cached module of the path, loaded on first request (never null; a module that cannot be
  // loaded ends the process with exit code 1).
  VXLuaModule* getModule(const std::string& path);
  // Compiles and runs Lua text; false (logged as "Lua error %s: %s") on any error.
  bool runString(const std::string& text);
  // The first result of the global `name` called with one text argument; nil (logged) when the
  // global is nil or false or the call raised an error.
  LuaRef callGlobalFunction(const std::string& name, const std::string& argument);
  // The Lua method "log": one engine log line whose message is `text`.
  void log(const std::string& text);

  // The environment registered for L. Throws std::out_of_range for a state no environment
  // registered (a coroutine's own state, for instance).
  static VXLuaEnvironment* environmentForState(lua_State* L);
  // The environment of the state that L (its main state or one of its coroutines) belongs to, for
  // code running on that state's own thread: one registry read, no lock. Throws
  // std::out_of_range for a state no environment owns.
  static VXLuaEnvironment* environmentOfRunningState(lua_State* L);

  lua_State* state() const { return L_; }
  // Registry slot of the state's traceback handler (for the engine's hot call paths).
  int tracebackHandlerRef() const { return tracebackHandlerRef_; }
  const std::string& name() const { return name_; }
  const std::string& scriptFolder() const { return scriptFolder_; }
  unsigned char* serializerBuffer() const { return serializerBuffer_.get(); }
  VXLuaRef* serializeFunction() const { return serialize_.get(); }
  VXLuaRef* unserializeFunction() const { return unserialize_.get(); }
  VXLuaRef* vectorTagFunction() const { return vectorTag_.get(); }
  VXLuaRef* p2vec2Function() const { return p2vec2_.get(); }
  VXLuaRef* p2vec3Function() const { return p2vec3_.get(); }
  VXLuaRef* p2vec4Function() const { return p2vec4_.get(); }
  VXLuaRef* p2mat3Function() const { return p2mat3_.get(); }
  LuaEnvironmentService* timerService() const { return timerService_.get(); }
  void setTimerService(std::unique_ptr<LuaEnvironmentService> service);

 private:
  void extendSearchPath();
  void registerEnvironmentClass();

  std::string scriptFolder_;
  std::string name_;
  std::map<std::string, std::unique_ptr<VXLuaModule>> moduleCache_;
  std::unique_ptr<LuaEnvironmentService> timerService_;
  lua_State* L_ = nullptr;
  int tracebackHandlerRef_ = LUA_NOREF;
  std::unique_ptr<unsigned char[]> serializerBuffer_;
  std::unique_ptr<VXLuaRef> serialize_;
  std::unique_ptr<VXLuaRef> unserialize_;
  std::unique_ptr<VXLuaRef> vectorTag_;
  std::unique_ptr<VXLuaRef> p2vec2_;
  std::unique_ptr<VXLuaRef> p2vec3_;
  std::unique_ptr<VXLuaRef> p2vec4_;
  std::unique_ptr<VXLuaRef> p2mat3_;
};

// Writes "PANIC: unprotected error in call to Lua API (<message>)" to standard error.
int luaPanicHandler(lua_State* L);

// The process-wide map from Lua state to environment. Every access takes its mutex.
class LuaEnvironmentRegistry {
 public:
  // Insert or replace.
  void enter(lua_State* L, VXLuaEnvironment* environment);
  // Removes the entry when it still names `environment`.
  void remove(lua_State* L, VXLuaEnvironment* environment);
  // Throws std::out_of_range when L is not registered.
  VXLuaEnvironment* lookup(lua_State* L) const;

 private:
  mutable std::mutex mutex_;
  std::map<lua_State*, VXLuaEnvironment*> environments_;
};

extern LuaEnvironmentRegistry luaEnvironmentRegistry;
