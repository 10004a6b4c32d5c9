#pragma once
// Where a world's enabled mods are looked for, and their resolution, in this order: the world's
// own "mods" folder, the available mods folder (the save folder's "mods"), the additional mod
// search paths, and last the storefront's installed workshop items, of which the folder named
// after the mod (its item id) is copied into the world's "mods" folder. Each step is logged; a mod
// found nowhere, or a workshop copy that fails, is logged with an "ERROR:" line that tells the
// user what to do.
//
// A world's mods are resolved as a whole (resolveWorldMods): every one is looked for first, and
// only when all can be had are the workshop items copied; a copy that fails takes back what the
// resolution copied before it. A refused world therefore keeps its "mods" folder as it was.
//
// The server world resolves its enabled mods this way before it starts its mod manager; the
// application resolves a saved world's mods the same way before it requests the load, and a new
// world's before it requests the creation (app/SavedWorldCheck.h), so that a world whose mod is
// gone is refused in the menu. A mod that goes in between is refused by the server with the same
// sentence (WorldOpenRefusal, server/ServerWorldInterface.h), which the menu shows.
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
  // NotAFolderName: the name is not one path component ("../x", "/abs", a control character).
  enum Result { Found, NotFound, CopyFailed, NotAFolderName };
  Result result = NotFound;
  // The mod this is about (the first one that failed, for resolveWorldMods).
  std::string name;
  // The workshop item folder that could not be copied, and what went wrong (CopyFailed only).
  std::string workshopFolder;
  std::string failure;
};

// Resolves the mod `name` alone (one path component). The world's "mods" folder is created when a
// workshop item is to be copied into it; a half-made copy is removed.
WorldModResolution resolveWorldMod(const std::string& name, const WorldModFolders& folders);

// Resolves every mod of `names`, in order: each is looked for first (a name that is not one path
// component, or a mod found nowhere, stops the resolution before anything is copied); then the
// workshop items are copied. A copy that fails removes every copy this call made, and the world's
// "mods" folder when this call made it. Found when every mod can be used.
WorldModResolution resolveWorldMods(const std::vector<std::string>& names, const WorldModFolders& folders);

// A sentence for the player about the failed resolution (not Found): the mod, shortened to fit a
// message, why it cannot be used, and what to do to `purpose` ("load the world").
std::string worldModProblem(const WorldModResolution& resolution, const WorldModFolders& folders,
                            const std::string& purpose);

// `text` as a message may show it: control characters become '?', and a text longer than
// `maxBytes` is cut (at a character's first byte) and ends with "...".
std::string shortenedForMessage(const std::string& text, size_t maxBytes = 64);
