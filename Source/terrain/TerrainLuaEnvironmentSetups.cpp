/*
 * Adds three binding setups to the scripting host once per process: the noise class, the engine
 * enum globals and a base TerrainFaceVert class. After that, every Lua environment built runs them
 * at the Bindings point.
 */
#include "terrain/TerrainLuaEnvironmentSetups.h"

#include <mutex>

#include "scripting/VXLuaEnvironment.h"
#include "terrain/EngineEnums.h"
#include "terrain/NoiseLua.h"
#include "terrain/TerrainFaceVertLua.h"

namespace {

// Only the read-only base members; the terrain's own registration reopens the class to add more.
void registerTerrainVertexBindings(VXLuaEnvironment& environment) {
  auto vertClass = registerTerrainFaceVertClass(vxbind::getGlobalNamespace(environment.state()));
  registerTerrainFaceVertUniqueID(vertClass, false);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::pos>(vertClass, "pos", false);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::normalizedVert>(vertClass,
                                                                          "normalizedVert", false);
  registerTerrainFaceVertAltitude(vertClass, false);
  registerTerrainFaceVertIntProperty<&TerrainFaceVert::baseType>(vertClass, "baseType", false);
  registerTerrainFaceVertGetExtraData(vertClass).endClass();
}

}  // namespace

void registerTerrainLuaEnvironmentSetups() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register the three setups a single time.
  std::call_once(once, [] {
    addLuaEnvironmentSetup(LuaSetupPoint::Bindings, &registerNoiseClass);
    addLuaEnvironmentSetup(LuaSetupPoint::Bindings, &registerEngineEnumGlobals);
    addLuaEnvironmentSetup(LuaSetupPoint::Bindings, &registerTerrainVertexBindings);
  });
}
