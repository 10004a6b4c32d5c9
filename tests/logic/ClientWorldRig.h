#pragma once
// A whole client world as the logic thread runs it, without the Logic around it: the real
// ClientTerrain and the real client object manager (TestClientGOM) made and linked as
// Logic::createClientWorld links them, initialised in the object tests' shared world (whose base
// native library grows transient objects on the land's faces), a real ClientPhysics, and the logic
// thread's upload producer on the caller's Vulkan context.
//
// `frame` plays the logic frame's steps from the acknowledgement on: the player handed to the
// terrain (as the logic script does), the terrain's update, the manager's frame and the upload step
// (recordClientWorldUploads). The main thread's side is the caller's: presenting frames (which
// submits and acknowledges the uploads) and `takeRendererQueues`, which takes the terrain frames and
// object snapshots as the renderers do. Made, used and destroyed on one thread, which plays both
// the main and the logic thread. Nothing here depends on the test framework.

#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>

#include "ClientGOMTestSupport.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOMRenderData.h"
#include "logic/ClientTerrain.h"
#include "logic/ClientTerrainRenderData.h"
#include "logic/PhysicsSnapshot.h"
#include "objects/Physics.h"
#include "render/AsyncTransfers.h"
#include "scripting/ModManager.h"

namespace client_world_test {

struct ClientWorldFrame {
  double dt = 1.0 / 60.0;
  // The game's factor at its default render distance: 3 * 0.83^((3 + 1.2) * 0.7).
  double detailFactor = 1.7;
  double heightAboveTerrain = 1e-6;
  // The frame's budget of animated objects (1 to 10): 5 gives a limit of 245 dynamic objects.
  int32_t animatedObjectsLevel = 5;
};

class ClientWorldRig {
 public:
  // The player stands on the unit sphere at `direction`; `levels` is the terrain's level count.
  ClientWorldRig(VulkanContext* context, const glm::dvec3& direction, int32_t levels = 22);
  ~ClientWorldRig();
  ClientWorldRig(const ClientWorldRig&) = delete;
  ClientWorldRig& operator=(const ClientWorldRig&) = delete;

  // One logic frame with the player at `position` (on or above the unit sphere). True when it
  // submitted an upload.
  bool frame(const glm::dvec3& position, const ClientWorldFrame& input = {});
  // The same without the upload step: the acknowledgement taken, the player handed to the
  // terrain, the terrain's update and the manager's frame.
  void updateOnly(const glm::dvec3& position, const ClientWorldFrame& input = {});
  // The renderers' side: every terrain frame and object snapshot queued so far is taken, and the
  // buffers they hand back are released (deferred) as the renderers release them. The number of
  // terrain frames taken.
  int takeRendererQueues();

  VulkanContext* context;
  std::unique_ptr<ModManager> modManager;
  cgom_test::RecordingOwner owner;
  ThreadSafeQueue<ClientTerrainRenderData> terrainFrames;
  ThreadSafeQueue<ClientGOMRenderData> objectSnapshots;
  PhysicsSnapshot snapshot;
  int64_t clockNanoseconds = 1'000'000'000;
  // Declared so that the producer goes first, then the manager, the physics world and the terrain.
  std::unique_ptr<ClientTerrain> terrain;
  std::unique_ptr<ClientPhysics> physics;
  std::unique_ptr<cgom_test::TestClientGOM> gom;
  std::unique_ptr<AsyncTransferProducer> uploads;
  bool uploadInFlight = false;
};

}  // namespace client_world_test
