#pragma once
// What the application (Controller) asks of the world being played: the application's side of
// the main thread's world object. The application reaches the world only through this interface;
// the world object of the scene implements it, and tests play it with a small recording world.
//
// Who makes it, and when:
// - The application holds one factory (ApplicationWorldFactory). When the world-creation
//   countdown of a "newWorld", "loadWorld" or "joinWorld" request runs out at the end of a frame,
//   it calls the factory with ApplicationWorldArguments and then, at once, exactly one of the three
//   starts: startSavedWorld (a saved local world), startRemoteWorld (a server to join) or
//   startNewWorld (a new local world). A factory that needs to reach the application back
//   (readiness to load, locale, field of view) captures its own link to it.
// - The application destroys the world (deletes it) on exit to the menu, "reloadAll", a lost
//   connection, a display-mode change, exit to the desktop and the end of the main loop. Except
//   on exit to the desktop it has waited for the GPU to be idle first. The destructor stops the
//   world's logic thread and, for a local world, the internal server (which saves the world);
//   when it returns no thread the world started is still running.
//
// The life of a world as the application sees it:
//   factory -> one start -> (logic thread reports ready to load: readyToLoadWorld(), which the
//   application takes into its own readyToLoadWorld flag) -> the application rebuilds the main-thread
//   Lua environment -> startLoading -> update() in every fixed step runs the staged load ->
//   loaded() -> isDisplayable() -> the frame passes run -> destruction.
//
// Threads: every call below comes from the main thread, and the world calls back into the
// application on the main thread only. The flags the application reads (connectionLost,
// isDisplayable, loaded) are written on the main thread, by the world's logic link while the
// event manager runs the world's fixed steps; other threads reach the world only through the
// logic link's queues.
//
// A world's pass operations record into the frame that the application began
// (VulkanContext::beginFrame) and has not submitted yet; they are called only in frames that
// began.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>

class FrameCommandBuffers;
struct JoinRefusal;
class RandomNumberGenerator;
class VRState;
class VXAudio;
class VXCache;
class VXLuaEnvironment;
class VXSteam;
class WorldUIObjectManager;
struct ScreenInfo;

// What the application hands the factory: its main-thread components (not owned by the world)
// and the settings every new world starts with.
struct ApplicationWorldArguments {
  VXLuaEnvironment* luaEnvironment = nullptr;  // replaced by startLoading
  RandomNumberGenerator* randomGenerator = nullptr;  // replaced by startLoading
  ScreenInfo* screenInfo = nullptr;
  VXCache* cache = nullptr;  // replaced by startLoading
  VRState* vrState = nullptr;
  std::string playerID;
  VXAudio* audio = nullptr;
  bool multiSamplingEnabled = false;
  bool allowLanConnections = false;
};

// What the logic side of every world (local or remote) is started with.
struct WorldLogicSettings {
  std::string locale;
  // The main mod manager's enabled application mods, serialised ("" for none).
  std::string serializedAppMods;
  // The main mod manager's additional mod search paths.
  std::vector<std::string> modSearchPaths;
  VXSteam* steam = nullptr;  // the storefront integration (not owned)
  // The install folders of the storefront's installed workshop items, as the logic side takes them.
  std::vector<std::string> workshopFolders;
};

// A new local world as the scripts requested it.
struct NewWorldRequest {
  std::string name;
  std::string seed;
  std::string options;  // the options serialised, "" for nil
  std::vector<std::string> mods;
};

class ApplicationWorld {
 public:
  // Stops the logic thread and, for a local world, the internal server; releases everything the
  // world made. See the header comment for when the application calls it.
  virtual ~ApplicationWorld() = default;

  // ---- The three starts: exactly one, right after construction ----

  // A saved local world: the world's logic link is created (local), and its logic thread loads
  // the world of that identifier through the internal server.
  virtual void startSavedWorld(const std::string& worldID, const WorldLogicSettings& settings) = 0;
  // A remote server: the world connects to it (the logic link is created as remote).
  virtual void startRemoteWorld(const std::string& address, const std::string& port,
                                const WorldLogicSettings& settings) = 0;
  // A new local world: the world marks itself new, creates its logic link (local), and its logic
  // thread creates the world through the internal server.
  virtual void startNewWorld(const NewWorldRequest& request, const WorldLogicSettings& settings) = 0;

  // ---- State the application reads ----

  // The logic link reported a disconnection; the reason is the network layer's code.
  virtual bool connectionLost() const = 0;
  virtual int connectionLostReason() const = 0;
  // Why the logic thread refused the world, when it did so before the world loaded (the lost
  // connection is then set too); null otherwise. Owned by the world.
  virtual const JoinRefusal* joinRefusal() const { return nullptr; }
  // The logic thread is ready for the world to load: the application then rebuilds the main-thread
  // Lua environment and calls startLoading, which clears it.
  virtual bool readyToLoadWorld() const { return false; }
  // Why the staged load was given up, "" while it goes on or once it has finished: the device could
  // not hold what the world needed. The world then stays unloaded and makes nothing more; the
  // application drops it as it drops a lost connection and tells the player.
  virtual std::string loadFailure() const { return std::string(); }
  // The staged load has finished.
  virtual bool loaded() const = 0;
  // Loaded, the terrain renderer took its first terrain frame, and the logic thread reported the
  // world ready to display.
  virtual bool isDisplayable() const = 0;
  // Something the logic thread made waits to be taken by the next frame's passes (a terrain
  // frame): a loading world's next frame should not be put off.
  virtual bool frameDataWaiting() const { return false; }
  // The staged load's next step is a long one (the lighting manager's or the renderers'): a
  // loading screen draws its frame first, so that the step runs just after a frame instead of
  // holding the next one back.
  virtual bool longLoadStepNext() const { return false; }
  // The world's identifier (40 lower-case hexadecimal digits once the server told it; "" before).
  virtual std::string worldID() const = 0;
  // The names of the world's enabled mods.
  virtual std::vector<std::string> worldModNames() const = 0;
  // The number of the world's type map ("typeMap_<n>" in the world folder).
  virtual int32_t typeMapIndex() const = 0;
  // MurmurHash3 x86 32 of the world's seed text with seed 123.
  virtual uint32_t worldSeedHash() const = 0;
  // The local player's interpolated rotation (camera to world); its negated third column is the
  // view direction, its second the up vector.
  virtual glm::dmat3 interpolatedPlayerRotation() const = 0;
  // The world's UI object manager (null until the staged load has made it); handed to the cache.
  virtual WorldUIObjectManager* uiObjectManager() const = 0;

  // ---- Settings the application keeps in step ----

  virtual bool multiSamplingEnabled() const = 0;
  virtual void setMultiSamplingEnabled(bool enabled) = 0;
  virtual bool allowLanConnections() const = 0;
  // Stores the flag and, when the world has its logic link, posts the allow or disallow message
  // to the logic thread. The application calls it only with a value that differs from the world's.
  virtual void setAllowLanConnections(bool allowed) = 0;

  // ---- Driving the world ----

  // Arms the staged load with the rebuilt main-thread environment, its random generator and its
  // cache (the ones the world held before are gone).
  virtual void startLoading(VXLuaEnvironment* luaEnvironment, RandomNumberGenerator* randomGenerator,
                            VXCache* cache) = 0;
  // One fixed step of the event manager (`dt` the float step 1/60 widened to double).
  virtual void update(double dt) = 0;
  // The frame's share before the main pass: `interpolation` is how far the clock moved beyond
  // the last fixed step (0 to 1), `dt` the frame's own clamped time step.
  virtual void renderOffscreenPasses(FrameCommandBuffers& frame, double interpolation, double dt) = 0;
  // Inside the main render target's pass, begun by the application: `eye` 0 on the desktop.
  virtual void renderMainPass(FrameCommandBuffers& frame, int eye) = 0;
  // After the interface and post-processing are recorded, in frames where the world is
  // displayable: the uniform blocks of every scene renderer for the frame's swapchain image.
  virtual void updateUniformBuffers(FrameCommandBuffers& frame) = 0;
  // The application's field of view or render size changed.
  virtual void updateProjectionMatrix() = 0;
};

using ApplicationWorldFactory = std::function<std::unique_ptr<ApplicationWorld>(const ApplicationWorldArguments&)>;
