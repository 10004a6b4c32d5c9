#include "scene/World.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "logic/ParticleManagerInterface.h"
#include "logic/Logic.h"
#include "platform/EngineThread.h"
#include "platform/ProcessBarrier.h"
#include "render/Textures.h"
#include "render/VRState.h"
#include "render/VXAudio.h"
#include "render/VXCache.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/LocalPlayer.h"
#include "scene/LogicInterface.h"
#include "scene/SkyRenderer.h"
#include "scene/TerrainRenderer.h"
#include "scene/WorldUIObjectManager.h"
#include "scene/WorldUITerrainMeshRenderer.h"
#include "scene/WorldUIViewManager.h"
#include "scene/WorldHost.h"
#include "scene/WorldSources.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "server/ServerClient.h"
#include "services/AnimationManager.h"
#include "services/ParticleManager.h"
#include "services/PhysicsQueries.h"
#include "terrain/TerrainFaceStore.h"

World::World(WorldHost* worldHost, const ApplicationWorldArguments& arguments, ClientWorldFactory clientWorlds)
    : host(worldHost),
      luaEnvironment(arguments.luaEnvironment),
      cache(arguments.cache),
      vrState(arguments.vrState),
      screenInfo(arguments.screenInfo),
      audio(arguments.audio),
      randomGenerator(arguments.randomGenerator),
      clientWorldFactory(std::move(clientWorlds)),
      playerID(arguments.playerID),
      clientID(clientIDFromPlayerID(arguments.playerID)),
      allowLanConnections_(arguments.allowLanConnections),
      multiSamplingEnabled_(arguments.multiSamplingEnabled) {
  sources = std::make_unique<WorldSources>(*this);
  loadStateModule = luaEnvironment->getModule("mainThread/loadState");
  cubeProjectionMatrix = worldProjectionMatrix(0.7853982f, 1.0);
}

World::~World() {
  // 1.
  if (vrState) {
    vrState->uiObjectManager = nullptr;
    vrState->worldPointerTargets.clear();
  }
  // 2. The logic thread stops before anything it writes into goes (the object renderer's batch
  // queue, the terrain renderer's frame queue, the physics snapshots).
  logicInterface.reset();
  // 3.
  speedMultiplierChangedFunction.reset();
  initialWorldDataRef.reset();
  // 4. What the staged load made, in this order whatever stage it reached: a world left while
  // loading frees its local player and, after stage 1, its lighting manager here too. The
  // particle manager stops and joins the particle thread before its queues go.
  uiViewManager.reset();
  uiObjectManager_.reset();
  uiTerrainMeshRenderer.reset();
  lightingManager.reset();
  gameObjectRenderer.reset();
  particleManager.reset();
  localPlayer.reset();
  skyRenderer.reset();
  terrainRenderer.reset();
  physicsQueries.reset();
  animationManager.reset();
  // Its thread stops after the file it is on; images nobody took go with it.
  imagesDecodedAhead.reset();
  if (stageTwoPreparing.joinable()) stageTwoPreparing.join();
  // 5.
  clientWorldSettingsDatabase.reset();
  settingsEnvironment.reset();
}

// ---- Starting the logic side ----

void World::createLogicInterface(const WorldLogicSettings& settings) {
  const std::string locale = host ? host->hostLocale() : settings.locale;
  logicInterface = std::make_unique<LogicInterface>(this, cache->context, playerID, allowLanConnections_, locale,
                                                    settings.serializedAppMods, settings.modSearchPaths,
                                                    clientWorldFactory);
}

void World::connectToServer(const std::string& address, const std::string& port, const WorldLogicSettings& settings) {
  loadStateModule->callFunction("setLoadState", "connectingToServer");
  createLogicInterface(settings);
  logicInterface->isRemote = true;
  logicInterface->logic->connect(address, port, settings.workshopFolders);
}

void World::startSavedWorld(const std::string& id, const WorldLogicSettings& settings) {
  createLogicInterface(settings);
  logicInterface->logic->loadWorld(id, settings.workshopFolders);
}

void World::startRemoteWorld(const std::string& address, const std::string& port, const WorldLogicSettings& settings) {
  connectToServer(address, port, settings);
}

void World::startNewWorld(const NewWorldRequest& request, const WorldLogicSettings& settings) {
  isNewWorld = true;
  createLogicInterface(settings);
  logicInterface->logic->createWorld(request.name, request.seed, request.options, request.mods,
                                     settings.workshopFolders);
}

void World::setAllowLanConnections(bool allowed) {
  allowLanConnections_ = allowed;
  if (logicInterface) {
    logicInterface->logic->inputQueue.push(LogicThreadMessage{
        static_cast<uint8_t>(allowed ? LOGIC_INPUT_ALLOW_LAN_CONNECTIONS : LOGIC_INPUT_DISALLOW_LAN_CONNECTIONS),
        nullptr});
  }
}

// ---- The server's world information ----

namespace {
bool refuseWorldInfo(const char* field, const std::string& value) {
  VXLog("ERROR:World information refused: %s %s is not acceptable; the world is dropped", field, value.c_str());
  return false;
}
}  // namespace

bool World::applyWorldInfo(const ClientWorldInfo& info) {
  // The record comes from a server: nothing of it is used before every field passed. The player is
  // told why of the first field refused.
  std::string reason;
  auto refuse = [&reason](const char* field, const std::string& value, const char* why) {
    refuseWorldInfo(field, value);
    if (reason.empty()) reason = why;
  };
  if (!isWorldIdentifier(info.worldID)) {
    refuse("worldID", "\"" + info.worldID + "\"", "The server sent a world identifier that is not valid.");
  }
  if (info.terrainLevelReduction < 1 || info.terrainLevelReduction > 15) {
    refuse("terrainLevelReduction", std::to_string(info.terrainLevelReduction),
           "The server sent a terrain detail level that is not valid.");
  }
  const std::pair<const char*, double> numbers[] = {{"worldTime", info.worldTime},
                                                    {"speedMultiplier", info.speedMultiplier},
                                                    {"sunRotationSpeed", info.sunRotationSpeed},
                                                    {"yearSpeed", info.yearSpeed}};
  for (const auto& [field, value] : numbers) {
    if (!std::isfinite(value)) {
      refuse(field, std::to_string(value), "The server sent a world time or speed that is not a valid number.");
    }
  }
  if (!reason.empty()) {
    refuseWorld(reason);
    return false;
  }
  // 1.-2.
  worldName = info.worldName;
  worldID_ = info.worldID;
  seedText = info.seed;
  worldSeed = static_cast<int32_t>(RandomNumberGenerator::seedFromText(seedText));
  if (randomGenerator) randomGenerator->setSeed(static_cast<uint32_t>(worldSeed));
  // 3.
  worldTime = info.worldTime;
  speedMultiplier = info.speedMultiplier;
  speedMultiplierIndex = info.speedIndex;
  sunRotationSpeed = info.sunRotationSpeed;
  yearSpeed = info.yearSpeed;
  globalTimeZone = info.globalTimeZone != 0;
  // 4.
  worldGenOptions = info.worldGenOptions;
  if (&worldMods != &info.mods) worldMods = info.mods;
  typeMapIndex_ = info.typeMapIndex;
  initialWorldData = info.luaClientData;
  // 5.
  terrainLevelReduction = info.terrainLevelReduction;
  maxSubdivisionLevel = 23 - terrainLevelReduction;
  // 6.
  loadStateModule->callFunction("setLoadState", "connectedToServer");
  worldInfoApplied = true;
  return true;
}

// ---- The staged load ----

void World::refuseWorld(const std::string& reason) {
  connectionLost_ = true;
  if (joinRefusal_) return;
  joinRefusal_ = std::make_unique<JoinRefusal>();
  joinRefusal_->reason = reason;
}

void World::startLoading(VXLuaEnvironment* environment, RandomNumberGenerator* generator, VXCache* newCache) {
  readyToLoadWorld_ = false;
  // Without accepted world information there is no world folder to open and no detail to build
  // for: the load is not armed, nothing is made, and the world goes as a refused join goes.
  if (!worldInfoApplied) {
    VXLog("ERROR:The world cannot load: the server's world information was refused or never came");
    refuseWorld("The server's world information was not accepted.");
    return;
  }
  // 1.
  luaEnvironment = environment;
  cache = newCache;
  randomGenerator = generator;
  if (randomGenerator) randomGenerator->setSeed(static_cast<uint32_t>(worldSeed));
  // 2.
  loadStateModule = luaEnvironment->getModule("mainThread/loadState");
  // 3.
  sunRotation = smoothedSunRotation = sunRotationSpeed * worldTime;
  // 4.
  LuaRef initialValue(luaEnvironment->state());
  if (!initialWorldData.empty() && !deserializeLuaValue(initialValue, initialWorldData)) {
    VXLog("ERROR:The initial world data of the server could not be read; the scripts get nil");
  }
  // 5.
  localPlayer = std::make_unique<LocalPlayer>(luaEnvironment, initialValue);
  // 6.
  if (globalTimeZone) {
    const double a = std::atan2(localPlayer->normalizedPos.z, localPlayer->normalizedPos.x);
    if (!std::isnan(a)) sunRotation = smoothedSunRotation = a + sunRotation;
  }
  // The sun stands where the world's time puts it until the scene first advances: the first
  // frame can be drawn before that step, as soon as the terrain's first frame arrives.
  placeSun();
  // 7.
  initialWorldDataRef = std::make_unique<VXLuaRef>(initialValue);
  // The renderers' images are decoded while the first stage waits.
  if (cache && cache->modManager) {
    std::vector<ImageDecodeAhead::Request> images = GameObjectRenderer::imagesToDecode(*cache);
    for (ImageDecodeAhead::Request& image : TerrainRenderer::imagesToDecode(*cache)) images.push_back(std::move(image));
    imagesDecodedAhead = std::make_unique<ImageDecodeAhead>(std::move(images));
  }
  // The client terrain's first blocks and the particle thread's barrier as well: only a head
  // start, so a failure here changes nothing (the second stage then does it as it always did).
  if (stageTwoPreparing.joinable()) stageTwoPreparing.join();
  try {
    stageTwoPreparing = platform::startEngineThread([] {
      platform::processBarrierAvailable();
      try {
        TerrainFaceStore::prepareFirstBlocks();
      } catch (const std::exception&) {
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the second stage does it all.
  }
  loadArmed = true;
  VXLog("The world's staged load starts");
}

void World::updateLoading() {
  if (loadStage == 0) {
    // The call that ends stage 0 does nothing else: stage 1 runs on the twelfth call.
    if (++loadStageCounter > 10) loadStage = 1;
    return;
  }
  if (loadStage == 1) {
    loadStage = 2;
    // 1.
    settingsEnvironment = std::make_unique<DatabaseEnvironment>(
        getPlayerWorldPath(playerID, worldID_, "clientWorldSettingsdb"), 1, 1);
    clientWorldSettingsDatabase = std::make_unique<Database>(settingsEnvironment.get(), "clientWorldSettings");
    // 2.
    readClientGameSettings();
    // 3.
    loadingTime = 0.0;
    terrainGenerationLogged = false;
    renderOceans = true;
    dataDisplay = 0;
    shadowCentre = glm::dvec3(0.0);
    shadowLightDirection = glm::dvec3(0.0, 1.0, 0.0);
    animationTime = windAnimationTime = 0.0;
    // 4.
    if (audio) {
      audio->setOrigin(localPlayer->pos);
      audio->setListener(localPlayer->pos, glm::dvec3(0.0, 0.0, 1.0), localPlayer->normalizedPos);
    }
    // 5.
    lightingManager = std::make_unique<LightingManager>(cache->context, this, localPlayer->pos, cache->atmosphere.get(),
                                                        cache->randomDirectionTexture);
    lightingManager->registerLua(luaEnvironment);
    return;
  }
  if (loadStage == 2) loadStage2();
}

void World::loadStage2() {
  if (!logicInterface) throw std::logic_error("A world cannot load without its logic side");
  loadStage = 3;
  // The renderers' pipeline objects are made on the context's builder thread while this step goes
  // on and the world waits for its terrain; a drawable waits for its own when first drawn.
  // Their textures take the images decoded ahead, and what no texture took goes at the end.
  struct StageTwoCache {
    VXCache* cache;
    std::unique_ptr<ImageDecodeAhead>& images;
    StageTwoCache(VXCache* c, std::unique_ptr<ImageDecodeAhead>& decoded) : cache(c), images(decoded) {
      cache->deferPipelineObjects = true;
      cache->decodedImages = images.get();
    }
    ~StageTwoCache() {
      cache->deferPipelineObjects = false;
      cache->decodedImages = nullptr;
      images.reset();
    }
  } deferred(cache, imagesDecodedAhead);
  if (stageTwoPreparing.joinable()) stageTwoPreparing.join();
  // 1. The manager registers its script class and bridge as it is made.
  animationManager = std::make_unique<AnimationManager>(luaEnvironment, cache);
  // 2.
  gameObjectRenderer = std::make_unique<GameObjectRenderer>(this, luaEnvironment, localPlayer->normalizedPos,
                                                            lightingManager.get(), cache->atmosphere.get(),
                                                            animationManager.get());
  // 3.
  skyRenderer = std::make_unique<SkyRenderer>(this, cache->atmosphere.get(), cache, lightingManager.get(), worldSeed);
  // 4.
  static const std::vector<std::unique_ptr<DynamicLibrary>> noLibraries;
  ParticleManagerSetup particles;
  particles.world = sources.get();
  particles.lighting = lightingManager.get();
  particles.luaEnvironment = luaEnvironment;
  particles.cache = cache;
  particles.libraries = cache->modManager ? &cache->modManager->libraries() : &noLibraries;
  particles.playerPosition = localPlayer->normalizedPos;
  particles.worldFolder = getPlayerWorldPath(playerID, worldID_, "") + "/";
  particleManager = std::make_unique<ParticleManager>(particles);
  // 5.
  terrainRenderer = std::make_unique<TerrainRenderer>(maxSubdivisionLevel, cache, this, lightingManager.get(),
                                                      cache->atmosphere.get());
  // 6.
  VXCache* models = cache;
  physicsQueries = std::make_unique<PhysicsQueries>(
      [models](int32_t index) -> const Model& {
        // A model the cache cannot load (logged there) answers the queries as an empty one.
        static const Model kNoModel;
        const Model* model = models->getModel(index);
        return model ? *model : kNoModel;
      },
      luaEnvironment, sources.get(), gameObjectRenderer.get(), animationManager.get());
  // 7. From here on the logic thread writes into the renderers' queues and the snapshots.
  Logic& logic = *logicInterface->logic;
  const auto logicEmitterBatches =
      logic.createClientWorld(worldID_, worldSeed, maxSubdivisionLevel, gameObjectRenderer->batchQueue.get(),
                              &terrainRenderer->frameQueue, physicsQueries.get(), localPlayer->pos,
                              localPlayer->normalizedPos, isNewWorld, worldGenOptions,
                              particleManager->threadState->types.indexForName);
  logicInterface->registerLua(luaEnvironment);
  // 8. The particle thread reads the logic side's emitter batches from its first step.
  particleManager->threadState->setLogicBatchQueue(logicEmitterBatches);
  particleManager->startThread();
  // 9.-11.
  uiObjectManager_ = std::make_unique<WorldUIObjectManager>(luaEnvironment, this, cache, gameObjectRenderer.get());
  uiTerrainMeshRenderer =
      std::make_unique<WorldUITerrainMeshRenderer>(luaEnvironment, this, cache, physicsQueries.get());
  uiViewManager = std::make_unique<WorldUIViewManager>(luaEnvironment, screenInfo, gameObjectRenderer.get(),
                                                       animationManager.get(), this);
  // 12.
  uiObjectManager_->registerLua();
  uiTerrainMeshRenderer->registerLua();
  uiViewManager->registerLua();
  registerLua();
  // 13.
  updateProjectionMatrix();
  // 14.
  loaded_ = true;
  if (vrState) vrState->uiObjectManager = uiObjectManager_.get();
  VXLog("The world's staged load is done");
}

namespace {
// values[name] when it is a number, else nothing (logged).
bool settingNumber(const LuaRef& values, const char* name, double& out) {
  LuaRef value = values.isTable() ? LuaRef(values[name]) : LuaRef(values.state());
  if (!value.isNumber()) {
    VXLog("ERROR:clientGameSettings value %s missing or of the wrong type", name);
    return false;
  }
  out = value.cast<double>();
  return true;
}
// An integer setting: a number truncated toward zero, as the scripts' integers are read.
bool settingInteger(const LuaRef& values, const char* name, int32_t& out) {
  double number = 0.0;
  if (!settingNumber(values, name, number)) return false;
  out = static_cast<int32_t>(std::clamp(std::trunc(number), -2147483648.0, 2147483647.0));
  return true;
}
bool settingFlag(const LuaRef& values, const char* name) {
  if (!values.isTable()) return false;
  return !LuaRef(values[name]).isNilOrFalse();
}
}  // namespace

void World::readClientGameSettings() {
  VXLuaModule* settings = luaEnvironment->getModule("mainThread/clientGameSettings");
  const LuaRef values = settings->getField("values");
  double distance = renderDistance;
  settingNumber(values, "renderDistance", distance);
  renderDistance = std::clamp(distance, 0.1, 15.0);
  renderDistanceFactor = 3.0 * std::pow(0.83, (renderDistance + 1.2) * 0.7);
  int32_t grass = 0;
  if (settingInteger(values, "grassDistance", grass)) {
    decalRenderDistance = grass > 1 ? 5.0 * std::pow(static_cast<double>(grass), 1.2) + 4.0 : 0.0;
  }
  ssaoEnabled = settingFlag(values, "ssao");
  highQualityWater = settingFlag(values, "highQualityWater");
  int32_t percent = 0;
  if (settingInteger(values, "brightness", percent)) brightness = percent / 100.0;
  int32_t count = animatedObjectsCount;
  settingInteger(values, "animatedObjectsCount", count);
  animatedObjectsCount = std::clamp(count, 1, 10);
}

// ---- Driving the world ----

bool World::isDisplayable() const {
  return loaded_ && terrainRenderer && terrainRenderer->hasData && logicInterface && logicInterface->readyToDisplay;
}

bool World::frameDataWaiting() const { return terrainRenderer && !terrainRenderer->frameQueue.empty(); }

std::vector<std::string> World::worldModNames() const {
  std::vector<std::string> names;
  names.reserve(worldMods.size());
  for (const ModNameAndVersion& mod : worldMods) names.push_back(mod.name);
  return names;
}

glm::dmat3 World::interpolatedPlayerRotation() const {
  return localPlayer ? localPlayer->interpolatedPose.rotation : glm::dmat3(1.0);
}

ApplicationWorldFactory makeWorldFactory(WorldHost* host, ClientWorldFactory clientWorlds) {
  return [host, clientWorlds](const ApplicationWorldArguments& arguments) -> std::unique_ptr<ApplicationWorld> {
    return std::make_unique<World>(host, arguments, clientWorlds);
  };
}
