// The logic thread: its message loop, the polling of the server, the initialisation of the client
// world and the logic frame.
#include "logic/Logic.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Timer.h"
#include "objects/GOM.h"
#include "objects/Physics.h"
#include "render/AsyncTransfers.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaTimers.h"
#include "server/InternalServerController.h"
#include "terrain/MaterialTable.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TerrainRiverGen.h"

void Logic::threadMain() {
  openThreadLog(getSavePath("logicLog.log"));
  LogicThreadMessage message;
  for (;;) {
    inputQueue.pop(message);
    if (message.type == LOGIC_INPUT_SHUTDOWN) {
      cleanupThread();
      return;
    }
    // Before the world is ready a download or the initialisation starts a burst of the messages
    // already waiting; an update only polls the server.
    bool startsBurst = false;
    if (!ready) {
      switch (message.type) {
        case LOGIC_INPUT_UPDATE:
          try {
            pollServer();
          } catch (const std::exception& error) {
            VXLog("ERROR:Polling the server failed: %s", error.what());
          }
          freeLogicInputPayload(message);
          continue;
        case LOGIC_INPUT_DOWNLOAD_SERVER_FILES:
        case LOGIC_INPUT_INITIALIZE:
          runStartMessage(message);
          startsBurst = true;
          break;
        default:
          dropBeforeReady(message);
          continue;
      }
    }

    // A burst: this message and every one already waiting, without a wait; then at most one frame,
    // for the newest update payload of the burst.
    std::unique_ptr<LogicFrameInput> heldUpdate;
    bool running = startsBurst || handleBurstMessage(message, heldUpdate);
    while (running && inputQueue.tryPop(message)) running = handleBurstMessage(message, heldUpdate);
    if (!running) return;
    if (heldUpdate && ready) {
      try {
        runFrame(*heldUpdate);
      } catch (const std::exception& error) {
        VXLog("ERROR:A logic frame failed: %s", error.what());
      }
    }
  }
}

bool Logic::handleBurstMessage(LogicThreadMessage& message, std::unique_ptr<LogicFrameInput>& heldUpdate) {
  switch (message.type) {
    case LOGIC_INPUT_UPDATE:
      heldUpdate.reset(static_cast<LogicFrameInput*>(message.payload));
      message.payload = nullptr;
      return true;
    case LOGIC_INPUT_SHUTDOWN:
      heldUpdate.reset();
      cleanupThread();
      return false;
    case LOGIC_INPUT_DOWNLOAD_SERVER_FILES:
    case LOGIC_INPUT_INITIALIZE:
      // One that waited behind the message that started this burst runs in its turn: the main
      // thread may load the world, and post the initialisation, while the download's last step (the
      // Lua state made ahead) still runs. Once the world is ready they have nothing left to do.
      if (!ready) {
        runStartMessage(message);
      } else {
        freeLogicInputPayload(message);
      }
      return true;
    case LOGIC_INPUT_ALLOW_LAN_CONNECTIONS:
    case LOGIC_INPUT_DISALLOW_LAN_CONNECTIONS:
      setLanConnections(message.type == LOGIC_INPUT_ALLOW_LAN_CONNECTIONS);
      return true;
    default:
      break;
  }
  if (!ready) {
    // Calls can only be run once the world and its Lua state exist.
    dropBeforeReady(message);
    return true;
  }
  try {
    handleCallMessage(message);
  } catch (const std::exception& error) {
    VXLog("ERROR:Handling a request of type %d failed: %s", static_cast<int>(message.type), error.what());
  }
  freeLogicInputPayload(message);
  return true;
}

void Logic::runStartMessage(LogicThreadMessage& message) {
  if (message.type == LOGIC_INPUT_INITIALIZE) {
    std::unique_ptr<ClientWorldStart> start(static_cast<ClientWorldStart*>(message.payload));
    message.payload = nullptr;
    if (start) takeClientWorld(*start);
    initialise();
    return;
  }
  std::unique_ptr<std::vector<ModNameAndVersion>> installed(
      static_cast<std::vector<ModNameAndVersion>*>(message.payload));
  message.payload = nullptr;
  try {
    downloadServerFiles(installed ? *installed : std::vector<ModNameAndVersion>{});
  } catch (const std::exception& error) {
    VXLog("ERROR:Downloading the server's files failed: %s", error.what());
    refuseJoin(std::string("The server's files could not be downloaded: ") + error.what());
  }
}

void Logic::dropBeforeReady(LogicThreadMessage& message) {
  VXLog("ERROR:Logic thread got request of type %d before I'm ready. Probably leaking.",
        static_cast<int>(message.type));
  // Freed all the same; a callback of the main thread is abandoned, not released here.
  freeLogicInputPayload(message);
}

void Logic::setLanConnections(bool allow) {
  allowLanConnections = allow;
  if (!internalServer || serverAllowsLanConnections == allow) return;
  serverAllowsLanConnections = allow;
  ClientToServerMessage message;
  message.kind = allow ? SERVER_INPUT_ALLOW_LAN_CONNECTIONS : SERVER_INPUT_DISALLOW_LAN_CONNECTIONS;
  internalServer->inputQueue.push(message);
}

void Logic::pollServer() {
  if (networkClient) {
    networkClient->serviceEvents();
    return;
  }
  if (!internalServer) return;
  // A world the server would not start ends the join with the server's reason, once.
  std::string refusal;
  if (!internalServerRefusalSeen && internalServer->startRefusal(refusal)) {
    internalServerRefusalSeen = true;
    VXLog("ERROR:The internal server did not start the world: %s", refusal);
    refuseJoin(refusal);
    return;
  }
  ServerData message;
  while (internalServer->outputQueue.tryPop(message)) {
    try {
      handleServerData(message);
    } catch (const std::exception& error) {
      VXLog("ERROR:Handling server data of type %d failed: %s", static_cast<int>(message.type), error.what());
    }
    freeServerData(message);
  }
}

void Logic::postOutput(uint8_t type, void* payload) { outputQueue.push(LogicThreadMessage{type, payload}); }

void Logic::refuseJoin(const std::string& reason) {
  auto* refusal = new JoinRefusal;
  refusal->reason = reason;
  postOutput(LOGIC_OUTPUT_JOIN_REFUSED, refusal);
}

// ---- Initialisation -----------------------------------------------------------------------------------

void Logic::initialise() {
  if (!clientTerrain || !clientGOM || !clientPhysics || !particleInterface) {
    VXLog("ERROR:The logic thread was asked to initialise without a client world");
    refuseJoin("The client world does not exist.");
    return;
  }
  try {
    // Usually made already, since the world was ready to load.
    prepareWorldLua(worldID, seed, maxSubdivisionLevel, serializedWorldGenOptions);
    particleInterface->registerLua(luaEnvironment.get(), particleEmitterTypes);
    clientPhysics->init(luaEnvironment.get());
    clientTerrain->init(luaEnvironment.get(), modManager.get(), materialTable.get(), &nativeModContext, playerID,
                        worldID, riverGenerator.get(), worldGenOptions.get(), worldTime, yearSpeed);
    GOM* gom = clientGOM->gom();
    gom->init(luaEnvironment.get(), materialTable.get(), modManager.get(), &nativeModContext, playerID, worldID);
    Terrain* terrain = clientTerrain->terrain();
    terrain->getGenerator()->loadFillObjectTypes();
    clientPhysics->setTerrain(terrain);

    // The object manager is in the native context before any library's biome code starts.
    nativeModContext.objectManager = gom;
    for (const auto& library : modManager->libraries()) {
      qbBiomeInitFn biomeInit = nullptr;
      if (library->getSymbol("qbBiomeInit", biomeInit) && biomeInit) biomeInit(&nativeModContext);
    }
  } catch (const std::exception& error) {
    VXLog("ERROR:The client world could not be initialised: %s", error.what());
    refuseJoin(std::string("The world could not be set up: ") + error.what());
    return;
  }
  ready = true;
  VXLog("The client world is initialised");

  // What the server sent meanwhile, in arrival order.
  std::vector<ServerData> kept = std::move(bufferedServerData);
  bufferedServerData.clear();
  for (ServerData& message : kept) {
    try {
      handleServerData(message);
    } catch (const std::exception& error) {
      VXLog("ERROR:Handling server data of type %d failed: %s", static_cast<int>(message.type), error.what());
    }
    freeServerData(message);
  }
}

void Logic::prepareWorldLua(const std::string& id, int32_t seedHash, int32_t maxLevel, const std::string& options) {
  const PreparedWorld wanted{id, seedHash, maxLevel, options};
  if (preparedWorld && *preparedWorld == wanted) return;
  if (luaEnvironment) {
    VXLog("The logic thread's Lua state was made for another world; it is made again");
    releaseWorldLua();
  }
  setupLua(seedHash, id);
  if (environmentPrepared) environmentPrepared(*luaEnvironment);
  materialTable = std::make_unique<MaterialTable>(*luaEnvironment);
  if (!options.empty()) {
    LuaRef value(luaEnvironment->state());
    if (deserializeLuaValue(value, options)) worldGenOptions = std::make_unique<VXLuaRef>(std::move(value));
  }
  riverGenerator = std::make_unique<TerrainRiverGen>(maxLevel, seedHash, worldGenOptions.get());
  preparedWorld = wanted;
}

void Logic::prepareAnnouncedWorld() {
  if (!announcedWorld || ready) return;
  const PreparedWorld world = *announcedWorld;
  try {
    prepareWorldLua(world.worldID, world.seed, world.maxSubdivisionLevel, world.serializedWorldGenOptions);
  } catch (const std::exception& error) {
    VXLog("ERROR:The logic thread's Lua state could not be set up ahead of the client world: %s", error.what());
    releaseWorldLua();
  }
}

// ---- The logic frame ------------------------------------------------------------------------------------

void Logic::runFrame(LogicFrameInput& frame) {
  worldTime = frame.worldTime;
  speedMultiplier = frame.speedMultiplier;
  speedIndex = frame.speedIndex;
  renderDistance = frame.renderDistance;
  clientPhysics->speed = frame.speedMultiplier;
  const double length = glm::length(frame.playerPosition);
  if (length > 0.0) playerDirection = frame.playerPosition / length;
  clientGOM->setMaxRenderedBonedObjectsLevel(frame.animatedObjectsCount);

  pollServer();
  clientPhysics->update();

  double dt = frameTimer->secondsSinceLastCall();
  // A long pause counts as one second; a clock that went back (or no number) as none.
  if (!(dt > 0.0)) dt = 0.0;
  if (dt > 1.0) dt = 1.0;

  // A script error is logged where it happens; the frame goes on without the failed script.
  try {
    if (auto* timers = dynamic_cast<VXLuaTimers*>(luaEnvironment->timerService())) {
      timers->update(static_cast<float>(dt));
    }
  } catch (const LuaException&) {
    VXLog("ERROR:A script timer failed; the logic frame goes on");
  }
  try {
    logicModule->callFunction("update", dt, speedMultiplier, frame.playerPosition, frame.viewDirection,
                              frame.mapMode, renderDistance);
  } catch (const LuaException&) {
    VXLog("ERROR:The logic script's update failed; the logic frame goes on");
  }

  if (uploadInFlight) uploadInFlight = !uploads->takeAcknowledgements();

  clientTerrain->update(dt, frame.worldTime, frame.speedMultiplier, uploadInFlight, frame.playerPosition,
                        frame.heightAboveTerrain, frame.detailFactor, frame.decalRenderDistance, frame.mapMode);
  clientGOM->updateFrame(uploadInFlight, frame.playerPosition, frame.heightAboveTerrain, worldTime,
                         speedMultiplier);

  updateRaster();
  particleInterface->flushToParticleThread();
  recordUploadsIfNeeded();
  handOverAnimationChanges(frame.animationBufferIndex);
}

void Logic::recordUploadsIfNeeded() {
  if (uploadInFlight) return;
  if (recordClientWorldUploads(*clientTerrain, *clientGOM, *uploads)) uploadInFlight = true;
}

bool recordClientWorldUploads(ClientTerrainInterface& terrain, ClientObjectManagerInterface& objects,
                              AsyncTransferProducer& uploads) {
  bool terrainWork = terrain.decalsDirty != 0;
  const int levels = std::min(terrain.terrain()->levels, kTerrainMaxLevels);
  for (int level = 0; level < levels && !terrainWork; ++level) {
    terrainWork = terrain.levelMeshDirty[level] || terrain.levelWaterDirty[level];
  }
  // The terrain's changes wait until the renderer has caught up with its frames.
  const bool terrainWaits = terrainWork && !terrain.rendererTookEveryFrame();
  if (terrainWaits) terrainWork = false;
  if (!terrainWork && !objects.hasPendingUploads()) return false;

  VkCommandBuffer commandBuffer = uploads.beginUpload();
  if (commandBuffer == VK_NULL_HANDLE) return false;
  if (terrainWork) terrain.recordUploads(commandBuffer);
  objects.recordRenderUploads(commandBuffer);
  uploads.submitUpload();
  return true;
}

void Logic::handOverAnimationChanges(int32_t mainThreadIndex) {
  // The main thread names buffer 0 or 1; anything else names no buffer.
  if (mainThreadIndex != 0 && mainThreadIndex != 1) return;
  const int32_t current = animationBufferIndex;
  if (current == mainThreadIndex || changedAnimationObjects[current].empty()) return;

  auto* batch = new AnimationChangeBatch;
  batch->changes = &animationChanges[current];
  batch->changedObjects = &changedAnimationObjects[current];
  postOutput(LOGIC_OUTPUT_ANIMATION_CHANGES, batch);

  const int32_t next = mainThreadIndex;
  animationBufferIndex = next;
  changedAnimationObjects[next].clear();
  for (uint64_t objectID : animationEraseSets[next]) animationChanges[next].erase(objectID);
  animationEraseSets[next].clear();
}

void Logic::removeObjectFromAnimationBuffers(uint64_t objectID) {
  const int32_t current = animationBufferIndex;
  animationChanges[current].erase(objectID);
  changedAnimationObjects[current].erase(objectID);
  animationEraseSets[1 - current].insert(objectID);
}
