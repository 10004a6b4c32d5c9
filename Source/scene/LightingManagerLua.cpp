// The script class "LightingManager": the list of names, and the adapters that check what the
// scripts hand in.
#include <cmath>

#include "render/RenderTarget.h"
#include "scene/LightingManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

namespace {
bool finite(const glm::dvec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A light whose position or colour is not finite would poison the distance sort: refused as an
// argument error (arguments counted with the object as 1).
void addLight(LightingManager* manager, uint64_t objectID, glm::dvec3 position, glm::dvec3 colour) {
  if (!finite(position)) throw vxbind::LuaArgError(3, "addLightForObject: the position must be finite");
  if (!finite(colour)) throw vxbind::LuaArgError(4, "addLightForObject: the colour must be finite");
  manager->addLightForObject(objectID, position, glm::vec3(colour));
}
void removeLight(LightingManager* manager, uint64_t objectID) { manager->removeLightForObject(objectID); }
RenderTarget* ssaoTarget(LightingManager* manager) { return manager->ssaoRenderTarget(); }
}  // namespace

void LightingManager::registerLua(VXLuaEnvironment* luaEnvironment) {
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<LightingManager>("LightingManager")
      .addFunction("addLightForObject", &addLight)
      .addFunction("removeLightForObject", &removeLight)
      .addProperty("ssaoRenderTarget", &ssaoTarget)
      .endClass();
  if (VXLuaModule* module = luaEnvironment->getModule("mainThread/lightManager")) {
    module->callFunction("setBridge", this);
  }
}
