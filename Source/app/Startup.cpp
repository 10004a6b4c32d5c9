// The client start-up (Controller::Controller), the player's identity, the main loop and the
// random-direction texture.
#include <SDL2/SDL.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "render/VXDrawQuad.h"
#include "scene/VXVRRenderer.h"
#include "app/Controller.h"
#include "logic/LogicMessages.h"
#include "scene/World.h"
#include "app/EventManager.h"
#include "app/PlayerStorage.h"
#include "app/storefront/SteamAPI.h"
#include "app/storefront/VXSteam.h"
#include "app/BugReporting.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Timer.h"
#include "foundation/ZipArchive.h"
#include "platform/FileSystem.h"
#include "platform/FolderLock.h"
#include "platform/MessageBox.h"
#include "render/CameraUBO.h"
#include "render/PostPasses.h"
#include "render/ScreenInfo.h"
#include "render/VXAudio.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/Textures.h"
#include "render/VRState.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/MaterialTable.h"
#include "terrain/TerrainLuaEnvironmentSetups.h"
#include "ui/VXView.h"

namespace {

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A start-up failure the player must act on: the message box, then exit code 0.
[[noreturn]] void failStartUp(const std::string& title, const std::string& text) {
  platform::showMessageBox(platform::MessageBoxKind::Error, title, text);
  std::exit(0);
}

void rotateMainLog() {
  const std::string current = getSavePath("mainLog.log");
  if (fileExistsAtPath(current)) copyFileOrDir(current, getSavePath("prevMainLog.log"));
}

}  // namespace

Controller::Controller() {
  // 1. The members start at their initial values (Controller.h); worlds are the scene's.
  worldFactory = makeWorldFactory(this);
  // 2. The save folder comes before any log.
  if (getSavePath("").empty()) {
    failStartUp("Failed to find save files location",
                "You might be able to work around this by running Pelmora as an administrator, or by "
                "fixing issues with file permissions.");
  }
  // One program per save folder, for the whole run: a second copy started on the same folder
  // stops here, before it rotates the first one's log, writes or removes "running.txt" or opens a
  // database of it.
  int saveFolderLockError = 0;
  const platform::FolderLockResult saveFolderLock =
      platform::lockFolderForThisProcess(getSavePath(""), &saveFolderLockError);
  if (saveFolderLock == platform::FolderLockResult::HeldElsewhere) {
    failStartUp("Save files location in use", "Pelmora is already running with this save folder.");
  }
  // 3. The map from Lua states to environments (luaEnvironmentRegistry) is a process-wide object
  // that exists from static initialisation on. The thread's priority is raised in step 6, once
  // the log can take its warning.
  // 4.
  gameState = GameStateMainMenu;
  worldCreationCountdown = -1;
  reloadRequested = false;
  multiSamplingEnabled = false;
  connectionLost = false;
  FPS = 0;
  framesThisSecond = 0;
  fpsTimeLeft = 0.0;
  // 5.
  SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  // 6.
  rotateMainLog();
  logStartTime = steadyNow();
  openThreadLog(getSavePath("mainLog.log"));
  if (saveFolderLock == platform::FolderLockResult::Failed) {
    VXLog("WARNING: The save folder could not be locked, so a second copy of Pelmora started on it would not "
          "be stopped: %s",
          platform::errorText(saveFolderLockError));
  }
  setCurrentThreadPriority(2);
  // 7.
  SDL_version version;
  SDL_GetVersion(&version);
  VXLog("SDL version:%d.%d.%d", version.major, version.minor, version.patch);
  // 8.
  vrState = std::make_unique<VRState>();
  // 9. A storefront library that does not start ends the start-up in step 10 until the
  // storefront's scripts bring its own message.
  steam = std::make_unique<VXSteam>();
  // 10.
  if (!steam->initialised || !SteamUser()) {
    VXLog("ERROR:Steam user is not initialized.");
    failStartUp("Error initializing Steam", "Please try updating your Steam client.\n");
  }
  // 11.
  initPlayerStorage();
  // 12.
  exitedCleanlyLastRun = !fileExistsAtPath(getSavePath("running.txt"));
  // 13.
  bugReporting = std::make_unique<BugReporting>(playerID, appDatabase, exitedCleanlyLastRun);
  // 14. Every environment from here on, on any thread, gets the terrain's classes and constants.
  registerTerrainLuaEnvironmentSetups();
  luaEnvironment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
  lua_State* L = luaEnvironment->state();
  // 15.
  steam->registerLua(luaEnvironment.get());
  bugReporting->registerLua(luaEnvironment.get());
  // 16.
  const LuaRef enabledAppModsSet = loadEnabledAppMods();
  // 17. The search paths of "gameConfig.xml" (read in step 19) reach the mod manager at the first
  // rebuild of the main-thread Lua side.
  modManager = std::make_unique<ModManager>(luaEnvironment.get(), enabledAppModsSet, LuaRef(L), LuaRef(L),
                                            steam->workshopFoldersTable(L), additionalModSearchPaths);
  // 18.
  const std::vector<glm::ivec2> displayModes = discoverDisplays();
  // 19.
  screenInfo = std::make_unique<ScreenInfo>();
  fovY = 1.2217310000000001;
  vsync = true;
  const WindowSettings settings = loadWindowSettings(displayModes);
  // 20.
  luaEnvironment->getModule("common/locale")->callFunction("setLocale", locale);
  // 21.
  renderResolution = settings.renderResolution;
  screenInfo->setRenderSize(static_cast<float>(renderResolution.x), static_cast<float>(renderResolution.y));
  windowMode = settings.windowMode;
  // 22. and 23.
  createWindow(settings);
  // 24.
  vulkanContext = std::make_unique<VulkanContext>(this, window, vrState.get(), renderResolution.x,
                                                  renderResolution.y, vsync);
  adoptRenderTargetSize();
  // 25.
  cameraUBOs = std::make_unique<CameraUBO>(vulkanContext.get(), vrState->active);
  // 26.
  audio = std::make_unique<VXAudio>(luaEnvironment.get(), modManager.get());
  // 27.
  eventManager = std::make_unique<EventManager>(luaEnvironment.get(), this, window, screenInfo.get(),
                                                vrState->active);
  // 28.
  frameTimer = std::make_unique<Timer>();
  // 29.
  {
    std::vector<uint8_t> pixels = randomDirectionPixels();
    randomDirectionTexture = std::make_unique<PixelTexture>(
        vulkanContext.get(), glm::ivec2(kRandomDirectionTextureSize, kRandomDirectionTextureSize), pixels);
  }
  // 30.
  registerLua();
  // 31.
  if (vrState->active) vrRenderer = std::make_unique<VXVRRenderer>(vrState.get(), cache.get());
}

Controller::~Controller() = default;

void Controller::initPlayerStorage() {
  const uint64_t userID = SteamUser()->GetSteamID().ConvertToUint64();
  const std::string text = userID != 0 ? std::to_string(userID) : std::string();
  if (text.size() < 3) std::exit(0);
  playerID = text;
  migrateLegacyPlayerLayout(playerID);
  appDatabaseEnvironment =
      std::make_unique<DatabaseEnvironment>(getSavePath("players/" + playerID + "/appdb"), 1, 2);
  appDatabase = appDatabaseEnvironment->getDatabase("app");
}

std::vector<glm::ivec2> Controller::discoverDisplays() {
  SDL_DisplayMode mode;
  if (SDL_GetCurrentDisplayMode(0, &mode) != 0) {
    VXLog("SDL_GetCurrentDisplayMode failed: %s", SDL_GetError());
    std::exit(0);
  }
  desktopSize = glm::ivec2(mode.w, mode.h);
  const int displays = SDL_GetNumVideoDisplays();
  if (displays > 1) {
    std::vector<std::optional<DisplayBounds>> bounds;
    for (int i = 0; i < displays; ++i) {
      SDL_Rect rect;
      if (SDL_GetDisplayBounds(i, &rect) != 0) {
        SDL_Log("SDL_GetDisplayBounds failed: %s", SDL_GetError());
        bounds.emplace_back();
        continue;
      }
      bounds.push_back(DisplayBounds{rect.x, rect.y, rect.w, rect.h});
    }
    DisplaySetup setup = displaySetup();
    computeSpan(setup, bounds);
    spanSize = setup.spanSize;
    spanOrigin = setup.spanOrigin;
  }
  std::vector<glm::ivec2> modes = displayModesOfDisplay0();
  screenResolutions = standardScreenResolutions(modes);
  return modes;
}

WindowSettings Controller::loadWindowSettings(const std::vector<glm::ivec2>& displayModes) {
  const std::string path = getSavePath("gameConfig.xml");
  GameClientConfigurationData record;
  const bool loaded = loadGameConfig(record, path);
  WindowSettings settings =
      chooseWindowSettings(loaded ? &record : nullptr, displaySetup(), displayModes, screenResolutions);
  locale = settings.locale;
  additionalModSearchPaths = settings.additionalModSearchPaths;
  resolutionType = settings.resolutionType;
  vsync = settings.vsync;
  fovY = settings.fovY;
  screenInfo->setWindowSize(static_cast<float>(settings.windowSize.x), static_cast<float>(settings.windowSize.y));
  if (settings.writeDefaults) saveGameConfig(defaultsRecord(settings), path);
  return settings;
}

void Controller::createWindow(const WindowSettings& settings) {
  window = SDL_CreateWindow("Pelmora", settings.windowPos.x, settings.windowPos.y,
                            static_cast<int>(screenInfo->windowWidth), static_cast<int>(screenInfo->windowHeight),
                            windowFlagsForMode(windowMode));
  if (!window) {
    const std::string error = SDL_GetError();
    VXLog("Failed to create SDL window:%s", error);
    failStartUp("Failed to create game window", "Please try updating both your GPU and CPU drivers.\n" + error);
  }
  if (windowMode == kWindowModeExclusive) SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN);
  if (windowMode == kWindowModeBorderless || windowMode == kWindowModeExclusive) {
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    screenInfo->setWindowSize(static_cast<float>(width), static_cast<float>(height));
  }
}

void Controller::adoptRenderTargetSize() {
  const RenderTarget& target = *vulkanContext->mainRenderTarget;
  renderResolution = glm::ivec2(target.width, target.height);
  screenInfo->setRenderSize(static_cast<float>(target.width), static_cast<float>(target.height));
}

int runMainLoop(Controller& controller) {
  EventManager& events = *controller.eventManager;
  while (!events.quitRequested) {
    if (events.windowActive) {
      // Between two frames of a loading world's loading screen, only what its load waits for.
      if (controller.pumpWhileWorldLoads()) continue;
      controller.frame(events.stepAccumulator / EventManager::kStepSeconds);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      events.pollEvents();
    }
  }
  // No engine thread may outlive the loop.
  controller.endEngineThreads();
  return 0;
}

std::vector<uint8_t> randomDirectionPixels() {
  constexpr uint32_t kSeeds[4] = {48916u, 3454633u, 6753657u, 545437653u};
  constexpr size_t kPixels = size_t(kRandomDirectionTextureSize) * kRandomDirectionTextureSize;
  std::vector<uint8_t> pixels(kPixels * 4);
  uint8_t* out = pixels.data();
  for (size_t i = 0; i < kPixels; ++i) {
    double u[4];
    for (int k = 0; k < 4; ++k) {
      // The key's eight bytes, little-endian, in one word (no byte-wise stores for the hash to
      // read back).
      uint64_t key = 4 * uint64_t(i) + uint64_t(k);
      if constexpr (std::endian::native == std::endian::big) key = __builtin_bswap64(key);
      uint32_t hash = 0;
      murmurHash3_x86_32(&key, 8, kSeeds[k], &hash);
      u[k] = hash / 4294967295.0;
    }
    const double dx = u[0] - 0.5, dy = u[1] - 0.5, dz = u[2] - 0.5;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    // (d / |d|) * u^1.5 computed as d * (u * sqrt(u) / |d|): the same bytes for every pixel as
    // the direct form with std::pow gives, at a fraction of its cost (the texture test compares
    // the two over the whole image).
    const double scale = u[3] * std::sqrt(u[3]) / length;
    const uint8_t pixel[4] = {static_cast<uint8_t>(static_cast<int>(((dx * scale) * 0.5 + 0.5) * 255)),
                              static_cast<uint8_t>(static_cast<int>(((dy * scale) * 0.5 + 0.5) * 255)),
                              static_cast<uint8_t>(static_cast<int>(((dz * scale) * 0.5 + 0.5) * 255)),
                              255};
    std::memcpy(out + i * 4, pixel, 4);
  }
  return pixels;
}
