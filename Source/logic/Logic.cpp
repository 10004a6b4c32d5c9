// The logic object's life outside its loop: construction, the three starts, the client world, the
// Lua set-up, the logic thread's clean-up and the destructor.
#include "logic/Logic.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Timer.h"
#include "logic/ClientGOM.h"
#include "logic/ClientTerrain.h"
#include "logic/FileDownloader.h"
#include "objects/GOM.h"
#include "objects/Physics.h"
#include "platform/EngineThread.h"
#include "render/AsyncTransfers.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumberModule.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "server/InternalServerController.h"
#include "server/PathResult.h"
#include "server/ServerWorld.h"
#include "terrain/EngineEnums.h"
#include "terrain/MaterialTable.h"
#include "terrain/NoiseLua.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainRiverGen.h"

ClientWorldParts makeEngineClientWorld(const ClientWorldSetup& setup) {
  ClientWorldParts parts;
  parts.terrain = makeClientTerrain(setup);
  parts.objects = makeClientObjectManager(setup);
  return parts;
}

Logic::Logic(VulkanContext* vulkanContext_, std::string playerID_, uint64_t clientID_, bool allowLanConnections_,
             std::string locale_, std::string modSettingsData_, std::vector<std::string> modSearchPaths_,
             ClientWorldFactory clientWorldFactory)
    : clientID(clientID_),
      locale(std::move(locale_)),
      vulkanContext(vulkanContext_),
      playerID(std::move(playerID_)),
      allowLanConnections(allowLanConnections_),
      modSettingsData(std::move(modSettingsData_)),
      modSearchPaths(std::move(modSearchPaths_)),
      frameTimer(std::make_unique<Timer>()),
      downloadCancellation(std::make_shared<DownloadCancellation>()),
      serverWorlds(serverWorldFactory()),
      clientWorldFactory_(clientWorldFactory ? std::move(clientWorldFactory) : makeEngineClientWorld) {
  uploads = std::make_unique<AsyncTransferProducer>(vulkanContext);
}

Logic::~Logic() {
  // A download under way would hold the join for as long as its server trickles bytes.
  downloadCancellation->cancel();
  if (logicThread.joinable()) {
    inputQueue.push(LogicThreadMessage{LOGIC_INPUT_SHUTDOWN, nullptr});
    logicThread.join();
  }
  // The logic thread is gone: nothing records or waits on the upload queues any more.
  uploads.reset();

  LogicThreadMessage message;
  while (outputQueue.tryPop(message)) freeLogicOutputPayload(message);
  while (inputQueue.tryPop(message)) freeLogicInputPayload(message);

  // Server calls still waiting for their answer hold main-thread callbacks: released here, on
  // their own thread, without being called.
  for (auto& [callID, call] : pendingServerCalls) freePendingFunctionCall(std::move(call));
  pendingServerCalls.clear();
  for (ServerData& kept : bufferedServerData) freeServerData(kept);
  bufferedServerData.clear();

  // A client world whose thread never ran was never initialised and holds nothing of Lua. The
  // terrain goes before the manager, the manager before the physics world.
  clientTerrain.reset();
  clientGOM.reset();
  clientPhysics.reset();
}

// ---- Starting --------------------------------------------------------------------------------------

void Logic::startLogicThread() {
  // std::thread raises std::system_error itself when no thread can be had.
  logicThread = platform::startEngineThread(&Logic::threadMain, this);
}

void Logic::createWorld(const std::string& worldName, const std::string& seedText,
                        const std::string& serializedWorldGenOptions_,
                        const std::vector<std::string>& worldModNames,
                        const std::vector<std::string>& startModList_) {
  isRemote = false;
  startModList = startModList_;
  internalServer = std::make_unique<InternalServerController>(clientNameForPlayerID(playerID), playerID,
                                                              startModList, modSearchPaths, allowLanConnections,
                                                              serverWorlds);
  serverAllowsLanConnections = allowLanConnections;
  internalServer->worldName = worldName;
  internalServer->seed = seedText;
  internalServer->serializedWorldGenOptions = serializedWorldGenOptions_;
  internalServer->enabledMods = worldModNames;
  if (!internalServer->startThread()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the internal server thread could not be started");
  }
  startLogicThread();
}

void Logic::loadWorld(const std::string& worldID_, const std::vector<std::string>& startModList_) {
  isRemote = false;
  startModList = startModList_;
  if (!isWorldIdentifier(worldID_)) {
    VXLog("ERROR:Refusing to load the world \"%s\": not 40 lower-case hexadecimal digits", worldID_);
    refuseJoin("The world identifier is not valid.");
    return;
  }
  internalServer = std::make_unique<InternalServerController>(clientNameForPlayerID(playerID), playerID,
                                                              startModList, modSearchPaths, allowLanConnections,
                                                              serverWorlds);
  serverAllowsLanConnections = allowLanConnections;
  internalServer->worldID = worldID_;
  if (!internalServer->startThread()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the internal server thread could not be started");
  }
  startLogicThread();
}

void Logic::connect(const std::string& address, const std::string& portText,
                    const std::vector<std::string>& startModList_) {
  isRemote = true;
  startModList = startModList_;
  networkClient = std::make_unique<NetworkClient>(*this, address, portText, playerID);
  startLogicThread();
}

std::shared_ptr<ThreadSafeQueue<EmitterBatch>> Logic::createClientWorld(
    const std::string& worldID_, int32_t seed_, int32_t maxSubdivisionLevel_,
    ThreadSafeQueue<ClientGOMRenderData>* objectRendererQueue,
    ThreadSafeQueue<ClientTerrainRenderData>* terrainRendererQueue, PhysicsSnapshot* physicsQueries_,
    const glm::dvec3& playerPosition, const glm::dvec3& playerNormalizedPosition, bool startFar,
    const std::string& serializedWorldGenOptions_, const std::map<std::string, uint32_t>& particleEmitterTypes_) {
  // Everything here goes into the start record: the logic thread may still be reading its own
  // fields of these names (the world it was told of) while the main thread loads.
  auto start = std::make_unique<ClientWorldStart>();
  start->worldID = worldID_;
  start->seed = seed_;
  start->maxSubdivisionLevel = maxSubdivisionLevel_;
  start->physicsQueries = physicsQueries_;
  start->serializedWorldGenOptions = serializedWorldGenOptions_;
  start->particleEmitterTypes = particleEmitterTypes_;
  start->playerPosition = playerPosition;

  auto physics = std::make_unique<ClientPhysics>();

  ClientWorldSetup setup;
  setup.logic = this;
  setup.vulkanContext = vulkanContext;
  setup.objectRendererQueue = objectRendererQueue;
  setup.terrainRendererQueue = terrainRendererQueue;
  setup.physicsQueries = physicsQueries_;
  setup.seed = seed_;
  setup.maxSubdivisionLevel = maxSubdivisionLevel_;
  setup.playerPosition = playerPosition;
  setup.playerNormalizedPosition = playerNormalizedPosition;
  setup.startFar = startFar;
  ClientWorldParts parts = clientWorldFactory_(setup);
  if (!parts.terrain || !parts.objects) throw std::runtime_error("The client world factory made no world");

  GOM* gom = parts.objects->gom();
  Terrain* terrain = parts.terrain->terrain();
  gom->physics = physics.get();
  gom->terrain = terrain;
  terrain->gameObjectManager = gom;
  physics->gom = gom;
  // The client terrain and the client object manager reach each other through their hooks.
  auto* clientTerrainPart = dynamic_cast<ClientTerrain*>(parts.terrain.get());
  auto* clientGOMPart = dynamic_cast<ClientGOM*>(gom);
  if (clientTerrainPart && clientGOMPart) {
    clientGOMPart->terrainHooks = clientTerrainPart;
    clientTerrainPart->objectHooks = clientGOMPart;
  }

  start->physics = std::move(physics);
  start->objects = std::move(parts.objects);
  start->terrain = std::move(parts.terrain);
  start->particles = std::make_unique<ParticleManagerInterface>();
  std::shared_ptr<ThreadSafeQueue<EmitterBatch>> emitterBatches = start->particles->batchQueue;
  inputQueue.push(LogicThreadMessage{LOGIC_INPUT_INITIALIZE, start.release()});
  return emitterBatches;
}

void Logic::takeClientWorld(ClientWorldStart& start) {
  // The world of an earlier initialisation that failed goes first, in the clean-up's order.
  releaseClientWorld();
  particleInterface.reset();

  worldID = std::move(start.worldID);
  seed = start.seed;
  maxSubdivisionLevel = start.maxSubdivisionLevel;
  physicsQueries = start.physicsQueries;
  serializedWorldGenOptions = std::move(start.serializedWorldGenOptions);
  particleEmitterTypes = std::move(start.particleEmitterTypes);
  const double length = glm::length(start.playerPosition);
  if (length > 0.0) playerDirection = start.playerPosition / length;

  start.physics->speed = speedMultiplier;
  clientPhysics = std::move(start.physics);
  clientGOM = std::move(start.objects);
  clientTerrain = std::move(start.terrain);
  particleInterface = std::move(start.particles);
}

// ---- The Lua state ----------------------------------------------------------------------------------

void Logic::setupLua(int32_t seedHash, const std::string& id) {
  luaEnvironment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Logic");
  randomNumberGenerator = registerRandomNumberModule(*luaEnvironment, static_cast<uint32_t>(seedHash));

  lua_State* L = luaEnvironment->state();
  LuaRef modSettings(L);
  if (!modSettingsData.empty() && !deserializeLuaValue(modSettings, modSettingsData)) {
    VXLog("ERROR:The mod settings do not decode: the mods start without them");
  }
  LuaRef worldModSet = LuaRef::newTable(L);
  for (const ModNameAndVersion& mod : worldMods) worldModSet[mod.name] = true;
  LuaRef startMods(L);
  if (!startModList.empty()) {
    startMods = LuaRef::newTable(L);
    for (size_t i = 0; i < startModList.size(); ++i) startMods[static_cast<int>(i + 1)] = startModList[i];
  }
  LuaRef worldModsFolder(L, getPlayerWorldPath(playerID, id, "mods"));
  modManager = std::make_unique<ModManager>(luaEnvironment.get(), modSettings, worldModSet, worldModsFolder,
                                            startMods, modSearchPaths);

  luaEnvironment->getModule("common/locale")->callFunction("setLocale", locale);
  luaEnvironment->getModule("logicThread/typeMapLoader")
      ->callFunction("init", getPlayerWorldPath(playerID, id, "typeMap_" + std::to_string(typeMapIndex)));

  registerEngineEnumGlobals(*luaEnvironment);
  registerNoiseClass(*luaEnvironment);
  registerPathClasses(L);
  registerLuaClass(L);

  logicModule = luaEnvironment->getModule("logicThread/logic");
  logicModule->callFunction("setBridge", this);
}

// ---- Clean-up -----------------------------------------------------------------------------------------

void Logic::releaseClientWorld() {
  // The terrain, the manager (which takes its bodies out of the physics world), then the physics
  // world.
  clientTerrain.reset();
  clientGOM.reset();
  nativeModContext.objectManager = nullptr;
  clientPhysics.reset();
}

void Logic::cleanupThread() {
  // The client world first.
  releaseClientWorld();

  if (internalServer) {
    internalServer->stopThread();
    internalServer.reset();
  }
  if (networkClient) {
    networkClient->disconnect();
    networkClient.reset();
  }

  fileDownloader.reset();
  // The particle thread shares the batch queue, so it may still drain it after this.
  particleInterface.reset();
  releaseWorldLua();
}

void Logic::releaseWorldLua() {
  // The scripts' last lines (their update listeners' failure totals) go to this thread's log.
  if (logicModule) {
    try {
      logicModule->callFunction("scriptsEnding");
    } catch (const LuaException&) {
      // Logged by the module call.
    }
  }
  riverGenerator.reset();
  localFunctions.clear();
  netFunctions.clear();
  worldGenOptions.reset();
  modManager.reset();
  materialTable.reset();
  logicModule = nullptr;
  luaEnvironment.reset();
  // Scripts of the environment could reach the generator until the environment was gone.
  randomNumberGenerator.reset();
  preparedWorld.reset();
}
