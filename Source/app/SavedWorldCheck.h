#pragma once
// Whether a saved world's folder holds what loading it needs, checked without changing anything
// in it: "info.json" must load; the world database "worlddb" must open and hold a world record
// that decodes, with a terrain the server can build; and the server's own database "serverdb"
// must open and its table of names be readable (the server opens both). The databases are
// opened read-only and without their lock files, so not even a lock file is left behind;
// nothing is created, repaired or removed.
//
// The application asks before it requests the load of a listed world: a damaged world is then
// refused with a message the menu shows, instead of a load that cannot finish.
//
// Any thread; it touches no shared state.

#include <string>
#include <vector>

// "" when the world in `worldFolder` can be loaded; else a sentence for the player saying what
// is wrong (the details are logged with an "ERROR:" line).
std::string savedWorldProblem(const std::string& worldFolder);

// "" when every mod that the world's "config.xml" enables can be used (resolveWorldMods,
// server/WorldModResolution.h, with the save folder's "mods", `additionalSearchPaths` and
// `workshopFolders`); else a sentence for the player that names the first mod that cannot, and
// why (the server's lines are logged as the server logs them). A name that is not one path
// component ("../x", an absolute path) is refused like a missing mod. This check is not
// read-only when it lets the load go on: a mod found only among the installed workshop items is
// copied into the world's "mods" folder, as the server would copy it. A refused world's folder is
// left as it was: nothing is copied unless every mod can be had, and a copy that fails takes back
// the others and a "mods" folder made for them. A world without a readable "config.xml" enables no
// mod here (the server reads it the same way).
std::string worldModsProblem(const std::string& worldFolder, const std::vector<std::string>& additionalSearchPaths,
                             const std::vector<std::string>& workshopFolders);

// The same for a world still to be made with the mods `mods`: "" when each can be used, else a
// sentence for the player. A workshop item is copied, as the server will copy it, into a scratch
// folder of the save folder that is removed again, so that one that cannot be copied refuses the
// creation before the server is asked to make the world.
std::string newWorldModsProblem(const std::vector<std::string>& mods,
                                const std::vector<std::string>& additionalSearchPaths,
                                const std::vector<std::string>& workshopFolders);
