#pragma once
// The application object: owns the main thread's components and offers the main menu's scripts
// (Lua class "Controller") the player's saved worlds and their management.
//
// The worlds live in the save folder at "players/<playerID>/worlds/<world identifier>/". A world
// folder counts as a saved world when it holds "serverdb"; "info.json" and "config.xml" are its
// records, "mods/" its installed mods. The mods a player can install are in the save folder's
// "mods/", and failing that among the storefront's installed workshop items.
//
// World identifiers and mod names that scripts hand in are used as path components only when
// they are one: a world identifier is exactly 40 lower-case hexadecimal digits, a mod name is not
// empty, not "." or "..", and holds no separator or control character. Anything else is refused
// with an "ERROR:" line and nothing is read or touched.
//
// Everything here runs on the main thread, while no world is running.

#include <memory>
#include <string>

#include "scripting/bind/LuaRef.h"

class VXLuaEnvironment;
class VXSteam;

class Controller {
 public:
  // Starts the storefront integration, takes the player's identifier from it and builds the main
  // thread's Lua environment ("MainThread", scripts from the resource folder's "scripts/") with
  // the application's Lua classes.
  Controller();
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Registers "WorldData", "WorldConfig" and "Controller" in the main thread's Lua state.
  void registerLuaClasses();

  // ---- The saved worlds (Lua methods of the same names) ----

  // A table of "WorldData" values at 1..n, one per saved world in folder listing order. A world
  // whose "info.json" cannot be read is listed with placeholder values; one whose
  // versionCompatibilityIndex is not 2 is left out. Also bound as "getMostRecentWorldID".
  LuaRef getWorldList();
  // True when any world folder holds "serverdb" or "clientWorldSettingsdb".
  bool getHasEverLoadedWorld();
  // Sets worldName in "config.xml" and "info.json", only when both can be read.
  void renameWorld(const std::string& worldID, const std::string& newName);
  // A "WorldConfig" from the world's "config.xml", or nil when it cannot be read.
  LuaRef getWorldConfigurationInfo(const std::string& worldID);
  // Removes the world folder.
  void deleteWorld(const std::string& worldID);
  // The world's enabled mods at 1..n in enabling order, or nil when there are none or
  // "config.xml" cannot be read.
  LuaRef getEnabledModListFromConfig(const std::string& worldID);
  // The world folder, followed by "/" + subPath when subPath is not empty; "" when the world
  // identifier is refused or subPath climbs out of the folder (a ".." component).
  std::string getWorldSavePath(const std::string& worldID, const std::string& subPath);
  // Appends the mod to (or removes its first entry from) the world's enabled mods in
  // "config.xml"; enabling an enabled mod or disabling one that is not enabled logs an "ERROR:"
  // line and writes nothing.
  void setModEnabledForWorld(const std::string& worldID, const std::string& modName, bool enabled);
  // Reinstalls the world's copy of a mod from the save folder's "mods/", else from the
  // storefront's install folder of that name. The new copy is staged beside the old one and
  // swapped in whole, so a failure never leaves a partial mod. When the mod is found nowhere or
  // cannot be copied, the failure is logged and the process ends (abort): the world cannot run
  // with a mod it lists but lacks.
  void updateMod(const std::string& worldID, const std::string& modName);

  // The player's identifier: the storefront user's identifier in decimal, empty when there is
  // no user. Names the player's folder below "players/" in the save folder.
  std::string playerID;
  std::unique_ptr<VXLuaEnvironment> luaEnvironment;
  std::unique_ptr<VXSteam> steam;

 private:
  // The folder of a world, or "" (logged) when the world identifier or the player is refused.
  std::string worldFolder(const std::string& worldID, const char* operation) const;
  std::string worldsFolder() const;
};
