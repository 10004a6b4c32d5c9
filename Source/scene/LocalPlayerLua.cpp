// The script class "LocalPlayer": the list of names, then nothing else; the adapters are members
// and the callback property helper.
#include "scene/LocalPlayer.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace {
glm::dvec3 posOf(LocalPlayer* player) { return player->pos; }
glm::dvec3 normalizedPosOf(LocalPlayer* player) { return player->normalizedPos; }
void setPosOf(LocalPlayer* player, glm::dvec3 value) { player->setPos(value); }
}  // namespace

void LocalPlayer::registerLuaClass(lua_State* L) {
  using Update = LuaCallbackProperty<LocalPlayer, &LocalPlayer::updateFunction>;
  vxbind::getGlobalNamespace(L)
      .beginClass<LocalPlayer>("LocalPlayer")
      .addProperty("pos", &posOf, &setPosOf)
      .addProperty("normalizedPos", &normalizedPosOf)
      .addProperty("playerHeightMeters", &LocalPlayer::playerHeightMeters)
      .addFunction("snapPos", &LocalPlayer::snapPos)
      .addProperty("approximateHeightAboveTerrain", &LocalPlayer::approximateHeightAboveTerrain)
      .addProperty("rotationMatrix", &LocalPlayer::rotationMatrix)
      .addProperty("update", &Update::get, &Update::set)
      .endClass();
}
