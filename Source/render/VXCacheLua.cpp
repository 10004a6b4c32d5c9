// The resource cache's script interface: one declarative list of names over thin adapters.
#include "render/VXCache.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

// Takes the cache as its first parameter so it binds as a method of Cache. It replaces any earlier
// offset for the name. The offset is read only when a font of that name is first loaded, so fonts
// already loaded keep their old offset.
void setFontOffset(VXCache* cache, const std::string& fontName, glm::dvec2 offset) {
  cache->fontOffsets[fontName] = offset;
}

// Passing false removes the name; removing a name that is not in the set changes nothing.
void setFontReversed(VXCache* cache, const std::string& fontName, bool reversed) {
  if (reversed) cache->reversedFonts.insert(fontName);
  else cache->reversedFonts.erase(fontName);
}

}  // namespace

void VXCache::registerLuaClasses(VXCache* cache, VXLuaEnvironment* luaEnvironment) {
  lua_State* L = luaEnvironment->state();
  vxbind::getGlobalNamespace(L)
      .beginNamespace("VX")
      .beginClass<VXCache>("Cache")
      .addFunction("getTexture", &VXCache::getTexture)
      .addFunction("getTextureAbsolute", &VXCache::getTextureAbsolute)
      .addFunction("setFontOffset", &setFontOffset)
      .addFunction("setFontReversed", &setFontReversed)
      .addFunction("cacheModel", &VXCache::cacheModel)
      .endClass()
      .beginClass<ImageTexture>("ImageTexture")
      .addProperty("size", &ImageTexture::size)
      .endClass()
      .endNamespace();
  // The scripts reach this cache through the global "VXCache".
  vxbind::setGlobal(L, "VXCache", cache);
}
