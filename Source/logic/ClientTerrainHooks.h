#pragma once
// What the client terrain tells the logic thread that owns it, beyond the face hooks every terrain
// gives its object manager (TerrainObjectManagerHooks; on the client the attached manager is the
// client object manager, a GOM). The logic object implements this and hands itself to the terrain
// when it makes it; a terrain without an owner (tools, tests) skips the calls. Everything is
// called on the logic thread, from inside the terrain's own operations.
//
// ClientTerrainObjectHooks is what the terrain asks of the client object manager (ClientGOM
// implements it); whoever links the client world sets the terrain's `objectHooks` to it. While
// that pointer is null the terrain skips these calls: no object blocks a decal, and modification
// records change no objects.

#include <cstdint>
#include <vector>

struct ClientModifiedFace;
struct DecalBlocker;
struct TerrainFace;

class ClientTerrainOwner {
 public:
  virtual ~ClientTerrainOwner() = default;
  // The terrain received its first modified face or vertex record from the server: one of the
  // conditions for the world to be shown. Called once per terrain.
  virtual void notifyOfWorldReady() = 0;
};

class ClientTerrainObjectHooks {
 public:
  virtual ~ClientTerrainObjectHooks() = default;
  // The decal blockers of a loaded object (positions and squared radii, world units), or null when
  // the manager does not know the object. Valid until the manager next runs a script.
  virtual const std::vector<DecalBlocker>* decalBlockersForObject(uint64_t objectID) = 0;
  // Removes the face's transient objects whose index (bits 56-60 of the id) has its bit set in
  // `mask`.
  virtual void removeTransientObjectsByMask(uint64_t faceID, uint64_t mask) = 0;
  // Asks the server for the face's stored objects when one of the record's is not loaded.
  virtual void requestFaceObjectsIfNeeded(TerrainFace* face, const ClientModifiedFace& record) = 0;
};
