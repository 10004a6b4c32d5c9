#pragma once
// What the client terrain tells the logic thread that owns it, beyond the face hooks every terrain
// gives its object manager (TerrainObjectManagerHooks; on the client the attached manager is the
// client object manager, a GOM). The logic object implements this and hands itself to the terrain
// when it makes it; a terrain without an owner (tools, tests) skips the calls. Everything is
// called on the logic thread, from inside the terrain's own operations.

class ClientTerrainOwner {
 public:
  virtual ~ClientTerrainOwner() = default;
  // The terrain received its first modified face or vertex record from the server: one of the
  // conditions for the world to be shown. Called once per terrain.
  virtual void notifyOfWorldReady() = 0;
};
