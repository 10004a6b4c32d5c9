// The enabled application mods: "enabledAppMods.xml", its one-time migration from the
// application database, and the scripts' two functions.
#include "app/Controller.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

constexpr const char* kEnabledAppModsFile = "enabledAppMods.xml";
constexpr const char* kLegacyKey = "enabledMods";

// The legacy key as the database stores it: the serialised Lua string.
std::string legacyKeyBytes(lua_State* L) { return serializeLuaValue(LuaRef(L, kLegacyKey)); }

}  // namespace

// Runs only while neither the XML file nor a ".tmp" file exists. It keeps each legacy key whose
// value is truthy and whose name passes checkModName, then writes the file. A missing database
// entry still produces an empty file, so later calls return at the first check.
void Controller::migrateEnabledAppMods() {
  const std::string path = getSavePath(kEnabledAppModsFile);
  // A left-over ".tmp" file is a complete write that the reader takes up.
  const std::string temporary = path + ".tmp";
  // A ".tmp" path that is a directory does not count, so migration goes ahead.
  if (fileExistsAtPath(path) || (fileExistsAtPath(temporary) && !isDirectoryAtPath(temporary))) return;
  lua_State* L = luaEnvironment->state();
  const std::string key = legacyKeyBytes(L);
  EnabledAppModsConfig record;
  const std::string stored = appDatabase->dataForKey(key);
  LuaRef legacy(L);
  if (!stored.empty()) deserializeLuaValue(legacy, stored);
  if (legacy.isTable()) {
    legacy.push();
    lua_pushnil(L);
    // After the first nil key, the table is at -2; lua_next pops the old key and pushes the next
    // key and its value.
    while (lua_next(L, -2) != 0) {
      // key at -2, value at -1; a number key's text is Lua's own (3 -> "3").
      const int keyType = lua_type(L, -2);
      const bool enabled = lua_toboolean(L, -1) != 0;
      // nil and false values, and keys that are neither strings nor numbers, are skipped; a value
      // such as 0 still counts as enabled.
      if ((keyType == LUA_TSTRING || keyType == LUA_TNUMBER) && enabled) {
        // The key is converted from a copy, because lua_tolstring on the key itself would turn a
        // number key into a string and break lua_next.
        lua_pushvalue(L, -2);
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        std::string name(text, length);
        lua_pop(L, 1);
        if (checkModName(name, "Migrating the enabled app mods")) record.enabledAppMods.insert(name);
      }
      // Pops only the value and leaves the key on the stack for the next lua_next call.
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  if (saveEnabledAppModsConfig(record, path)) {
    // The database entry is removed only after the file was saved, so a failed write keeps the old
    // list.
    if (!stored.empty()) appDatabase->removeDataForKey(key);
    return;
  }
  VXLog("ERROR:Failed to migrate enabled app mod list");
  // Removing the file lets the next load try the migration again.
  removeFile(path);
}

LuaRef Controller::loadEnabledAppMods() {
  migrateEnabledAppMods();
  lua_State* L = luaEnvironment->state();
  enabledAppMods.clear();
  EnabledAppModsConfig record;
  if (loadEnabledAppModsConfig(record, getSavePath(kEnabledAppModsFile))) {
    for (const std::string& name : record.enabledAppMods) {
      if (checkModName(name, "Reading enabledAppMods.xml")) enabledAppMods.insert(name);
    }
  }
  // An empty set gives the scripts an empty reference instead of an empty table.
  if (enabledAppMods.empty()) return LuaRef(L);
  LuaRef set = LuaRef::newTable(L);
  // For example, {"a", "b"} becomes {a = true, b = true}.
  for (const std::string& name : enabledAppMods) set[name] = true;
  return set;
}

void Controller::changeAppModEnabled(const std::string& modName, bool enabled) {
  if (!checkModName(modName, "changeAppModEnabled")) return;
  const bool present = enabledAppMods.count(modName) > 0;
  // Enabling a mod that is already enabled, or disabling one that is not, returns without
  // rewriting the file.
  if (enabled == present) return;
  if (enabled) {
    enabledAppMods.insert(modName);
  } else {
    enabledAppMods.erase(modName);
  }
  EnabledAppModsConfig record;
  record.enabledAppMods = enabledAppMods;
  // The save result is ignored, so the in-memory set keeps the change even if the write fails.
  saveEnabledAppModsConfig(record, getSavePath(kEnabledAppModsFile));
}

bool Controller::appModIsEnabled(const std::string& modName) { return enabledAppMods.count(modName) > 0; }
