/*
 * Builds and tears down one thread's Lua state and keeps the process-wide map from state to
 * environment. The constructor first prepares the state and enters the environment both in
 * luaEnvironmentRegistry and in the state's own registry. It then loads "common/vx", runs the
 * Bindings setups, fetches the "common/vxs" and "common/vxm" helpers and runs the Services setups.
 * The destructor releases all of this before closing the state.
 */
#include "scripting/VXLuaEnvironment.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "scripting/LuaEnvironmentSetups.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

LuaEnvironmentRegistry luaEnvironmentRegistry;

namespace {

// Registry key of the environment that owns a state.
const char kEnvironmentKey = 0;

struct SetupList {
  std::mutex mutex;
  std::vector<std::pair<LuaSetupPoint, LuaSetupFunction>> functions;
};

SetupList& setupList() {
  static SetupList list;
  return list;
}

// Matching functions are copied under the lock and run after it is released. A setup that calls
// addLuaEnvironmentSetup would otherwise block on the same non-recursive mutex; anything it adds
// runs only for later environments.
void runSetup(LuaSetupPoint point, VXLuaEnvironment& environment) {
  std::vector<LuaSetupFunction> toRun;
  {
    std::lock_guard lock(setupList().mutex);
    for (auto& [p, f] : setupList().functions) {
      if (p == point) toRun.push_back(f);
    }
  }
  for (auto& f : toRun) f(environment);
}

std::unique_ptr<VXLuaRef> fieldRef(VXLuaModule* module, const char* name) {
  return std::make_unique<VXLuaRef>(module->getField(name));
}

}  // namespace

void addLuaEnvironmentSetup(LuaSetupPoint point, LuaSetupFunction function) {
  std::lock_guard lock(setupList().mutex);
  setupList().functions.emplace_back(point, std::move(function));
}

int luaPanicHandler(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message ? message : "?");
  std::fflush(stderr);
  return 0;
}

void LuaEnvironmentRegistry::enter(lua_State* L, VXLuaEnvironment* environment) {
  std::lock_guard lock(mutex_);
  environments_[L] = environment;
}

void LuaEnvironmentRegistry::remove(lua_State* L, VXLuaEnvironment* environment) {
  std::lock_guard lock(mutex_);
  auto it = environments_.find(L);
  // Checking the stored pointer keeps one environment from erasing an entry that another has since
  // entered for the same state.
  if (it != environments_.end() && it->second == environment) environments_.erase(it);
}

VXLuaEnvironment* LuaEnvironmentRegistry::lookup(lua_State* L) const {
  std::lock_guard lock(mutex_);
  return environments_.at(L);
}

VXLuaEnvironment* VXLuaEnvironment::environmentForState(lua_State* L) {
  return luaEnvironmentRegistry.lookup(L);
}

VXLuaEnvironment* VXLuaEnvironment::environmentOfRunningState(lua_State* L) {
  // The key's address, pushed as light userdata, matches the slot the constructor wrote. All
  // coroutines of a state share its registry, so this works from any of them without the map's
  // mutex.
  lua_pushlightuserdata(L, const_cast<char*>(&kEnvironmentKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* environment = static_cast<VXLuaEnvironment*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (!environment) throw std::out_of_range("no Lua environment owns this Lua state");
  return environment;
}

VXLuaEnvironment::VXLuaEnvironment(const std::string& scriptFolder, const std::string& name)
    : scriptFolder_(scriptFolder),
      name_(name),
      serializerBuffer_(new unsigned char[kSerializerBufferSize]()) {
  registerCoreLuaEnvironmentSetups();
  L_ = luaL_newstate();
  if (!L_) {
    VXLog("Lua error %s: %s", name_.c_str(), "not enough memory for a Lua state");
    std::fflush(nullptr);
    // _Exit ends the process without running static destructors, after the flush above has written
    // out the logged line.
    std::_Exit(1);
  }
  lua_atpanic(L_, luaPanicHandler);
  luaL_openlibs(L_);
  vxlua_detail::pushTracebackHandler(L_);
  tracebackHandlerRef_ = luaL_ref(L_, LUA_REGISTRYINDEX);

  extendSearchPath();
  registerEnvironmentClass();
  // Both registrations come before the first script runs, so bindings called while "common/vx"
  // loads can already find this environment.
  luaEnvironmentRegistry.enter(L_, this);
  lua_pushlightuserdata(L_, const_cast<char*>(&kEnvironmentKey));
  lua_pushlightuserdata(L_, this);
  lua_rawset(L_, LUA_REGISTRYINDEX);

  runString("vx = require(\"common/vx\")");

  runSetup(LuaSetupPoint::Bindings, *this);

  VXLuaModule* vxs = getModule("common/vxs");
  serialize_ = fieldRef(vxs, "serialize");
  unserialize_ = fieldRef(vxs, "unserialize");
  vectorTag_ = fieldRef(vxs, "vectorTag");
  // The scripts receive a raw pointer to this buffer, which is why the destructor frees it only
  // after lua_close.
  vxs->callFunction("setOutputBuffer", static_cast<void*>(serializerBuffer_.get()));

  VXLuaModule* vxm = getModule("common/vxm");
  p2vec2_ = fieldRef(vxm, "p2vec2");
  p2vec3_ = fieldRef(vxm, "p2vec3");
  p2vec4_ = fieldRef(vxm, "p2vec4");
  p2mat3_ = fieldRef(vxm, "p2mat3");

  runSetup(LuaSetupPoint::Services, *this);
}

VXLuaEnvironment::~VXLuaEnvironment() {
  // The references are dropped while the state is still open, before the modules and the timer
  // service. The registry entry is removed before lua_close, so no lookup returns an environment
  // whose state is closed.
  serialize_.reset();
  unserialize_.reset();
  vectorTag_.reset();
  p2vec2_.reset();
  p2vec3_.reset();
  p2vec4_.reset();
  p2mat3_.reset();
  moduleCache_.clear();
  timerService_.reset();
  luaEnvironmentRegistry.remove(L_, this);
  lua_close(L_);
  L_ = nullptr;
  serializerBuffer_.reset();
}

// The search path is built through the API, never by running Lua text with the folder pasted
// in: the script folder first (so files in the working directory cannot stand in for the
// engine's scripts), then Lua's defaults, then "./GameResources/scripts/".
void VXLuaEnvironment::extendSearchPath() {
  lua_getfield(L_, LUA_GLOBALSINDEX, "package");
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    VXLog("Lua error %s: %s", name_.c_str(), "the package library is missing");
    return;
  }
  lua_getfield(L_, -1, "path");
  std::string defaults = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "";
  lua_pop(L_, 1);

  std::string folder = standardizePath(scriptFolder_);
  std::string path;
  // ';' separates templates and '?' is replaced by the module name: a folder holding either
  // cannot be expressed in the search path.
  if (folder.find_first_of(";?") != std::string::npos) {
    VXLog("Lua error %s: script folder cannot be used in the search path: %s", name_.c_str(),
          folder.c_str());
  } else {
    path = folder + "?.lua;";
  }
  path += defaults;
  path += ";./GameResources/scripts/?.lua";
  lua_pushlstring(L_, path.data(), path.size());
  lua_setfield(L_, -2, "path");
  lua_pop(L_, 1);
}

void VXLuaEnvironment::registerEnvironmentClass() {
  vxbind::getGlobalNamespace(L_)
      .beginClass<VXLuaEnvironment>("VXLuaEnvironment")
      .addFunction("log", &VXLuaEnvironment::log)
      .endClass();
  vxbind::setGlobal(L_, "LuaEnvironment", this);
}

VXLuaModule* VXLuaEnvironment::getModule(const std::string& path) {
  auto it = moduleCache_.find(path);
  // A cached module is returned without loading it again. The first request constructs the module,
  // which ends the process when the module cannot be loaded.
  if (it != moduleCache_.end()) return it->second.get();
  auto module = std::make_unique<VXLuaModule>(this, path);
  VXLuaModule* result = module.get();
  moduleCache_.emplace(path, std::move(module));
  return result;
}

bool VXLuaEnvironment::runString(const std::string& text) {
  int top = lua_gettop(L_);
  // The text itself serves as the chunk name in error messages. The stack goes back to its
  // starting height on both outcomes.
  int status = luaL_loadbuffer(L_, text.data(), text.size(), text.c_str());
  if (status == 0) status = lua_pcall(L_, 0, LUA_MULTRET, 0);
  if (status != 0) {
    const char* message = lua_tostring(L_, -1);
    VXLog("Lua error %s: %s", name_.c_str(), message ? message : "(error object is not a string)");
    lua_settop(L_, top);
    return false;
  }
  lua_settop(L_, top);
  return true;
}

LuaRef VXLuaEnvironment::callGlobalFunction(const std::string& name, const std::string& argument) {
  int top = lua_gettop(L_);
  lua_getfield(L_, LUA_GLOBALSINDEX, name.c_str());
  // lua_toboolean treats nil and false alike, so either one counts as a missing function and
  // yields a nil LuaRef.
  if (!lua_toboolean(L_, -1)) {
    lua_settop(L_, top);
    VXLog("Lua function not found %s:%d : %s", fileNameFromPath(__FILE__).c_str(), __LINE__,
          name.c_str());
    return LuaRef(L_);
  }
  lua_pushlstring(L_, argument.data(), argument.size());
  try {
    // Script errors arrive here as LuaException. The handler restores the stack and returns nil
    // rather than letting the exception reach the caller.
    pcallWithTraceback(L_, 1);
  } catch (const LuaException& e) {
    lua_settop(L_, top);
    VXLog("Exception calling global lua function %s:%d %s: %s", fileNameFromPath(__FILE__).c_str(),
          __LINE__, name.c_str(), e.what());
    return LuaRef(L_);
  }
  return LuaRef::popFromStack(L_);
}

// The text is passed as the argument of "%s", so a '%' written by a script is printed as is and
// not read as a format directive.
void VXLuaEnvironment::log(const std::string& text) { VXLog("%s", text.c_str()); }

void VXLuaEnvironment::setTimerService(std::unique_ptr<LuaEnvironmentService> service) {
  timerService_ = std::move(service);
}
