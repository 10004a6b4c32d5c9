#pragma once
// A client terrain for the tests and benchmarks, as the logic object makes and drives it: made
// with the caller's Vulkan context on the calling thread (which plays the main thread), initialised
// in the object tests' shared world, with the player placed; its frames go to a queue of the rig.
//
// `update` plays the logic frame's call; `uploadAndPublish` plays the logic thread's upload step
// without a producer: the terrain records into a one-time command buffer that the context runs at
// once, and the next update (no upload in flight) publishes the frame, which it returns. Nothing
// here depends on the test framework.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "TestTerrains.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientTerrain.h"
#include "logic/PhysicsSnapshot.h"

namespace client_terrain_test {

// The world client terrains are initialised in (the object tests' shared world), made at first use.
terrain_test::TestTerrainWorld& world();

// Where the rigs put the player unless told otherwise: on the surface above land.
glm::dvec3 defaultPlayerDirection();

struct FrameInput {
  double dt = 1.0 / 60.0;
  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  bool uploadInFlight = false;
  // Coarser than a game's default (3 * 0.83^2.94, about 1.7), so that a test's tree stays small.
  double detailFactor = 4.0;
  double decalRenderDistance = 0.0;
  int32_t mapMode = 0;
};

struct RigOptions {
  int32_t levels = 22;
  glm::dvec3 playerDirection = defaultPlayerDirection();
  double altitude = 0.0;
  bool startFar = false;
  // Place the player (setPlayerInfo) after the initialisation.
  bool placePlayer = true;
  ClientTerrainOwner* owner = nullptr;
};

class ClientTerrainRig {
 public:
  explicit ClientTerrainRig(VulkanContext* context, RigOptions options = {});
  ~ClientTerrainRig();
  ClientTerrainRig(const ClientTerrainRig&) = delete;
  ClientTerrainRig& operator=(const ClientTerrainRig&) = delete;

  // One per-frame update with the input (the player arguments are those of the terrain).
  void update(const FrameInput& input = {});
  // Records the uploads into a one-time command buffer, waits for it, and publishes with an update
  // without an upload in flight; returns the frame it pushed (the input's uploadInFlight is
  // ignored).
  ClientTerrainRenderData uploadAndPublish(FrameInput input = {});
  // Destroys the terrain (its resources go to the deferred release).
  void destroyTerrain() { terrain.reset(); }

  // The faces of a level holding a mesh slot, by ID.
  std::vector<TerrainFace*> slotFaces(int level) const;

  VulkanContext* context;
  ThreadSafeQueue<ClientTerrainRenderData> frames;
  std::unique_ptr<PhysicsSnapshot> snapshot;
  std::unique_ptr<ClientTerrain> terrain;
};

}  // namespace client_terrain_test
