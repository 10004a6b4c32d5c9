// The resolution of a world's enabled mods: found where they lie, or copied from the storefront's
// installed workshop items into the world.
#include "server/WorldModResolution.h"

#include <algorithm>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "server/ServerWorld.h"

namespace {

// Found means usable where it lies; WorkshopItem means it still has to be copied into the world
// before use.
enum class Location { Found, WorkshopItem, NotFound };

// Looks for the mod without copying anything; `workshopFolder` is the matching workshop item.
Location locateWorldMod(const std::string& name, const WorldModFolders& folders, std::string& workshopFolder) {
  // The search stops at the first place that has an entry of that name; only its existence is
  // checked, not whether it is a directory.
  const std::string worldModPath = pathByAppendingPathComponent(folders.worldModsFolder, name);
  if (fileExistsAtPath(worldModPath)) return Location::Found;

  const std::string availablePath = pathByAppendingPathComponent(folders.availableModsFolder, name);
  VXLog("Mod %s not found in world directory, checking available mods directory:%s", name, availablePath);
  if (fileExistsAtPath(availablePath)) return Location::Found;

  // The additional search paths are tried in their given order, after the world's and the
  // available mods folders.
  for (const std::string& searchPath : folders.additionalSearchPaths) {
    const std::string candidate = pathByAppendingPathComponent(searchPath, name);
    VXLog("Checking additionalSearchPath:%s", candidate);
    if (fileExistsAtPath(candidate)) return Location::Found;
  }

  VXLog("Not found in mods directory:%s checking installed Steam Workshop mods", availablePath);
  // A workshop item matches when its folder's last path component equals the mod name; the first
  // match wins.
  for (const std::string& folder : folders.workshopFolders) {
    VXLog("Found Steam mod:%s", folder);
    if (fileNameFromPath(folder) != name) continue;
    workshopFolder = folder;
    return Location::WorkshopItem;
  }

  VXLog("ERROR: Failed to find mod:%s. You can put it in the available mods directory (%s) and restart the "
        "server, remove it from enabledMods in world config.xml, or install it manually at:%s",
        name, folders.availableModsFolder, worldModPath);
  VXLog("You may simply be able to subscribe to the missing mod at:%s%s", ServerWorld::kWorkshopItemPageAddress,
        name);
  return Location::NotFound;
}

void removeCopy(const std::string& path) {
  // A copy may be a directory or a single file; a symbolic link goes through removeFile instead of
  // being removed as a directory.
  if (isDirectoryAtPath(path) && !isSymLinkAtPath(path)) {
    removeDirectory(path);
  } else {
    removeFile(path);
  }
}

// Copies the workshop item into the world's "mods" folder (which must exist); a half-made copy is
// removed, since it would be taken for the whole one at the next start.
bool copyWorkshopItem(const std::string& name, const std::string& folder, const WorldModFolders& folders,
                      std::string& failure) {
  const std::string worldModPath = pathByAppendingPathComponent(folders.worldModsFolder, name);
  // copyFileOrDir may fill `failure` with its reason; the caller substitutes a generic one when it
  // stays empty.
  if (copyFileOrDir(folder, worldModPath, &failure)) {
    VXLog("Sucessfuly installed mod:%s", name);
    return true;
  }
  VXLog("ERROR: Failed to copy mod from steam workshop path:%s. You can put it in the available mods "
        "directory and restart the server, remove it from enabledMods in world config.xml, or install it "
        "manually at:%s",
        folder, worldModPath);
  // Removed even when the copy failed early, so nothing of a partial copy is left under the mod's
  // name.
  removeCopy(worldModPath);
  return false;
}

}  // namespace

WorldModResolution resolveWorldMod(const std::string& name, const WorldModFolders& folders) {
  // One name goes through the whole-list path, so it gets the same name check and the same
  // rollback.
  return resolveWorldMods({name}, folders);
}

WorldModResolution resolveWorldMods(const std::vector<std::string>& names, const WorldModFolders& folders) {
  // Every mod is looked for before anything is copied.
  std::vector<std::pair<std::string, std::string>> toCopy;  // name, workshop item folder
  for (const std::string& name : names) {
    // Checked before any lookup: a name like "../x" would otherwise reach outside the mods
    // folders. Nothing has been copied yet, so returning here leaves the disk as it was.
    if (!isSinglePathComponent(name)) {
      VXLog("ERROR:The enabled mod \"%s\" cannot be used: its name is not a plain folder name",
            shortenedForMessage(name, 1024));
      return {WorldModResolution::NotAFolderName, name, {}, {}};
    }
    // A name already queued for copying is skipped, so it is copied once; a repeated name that was
    // found in place is simply looked up again.
    const bool listedBefore = std::any_of(toCopy.begin(), toCopy.end(), [&](const auto& c) { return c.first == name; });
    if (listedBefore) continue;
    std::string workshopFolder;
    switch (locateWorldMod(name, folders, workshopFolder)) {
      case Location::Found:
        break;
      case Location::WorkshopItem:
        toCopy.emplace_back(name, workshopFolder);
        break;
      case Location::NotFound:
        return {WorldModResolution::NotFound, name, {}, {}};
    }
  }
  // With nothing to copy, the world's mods folder is not created.
  if (toCopy.empty()) return {WorldModResolution::Found, {}, {}, {}};

  // Read before the folder is created, so a rollback knows whether this call made it.
  const bool hadModsFolder = fileExistsAtPath(folders.worldModsFolder);
  createDirectoriesIfNeededForDirPath(folders.worldModsFolder);
  std::vector<std::string> copied;
  // Copies run in list order: for [a, b, c] with b failing, a's copy is removed and c is never
  // copied.
  for (const auto& [name, folder] : toCopy) {
    std::string failure;
    if (copyWorkshopItem(name, folder, folders, failure)) {
      copied.push_back(pathByAppendingPathComponent(folders.worldModsFolder, name));
      continue;
    }
    // The world is not used: what was copied for it goes again, and a "mods" folder made for it.
    for (const std::string& path : copied) removeCopy(path);
    // The folder goes only if this call made it and it is empty again, so anything else put there
    // is kept.
    if (!hadModsFolder && isDirectoryAtPath(folders.worldModsFolder) &&
        getDirectoryContents(folders.worldModsFolder).empty()) {
      removeDirectory(folders.worldModsFolder);
    }
    if (failure.empty()) failure = "the copy failed";
    return {WorldModResolution::CopyFailed, name, folder, failure};
  }
  return {WorldModResolution::Found, {}, {}, {}};
}

std::string worldModProblem(const WorldModResolution& resolution, const WorldModFolders& folders,
                            const std::string& purpose) {
  const std::string shown = shortenedForMessage(resolution.name);
  // A bad name gets no location advice, since no folder can be named after it.
  if (resolution.result == WorldModResolution::NotAFolderName) {
    return "This world lists the mod \"" + shown +
           "\", whose name is not a folder name, so it cannot be used. Remove it from enabledMods in the "
           "world's config.xml to " + purpose + ".";
  }
  // A name cut short would name a folder that is not the mod's.
  const std::string where =
      shown == resolution.name
          ? "at " + pathByAppendingPathComponent(folders.availableModsFolder, resolution.name)
          : "in " + folders.availableModsFolder + ", under the mod's full name,";
  if (resolution.result == WorldModResolution::CopyFailed) {
    return "This world uses the mod \"" + shown + "\", which could not be copied from the workshop item's folder " +
           resolution.workshopFolder + " into the world: " + resolution.failure + ". Put the mod's folder " + where +
           " to " + purpose + ".";
  }
  // Every additional search path is listed, so the sentence names each place that was looked in.
  std::string elsewhere;
  for (const std::string& path : folders.additionalSearchPaths) elsewhere += ", in " + path;
  return "This world uses the mod \"" + shown + "\", which was not found. Put the mod's folder " + where + " to " +
         purpose + " (mods are also looked for in the world's own mods folder" + elsewhere +
         " and among the installed workshop items).";
}

std::string shortenedForMessage(const std::string& text, size_t maxBytes) {
  std::string result = text;
  for (char& c : result) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Each byte below 0x20, and 0x7f, becomes '?' one for one, so the length is unchanged; bytes
    // of 0x80 and up are kept, so multi-byte characters survive.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  if (result.size() <= maxBytes) return result;
  // Room is left for the three dots, then the cut moves back to a character's first byte. With
  // maxBytes 64 and a 100-byte text, cut starts at 61 and the result is at most 64 bytes; with
  // maxBytes 3 or less only "..." is returned.
  size_t cut = maxBytes > 3 ? maxBytes - 3 : 0;
  // Not inside a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
  return result.substr(0, cut) + "...";
}
