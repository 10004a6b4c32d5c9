// The files a remote world's client needs before it loads: the world's mods, the terrain's
// pre-generation cache and the type map, fetched from the server's file server into the world's
// folder of the save tree.
#include <utility>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "logic/FileDownloader.h"
#include "logic/Logic.h"
#include "logic/ModApprovals.h"
#include "terrain/TerrainPreGenVert.h"

namespace {

// Strips spaces, tabs and carriage returns from both ends; text made only of these gives "". For
// example, " 1.2\r" gives "1.2".
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The version a mod folder's data file states ("" when it states none), or false when the folder
// holds no data file.
bool modFolderVersion(const std::string& folder, std::string& version) {
  const std::string infoPath = pathByAppendingPathComponent(folder, "modInfo.txt");
  if (!fileExistsAtPath(infoPath)) return false;
  version.clear();
  // Each line is read as "key = value". Blank lines, lines starting with '#' and lines without '='
  // are skipped, and the last "version" line wins. For example, "version = 2.0" sets version to
  // "2.0".
  for (const std::string& rawLine : splitString(getFileContents(infoPath), '\n')) {
    const std::string line = trimmed(rawLine);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (trimmed(line.substr(0, equals)) == "version") version = trimmed(line.substr(equals + 1));
  }
  return true;
}

}  // namespace

// The receiver takes the payload, or freeLogicOutputPayload frees it if the message is dropped.
void Logic::postLoadState(const std::string& label, int32_t index, int32_t total) {
  auto* state = new LoadStateUpdate;
  state->label = label;
  state->index = index;
  state->total = total;
  postOutput(LOGIC_OUTPUT_LOAD_STATE, state);
}

// Runs in order: the mods, then the terrain cache, then the type map. It ends in exactly one of
// three ways: a join refusal, LOGIC_OUTPUT_READY_TO_LOAD_WORLD followed by prepareAnnouncedWorld,
// or, once cancelled, a return with no output.
void Logic::downloadServerFiles(const std::vector<ModNameAndVersion>& installedMods) {
  // Cancelled when the logic object goes: the player left, and nothing is to be reported.
  auto cancelled = [this] {
    if (!downloadCancellation->cancelled()) return false;
    VXLog("The downloads of the server's files were cancelled");
    return true;
  };
  auto worldPath = [this](const std::string& subPath) { return getPlayerWorldPath(playerID, worldID, subPath); };
  if (!fileDownloader) {
    VXLog("ERROR:The server announced no file server: its files cannot be downloaded");
    refuseJoin("The server does not share its files.");
    return;
  }

  // What is needed.
  const std::string cachePath = worldPath("terrainPreGenCache");
  // Only a cache of exactly kPreGenCacheSize bytes is reused; a file of any other size is fetched
  // again.
  const bool cacheNeeded = fileSizeAtPath(cachePath) != static_cast<int64_t>(kPreGenCacheSize);
  const std::string typeMapName = "typeMap_" + std::to_string(typeMapIndex);
  const std::string typeMapPath = worldPath(typeMapName);
  const bool typeMapNeeded = !fileExistsAtPath(typeMapPath);
  // Each installed mod with the same name and version strikes one matching entry from this copy of
  // the world's list. A world listing a mod twice therefore needs it installed twice to strike
  // both entries.
  std::vector<ModNameAndVersion> missingMods = worldMods;
  for (const ModNameAndVersion& installed : installedMods) {
    if (missingMods.empty()) break;
    for (auto it = missingMods.begin(); it != missingMods.end(); ++it) {
      if (it->name == installed.name && it->version == installed.version) {
        missingMods.erase(it);
        break;
      }
    }
  }
  // Mods whose name or version cannot be a file name are never requested; a mod whose folder in
  // the world already holds that version is not fetched again.
  const std::string modsFolder = worldPath("mods");
  for (auto it = missingMods.begin(); it != missingMods.end();) {
    std::string presentVersion;
    // An empty version is allowed; the archive's file name then leaves the version out.
    if (!isSinglePathComponent(it->name) || (!it->version.empty() && !isSinglePathComponent(it->version))) {
      VXLog("ERROR:Not downloading the server's mod \"%s\" \"%s\": its name or version is not a plain file name",
            it->name, it->version);
      it = missingMods.erase(it);
    } else if (modFolderVersion(pathByAppendingPathComponent(modsFolder, it->name), presentVersion) &&
               presentVersion == it->version) {
      VXLog("Mod %s %s is already in the world's mods folder", it->name, it->version);
      it = missingMods.erase(it);
    } else {
      ++it;
    }
  }
  // The number of progress steps. For example, with 2 mods, the cache and the type map all needed,
  // total is 4: the mods are steps 0 and 1, the cache step 2 (4 - 1 - 1) and the type map step 3.
  const int32_t total = static_cast<int32_t>(missingMods.size()) + (cacheNeeded ? 1 : 0) + (typeMapNeeded ? 1 : 0);

  // The mods: only approved archives are unpacked; the others wait for the player.
  std::vector<ModAwaitingApproval> awaitingApproval;
  if (!missingMods.empty()) {
    const std::string tmpFolder = worldPath("tmp");
    createDirectoriesIfNeededForDirPath(tmpFolder);
    const ModApprovals approvals(playerID);
    for (size_t k = 0; k < missingMods.size(); ++k) {
      const ModNameAndVersion& mod = missingMods[k];
      const std::string modFolder = pathByAppendingPathComponent(modsFolder, mod.name);
      VXLog("Downloading mod:%s %s", mod.name, mod.version);
      // For example, mod "trees" version "1.0" gives "trees_1.0.zip", and an empty version gives
      // "trees.zip".
      const std::string fileName = mod.version.empty() ? mod.name + ".zip" : mod.name + "_" + mod.version + ".zip";
      const std::string remotePath = "mods/" + fileName;
      postLoadState(remotePath, static_cast<int32_t>(k), total);
      const std::string archivePath = pathByAppendingPathComponent(tmpFolder, fileName);
      // A failed download either ends the whole function when cancelled, or skips only this mod.
      // The mod is then neither unpacked nor added to the approval list, and the other mods go on.
      if (!fileDownloader->download(remotePath, archivePath)) {
        if (cancelled()) return;
        VXLog("ERROR:Could not download remote mod from http server:%s", remotePath);
        continue;
      }
      VXLog("Successfully downloaded mod:%s", mod.name);
      const std::string sha256 = sha256OfFile(archivePath);
      if (sha256.empty()) {
        VXLog("ERROR:The downloaded mod %s could not be read: it is skipped", mod.name);
        continue;
      }
      // Approval is looked up by the archive's SHA-256, not by the mod's name or version.
      if (!approvals.isApproved(sha256)) {
        VXLog("Mod %s %s (SHA-256 %s) waits for the player's approval: it is not unpacked", mod.name,
              mod.version, sha256);
        awaitingApproval.push_back(ModAwaitingApproval{mod.name, mod.version, sha256});
        continue;
      }
      // A failed unpack is only logged; the join goes on without this mod.
      if (!unzipArchive(archivePath, modFolder)) {
        VXLog("ERROR:Could not unpack the mod %s from %s: it is skipped", mod.name, archivePath);
      }
    }
  }

  // The cache and the type map.
  if (cacheNeeded) {
    createDirectoriesIfNeededForFilePath(cachePath);
    // The cache's step comes right before the type map's when the type map is needed, and is the
    // last step otherwise.
    postLoadState("terrainPreGenCache", total - (typeMapNeeded ? 1 : 0) - 1, total);
    if (!fileDownloader->download("terrainPreGenCache", cachePath)) {
      if (cancelled()) return;
      VXLog("ERROR:Could not download pregen data from http server.");
      refuseJoin("The terrain data could not be downloaded from the server.");
      return;
    }
    // A cache of another size would stop the terrain from starting at all.
    if (fileSizeAtPath(cachePath) != static_cast<int64_t>(kPreGenCacheSize)) {
      VXLog("ERROR:The server's pregen data has %lld bytes instead of %lld: the world is not joined",
            static_cast<long long>(fileSizeAtPath(cachePath)), static_cast<long long>(kPreGenCacheSize));
      // Removed so that the wrong file does not stay in the world's folder.
      removeFile(cachePath);
      refuseJoin("The server sent terrain data that is not valid.");
      return;
    }
  }
  if (typeMapNeeded) {
    createDirectoriesIfNeededForFilePath(typeMapPath);
    postLoadState("typeMap", total - 1, total);
    if (!fileDownloader->download(typeMapName, typeMapPath)) {
      if (cancelled()) return;
      VXLog("ERROR:Could not download type map data from http server.");
      refuseJoin("The type map could not be downloaded from the server.");
      return;
    }
  }

  // Mods awaiting approval refuse the join only after the cache and the type map are in place. The
  // receiver frees the JoinRefusal.
  if (!awaitingApproval.empty()) {
    auto* refusal = new JoinRefusal;
    refusal->reason = "The server's mods run only once you approve them.";
    refusal->modsAwaitingApproval = std::move(awaitingApproval);
    postOutput(LOGIC_OUTPUT_JOIN_REFUSED, refusal);
    return;
  }
  // Posted before prepareAnnouncedWorld runs.
  postOutput(LOGIC_OUTPUT_READY_TO_LOAD_WORLD);
  prepareAnnouncedWorld();
}
