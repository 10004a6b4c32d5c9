/*
 * Builds a whole client world on one thread, drives it frame by frame and takes it down again. The
 * constructor makes the mod manager, terrain, physics and object manager, links each to the
 * others, and initialises them in the order physics, terrain, manager before it makes the upload
 * producer. `frame` runs `updateOnly` and then records uploads only when none is in flight, so
 * `uploadInFlight` carries over between calls. The destructor undoes the links in reverse order
 * and empties the renderer queues before and after the parts go.
 */
#include "ClientWorldRig.h"

#include <glm/geometric.hpp>

#include "GOMTestSupport.h"
#include "logic/ClientWorldInterface.h"
#include "render/VulkanContext.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/TerrainGenerator.h"

namespace client_world_test {

ClientWorldRig::ClientWorldRig(VulkanContext* context_, const glm::dvec3& direction, int32_t levels)
    : context(context_) {
  terrain_test::TestTerrainWorld& world = gom_test::sharedTestWorld();
  VXLuaEnvironment& lua = *world.world.environment;
  const LuaRef nil(lua.state());
  modManager = std::make_unique<ModManager>(&lua, nil, nil, nil, nil, std::vector<std::string>{});

  const glm::dvec3 position = glm::normalize(direction);
  terrain = std::make_unique<ClientTerrain>(nullptr, context, &terrainFrames, &snapshot, world.seed, levels,
                                            position, false);
  // The physics clock reads `clockNanoseconds` through `this` on every call, so a test moves
  // physics time by changing that field.
  physics = std::make_unique<ClientPhysics>([this] { return clockNanoseconds; });
  gom = std::make_unique<cgom_test::TestClientGOM>(&owner, context, &objectSnapshots, &snapshot, world.seed,
                                                   levels, position);
  // Linked as the logic object links a client world.
  gom->physics = physics.get();
  gom->terrain = terrain.get();
  terrain->gameObjectManager = gom.get();
  physics->gom = gom.get();
  gom->terrainHooks = terrain.get();
  terrain->objectHooks = gom.get();

  // Initialised in the logic thread's order: physics, terrain, manager.
  physics->init(&lua);
  world.init(*terrain);
  physics->setTerrain(terrain.get());
  NativeCallbackTable* table = terrain->getGenerator()->callbackTable();
  // Set before `gom->init`, so the table already names the manager when it is handed to the
  // manager's initialisation.
  table->objectManager = static_cast<GOM*>(gom.get());
  gom->init(&lua, &world.world.materials, modManager.get(), table, "", "");
  uploads = std::make_unique<AsyncTransferProducer>(context);
  terrain->setPlayerInfo(position, 0.0);
}

ClientWorldRig::~ClientWorldRig() {
  // The producer waits for its outstanding upload; then the renderers' queues are emptied, the
  // manager goes while the terrain still exists, and the queues are emptied again.
  uploads.reset();
  takeRendererQueues();
  terrain->gameObjectManager = nullptr;
  terrain->objectHooks = nullptr;
  // The generator's table may be null. Clearing it keeps the manager's pointer out of the terrain,
  // which outlives the manager by two lines.
  if (NativeCallbackTable* table = terrain->getGenerator()->callbackTable()) table->objectManager = nullptr;
  gom.reset();
  physics.reset();
  terrain.reset();
  takeRendererQueues();
}

bool ClientWorldRig::frame(const glm::dvec3& position, const ClientWorldFrame& input) {
  updateOnly(position, input);
  // At most one upload is in flight. If frame n submits one and frame n+1 runs before the
  // acknowledgement, frame n+1 only updates and returns false.
  if (uploadInFlight) return false;
  uploadInFlight = recordClientWorldUploads(*terrain, *gom, *uploads);
  return uploadInFlight;
}

void ClientWorldRig::updateOnly(const glm::dvec3& position, const ClientWorldFrame& input) {
  gom->setMaxRenderedBonedObjectsLevel(input.animatedObjectsLevel);
  // The flag clears only when the acknowledgements are taken, and the same frame's updates already
  // see the cleared value.
  if (uploadInFlight) uploadInFlight = !uploads->takeAcknowledgements();
  // Height above the unit sphere: a position of length 1.000001 gives 1e-6.
  terrain->setPlayerInfo(position, glm::length(position) - 1.0);
  terrain->update(input.dt, 0.0, 1.0, uploadInFlight, position, input.heightAboveTerrain, input.detailFactor, 0.0,
                  0);
  gom->updateFrame(uploadInFlight, position, input.heightAboveTerrain, 0.0, 1.0);
}

int ClientWorldRig::takeRendererQueues() {
  int taken = 0;
  ClientTerrainRenderData terrainFrame;
  while (terrainFrames.tryPop(terrainFrame)) {
    // Only terrain frames are counted; object snapshots are released but not counted.
    if (!terrainFrame.buffersToRelease.empty()) context->destroyBufferList(terrainFrame.buffersToRelease);
    ++taken;
  }
  ClientGOMRenderData objects;
  while (objectSnapshots.tryPop(objects)) {
    if (!objects.releasedBuffers.empty()) context->destroyBufferList(objects.releasedBuffers);
  }
  return taken;
}

}  // namespace client_world_test
