#pragma once
// The active mods of one Lua environment, as the scripts' "common/modManager" decides them.
//
// The mod manager runs "init" of "common/modManager" with the four values and the extra mod
// folders, hooks the log of ZIDuzidu, loads the base library ZORidezud and every native mod
// library the scripts list, and keeps the resource overrides the scripts collected. Afterwards it
// is a passive holder: the terrain generator, the object managers and the particle system walk
// libraries() for native functions; resource loaders resolve paths with getResourcePath().
// It keeps no Lua reference once constructed, so it may outlive its environment.

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaRef.h"

class VXLuaEnvironment;

class ModManager {
 public:
  // The values, each possibly nil, go unchanged to "init": enabled application mods (set table),
  // world mods (set table), the world's "mods" folder, workshop item folders (array). The extra
  // mod folders go as an array, or nil when there are none.
  ModManager(VXLuaEnvironment* environment, const LuaRef& enabledAppMods, const LuaRef& worldMods,
             const LuaRef& worldModsFolder, const LuaRef& workshopFolders,
             std::vector<std::string> extraModFolders);
  ~ModManager();
  ModManager(const ModManager&) = delete;
  ModManager& operator=(const ModManager&) = delete;

  // The override registered for exactly this path (bytewise, no normalisation), else the
  // resource folder path of it.
  std::string getResourcePath(const std::string& path) const;
  // The same with the override map of a mod manager (resourceOverrides()), for code on threads
  // that were handed the map rather than the manager.
  static std::string getResourcePath(const std::map<std::string, std::string>& overrides,
                                     const std::string& path);

  // ZORidezud first (also when it did not load), then the valid mod libraries in script order.
  const std::vector<std::unique_ptr<DynamicLibrary>>& libraries() const { return libraries_; }
  const std::map<std::string, std::string>& resourceOverrides() const { return resourceOverrides_; }
  // The serialised enabled application mods ("" when nil), handed to the logic thread.
  const std::string& serializedFirstValue() const { return serializedFirstValue_; }
  const std::vector<std::string>& extraModFolders() const { return extraModFolders_; }

 private:
  void loadBaseLibrary();
  void loadModLibraries(const LuaRef& modManager);
  void collectResourceOverrides(const LuaRef& modManager);

  std::map<std::string, std::string> resourceOverrides_;
  std::vector<std::unique_ptr<DynamicLibrary>> libraries_;
  std::string serializedFirstValue_;
  std::vector<std::string> extraModFolders_;
};

// The log function handed to ZIDuzidu for the native libraries: formats into 1024 bytes (at most
// 1023 characters are kept) and writes one log line on the calling thread; an empty or failed
// format writes nothing. Safe on any thread.
void modLogCallback(const char* format, va_list args);
