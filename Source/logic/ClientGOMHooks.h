#pragma once
// What the client object manager (ClientGOM) asks of the two objects beside it on the logic
// thread: its owner (the logic object, which talks to the server and keeps the animation buffers)
// and the client terrain (modified-face records, the camera's height influences and the faces
// whose terrain decals must be rebuilt).
//
// The logic object implements ClientGOMOwner and is handed to the manager's constructor. The
// client terrain implements ClientGOMTerrain; whoever links the client world sets the manager's
// `terrainHooks` to it after both are made. While that pointer is null the manager skips these
// calls: no modified faces are known, and height influences and decal rebuilds go nowhere.
//
// Threads: every call comes from the logic thread, inside the manager's operations; an
// implementation may assume it runs on the thread that owns the client world.

#include <cstddef>
#include <cstdint>

#include <glm/vec3.hpp>

struct ClientModifiedFace;
struct TerrainFace;

class ClientGOMOwner {
 public:
  virtual ~ClientGOMOwner() = default;

  // Sends one client message (a CLIENT_DATA_TYPE_* code) with `length` bytes of body, which are
  // copied before the call returns.
  virtual void sendToServer(uint8_t type, const void* bytes, size_t length) = 0;
  // The manager counted the last reply to its face-object requests: the owner decides whether the
  // world can be shown now.
  virtual void notifyOfWorldReady() = 0;
  // An object with a skinned model was unloaded: its animation state goes.
  virtual void removeObjectFromAnimationBuffers(uint64_t objectID) = 0;
};

class ClientGOMTerrain {
 public:
  virtual ~ClientGOMTerrain() = default;

  // The terrain's modified-face record of a face (removed-transient mask, stored object ids,
  // shared state), or null when the server sent none. The record stays valid until the terrain
  // next applies server data.
  virtual const ClientModifiedFace* modifiedFaceForID(uint64_t faceID) = 0;
  // A static object of a camera-height type stands at `pos` on `face`: the camera keeps above it.
  virtual void addObjectHeightInfluence(const glm::dvec3& pos, TerrainFace* face) = 0;
  // The face's terrain decals must be rebuilt (decal blockers changed near it).
  virtual void addDecalRebuildFaceID(uint64_t faceID) = 0;
};
