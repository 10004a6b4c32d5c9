/*
 * Queues the host's own setup functions for every Lua environment: three binding registrations
 * and, at the Services point, the timer service.
 */
#include "scripting/LuaEnvironmentSetups.h"

#include <mutex>

#include "scripting/DatabaseLua.h"
#include "scripting/FileUtilsLua.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaTimers.h"

void registerCoreLuaEnvironmentSetups() {
  static std::once_flag once;
  // call_once keeps repeated or concurrent calls from adding the same four setups twice.
  std::call_once(once, [] {
    addLuaEnvironmentSetup(LuaSetupPoint::Bindings, &registerDatabaseClasses);
    addLuaEnvironmentSetup(LuaSetupPoint::Bindings, &registerFileUtils);
    addLuaEnvironmentSetup(LuaSetupPoint::Bindings, &registerLuaSerializationFunctions);
    addLuaEnvironmentSetup(LuaSetupPoint::Services, &VXLuaTimers::install);
  });
}
