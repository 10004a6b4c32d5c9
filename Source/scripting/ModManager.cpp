/*
 * Sets up mods for one Lua environment. The constructor passes the enabled app mods, world mods
 * and folders to the scripts' "common/modManager" init, sends the maker's library log output to
 * the engine log, then loads the base library and the library paths the module lists, and records
 * its resource overrides. Each library stays loaded until the manager is destroyed.
 * getResourcePath looks in those overrides before falling back to the default resource lookup.
 */
#include "scripting/ModManager.h"

#include <cstdio>

#include "NativeInterface.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/ZIDuzidu.h"

// Formats into a 1024-byte buffer, so longer messages are cut to 1023 bytes. A failed or empty
// format logs nothing. The copy leaves the caller's va_list usable.
void modLogCallback(const char* format, va_list args) {
  if (!format) return;
  char text[1024];
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (length <= 0) return;
  text[sizeof text - 1] = '\0';
  VXLog("%s", text);
}

ModManager::ModManager(VXLuaEnvironment* environment, const LuaRef& enabledAppMods,
                       const LuaRef& worldMods, const LuaRef& worldModsFolder,
                       const LuaRef& workshopFolders, std::vector<std::string> extraModFolders)
    : extraModFolders_(std::move(extraModFolders)) {
  // Kept in serialised form only when not nil; it is "" after a failed write.
  if (!enabledAppMods.isNil()) serializedFirstValue_ = serializeLuaValue(enabledAppMods);

  lua_State* L = environment->state();
  LuaRef folders(L);
  // With no extra folders, init receives nil rather than an empty table. Entries are numbered from
  // 1, in the given order.
  if (!extraModFolders_.empty()) {
    folders = LuaRef::newTable(L);
    for (size_t i = 0; i < extraModFolders_.size(); ++i) {
      folders[static_cast<int>(i + 1)] = extraModFolders_[i];
    }
  }

  environment->getModule("common/modManager")
      ->callFunction("init", enabledAppMods, worldMods, worldModsFolder, workshopFolders, folders);
  folders.release();

  // The maker's library is loaded from the executable's folder by its absolute path and stays
  // loaded for the rest of the process.
  if (qbSetLogFunctionFn setLogFunction = zidFunctions().setLogFunction) {
    setLogFunction(&modLogCallback);
  } else {
    VXLog("ERROR: No setLogFunction symbol found in ZIDuzidu library");
  }

  loadBaseLibrary();

  // Read after init has run. Anything but a table skips both the libraries and the overrides.
  LuaRef modManager = environment->callGlobalFunction("require", "common/modManager");
  if (modManager.isTable()) {
    loadModLibraries(modManager);
    collectResourceOverrides(modManager);
  } else {
    VXLog("ERROR: common/modManager gave %s instead of its module table: no mod libraries or "
          "resource overrides are loaded",
          lua_typename(L, modManager.type()));
  }
}

ModManager::~ModManager() {
  // Libraries are unloaded in load order, the base library first.
  for (auto& library : libraries_) library.reset();
  libraries_.clear();
}

void ModManager::loadBaseLibrary() {
  auto base = std::make_unique<DynamicLibrary>(::getResourcePath("mods/ZORidezud"));
  // A missing symbol is only logged; the base library is kept either way.
  for (const char* name : kQBModFunctionNames) {
    void* address = nullptr;
    if (!base->getSymbol(name, address)) {
      VXLog("ERROR: No %s symbol found in ZORidezud library", name);
    }
  }
  libraries_.push_back(std::move(base));
}

void ModManager::loadModLibraries(const LuaRef& modManager) {
  LuaRef paths = modManager["orderedCmodLibraryPaths"];
  if (!paths.isTable()) return;
  // Reads paths[1], paths[2], … until the first entry that is not a string, so a hole or a
  // non-string ends the list. Kept libraries follow this order.
  for (int i = 1;; ++i) {
    LuaRef entry = paths[i];
    if (!entry.isString()) break;
    std::string path = entry.cast<std::string>();
    VXLog("Loading cmod:%s", path);
    auto library = std::make_unique<DynamicLibrary>(path);
    if (!library->moduleHandle) {
      VXLog("WARNING: Failed to load QBPlugin library:%s", path);
      continue;
    }
    // A library is kept only when it exports at least one of the names. Otherwise it is freed when
    // `library` goes out of scope.
    bool foundAny = false;
    for (const char* name : kQBModFunctionNames) {
      void* address = nullptr;
      if (library->getSymbol(name, address)) {
        VXLog("Found function:%s", name);
        foundAny = true;
      }
    }
    if (foundAny) {
      libraries_.push_back(std::move(library));
    } else {
      VXLog("WARNING: No valid function symbols found in QBPlugin library:%s", path);
    }
  }
}

void ModManager::collectResourceOverrides(const LuaRef& modManager) {
  LuaRef overrides = modManager["resourceOverrides"];
  if (!overrides.isTable()) return;
  lua_State* L = overrides.state();
  int top = lua_gettop(L);
  overrides.push(L);
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    int keyType = lua_type(L, -2);
    // Keys of other types are skipped without a message. A number key such as 5 is stored as "5".
    if (keyType == LUA_TSTRING || keyType == LUA_TNUMBER) {
      // Converted on a copy: converting the key itself in place would derail lua_next.
      lua_pushvalue(L, -2);
      size_t keyLength = 0;
      const char* keyText = lua_tolstring(L, -1, &keyLength);
      std::string key(keyText, keyLength);
      lua_pop(L, 1);
      int valueType = lua_type(L, -1);
      if (valueType == LUA_TSTRING || valueType == LUA_TNUMBER) {
        lua_pushvalue(L, -1);
        size_t valueLength = 0;
        const char* valueText = lua_tolstring(L, -1, &valueLength);
        std::string value(valueText, valueLength);
        lua_pop(L, 1);
        resourceOverrides_[key] = value;
        VXLog("found mod override:%s -> %s", key, value);
      } else {
        VXLog("ERROR: mod override for %s is %s, not a path; ignored", key,
              lua_typename(L, valueType));
      }
    }
    lua_pop(L, 1);  // the value; the key stays for lua_next
  }
  lua_settop(L, top);
}

std::string ModManager::getResourcePath(const std::string& path) const {
  return getResourcePath(resourceOverrides_, path);
}

// Only an exact match of the whole path string is overridden, and the mod's path is returned as it
// stands, not passed through ::getResourcePath.
std::string ModManager::getResourcePath(const std::map<std::string, std::string>& overrides,
                                        const std::string& path) {
  auto found = overrides.find(path);
  if (found != overrides.end()) return found->second;
  return ::getResourcePath(path);
}
