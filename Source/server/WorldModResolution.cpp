// The resolution of one enabled mod of a world: found where it lies, or copied from the
// storefront's installed workshop items into the world.
#include "server/WorldModResolution.h"

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "server/ServerWorld.h"

WorldModResolution resolveWorldMod(const std::string& name, const WorldModFolders& folders) {
  const std::string worldModPath = pathByAppendingPathComponent(folders.worldModsFolder, name);
  if (fileExistsAtPath(worldModPath)) return {WorldModResolution::Found, {}};

  const std::string availablePath = pathByAppendingPathComponent(folders.availableModsFolder, name);
  VXLog("Mod %s not found in world directory, checking available mods directory:%s", name, availablePath);
  if (fileExistsAtPath(availablePath)) return {WorldModResolution::Found, {}};

  for (const std::string& searchPath : folders.additionalSearchPaths) {
    const std::string candidate = pathByAppendingPathComponent(searchPath, name);
    VXLog("Checking additionalSearchPath:%s", candidate);
    if (fileExistsAtPath(candidate)) return {WorldModResolution::Found, {}};
  }

  VXLog("Not found in mods directory:%s checking installed Steam Workshop mods", availablePath);
  for (const std::string& folder : folders.workshopFolders) {
    VXLog("Found Steam mod:%s", folder);
    if (fileNameFromPath(folder) != name) continue;
    createDirectoriesIfNeededForDirPath(folders.worldModsFolder);
    if (copyFileOrDir(folder, worldModPath)) {
      VXLog("Sucessfuly installed mod:%s", name);
      return {WorldModResolution::Found, {}};
    }
    VXLog("ERROR: Failed to copy mod from steam workshop path:%s. You can put it in the available mods "
          "directory and restart the server, remove it from enabledMods in world config.xml, or install it "
          "manually at:%s",
          folder, worldModPath);
    // A half-copied mod would be taken for the whole one at the next start.
    if (isDirectoryAtPath(worldModPath)) {
      removeDirectory(worldModPath);
    } else {
      removeFile(worldModPath);
    }
    return {WorldModResolution::CopyFailed, folder};
  }

  VXLog("ERROR: Failed to find mod:%s. You can put it in the available mods directory (%s) and restart the "
        "server, remove it from enabledMods in world config.xml, or install it manually at:%s",
        name, folders.availableModsFolder, worldModPath);
  VXLog("You may simply be able to subscribe to the missing mod at:%s%s", ServerWorld::kWorkshopItemPageAddress,
        name);
  return {WorldModResolution::NotFound, {}};
}
