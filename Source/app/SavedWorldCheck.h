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

// "" when the world in `worldFolder` can be loaded; else a sentence for the player saying what
// is wrong (the details are logged with an "ERROR:" line).
std::string savedWorldProblem(const std::string& worldFolder);
