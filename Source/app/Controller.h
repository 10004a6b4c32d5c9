#pragma once
// The application object: owns every long-lived main-thread component (window, Vulkan context,
// main-thread Lua environment and mod manager, audio, event manager, storefront link, per-player
// application database, screen record, camera buffers, random-direction texture) and offers the
// main thread's scripts the Lua class "Controller".
//
// The process entry builds exactly one Controller and never destroys it: its constructor is the
// whole client start-up (Startup.cpp), and every start-up failure ends the process there (a
// message box where the player must act, exit code 0). The Controller holds a lock on the save
// folder for the rest of the process (platform/FolderLock.h), taken before anything in the folder
// is touched: a second program started on the same folder ends at once with its message. The
// main loop (runMainLoop) then runs one application frame per iteration while the window is
// active, until the event manager reports that the player asked to quit.
//
// The save folder holds, besides the worlds: "mainLog.log" (this run's main-thread log) and
// "prevMainLog.log" (the previous run's), "running.txt" (present while a run is in progress),
// "gameConfig.xml" (display and window settings), "vramProfile.json" (on request), and
// "players/<playerID>/" with the application database "appdb" and the worlds
// "worlds/<world identifier>/" ("serverdb", "info.json", "config.xml", "mods/").
//
// World identifiers and mod names that scripts hand in are used as path components only when
// they are one: a world identifier is exactly 40 lower-case hexadecimal digits, a mod name is not
// empty, not "." or "..", and holds no separator or control character. Anything else is refused
// with an "ERROR:" line and nothing is read or touched.
//
// Everything here runs on the main thread.

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "app/DisplayModes.h"
#include "render/RendererApplication.h"
#include "scene/ApplicationWorld.h"
#include "scene/WorldHost.h"
#include "scripting/bind/LuaRef.h"

class BloomChain;
class CameraUBO;
class Database;
class DatabaseEnvironment;
class EventManager;
struct JoinRefusal;
class FinalOutputQuad;
class FrameCommandBuffers;
class MaterialTable;
class ModManager;
class PixelTexture;
class RandomNumberGenerator;
class Timer;
class VRState;
class VXAudio;
class VXAtmosphere;
class VXCache;
class VulkanContext;
class VXLuaEnvironment;
class VXLuaModule;
class VXSteam;
class BugReporting;
class VXView;
class VXDrawQuad;
class VXVRRenderer;
struct ScreenInfo;

enum GameState { GameStateMainMenu = 0, GameStateLoading = 1, GameStateLoadedRunning = 2 };

class Controller : public RendererApplication, public WorldHost {
 public:
  // The start-up, in its fixed order (Startup.cpp). Returns only when every step succeeded.
  Controller();
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- Frame, game states and the world's life (ControllerFrame.cpp, ControllerWorld.cpp) ----
  //
  // Game states: GameStateMainMenu (no world), GameStateLoading (a world is requested, being made
  // or loading), GameStateLoadedRunning (the world is displayed). A request ("newWorld",
  // "loadWorld", "joinWorld") while no world exists stores its parameters, enters
  // GameStateLoading (calling "gameStateChanged") and starts the world-creation countdown at 2;
  // the countdown goes down at the very end of each frame whose Vulkan frame began, and at 0 the
  // world is made through worldFactory and started. When the world's logic link sets
  // readyToLoadWorld, the next frame rebuilds the main-thread Lua side for the world and starts
  // its staged load; once the world is displayable the state becomes GameStateLoadedRunning
  // ("gameStateChanged"(2)). Exit to the menu, "reloadAll" and a lost connection destroy the world,
  // set GameStateMainMenu without a call, rebuild the Lua side and hand "setBridge" the kept state
  // ("presentConnectionLostAlert" follows a lost connection). A world whose staged load the device
  // could not hold (ApplicationWorld::loadFailure) goes the same way, and
  // "presentWorldLoadFailure"(worldLoadFailureText, "This world cannot be loaded") follows the
  // bridge. So does a local world that the internal server refused to open (a mod that went
  // after the menu's check): "presentWorldLoadFailure"(the server's sentence, "This world cannot
  // be loaded", or "This world cannot be created" for a new world).

  // One application frame; `interpolation` is how far the clock has moved beyond the last fixed
  // step, in steps (0 to 1).
  void frame(double interpolation);
  // Between two frames of the loading screen of a world on its way to being shown: when the last
  // frame began less than kLoadingScreenFrameSeconds ago and the world has nothing waiting for the
  // next frame (a terrain frame, frameDataWaiting, or its readiness to load, which the frame's
  // transitions turn into the start of the staged load), runs what the world's load waits for
  // instead of a frame (the logic thread's uploads go to the GPU, the event manager's fixed steps
  // run) and returns true; the main loop then draws no frame this time. False, doing nothing, in
  // every other case (no world, a displayable world, VR). The loading screen is drawn at that pace
  // instead of as fast as the renderer goes, so that the steps of the staged load, the logic
  // thread's frames and the round trips of its uploads are not held up by whole frames; a terrain
  // frame is still taken by the next frame as soon as it is published, so none waits behind
  // another.
  // Where the renderer shares the processor with the load (a GPU that renders on the CPU), a
  // loading-screen frame costs that processor its whole time on the queue: the next one is also
  // not due before the last one's GPU work has finished and as long again has passed since, so
  // that the loading screen takes at most half of it (loadingScreenFrameDue). It is always due
  // kLoadingScreenMaxFrameSeconds after the last, so the screen never stands longer: 0.2 s leaves
  // a fixed step begun just before that time room within a quarter second. The load's long steps
  // (longLoadStepNext) are not begun once the usual time has passed: the frame comes first; nor
  // is one caught up behind the steps before it (EventManager::update).
  bool pumpWhileWorldLoads();
  static constexpr double kLoadingScreenFrameSeconds = 0.1;
  static constexpr double kLoadingScreenMaxFrameSeconds = 0.2;
  // The pacing rule of pumpWhileWorldLoads: `sinceFrame` seconds after the last frame began, whose
  // GPU work was seen finished `finishedAfter` seconds after it began (negative: not yet).
  static bool loadingScreenFrameDue(double sinceFrame, double finishedAfter);
  // Called by the Vulkan context after every rebuild of the swapchain: the window's size goes into
  // the screen record, the projection is recomputed, the final output quad is rebuilt for the new
  // output pass, and the window settings are saved. When the swapchain came back with another
  // image count, everything made per image is stale: the world goes (as at a display-mode change),
  // the camera buffers are made again and the main-thread Lua side is rebuilt.
  void swapchainRecreated() override;
  // The window has another size, whatever gave it that (the event manager's size events): the
  // window's size goes into the screen record at once, so that the pointer is mapped by it, and
  // the swapchain is rebuilt for it at the next frame unless it already has that size.
  void windowSizeChanged();
  // Stores the state and calls "gameStateChanged" of "mainThread/controller" when it differs.
  void setGameState(GameState state);
  // The scripts' requests and transitions (Lua functions of the same names). The three requests
  // are ignored while a world exists.
  // "newWorld" first resolves the chosen mods (newWorldModsProblem, app/SavedWorldCheck.h): a mod
  // that cannot be had (a workshop item that cannot be copied) refuses the creation, nothing is
  // requested, and the sentence for the player is returned; "" when the creation was requested
  // (or ignored because a world exists).
  std::string newWorld(const std::string& name, const std::string& seed, const LuaRef& options,
                       const LuaRef& mods);
  // "loadWorld" first checks the world's folder (savedWorldProblem, app/SavedWorldCheck.h) and
  // resolves its mods (worldModsProblem, with the mod manager's extra folders and the
  // storefront's workshop folders): a refused identifier, a damaged world or one whose mod is
  // nowhere to be found is not requested, nothing in its folder is touched, and the sentence for
  // the player is returned; "" when the load was requested (or ignored because a world exists).
  std::string loadWorld(const std::string& worldID);
  void joinWorld(const std::string& address, const std::string& port);
  void reloadAll(const LuaRef& keptState);
  void exitToMenu();
  // "approveServerMods"(mods): the player approves the mods a host's join refusal listed, an
  // array of {name =, version =, sha256 =} (the refusal's "mods"); each is recorded by its
  // SHA-256 in the player's approvals (logic/ModApprovals.h), so the next join of that host
  // unpacks them. False, with an "ERROR:" line, when an entry is not such a table or an approval
  // could not be recorded (the ones before it stay recorded).
  bool approveServerMods(const LuaRef& mods);
  // Removes "running.txt", destroys the world (after the GPU is idle), closes the main-thread Lua
  // state and ends the process with exit code 0.
  [[noreturn]] void exitToDesktop();
  // Ends the scripts (endMainThreadScripts), destroys the main-thread Lua side (root view,
  // environment, mod manager, cache, random generator, material table, bloom chain, final output
  // quad) and builds it afresh for the world, when one exists, or for the menu; ends with
  // "setBridge". Waits for the GPU first.
  void rebuildMainThreadLua();
  // Destroys the main-thread Lua side, after the GPU is idle: what holds references into its
  // state lets them go, the root view and the views below it are deleted, the environment closes
  // its state and the mod manager goes. Closing the state finalizes every value the scripts still
  // hold (a value the engine pushed, such as a world of the menu's list, frees what it owns only
  // then). The rebuild does this first; the process's two ends (main, after runMainLoop, and
  // "exitToDesktop") do it last, after endEngineThreads, and nothing may use the side afterwards.
  void closeMainThreadLua();
  // projection = diag(1, -1, 1, 1) x the infinite reversed-depth perspective of fovY at the render
  // aspect (f computed in single precision, near plane 1000 / 2^23); copied into the screen record
  // and handed on to the world.
  void updateProjection();
  // Destroys the world, when one exists (after waiting for the GPU when `waitForGPU`).
  void destroyWorld(bool waitForGPU);
  // Before the process ends (the main loop's end, or the scripts' exit to the desktop): the
  // main-thread scripts ended (endMainThreadScripts), the world destroyed (its logic thread and
  // internal server stop; the server saves the world) and the pipeline builder's thread joined.
  // That thread ends by itself whenever its queue runs empty but stays unjoined until the next
  // queue, so without this one could be left behind at exit.
  void endEngineThreads();
  // The world's identifier once its staged load has finished, else "".
  std::string getLoadedWorldID() const;
  // Stores the flag; a world whose own flag differs takes it (and tells its logic thread).
  void setAllowLanConnections(bool allowed);

  // The pointer ray of the root view's input: VR pose; hidden pointer: from (0, 0, 100) along
  // -z; else through the event manager's pointer position by the inverse projection, from the
  // origin.
  glm::dvec3 pointerRayDirection() const;
  glm::dvec3 pointerRayOrigin() const;
  // The scripts' pointer functions (Lua names alike): the ray above to the root view, whose
  // answer they return (false without a root). The positions they are given are not used.
  bool vrMouseDown(int button);
  void vrMouseUp(int button);
  bool mouseMovedInput(const glm::dvec2& position, bool covered);
  bool mouseDownInput(const glm::dvec2& position, int button);
  bool mouseUpInput(const glm::dvec2& position, int button);
  bool mouseWheelInput(const glm::dvec2& position, const glm::dvec2& wheel);

  // ---- What the world asks of the application (WorldHost; ControllerWorld.cpp) ----

  double hostFieldOfViewY() const override { return fovY; }
  std::string hostLocale() const override { return locale; }
  bool hostPointerHidden() const override;
  glm::dvec2 hostPointerPosition() const override;

  // ---- Player (Startup.cpp) ----

  // Takes the player's identifier from the storefront (a silent exit with code 0 when it has
  // fewer than 3 characters), migrates the legacy save layout (PlayerStorage.h) and opens the
  // application database "players/<playerID>/appdb".
  void initPlayerStorage();

  // ---- Display modes and window settings (ControllerDisplay.cpp) ----

  void addScreenResolution(int width, int height);
  // Applies `pendingWindowMode` and `resolutionType` with this render resolution to the renderer
  // and the window, then saves the window settings.
  void applyScreenMode(glm::ivec2 resolution);
  // Writes the current window settings to "gameConfig.xml". The position kept is that of the
  // window's frame, where a window manager draws one, since that is where a window is put.
  void saveWindowSettings();
  // The scripts' functions of the same names.
  LuaRef getSupportedScreenResolutionList();
  void selectScreenResolutionAndWindowMode(int screenResolutionIndex, int windowModeIndex);
  LuaRef getCurrentScreenResolutionIndexAndMode();
  void setVsync(bool value);
  glm::dvec2 getWindowSize();
  LuaRef getVRAMUsageInfo();
  void generateVRAMProfile();
  // The display facts as the display rules take them.
  DisplaySetup displaySetup() const;

  // ---- Scripts (ControllerLua.cpp) ----

  // The main-thread Lua registration, into the environment just made: the game-state globals, the
  // random generator (the player's hash, or the world's seed hash with a world), the type map of
  // "mainThread/mainthreadTypeMapLoader", the material table, the cache and its classes, the VR
  // state's links, "WorldData", "WorldConfig" and "Controller", the path classes, the event
  // manager's and audio's classes and modules, the bloom chain, the final output quad, the
  // projection, then "setBridge" of "mainThread/controller" with the kept state.
  void registerLua();
  // "scriptsEnding" of "mainThread/controller", before the environment is dropped (a rebuild, the
  // process's end), so that the scripts' last lines reach the log; nothing without the module.
  void endMainThreadScripts();
  // "fovY" as the scripts see it: the override while one waits for the next rebuild.
  double scriptFovY() const { return fovYOverride > 0.0 ? fovYOverride : fovY; }
  // Writing "fovY": NaN or an infinity is an argument error; other values are limited as the
  // stored settings are (clampFovY) and wait in fovYOverride for the next rebuild; the window
  // settings are saved.
  void setScriptFovY(double value);
  void setLocale(const std::string& value);
  void setMultiSamplingEnabled(bool enabled);

  // ---- Application mods (ControllerAppMods.cpp) ----
  //
  // "enabledAppMods.xml" in the save folder holds the set of enabled application mod names
  // (EnabledAppModsConfig); a list under the application database's legacy key "enabledMods" is
  // moved into it once. Names are used as folder names: only single path components are taken
  // (others are refused with an "ERROR:" line, and skipped when read).

  // The one-time move of the legacy list; nothing when the file exists.
  void migrateEnabledAppMods();
  // Migrates, reads the file into enabledAppMods and returns the set table {name = true} for the
  // mod manager, or nil when the set is empty or unreadable.
  LuaRef loadEnabledAppMods();
  // Adds or removes the name; writes the file only when the set changed. Takes effect for loaded
  // mods at the next rebuild.
  void changeAppModEnabled(const std::string& modName, bool enabled);
  // Whether the application mod of that name is enabled.
  bool appModIsEnabled(const std::string& modName);

  // ---- The saved worlds (Controller.cpp; Lua methods of the same names) ----

  // A table of "WorldData" values at 1..n, one per saved world in folder listing order. A world
  // whose "info.json" cannot be read is listed with placeholder values; one whose
  // versionCompatibilityIndex is not 2 is left out. Also bound as "getMostRecentWorldID".
  LuaRef getWorldList();
  // True when any world folder holds "serverdb" or "clientWorldSettingsdb".
  bool getHasEverLoadedWorld();
  // Sets worldName in "config.xml" and "info.json", only when both can be read.
  void renameWorld(const std::string& worldID, const std::string& newName);
  // A "WorldConfig" from the world's "config.xml", or nil when it cannot be read.
  LuaRef getWorldConfigurationInfo(const std::string& worldID);
  // Removes the world folder.
  void deleteWorld(const std::string& worldID);
  // The world's enabled mods at 1..n in enabling order, or nil when there are none or
  // "config.xml" cannot be read.
  LuaRef getEnabledModListFromConfig(const std::string& worldID);
  // The world folder, followed by "/" + subPath when subPath is not empty; "" when the world
  // identifier is refused or subPath climbs out of the folder (a ".." component).
  std::string getWorldSavePath(const std::string& worldID, const std::string& subPath);
  // Appends the mod to (or removes its first entry from) the world's enabled mods in
  // "config.xml"; enabling an enabled mod or disabling one that is not enabled logs an "ERROR:"
  // line and writes nothing.
  void setModEnabledForWorld(const std::string& worldID, const std::string& modName, bool enabled);
  // Reinstalls the world's copy of a mod from the save folder's "mods/", else from the
  // storefront's install folder of that name. The new copy is staged beside the old one and
  // swapped in whole, so a failure never leaves a partial mod. When the mod is found nowhere or
  // cannot be copied, the failure is logged and nothing else happens: the world keeps what it had,
  // and a world that lacks a mod it lists is refused when it is loaded (loadWorld).
  void updateMod(const std::string& worldID, const std::string& modName);

  // ---- Members (owned unless said otherwise) ----

  std::unique_ptr<VXLuaEnvironment> luaEnvironment;  // "MainThread", scripts from "scripts/"
  std::unique_ptr<ModManager> modManager;
  std::unique_ptr<VXSteam> steam;
  std::unique_ptr<BugReporting> bugReporting;
  std::unique_ptr<EventManager> eventManager;
  VXLuaModule* controllerModule = nullptr;  // "mainThread/controller", owned by the environment
  std::unique_ptr<VulkanContext> vulkanContext;
  std::unique_ptr<VRState> vrState;
  // One camera (two with VR): a 288-byte "CameraUBO" buffer per swapchain image.
  std::unique_ptr<CameraUBO> cameraUBOs;
  std::string keptScriptState;  // serialised Lua value for "setBridge"; empty: nil
  std::vector<std::string> additionalModSearchPaths;
  SDL_Window* window = nullptr;
  std::unique_ptr<ScreenInfo> screenInfo;
  std::unique_ptr<VXAudio> audio;
  std::unique_ptr<PixelTexture> randomDirectionTexture;
  std::unique_ptr<DatabaseEnvironment> appDatabaseEnvironment;
  Database* appDatabase = nullptr;  // "app", owned by its environment
  bool exitedCleanlyLastRun = false;
  int worldCreationCountdown = -1;
  bool reloadRequested = false;
  bool pauseOnLostFocus = true;
  bool connectionLost = false;
  // Why the host refused the last join, taken from the world before it goes, handed to
  // "presentConnectionLostAlert" as its second argument and then dropped.
  std::unique_ptr<JoinRefusal> joinRefusal;
  // The player's sentence for a world whose load the device could not hold (worldLoadFailureText),
  // or the internal server's refusal to open a local world, set as the world goes and handed to
  // "presentWorldLoadFailure" after the rebuild with its title; "" otherwise.
  std::string worldLoadFailure;
  std::string worldLoadFailureTitle;
  std::string playerID;
  std::string locale;
  std::vector<glm::ivec2> screenResolutions;  // sorted by width, then height
  glm::ivec2 spanSize{0, 0};
  glm::ivec2 spanOrigin{0, 0};
  glm::ivec2 desktopSize{0, 0};
  glm::ivec2 renderResolution{0, 0};
  glm::ivec2 pendingResolution{0, 0};
  int pendingWindowMode = 0;
  bool screenModeChangePending = false;
  bool vsync = true;
  int windowMode = kWindowModeBorderless;
  int resolutionType = kResolutionTypeStandard;
  GameState gameState = GameStateMainMenu;
  bool multiSamplingEnabled = false;
  double fovY = 1.221731;
  double fovYOverride = -1.0;
  std::set<std::string> enabledAppMods;
  double elapsedTime = 0.0;
  int FPS = 0;
  int framesThisSecond = 0;
  double fpsTimeLeft = 0.0;
  std::unique_ptr<Timer> frameTimer;
  double lastFrameStart = 0.0;  // frameTimer's seconds since its start when the last frame began
  // Seconds from the last frame's start until pumpWhileWorldLoads saw its GPU work finished
  // (negative until then).
  double lastFrameFinishedAfter = -1.0;
  glm::mat4 projection{1.0f};
  bool bloomEnabled = false;
  bool allowLanConnections = false;
  bool readyToLoadWorld = false;  // set by the world's logic link
  int connectionLostReason = 0;
  // The pending request.
  std::string newWorldName;
  std::string newWorldSeed;
  std::string newWorldOptions;  // serialised Lua value; empty: nil
  std::vector<std::string> newWorldMods;
  std::string worldIDToLoad;
  std::string joinAddress;
  std::string joinPort;
  // The world being played, and how worlds are made (the scene's world object, installed by the
  // constructor; tests install their own; none: a request ends in the menu with an "ERROR:" line).
  std::unique_ptr<ApplicationWorld> world;
  ApplicationWorldFactory worldFactory;
  // Made by each registerLua, destroyed by each rebuild.
  std::unique_ptr<RandomNumberGenerator> randomGenerator;
  std::unique_ptr<MaterialTable> materialTable;
  std::unique_ptr<VXCache> cache;
  // Between a rebuild's destruction of the cache and registerLua's new one: the old cache's
  // atmosphere, handed on to the new cache (it depends on nothing the rebuild changes).
  std::unique_ptr<VXAtmosphere> keptAtmosphere;
  std::unique_ptr<BloomChain> bloomChain;
  std::unique_ptr<FinalOutputQuad> finalOutputQuad;
  // Only while VR is active (never in this engine): the pointer renderer, made at start-up, and
  // the quad that mirrors the left eye into the window, made on first use.
  std::unique_ptr<VXVRRenderer> vrRenderer;
  std::unique_ptr<VXDrawQuad> vrMirrorQuad;
  // The root of the interface: the view the frame prepares, draws and updates and the pointer
  // functions send their rays to. The scripts may replace it ("mainView") with another view of
  // the tree (a view they delete must not stay the root); the Controller deletes only the root
  // it made (rootView).
  VXView* mainView = nullptr;
  std::unique_ptr<VXView> rootView;

 private:
  // The folder of a world, or "" (logged) when the world identifier or the player is refused.
  std::string worldFolder(const std::string& worldID, const char* operation) const;
  std::string worldsFolder() const;
  // Start-up steps with more than a few lines (Startup.cpp). discoverDisplays returns display 0's
  // modes; loadWindowSettings reads "gameConfig.xml" (writing the defaults when there is none).
  std::vector<glm::ivec2> discoverDisplays();
  WindowSettings loadWindowSettings(const std::vector<glm::ivec2>& displayModes);
  void createWindow(const WindowSettings& settings);
  // Display 0's modes; a mode SDL cannot report is logged and skipped.
  static std::vector<glm::ivec2> displayModesOfDisplay0();
  // "WorldData", "WorldConfig" and "Controller" with its functions.
  void registerControllerClass();
  // The frame's pieces (ControllerFrame.cpp).
  void handleTransitions();
  void recordDesktopFrame(FrameCommandBuffers& frame, double interpolation, double dt);
  // The frame with VR: both eyes, the mirror of the left one, then the pointer.
  void recordVRFrame(FrameCommandBuffers& frame, double interpolation, double dt);
  // A display change with a world: the world goes (after the GPU is idle) with the kept state and
  // the pending reload or load, and the state is GameStateMainMenu without "gameStateChanged".
  void unloadWorldForDisplayChange();
  // The second argument of "presentConnectionLostAlert": nil without a refusal, else
  // {reason =, address =, port =, mods = { {name =, version =, sha256 =}, ... }}.
  LuaRef joinRefusalTable(lua_State* L) const;
  // Makes the requested world and starts it (ControllerWorld.cpp).
  void createWorld();
  // Stores a request's parameters (after the three requests' own clears) and enters
  // GameStateLoading with the countdown at 2.
  void requestWorld();
  // The folder of the world being loaded, or "" (logged) when its identifier is refused.
  std::string loadingWorldFolder() const;
  // The window's size as SDL reports it now into the screen record's window size (a size of 0,
  // which a window never keeps, leaves the record as it was).
  void readWindowSize();
  // The render target's size as the renderer built it (it limits sizes to what the device can
  // make) becomes the render resolution.
  void adoptRenderTargetSize();
};

// What the player is told when the device could not hold a world being loaded at the render
// resolution: the cause, and that a smaller resolution may do.
std::string worldLoadFailureText(glm::ivec2 resolution);

// True when the mod name is one path component; otherwise logs "ERROR:<operation> refused the mod
// name ..." and returns false.
bool checkModName(const std::string& modName, const char* operation);

// The desktop's main loop: runs application frames while the window is active, otherwise sleeps
// 30 ms and polls the window events, until the event manager's quit flag is set. Then destroys a
// world that is still there (its threads stop, a local world is saved) and returns 0.
int runMainLoop(Controller& controller);

// The 2048 x 2048 RGBA8 random-direction pixels, row 0 first: per pixel i, four MurmurHash3
// values u0..u3 of the little-endian 64-bit keys 4i..4i+3 (seeds 48916, 3454633, 6753657,
// 545437653) scaled to [0, 1], the direction normalize(u0 - 0.5, u1 - 0.5, u2 - 0.5) times
// u3^1.5, each component mapped from [-1, 1] to 0..255; alpha 255. The same on every run and
// machine.
std::vector<uint8_t> randomDirectionPixels();
inline constexpr int kRandomDirectionTextureSize = 2048;
