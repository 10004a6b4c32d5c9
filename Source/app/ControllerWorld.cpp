// The world's life from the application's side: the scripts' requests, the world's creation and
// destruction, the rebuild of the main-thread Lua side, exit to the menu or the desktop, and the
// settings the application keeps in step with the world.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <glm/mat4x4.hpp>

#include "app/Controller.h"
#include "app/EventManager.h"
#include "app/storefront/VXSteam.h"
#include "app/BugReporting.h"
#include "app/SavedWorldCheck.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "logic/ModApprovals.h"
#include "platform/FreedMemory.h"
#include "render/PostPasses.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "render/VXAudio.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Stack.h"
#include "terrain/MaterialTable.h"
#include "ui/VXView.h"

// ---- Requests ----

void Controller::requestWorld() {
  VXLog("A world was requested");
  setGameState(GameStateLoading);
  worldCreationCountdown = 2;
}

std::string Controller::newWorld(const std::string& name, const std::string& seed, const LuaRef& options,
                                 const LuaRef& mods) {
  if (world) return std::string();
  worldIDToLoad.clear();
  joinAddress.clear();
  newWorldMods.clear();
  newWorldName = name;
  newWorldSeed = seed;
  newWorldOptions = options.isNil() ? std::string() : serializeLuaValue(options);
  if (!mods.isNil()) {
    lua_State* L = luaEnvironment->state();
    const LuaRef validMods = luaEnvironment->getModule("common/modUtility")
                                 ->callFunction("getEnabledValidWorldModsForWorldCreation", mods,
                                                steam->workshopFoldersTable(L));
    if (validMods.isTable()) {
      for (int i = 1;; ++i) {
        const LuaRef item = validMods[i];
        if (!item.isString()) break;
        newWorldMods.push_back(item.cast<std::string>());
      }
    }
  }
  const std::string problem =
      newWorldModsProblem(newWorldMods, modManager->extraModFolders(), steam->workshopFolders);
  if (!problem.empty()) {
    newWorldName.clear();
    newWorldMods.clear();
    return problem;
  }
  requestWorld();
  return std::string();
}

std::string Controller::loadWorld(const std::string& worldID) {
  if (world) return std::string();
  const std::string folder = worldFolder(worldID, "loadWorld");
  if (folder.empty()) return "This world cannot be loaded: its name is not a world identifier.";
  std::string problem = savedWorldProblem(folder);
  if (problem.empty()) problem = worldModsProblem(folder, modManager->extraModFolders(), steam->workshopFolders);
  if (!problem.empty()) return problem;
  newWorldName.clear();
  joinAddress.clear();
  worldIDToLoad = worldID;
  requestWorld();
  return std::string();
}

void Controller::joinWorld(const std::string& address, const std::string& port) {
  if (world) return;
  newWorldName.clear();
  worldIDToLoad.clear();
  joinAddress = address;
  joinPort = port;
  requestWorld();
}

void Controller::reloadAll(const LuaRef& state) {
  keptScriptState = state.isNil() ? std::string() : serializeLuaValue(state);
  reloadRequested = true;
}

void Controller::exitToMenu() { reloadRequested = true; }

bool Controller::approveServerMods(const LuaRef& mods) {
  if (!mods.isTable()) {
    VXLog("ERROR:approveServerMods expects the array of the refusal's mods");
    return false;
  }
  ModApprovals approvals(playerID);
  for (int i = 1;; ++i) {
    const LuaRef mod = mods[i];
    if (mod.isNil()) return true;
    const LuaRef name = mod.isTable() ? LuaRef(mod["name"]) : LuaRef(mod.state());
    const LuaRef version = mod.isTable() ? LuaRef(mod["version"]) : LuaRef(mod.state());
    const LuaRef sha256 = mod.isTable() ? LuaRef(mod["sha256"]) : LuaRef(mod.state());
    if (!name.isString() || !version.isString() || !sha256.isString()) {
      VXLog("ERROR:approveServerMods: entry %d is not {name =, version =, sha256 =}", i);
      return false;
    }
    if (!approvals.approve(sha256.cast<std::string>(), name.cast<std::string>(), version.cast<std::string>())) {
      return false;
    }
  }
}

void Controller::exitToDesktop() {
  removeFile(getSavePath("running.txt"));
  // The frames in flight may still use what the world made.
  endEngineThreads();
  // Called from the scripts, which never get control back: their state can go under them.
  closeMainThreadLua();
  std::exit(0);
}

void Controller::endEngineThreads() {
  endMainThreadScripts();
  destroyWorld(true);
  vulkanContext->pipelineBuilder.stop();
}

// ---- The world object ----

bool Controller::hostPointerHidden() const { return eventManager && eventManager->getMouseHidden(); }

glm::dvec2 Controller::hostPointerPosition() const {
  return eventManager ? eventManager->pointerPosition : glm::dvec2(0.0);
}

void Controller::createWorld() {
  if (!worldFactory) {
    VXLog("ERROR:No world can be made in this build; the request is dropped");
    reloadRequested = true;
    return;
  }
  ApplicationWorldArguments arguments;
  arguments.luaEnvironment = luaEnvironment.get();
  arguments.randomGenerator = randomGenerator.get();
  arguments.screenInfo = screenInfo.get();
  arguments.cache = cache.get();
  arguments.vrState = vrState.get();
  arguments.playerID = playerID;
  arguments.audio = audio.get();
  arguments.multiSamplingEnabled = multiSamplingEnabled;
  arguments.allowLanConnections = allowLanConnections;
  world = worldFactory(arguments);

  WorldLogicSettings settings;
  settings.locale = locale;
  settings.serializedAppMods = modManager->serializedFirstValue();
  settings.modSearchPaths = modManager->extraModFolders();
  settings.steam = steam.get();
  settings.workshopFolders = steam->workshopFolders;
  if (!worldIDToLoad.empty()) {
    world->startSavedWorld(worldIDToLoad, settings);
  } else if (!joinAddress.empty()) {
    world->startRemoteWorld(joinAddress, joinPort, settings);
  } else {
    world->startNewWorld(NewWorldRequest{newWorldName, newWorldSeed, newWorldOptions, newWorldMods}, settings);
  }
}

void Controller::destroyWorld(bool waitForGPU) {
  if (!world) return;
  if (waitForGPU) vkDeviceWaitIdle(vulkanContext->device);
  world.reset();
  // What the world released waits for presents that no frame in flight needs now; the next world
  // (often loaded at once) would otherwise be made beside the old one's targets and buffers.
  if (waitForGPU) vulkanContext->releaseDeferredNow();
}

std::string Controller::loadingWorldFolder() const {
  return worldFolder(world->worldID(), "Loading the world");
}

std::string Controller::getLoadedWorldID() const {
  if (!world || !world->loaded()) return std::string();
  return world->worldID();
}

// ---- The rebuild of the main-thread Lua side ----

void Controller::closeMainThreadLua() {
  controllerModule = nullptr;
  vkDeviceWaitIdle(vulkanContext->device);
  // What holds Lua references lets them go while the environment still exists.
  bugReporting->releaseLuaReferences();
  audio->releaseLuaReferences();
  eventManager->releaseControllerInput();
  steam->releaseLuaReferences();
  mainView = nullptr;
  rootView.reset();
  luaEnvironment.reset();
  modManager.reset();
}

void Controller::rebuildMainThreadLua() {
  // 1. The scripts end while their log is still this one.
  endMainThreadScripts();
  // 2.
  if (fovYOverride > 0.0) {
    fovY = fovYOverride;
    fovYOverride = -1.0;
  }
  // 3. and 4.
  closeMainThreadLua();
  // 5.
  luaEnvironment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
  lua_State* L = luaEnvironment->state();
  steam->registerLua(luaEnvironment.get());
  bugReporting->registerLua(luaEnvironment.get());
  const LuaRef appMods = loadEnabledAppMods();
  // 6. The world's mods and folders, and the log of this environment.
  LuaRef worldMods(L);
  LuaRef worldModsFolder(L);
  const std::string folder = world ? loadingWorldFolder() : std::string();
  if (!folder.empty()) {
    worldMods = LuaRef::newTable(L);
    for (const std::string& name : world->worldModNames()) worldMods[name] = true;
    worldModsFolder = LuaRef(L, pathByAppendingPathComponent(folder, "mods"));
    const std::string logs = pathByAppendingPathComponent(folder, "logs");
    createDirectoriesIfNeededForDirPath(logs);
    openThreadLog(pathByAppendingPathComponent(logs, "mainLog.log"));
  } else {
    openThreadLog(getSavePath("mainLog.log"));
  }
  // 7.
  vulkanContext->logChosenGPU();
  // 8.
  modManager = std::make_unique<ModManager>(luaEnvironment.get(), appMods, worldMods, worldModsFolder,
                                            steam->workshopFoldersTable(L), additionalModSearchPaths);
  // 9.
  luaEnvironment->getModule("common/locale")->callFunction("setLocale", locale);
  // 10. What refers to the cache goes before it; its atmosphere stays for the next cache.
  finalOutputQuad.reset();
  vrMirrorQuad.reset();
  bloomChain.reset();
  if (cache) keptAtmosphere = std::move(cache->atmosphere);
  cache.reset();
  randomGenerator.reset();
  materialTable.reset();
  // What the old environment's views and the cache released (a globe preview alone holds some
  // hundreds of megabytes) waits for presents that no frame in flight needs now: the next
  // environment's views, and the world that often loads right after, would otherwise be made
  // beside it. The views' threads have ended; what they last submitted finishes first.
  vkDeviceWaitIdle(vulkanContext->device);
  vulkanContext->releaseDeferredNow();
  // What the old environment, and a world destroyed before the rebuild, freed goes back to the
  // system: kept in the heaps of threads that have ended, it would add to the resident size with
  // every world loaded in this process.
  platform::releaseFreedMemory();
  // 11.
  eventManager->useEnvironment(luaEnvironment.get());
  // 12.
  audio->luaEnvironment = luaEnvironment.get();
  audio->modManager = modManager.get();
  // 13.
  registerLua();
}

// ---- Settings kept in step with the world ----

void Controller::setAllowLanConnections(bool allowed) {
  if (allowed == allowLanConnections) return;
  allowLanConnections = allowed;
  if (!world || world->allowLanConnections() == allowed) return;
  world->setAllowLanConnections(allowed);
}

void Controller::setMultiSamplingEnabled(bool enabled) {
  if (enabled == multiSamplingEnabled) return;
  multiSamplingEnabled = enabled;
  if (world) world->setMultiSamplingEnabled(enabled);
}

void Controller::setScriptFovY(double value) {
  if (!std::isfinite(value)) throw vxbind::LuaArgError(2, "a finite number of radians expected for fovY");
  fovYOverride = clampFovY(value);
  saveWindowSettings();
}

void Controller::setLocale(const std::string& value) {
  locale = value;
  saveWindowSettings();
}

// ---- The pointer ray of the root view's input ----

glm::dvec3 Controller::pointerRayDirection() const {
  if (vrState->active) return -glm::dvec3(glm::dmat4(vrState->pointerHandPose)[2]);
  if (eventManager->mouseHidden) return glm::dvec3(0.0, 0.0, -1.0);
  const glm::dvec2 pointer = eventManager->pointerPosition;
  const glm::dvec4 v = glm::inverse(screenInfo->projectionMatrix) *
                       glm::dvec4(pointer.x / screenInfo->halfRenderWidth,
                                  -pointer.y / screenInfo->halfRenderHeight, -100.0, 1.0);
  return glm::normalize(glm::dvec3(v));
}

glm::dvec3 Controller::pointerRayOrigin() const {
  if (vrState->active) return glm::dvec3(glm::dmat4(vrState->pointerHandPose)[3]);
  return eventManager->mouseHidden ? glm::dvec3(0.0, 0.0, 100.0) : glm::dvec3(0.0);
}

bool Controller::vrMouseDown(int button) {
  return mainView && mainView->mouseDown(pointerRayOrigin(), pointerRayDirection(), false, button);
}

void Controller::vrMouseUp(int button) {
  if (mainView) mainView->mouseUp(pointerRayOrigin(), pointerRayDirection(), button);
}

bool Controller::mouseMovedInput(const glm::dvec2&, bool covered) {
  return mainView && mainView->pointerMoved(pointerRayOrigin(), pointerRayDirection(), covered, false);
}

bool Controller::mouseDownInput(const glm::dvec2&, int button) {
  return mainView && mainView->mouseDown(pointerRayOrigin(), pointerRayDirection(), false, button);
}

bool Controller::mouseUpInput(const glm::dvec2&, int button) {
  return mainView && mainView->mouseUp(pointerRayOrigin(), pointerRayDirection(), button);
}

bool Controller::mouseWheelInput(const glm::dvec2&, const glm::dvec2& wheel) {
  return mainView && mainView->mouseWheel(pointerRayOrigin(), pointerRayDirection(), wheel);
}
