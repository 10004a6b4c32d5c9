// The main-thread Lua registration and the application's Lua classes: "WorldData" and
// "WorldConfig" (the scripts' copies of a world's records) and "Controller".
#include <string>

#include <fmt/format.h>

#include "app/Controller.h"
#include "app/EventManager.h"
#include "app/storefront/VXSteam.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/PostPasses.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "render/VXAudio.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"
#include "scripting/LuaSerialization.h"
#include "scripting/RandomNumberModule.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"
#include "server/PathResult.h"
#include "terrain/MaterialTable.h"
#include "ui/ViewLua.h"
#include "ui/VXView.h"

namespace {

// controller:getWorldSavePath(worldID [, subPath]): a missing or nil sub-path is the world
// folder itself; a number is taken in its string form.
int luaGetWorldSavePath(lua_State* L) {
  // Argument 1 is the Lua receiver, which is why the world ID is read from argument 2 and the
  // optional sub-path from argument 3.
  Controller* controller = static_cast<Controller*>(
      vxbind::getSelf(L, vxbind::classInfo<Controller>()));
  std::string worldID = vxbind::getArg<std::string>(L, 2);
  std::string subPath;
  // An absent or nil third argument leaves subPath empty, which asks for the world folder itself.
  if (!lua_isnoneornil(L, 3)) subPath = vxbind::getArg<std::string>(L, 3);
  // Exactly one value is pushed, so the function reports one result to Lua.
  vxbind::pushArg(L, controller->getWorldSavePath(worldID, subPath));
  return 1;
}

// controller:print(text): one log line.
void print(Controller&, const std::string& text) { VXLog("%s", text); }

// The vendor ID is formatted as lowercase hexadecimal with no prefix; for example, 255 becomes
// "ff".
std::string vendorIDText(Controller& controller) {
  return fmt::format("{:x}", controller.vulkanContext->vendorID);
}
std::string deviceName(Controller& controller) { return controller.vulkanContext->deviceName; }
double driverVersion(Controller& controller) { return controller.vulkanContext->driverVersion; }
// These helpers ignore the controller and return fixed values, so the scripts always see the same
// answer.
std::string versionString(Controller&) { return kEngineVersionText; }
bool isDevelopmentBuild(Controller&) { return false; }
bool shouldCheckGPUDriver(Controller&) { return true; }
// The enum is passed as a plain int, which matches the GameState globals set in registerLua and
// the value sent to "gameStateChanged" by setGameState.
int gameStateOf(Controller& controller) { return static_cast<int>(controller.gameState); }
void setPauseOnLostFocus(Controller& controller, bool pause) { controller.pauseOnLostFocus = pause; }
// These free functions serve as read-only property getters in registerControllerClass; the ones
// with setters pair them with a Controller member.
Database* appDatabaseOf(const Controller& controller) { return controller.appDatabase; }
std::string playerIDOf(const Controller& controller) { return controller.playerID; }
std::string localeOf(const Controller& controller) { return controller.locale; }
bool multiSamplingOf(const Controller& controller) { return controller.multiSamplingEnabled; }
VXView* mainViewOf(const Controller& controller) { return controller.mainView; }

// controller.mainView = view: nil is refused ("attempting to perform get on nil userdata value").
int setMainView(lua_State* L) {
  // Lua calls this as the property setter: argument 1 is the controller and argument 2 is the new
  // view.
  auto* controller = static_cast<Controller*>(vxbind::getSelf(L, vxbind::classInfo<Controller>()));
  // Only the raw pointer changes. rootView keeps owning the view made in registerLua, and frame(),
  // the desktop and VR recording and the pointer handling all use whatever view this points to.
  controller->mainView = static_cast<VXView*>(vxbind::getObject(L, 2, vxbind::classInfo<VXView>(), false));
  // A setter pushes nothing, so it returns zero results.
  return 0;
}

}  // namespace

// Builds the whole main-thread script side in a fixed order: globals, random module, type map,
// material table, cache, bound classes, bloom and output quad, root view, projection, and then
// "setBridge". Every object that "setBridge" may touch already exists when the scripts receive the
// bridge. handleTransitions calls rebuildMainThreadLua before world->startLoading, so a world
// exists during that pass.
void Controller::registerLua() {
  // Every later registration goes into this state, so classes from an earlier environment are not
  // carried over.
  lua_State* L = luaEnvironment->state();
  // 1.
  vxbind::setGlobal(L, "GameStateMainMenu", static_cast<int>(GameStateMainMenu));
  // These ints let the scripts compare the result of getGameState and the argument of
  // gameStateChanged by name.
  vxbind::setGlobal(L, "GameStateLoading", static_cast<int>(GameStateLoading));
  vxbind::setGlobal(L, "GameStateLoadedRunning", static_cast<int>(GameStateLoadedRunning));
  // 2. The engine's type constants and the noise class come with every environment (the terrain's
  // environment setups, registered at start-up).
  // 3. The player's hash, or the world's seed hash while a world exists.
  uint32_t seed = 0;
  // The seed is a MurmurHash3 (x86, 32-bit) of the player ID bytes with hash seed 123. The same
  // player ID therefore gives the same menu seed on every run.
  murmurHash3_x86_32(playerID.data(), static_cast<int>(playerID.size()), 123, &seed);
  // While a world exists, its seed hash replaces the player hash. handleTransitions then passes
  // this generator to world->startLoading, so the load draws from the world-seeded stream.
  if (world) seed = world->worldSeedHash();
  // The generator is replaced on every registration, which drops the previous one.
  randomGenerator = registerRandomNumberModule(*luaEnvironment, seed);
  // 4.
  VXLuaModule* typeMapLoader = luaEnvironment->getModule("mainThread/mainthreadTypeMapLoader");
  // loadingWorldFolder is consulted only when a world exists. An empty folder falls through to the
  // plain init, and handleTransitions unloads a world whose folder comes back empty.
  const std::string worldFolderPath = world ? loadingWorldFolder() : std::string();
  if (!worldFolderPath.empty()) {
    // The file name carries the world's type-map index; for an index of 3 the path is the world
    // folder plus "typeMap_3".
    typeMapLoader->callFunction(
        "init", pathByAppendingPathComponent(worldFolderPath, fmt::format("typeMap_{}", world->typeMapIndex())));
  } else {
    typeMapLoader->callFunction("init");
  }
  // 5.
  materialTable = std::make_unique<MaterialTable>(*luaEnvironment);
  // 6.
  cache = std::make_unique<VXCache>(vulkanContext.get(), luaEnvironment.get(), modManager.get(), materialTable.get(),
                                    appDatabase, cameraUBOs.get(), steam.get(), randomDirectionTexture.get(),
                                    vrState->active, world ? world->uiObjectManager() : nullptr,
                                    std::move(keptAtmosphere));
  // Workshop folders are linked only when a Steam object exists; otherwise the cache keeps its own
  // default.
  if (steam) cache->workshopFolders = &steam->workshopFolders;
  // VR state keeps raw pointers into this environment. They are reset on every registration
  // because the objects they point to are rebuilt each time.
  vrState->luaEnvironment = luaEnvironment.get();
  vrState->materialTable = materialTable.get();
  vrState->eventManager = eventManager.get();
  // The cache classes are bound before the view and controller classes, in that order.
  VXCache::registerLuaClasses(cache.get(), luaEnvironment.get());
  registerViewClasses(*luaEnvironment);
  // 7.
  registerControllerClass();
  // 8.
  registerPathClasses(L);
  // The event manager and audio bind their own classes into the same state after the controller
  // class.
  eventManager->registerLua();
  audio->registerLua();
  // 9.
  bloomChain = std::make_unique<BloomChain>(cache.get(), static_cast<int32_t>(screenInfo->renderWidth),
                                            static_cast<int32_t>(screenInfo->renderHeight));
  // Needs bloomChain->outputTarget, so it must come after the bloom chain just made.
  // swapchainRecreated builds the same quad again when the swapchain keeps its image count.
  finalOutputQuad = std::make_unique<FinalOutputQuad>(cache.get(), vulkanContext->outputRenderPassInfo,
                                                      vulkanContext->mainRenderTarget.get(),
                                                      bloomChain->outputTarget.get());
  // 10.
  rootView = std::make_unique<VXView>(L, screenInfo.get());
  // mainView starts as the owned root, and the scripts may later point it elsewhere through
  // setMainView.
  mainView = rootView.get();
  // The root covers the full render size.
  mainView->setSize(glm::dvec2(screenInfo->renderWidth, screenInfo->renderHeight));
  const VXViewPosition centre(VXPositionCenter, VXPositionCenter);
  // The relative position is set only when it differs from centred on both axes.
  if (mainView->relativePosition.h != centre.h || mainView->relativePosition.v != centre.v) {
    mainView->setRelativePosition(centre);
  }
  // 11.
  updateProjection();
  // 12.
  LuaRef keptState(L);
  // With no kept state, keptState stays a nil reference. handleTransitions clears the kept state
  // on a reload, a lost connection or a failed load, so the scripts start fresh in those cases.
  if (!keptScriptState.empty()) deserializeLuaValue(keptState, keptScriptState);
  controllerModule = luaEnvironment->getModule("mainThread/controller");
  try {
    // A script error here is swallowed, and registration still counts as done: controllerModule is
    // already set, so later calls such as gameStateChanged still go to it.
    controllerModule->callFunction("setBridge", this, vrState->active, keptState);
  } catch (const LuaException&) {
    // Logged by the module call; the application runs on with what the scripts set up.
  }
}

// Before the first registration there is no module, and nothing is called.
void Controller::endMainThreadScripts() {
  if (!controllerModule) return;
  try {
    controllerModule->callFunction("scriptsEnding");
  } catch (const LuaException&) {
    // Logged by the module call.
  }
}

// The Controller class here exposes FPS (refreshed once a second in frame()) and bloomEnabled
// (checked each frame to create or release the bloom targets), together with world, input, mod and
// display calls.
void Controller::registerControllerClass() {
  // The classes are bound in the environment's current state, so they must be registered again
  // after each rebuild.
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<WorldConfigurationJSONLuaData>("WorldData")
      .addProperty("id", &WorldConfigurationJSONLuaData::id)
      .addProperty("name", &WorldConfigurationJSONLuaData::name)
      .addProperty("seed", &WorldConfigurationJSONLuaData::seed)
      .addProperty("creationTime", &WorldConfigurationJSONLuaData::creationTime)
      .addProperty("lastPlayedTime", &WorldConfigurationJSONLuaData::lastPlayedTime)
      .addProperty("lastPlayedVersion", &WorldConfigurationJSONLuaData::lastPlayedVersion)
      .addProperty("path", &WorldConfigurationJSONLuaData::path)
      .addProperty("worldTime", &WorldConfigurationJSONLuaData::worldTime)
      .endClass()
      .beginClass<WorldConfigurationXMLLuaData>("WorldConfig")
      .addProperty("name", &WorldConfigurationXMLLuaData::name)
      .addProperty("dayLength", &WorldConfigurationXMLLuaData::dayLength)
      .addProperty("yearLength", &WorldConfigurationXMLLuaData::yearLength)
      .addProperty("globalTimeZone", &WorldConfigurationXMLLuaData::globalTimeZone)
      .endClass()
      .beginClass<Controller>("Controller")
      .addProperty("FPS", &Controller::FPS)
      .addProperty("appDatabase", &appDatabaseOf)
      .addProperty("playerID", &playerIDOf)
      .addProperty("multiSamplingEnabled", &multiSamplingOf, &Controller::setMultiSamplingEnabled)
      .addProperty("fovY", &Controller::scriptFovY, &Controller::setScriptFovY)
      .addProperty("locale", &localeOf, &Controller::setLocale)
      .addProperty("vulkanDeviceVendorID", &vendorIDText)
      .addProperty("vulkanDeviceName", &deviceName)
      .addProperty("vulkanDriverVersion", &driverVersion)
      .addProperty("bloomEnabled", &Controller::bloomEnabled)
      .addProperty("mainView", &mainViewOf, &setMainView)
      .addFunction("print", &print)
      // Game states and the world's life.
      .addFunction("newWorld", &Controller::newWorld)
      .addFunction("loadWorld", &Controller::loadWorld)
      .addFunction("joinWorld", &Controller::joinWorld)
      .addFunction("getGameState", &gameStateOf)
      .addFunction("getLoadedWorldID", &Controller::getLoadedWorldID)
      .addFunction("reloadAll", &Controller::reloadAll)
      .addFunction("exitToMenu", &Controller::exitToMenu)
      .addFunction("exitToDesktop", &Controller::exitToDesktop)
      .addFunction("approveServerMods", &Controller::approveServerMods)
      .addFunction("getVersionString", &versionString)
      .addFunction("getIsDevelopmentBuild", &isDevelopmentBuild)
      .addFunction("setAllowLanConnections", &Controller::setAllowLanConnections)
      .addFunction("setPauseOnLostFocus", &setPauseOnLostFocus)
      .addFunction("getShouldCheckGPUDriver", &shouldCheckGPUDriver)
      // The root view's pointer input.
      .addFunction("vrMouseDown", &Controller::vrMouseDown)
      .addFunction("vrMouseUp", &Controller::vrMouseUp)
      .addFunction("mouseMovedInput", &Controller::mouseMovedInput)
      .addFunction("mouseDownInput", &Controller::mouseDownInput)
      .addFunction("mouseUpInput", &Controller::mouseUpInput)
      .addFunction("mouseWheelInput", &Controller::mouseWheelInput)
      // The saved worlds.
      .addFunction("getWorldList", &Controller::getWorldList)
      .addFunction("getMostRecentWorldID", &Controller::getWorldList)
      .addFunction("getHasEverLoadedWorld", &Controller::getHasEverLoadedWorld)
      .addFunction("renameWorld", &Controller::renameWorld)
      .addFunction("getWorldConfigurationInfo", &Controller::getWorldConfigurationInfo)
      .addFunction("deleteWorld", &Controller::deleteWorld)
      .addFunction("getEnabledModListFromConfig", &Controller::getEnabledModListFromConfig)
      .addFunction("getWorldSavePath", &luaGetWorldSavePath)
      .addFunction("setModEnabledForWorld", &Controller::setModEnabledForWorld)
      .addFunction("updateMod", &Controller::updateMod)
      // Application mods.
      .addFunction("changeAppModEnabled", &Controller::changeAppModEnabled)
      .addFunction("appModIsEnabled", &Controller::appModIsEnabled)
      // Display modes and window settings.
      .addFunction("getSupportedScreenResolutionList", &Controller::getSupportedScreenResolutionList)
      .addFunction("selectScreenResolutionAndWindowMode", &Controller::selectScreenResolutionAndWindowMode)
      .addFunction("getCurrentScreenResolutionIndexAndMode", &Controller::getCurrentScreenResolutionIndexAndMode)
      .addFunction("setVsync", &Controller::setVsync)
      .addFunction("getWindowSize", &Controller::getWindowSize)
      .addFunction("getVRAMUsageInfo", &Controller::getVRAMUsageInfo)
      .addFunction("generateVRAMProfile", &Controller::generateVRAMProfile)
      .endClass();
}
