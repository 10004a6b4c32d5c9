/*
 * Serves the main-thread scripts' operations on the signed-in player's saved worlds and the mods
 * they use. Each operation on one world first turns the script's identifier into a folder through
 * worldFolder, which refuses a player or identifier that is not a plain name. The refusal is
 * logged with control characters masked by printable, and an empty folder means nothing further is
 * done. Mod names pass checkModName before they name a folder. updateMod installs a mod through
 * installModCopy, which stages the new copy and swaps it in by renames; reportModInstall turns the
 * outcome into a log line.
 */
#include "app/Controller.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "app/storefront/VXSteam.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "platform/FileSystem.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

// Text from scripts as it may appear in a log line: control characters (a line feed could fake
// a log line) become '?'.
std::string printable(const std::string& text) {
  // Only bytes below 0x20 and 0x7f are replaced; bytes from 0x80 up, such as UTF-8 text, pass
  // unchanged. Example: "a\nb" becomes "a?b".
  std::string result = text;
  for (char& c : result) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return result;
}

bool removeFileOrDirectory(const std::string& path) {
  // A link to a folder is removed as a file, so the folder it points to is not emptied.
  if (isDirectoryAtPath(path) && !isSymLinkAtPath(path)) return removeDirectory(path);
  return removeFile(path);
}

bool movePath(const std::string& from, const std::string& to) {
  if (platform::renamePath(from, to)) return true;
  // strerror(errno) is evaluated as an argument right after the failed rename, before the logging
  // runs.
  VXLog("ERROR:Failed to move %s to %s - %s", from, to, std::strerror(errno));
  return false;
}

// DestinationBusy covers a leftover that cannot be cleared and every failed move; each of those is
// logged where it fails.
enum class ModInstall { Installed, DestinationBusy, CopyFailed };

// Copies `source` to a staging folder beside `destination`, then swaps it in: the old copy is
// moved aside, the new one renamed into place, and only then is the old one deleted. A failure
// at any step leaves the old copy where it was.
ModInstall installModCopy(const std::string& source, const std::string& destination) {
  // Example: destination ".../mods/foo" stages into ".../mods/.foo.installing" and moves the old
  // copy to ".../mods/.foo.previous", all in the same folder as the destination.
  const std::string folder = pathByRemovingLastPathComponent(destination);
  const std::string name = fileNameFromPath(destination);
  const std::string staging = pathByAppendingPathComponent(folder, "." + name + ".installing");
  const std::string previous = pathByAppendingPathComponent(folder, "." + name + ".previous");

  // Leftovers of an interrupted install are cleared first. The second check catches a removal that
  // did not work, since removeFileOrDirectory's result is not used here.
  for (const std::string& leftover : {staging, previous}) {
    if (fileExistsAtPath(leftover)) removeFileOrDirectory(leftover);
    if (fileExistsAtPath(leftover)) {
      VXLog("ERROR:Failed to clear the left-over folder %s before installing a mod", leftover);
      return ModInstall::DestinationBusy;
    }
  }
  // A partial staging copy is removed; the destination has not been touched yet.
  if (!copyFileOrDir(source, staging)) {
    removeFileOrDirectory(staging);
    return ModInstall::CopyFailed;
  }
  const bool hadOldCopy = fileExistsAtPath(destination);
  // When the old copy cannot be moved aside, the new one is discarded and the old one stays in
  // place.
  if (hadOldCopy && !movePath(destination, previous)) {
    removeFileOrDirectory(staging);
    return ModInstall::DestinationBusy;
  }
  if (!movePath(staging, destination)) {
    // Puts the old copy back when the new one cannot be renamed into place.
    if (hadOldCopy) movePath(previous, destination);
    removeFileOrDirectory(staging);
    return ModInstall::DestinationBusy;
  }
  // The new copy is already in place, so a failure to delete the old one is only a warning; the
  // next install clears it as a leftover.
  if (hadOldCopy && !removeFileOrDirectory(previous)) {
    VXLog("WARNING: the previous copy of the mod stays at %s", previous);
  }
  return ModInstall::Installed;
}

}  // namespace

bool checkModName(const std::string& modName, const char* operation) {
  if (isSinglePathComponent(modName)) return true;
  VXLog("ERROR:%s refused the mod name \"%s\": not a single folder name", operation,
        printable(modName));
  return false;
}

std::string Controller::worldsFolder() const {
  // playerID is not checked here; both callers check it with isSinglePathComponent first.
  return getSavePath("players/" + playerID + "/worlds");
}

std::string Controller::worldFolder(const std::string& worldID, const char* operation) const {
  // Both the player and the world identifier become path components, so both are checked, and
  // callers stop on the empty result.
  if (!isSinglePathComponent(playerID)) {
    VXLog("ERROR:%s has no signed-in player whose worlds it could use", operation);
    return std::string();
  }
  if (!isWorldIdentifier(worldID)) {
    VXLog("ERROR:%s refused the world identifier \"%s\": not 40 lower-case hexadecimal digits",
          operation, printable(worldID));
    return std::string();
  }
  return getPlayerWorldPath(playerID, worldID, "");
}

LuaRef Controller::getWorldList() {
  lua_State* L = luaEnvironment->state();
  LuaRef list = LuaRef::newTable(L);
  // Without a valid player the result is an empty table, not nil.
  if (!isSinglePathComponent(playerID)) return list;
  int next = 1;
  for (const std::string& name : getDirectoryContents(worldsFolder())) {
    const std::string folder = getPlayerWorldPath(playerID, name, "");
    // Only worlds that the other world operations accept are listed, so that every listed world
    // can be renamed, deleted and configured.
    if (!isWorldIdentifier(name)) {
      if (isDirectoryAtPath(folder)) {
        VXLog("ERROR:getWorldList skipped the folder \"%s\": not a world identifier",
              printable(name));
      }
      continue;
    }
    // A folder without "serverdb" is not listed, whatever its info.json says.
    if (!fileExistsAtPath(pathByAppendingPathComponent(folder, "serverdb"))) continue;
    WorldConfigurationJSONLuaData entry;
    entry.id = name;
    entry.path = folder;
    ServerWorldInfoSaveData info;
    if (!loadWorldInfo(info, pathByAppendingPathComponent(folder, "info.json"))) {
      // A world whose info.json cannot be read is still listed, with its identifier as its name.
      entry.name = name;
      entry.seed = "unnknown seed";
      entry.lastPlayedVersion = "unknown";
    } else if (info.versionCompatibilityIndex == 2) {
      entry.name = info.worldName;
      entry.seed = info.seed;
      entry.creationTime = info.creationTime;
      entry.lastPlayedTime = info.lastPlayedTime;
      entry.lastPlayedVersion = info.lastPlayedVersion;
      entry.worldTime = info.worldTime;
    } else {
      continue;
    }
    // next counts only listed worlds, so the table has no gaps.
    list[next++] = entry;
  }
  return list;
}

bool Controller::getHasEverLoadedWorld() {
  // Unlike getWorldList, folder names are not checked as world identifiers, and a folder with only
  // "clientWorldSettingsdb" counts.
  if (!isSinglePathComponent(playerID)) return false;
  for (const std::string& name : getDirectoryContents(worldsFolder())) {
    const std::string folder = getPlayerWorldPath(playerID, name, "");
    if (fileExistsAtPath(pathByAppendingPathComponent(folder, "serverdb")) ||
        fileExistsAtPath(pathByAppendingPathComponent(folder, "clientWorldSettingsdb"))) {
      return true;
    }
  }
  return false;
}

void Controller::renameWorld(const std::string& worldID, const std::string& newName) {
  const std::string folder = worldFolder(worldID, "renameWorld");
  if (folder.empty()) return;
  const std::string configPath = pathByAppendingPathComponent(folder, "config.xml");
  const std::string infoPath = pathByAppendingPathComponent(folder, "info.json");
  ServerWorldConfigurationData config;
  ServerWorldInfoSaveData info;
  // Both files are loaded before either is saved, so when one cannot be read neither is rewritten.
  if (!loadWorldConfig(config, configPath) || !loadWorldInfo(info, infoPath)) return;
  config.worldName = newName;
  info.worldName = newName;
  saveWorldConfig(config, configPath);
  saveWorldInfo(info, infoPath);
}

LuaRef Controller::getWorldConfigurationInfo(const std::string& worldID) {
  lua_State* L = luaEnvironment->state();
  const std::string folder = worldFolder(worldID, "getWorldConfigurationInfo");
  if (folder.empty()) return LuaRef(L);
  ServerWorldConfigurationData config;
  if (!loadWorldConfig(config, pathByAppendingPathComponent(folder, "config.xml"))) return LuaRef(L);
  WorldConfigurationXMLLuaData result;
  result.name = config.worldName;
  result.dayLength = config.dayLength;
  result.yearLength = config.yearLength;
  result.globalTimeZone = config.globalTimeZone;
  return LuaRef(L, result);
}

void Controller::deleteWorld(const std::string& worldID) {
  const std::string folder = worldFolder(worldID, "deleteWorld");
  if (folder.empty()) return;
  // Only a folder reached through a checked world identifier is removed.
  removeDirectory(folder);
}

LuaRef Controller::getEnabledModListFromConfig(const std::string& worldID) {
  lua_State* L = luaEnvironment->state();
  const std::string folder = worldFolder(worldID, "getEnabledModListFromConfig");
  if (folder.empty()) return LuaRef(L);
  ServerWorldConfigurationData config;
  // An empty list gives nil, the same as an unreadable file.
  if (!loadWorldConfig(config, pathByAppendingPathComponent(folder, "config.xml")) ||
      config.enabledMods.empty()) {
    return LuaRef(L);
  }
  LuaRef list = LuaRef::newTable(L);
  for (size_t i = 0; i < config.enabledMods.size(); ++i) {
    // Lua arrays start at 1, hence i + 1.
    list[static_cast<int>(i + 1)] = config.enabledMods[i];
  }
  return list;
}

std::string Controller::getWorldSavePath(const std::string& worldID, const std::string& subPath) {
  // worldFolder is called only for its checks; the path itself comes from getPlayerWorldPath with
  // the sub-path.
  if (worldFolder(worldID, "getWorldSavePath").empty()) return std::string();
  if (!isContainedSubPath(subPath)) {
    VXLog("ERROR:getWorldSavePath refused the sub-path \"%s\": it leaves the world folder",
          printable(subPath));
    return std::string();
  }
  return getPlayerWorldPath(playerID, worldID, subPath);
}

void Controller::setModEnabledForWorld(const std::string& worldID, const std::string& modName,
                                       bool enabled) {
  const std::string folder = worldFolder(worldID, "setModEnabledForWorld");
  if (folder.empty()) return;
  // A name being enabled will name a folder; disabling takes any listed name off the list.
  if (enabled && !checkModName(modName, "setModEnabledForWorld")) return;
  const std::string configPath = pathByAppendingPathComponent(folder, "config.xml");
  ServerWorldConfigurationData config;
  if (!loadWorldConfig(config, configPath)) return;
  auto found = std::find(config.enabledMods.begin(), config.enabledMods.end(), modName);
  if (enabled) {
    if (found != config.enabledMods.end()) {
      // Nothing is written when the list would not change.
      VXLog("ERROR:Attempt to enable mod already enabled:%s", printable(modName));
      return;
    }
    config.enabledMods.push_back(modName);
  } else {
    if (found == config.enabledMods.end()) {
      VXLog("ERROR:Attempt to disable mod not enabled:%s", printable(modName));
      return;
    }
    config.enabledMods.erase(found);
  }
  saveWorldConfig(config, configPath);
}

namespace {

// A busy destination was logged where it failed; a failed copy is logged here. Either way the world
// keeps its old copy, and a world that lacks a mod it lists is refused when it is next loaded.
void reportModInstall(ModInstall result, const std::string& modName,
                      const std::string& copyFailure) {
  switch (result) {
    case ModInstall::Installed:
      VXLog("Sucessfuly installed mod:%s", modName);
      return;
    case ModInstall::DestinationBusy:
      return;
    case ModInstall::CopyFailed:
      VXLog("%s", copyFailure);
      return;
  }
}

}  // namespace

void Controller::updateMod(const std::string& worldID, const std::string& modName) {
  const std::string folder = worldFolder(worldID, "updateMod");
  // A refused world or mod name returns before the mods folder is created.
  if (folder.empty() || !checkModName(modName, "updateMod")) return;
  const std::string modsFolder = pathByAppendingPathComponent(folder, "mods");
  // The folder must exist before installModCopy, which stages beside the destination, inside this
  // folder.
  createDirectoriesIfNeededForDirPath(modsFolder);
  const std::string destination = pathByAppendingPathComponent(modsFolder, modName);
  const std::string source = pathByAppendingPathComponent(getSavePath("mods"), modName);
  VXLog("Updating mod %s, attempting to install from available mods directory:%s", modName, source);

  const std::string advice =
      ". You can put it in the available mods directory and restart the server, remove it from "
      "enabledMods in world config.xml, or install it manually at:" + destination;
  // The save folder's copy is preferred; when it exists, a failed install does not fall back to
  // the workshop.
  if (fileExistsAtPath(source)) {
    reportModInstall(installModCopy(source, destination), modName,
                     "ERROR:Failed to install mod:" + modName + advice);
    return;
  }

  VXLog("Not found in mods directory:%s checking installed Steam Workshop mods", source);
  // Every workshop folder is logged as it is looked at and matched by its last path component; the
  // first match is installed.
  for (const std::string& workshopFolder : steam->workshopFolders) {
    VXLog("Found Steam mod:%s", workshopFolder);
    if (fileNameFromPath(workshopFolder) != modName) continue;
    reportModInstall(installModCopy(workshopFolder, destination), modName,
                     "ERROR:Failed to copy mod from steam workshop path:" + workshopFolder + advice);
    return;
  }
  // Reached only when neither the save folder nor any workshop folder has the mod.
  VXLog("ERROR:Failed to find mod:%s%s", modName, advice);
}
