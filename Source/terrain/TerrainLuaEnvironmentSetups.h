#pragma once
// What the terrain subsystem adds to every script-running thread's Lua environment (main, client
// logic, internal server, globe preview): the "vxNoise" class, the engine's type constants
// (PHYSICS_TYPE_..., MeshType..., RENDER_TYPE_...) and the "TerrainFaceVert" class with the
// members every thread's scripts read: uniqueID, pos, normalizedVert, altitude, baseType and
// getExtraData, all read-only. A thread that needs more reopens the class and adds its own
// (the terrain adds basePos, fillObjectType and the rest; the globe preview makes its members
// writable and adds material).
//
// Call once at start-up, before the first environment is built (the application does, and so
// does any program that runs scripts against the terrain); from then on the construction of every
// VXLuaEnvironment, on any thread, runs these with the scripting host's own additions
// (scripting/LuaEnvironmentSetups.h). Further calls change nothing. Thread-safe.
void registerTerrainLuaEnvironmentSetups();
