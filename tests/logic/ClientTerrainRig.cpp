/*
 * Builds and drives one client terrain outside the logic object. The constructor works out the
 * player position, makes the terrain with the rig's frame queue and snapshot, initialises it in
 * the shared world and, if asked, places the player. `update` hands a FrameInput to the terrain.
 * `uploadAndPublish` runs the recorded uploads on the GPU before updating, then takes the frame
 * that update published. The destructor destroys the terrain before it drains the queue.
 */
#include "ClientTerrainRig.h"

#include <algorithm>
#include <stdexcept>

#include <glm/geometric.hpp>

#include "GOMTestSupport.h"
#include "render/VulkanContext.h"

namespace client_terrain_test {

terrain_test::TestTerrainWorld& world() { return gom_test::sharedTestWorld(); }

glm::dvec3 defaultPlayerDirection() { return glm::normalize(glm::dvec3(0.31, 0.78, 0.54)); }

ClientTerrainRig::ClientTerrainRig(VulkanContext* context_, RigOptions options)
    : context(context_), snapshot(std::make_unique<PhysicsSnapshot>()) {
  // The direction is scaled by one plus the altitude, so the default unit direction with altitude
  // 0 gives a point at distance 1.
  const glm::dvec3 position = options.playerDirection * (1.0 + options.altitude);
  terrain = std::make_unique<ClientTerrain>(options.owner, context, &frames, snapshot.get(), world().seed,
                                            options.levels, position, options.startFar);
  world().init(*terrain);
  if (options.placePlayer) terrain->setPlayerInfo(position, options.altitude);
}

ClientTerrainRig::~ClientTerrainRig() {
  // The frames still queued hold buffers the terrain replaced, and only this drain releases them.
  terrain.reset();
  // Frames nobody took: their replaced buffers are released as the renderer would.
  ClientTerrainRenderData frame;
  while (frames.tryPop(frame)) {
    if (!frame.buffersToRelease.empty()) context->destroyBufferList(frame.buffersToRelease);
  }
}

void ClientTerrainRig::update(const FrameInput& input) {
  // The player position is the terrain's own stored one, and the height above terrain is always
  // 0.0.
  terrain->update(input.dt, input.worldTime, input.speedMultiplier, input.uploadInFlight, terrain->playerPosition,
                  0.0, input.detailFactor, input.decalRenderDistance, input.mapMode);
}

ClientTerrainRenderData ClientTerrainRig::uploadAndPublish(FrameInput input) {
  VkCommandBuffer commandBuffer = context->beginSingleTimeCommands();
  terrain->recordUploads(commandBuffer);
  context->endSingleTimeCommands(commandBuffer);
  // This is forced off so that the following update publishes a frame, whatever the caller passed.
  input.uploadInFlight = false;
  update(input);
  ClientTerrainRenderData frame;
  if (!frames.tryPop(frame)) throw std::logic_error("the update published no terrain frame");
  return frame;
}

std::vector<TerrainFace*> ClientTerrainRig::slotFaces(int level) const {
  std::vector<TerrainFace*> faces;
  for (const auto& [id, face] : terrain->facesByLevel[level]) {
    // Only faces with mesh data count; the sort puts them in ID order, whatever order the
    // container iterates in.
    if (face->hasMeshData) faces.push_back(face);
  }
  std::sort(faces.begin(), faces.end(),
            [](const TerrainFace* a, const TerrainFace* b) { return a->uniqueID < b->uniqueID; });
  return faces;
}

}  // namespace client_terrain_test
