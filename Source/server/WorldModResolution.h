#pragma once
// Where a world's enabled mods are looked for, and the resolution of one of them, in this order:
// the world's own "mods" folder, the available mods folder (the save folder's "mods"), the
// additional mod search paths, and last the storefront's installed workshop items, of which the
// folder named after the mod (its item id) is copied into the world's "mods" folder. Each step is
// logged; a mod found nowhere, or a workshop copy that fails, is logged with an "ERROR:" line
// that tells the user what to do (a half-made copy is removed first).
//
// The server world resolves every enabled mod this way before it starts its mod manager; the
// application resolves a saved world's mods the same way before it requests the load
// (app/SavedWorldCheck.h), so that a world whose mod is gone is refused in the menu instead of
// ending the program in the server.
//
// Any thread; it touches no shared state. Its lines go to the calling thread's log.

#include <string>
#include <vector>

struct WorldModFolders {
  std::string worldModsFolder;
  std::string availableModsFolder;
  std::vector<std::string> additionalSearchPaths;
  std::vector<std::string> workshopFolders;
};

struct WorldModResolution {
  enum Result { Found, NotFound, CopyFailed };
  Result result = NotFound;
  // The workshop item folder that could not be copied (CopyFailed only).
  std::string workshopFolder;
};

// Resolves the mod `name` (one path component). The world's "mods" folder is created when a
// workshop item is to be copied into it.
WorldModResolution resolveWorldMod(const std::string& name, const WorldModFolders& folders);
