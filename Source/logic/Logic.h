#pragma once
// The client's logic thread object: one per started world.
//
// The main thread's logic interface makes it (the constructor registers its upload producer with
// the Vulkan context) and starts it in exactly one of three ways: createWorld or loadWorld (a local
// world: an internal server thread runs the world and talks to this object through the controller's
// queues) or connect (a remote world through a NetworkClient). Each start runs the logic thread
// (threadMain), which owns the thread's Lua environment "Logic", the client world and the link to
// the server from then on. Once the logic thread has reported LOGIC_OUTPUT_READY_TO_LOAD_WORLD, the
// world object calls createClientWorld on the main thread, which makes the client world (terrain
// and object manager through the ClientWorldFactory, and the physics world) and posts it with what
// it was made for in LOGIC_INPUT_INITIALIZE; the logic thread then takes it over and initialises
// it, and from then on runs one logic frame for the newest update payload of each burst of
// messages. Its Lua state (with the mods, the material table and the river generator) needs only
// the world's information, so the logic thread sets it up as soon as it has reported the world
// ready to load, while the main thread runs its staged load (the LOGIC_INPUT_INITIALIZE that load
// posts meanwhile waits in the queue and runs right after); the initialisation uses it when it was
// made for the same world (identifier, seed, detail and generation options) and sets it up again
// otherwise. The destructor posts LOGIC_INPUT_SHUTDOWN, joins the thread and frees whatever is left
// on the queues.
//
// Threads: the constructor, the three starts, createClientWorld and the destructor run on the main
// thread; everything else (threadMain, handleServerData, the frame, setupLua, cleanupThread) on the
// logic thread. The destructor first cancels the downloads of the logic thread (any thread may
// cancel them), so that a download from a slow file server does not hold up its join. Once the
// logic thread runs, the main thread touches only the two message queues
// (createClientWorld writes no field: its world and values travel in the message) and, at
// destruction, what the joined thread left. The client world is made on the main thread but
// initialised, used and deleted on the logic thread: it holds references into the logic thread's
// Lua state.
//
// The logic object is the client object manager's owner (ClientGOMOwner, logic/ClientGOMHooks.h):
// the manager sends its face-object requests, reports its counted replies and drops the animation
// state of unloaded objects through it, on the logic thread.
//
// Failures: an exception from handling a message, from a logic frame or from the initialisation
// is caught on the logic thread and logged ("ERROR:"); the thread serves on and always answers
// LOGIC_INPUT_SHUTDOWN. A failed initialisation leaves the object not ready and posts
// LOGIC_OUTPUT_JOIN_REFUSED. Payloads are freed by their code, also those of messages dropped
// before the world is ready; a callback is never released on a thread that does not own it.

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOMHooks.h"
#include "logic/ClientTerrainHooks.h"
#include "logic/ClientWorldInterface.h"
#include "logic/LogicMessages.h"
#include "logic/NetworkClient.h"
#include "logic/ParticleManagerInterface.h"
#include "server/ServerWorldInterface.h"

class AsyncTransferProducer;
class ClientPhysics;
class DownloadCancellation;
class FileDownloader;
class InternalServerController;
class MaterialTable;
class ModManager;
class PhysicsSnapshot;
class RandomNumberGenerator;
class TerrainRiverGen;
class Timer;
class VulkanContext;
class VXLuaEnvironment;
class VXLuaModule;

class Logic : public NetworkClientOwner, public ClientTerrainOwner, public ClientGOMOwner {
 public:
  // Main thread. Creates the queues and the upload producer (its command pool on the transfer
  // family, one command buffer, registered with the context); throws std::runtime_error "failed to
  // create command pool!" or "failed to allocate command buffers!" when Vulkan refuses.
  // `clientWorldFactory` makes the client world in createClientWorld; an empty one makes the
  // engine's own (makeEngineClientWorld).
  Logic(VulkanContext* vulkanContext, std::string playerID, uint64_t clientID, bool allowLanConnections,
        std::string locale, std::string modSettingsData, std::vector<std::string> modSearchPaths,
        ClientWorldFactory clientWorldFactory);
  ~Logic() override;
  Logic(const Logic&) = delete;
  Logic& operator=(const Logic&) = delete;

  // --- Starting (main thread, one of the three, once) ---------------------------------------------
  // A thread that cannot be started raises std::system_error (resource unavailable, try again).

  // A new local world: the internal server (client name: the first six characters of playerID)
  // creates it, then the logic thread starts.
  void createWorld(const std::string& worldName, const std::string& seedText,
                   const std::string& serializedWorldGenOptions, const std::vector<std::string>& worldModNames,
                   const std::vector<std::string>& startModList);
  // An existing local world. An identifier that is not 40 lower-case hexadecimal digits is refused
  // with an "ERROR:" line and LOGIC_OUTPUT_JOIN_REFUSED; nothing starts.
  void loadWorld(const std::string& worldID, const std::vector<std::string>& startModList);
  // A remote world: a NetworkClient starts connecting, then the logic thread starts.
  void connect(const std::string& address, const std::string& portText, const std::vector<std::string>& startModList);

  // Main thread, after LOGIC_OUTPUT_READY_TO_LOAD_WORLD: makes the client world and posts it in
  // LOGIC_INPUT_INITIALIZE (a ClientWorldStart), with the values given here, which the logic thread
  // adopts as it initialises. Returns the queue of the logic side's particle emitter batches, for
  // the particle thread. The renderer queues and the physics queries are borrowed for the life of
  // the client world. A factory that throws leaves no client world and posts nothing; the
  // exception passes on.
  std::shared_ptr<ThreadSafeQueue<EmitterBatch>> createClientWorld(
      const std::string& worldID, int32_t seed, int32_t maxSubdivisionLevel,
      ThreadSafeQueue<ClientGOMRenderData>* objectRendererQueue,
      ThreadSafeQueue<ClientTerrainRenderData>* terrainRendererQueue, PhysicsSnapshot* physicsQueries,
      const glm::dvec3& playerPosition, const glm::dvec3& playerNormalizedPosition, bool startFar,
      const std::string& serializedWorldGenOptions, const std::map<std::string, uint32_t>& particleEmitterTypes);

  // --- Logic thread ---------------------------------------------------------------------------------

  // The thread's body: returns after LOGIC_INPUT_SHUTDOWN.
  void threadMain();
  // One server message; its body is borrowed for the call. Before the world is ready only the
  // initial world data takes effect; other messages are kept (with a copy of the body) and handed
  // here again, in arrival order, right after the initialisation. The initial world data is taken
  // once: a repeat after the first that decoded is refused with an "ERROR:" line and changes
  // nothing. A remote world gets a file downloader only when its server names a file server port
  // (a decimal number from 1 to 65535).
  void handleServerData(const ServerData& message) override;
  ThreadSafeQueue<LogicThreadMessage>& logicOutputQueue() override { return outputQueue; }
  // Posts LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD once, when the server said the terrain finished
  // loading and, if it also said that modifications were sent, the terrain has received a modified
  // face or vertex and every stored-object request of the manager has its answer. Called for the
  // terrain-finished message, by the terrain at its first modification record and by the manager
  // after each face's stored objects: whichever completes the condition posts.
  void notifyOfWorldReady() override;
  // One client message to the server: a reliable packet of a remote world, or a copy of the bytes
  // on the internal server's input queue.
  void sendToServer(uint8_t clientDataType, const void* bytes, size_t size) override;
  // Runs the net function the server called by name; the answer carries the request's call id and,
  // when a response is wanted and the result is not nil, the serialised result.
  FunctionCallResponse callNetFunction(const FunctionCallRequest& request);
  // Fetches what a remote world's client lacks (its mods, the terrain's pre-generation cache, the
  // type map) into the world's folder, then posts LOGIC_OUTPUT_READY_TO_LOAD_WORLD, or
  // LOGIC_OUTPUT_JOIN_REFUSED when the server shares no files, a file failed or a mod awaits the
  // player's approval. Once the downloads are cancelled it stops and posts nothing.
  void downloadServerFiles(const std::vector<ModNameAndVersion>& installedMods);

  // The scripts' side of the calls between threads (the Lua class "Logic"). A function that is nil
  // or false registers nothing (an earlier registration stays).
  void registerLogicThreadLocalFunction(const std::string& name, const LuaRef& function);
  void registerLogicThreadNetFunction(const std::string& name, const LuaRef& function);
  // Posts the call to the main thread: the argument when it is neither nil nor false, the callback
  // likewise.
  void callMainThreadFunction(const std::string& name, const LuaRef& argument, const LuaRef& callback);
  // Sends the call to the server without asking for an answer: a callback is only logged.
  void callServerFunction(const std::string& name, const LuaRef& argument, const LuaRef& callback);

  // Fills physics-query buffer `index` (0 or 1) around the player.
  void rebuildLocalRaster(int index);
  // Called by the object manager when an object goes: its animation change leaves the buffer the
  // scripts write, and the other buffer erases it when it comes back.
  void removeObjectFromAnimationBuffers(uint64_t objectID) override;
  // The fraction of the day at a position (planet units): the sun's angle, sunRotationSpeed times
  // worldTime, less the position's longitude atan2(z, x) unless the world keeps one time zone,
  // plus three quarters of a turn, as fmod(angle, 2 pi) / (2 pi): negative when that sum is.
  double getTimeOfDayFraction(const glm::dvec3& position) const;
  // Registers the script class "Logic" (LogicLua.cpp) in a Lua state.
  static void registerLuaClass(lua_State* L);
  // The Lua state's set-up for the world `id` of seed hash `seedHash` (the random-number module's
  // seed): made before the initialisation (prepareWorldLua) or during it.
  void setupLua(int32_t seedHash, const std::string& id);
  // At shutdown: deletes the client world, stops the server link and deletes the Lua environment.
  void cleanupThread();

  // --- Fields ---------------------------------------------------------------------------------------

  ThreadSafeQueue<LogicThreadMessage> inputQueue;   // main thread -> logic thread
  ThreadSafeQueue<LogicThreadMessage> outputQueue;  // logic thread -> main thread
  // The logic thread's uploads: its command pool and buffer and the two queues with the Vulkan
  // context. Destroyed on the main thread after the logic thread ended (it waits for an upload
  // still in flight before its pool goes).
  std::unique_ptr<AsyncTransferProducer> uploads;
  bool uploadInFlight = false;  // logic thread

  double worldTime = 0.0;
  double yearSpeed = 0.0;
  double sunRotationSpeed = 0.0;
  bool globalTimeZone = false;
  uint64_t clientID = 0;
  double renderDistance = 3.0;
  std::string locale;

  // The animation hand-over with the main thread: the scripts write buffer animationBufferIndex.
  std::array<std::map<uint64_t, AnimationChange>, 2> animationChanges;
  std::array<std::set<uint64_t>, 2> changedAnimationObjects;
  int32_t animationBufferIndex = 1;
  std::array<std::set<uint64_t>, 2> animationEraseSets;

  VulkanContext* vulkanContext;
  std::unique_ptr<ModManager> modManager;
  std::thread logicThread;
  bool isRemote = false;
  std::string playerID;
  std::string serializedWorldGenOptions;
  std::unique_ptr<VXLuaRef> worldGenOptions;
  std::vector<ModNameAndVersion> worldMods;
  bool terrainLoadRequested = false;
  bool allowLanConnections;
  std::string modSettingsData;  // a serialised Lua value; empty for nil
  std::vector<std::string> modSearchPaths;
  bool waitForModifiedData = false;
  bool terrainFinishedLoading = false;
  bool worldReadyNotified = false;
  glm::dvec3 rasterOrigin{0.0};
  double rasterRebuildDistanceSquared = 5.6843418860808015e-12;  // (5 * 2^-21)^2
  std::vector<std::string> startModList;
  std::map<std::string, uint32_t> particleEmitterTypes;
  std::vector<ServerData> bufferedServerData;  // each with its own copy of the body
  // The world: its identifier is the server's until the initialisation adopts the values the client
  // world was made for, with the generation options and emitter types above.
  std::string worldID;
  int32_t seed = 0;
  int32_t maxSubdivisionLevel = 0;
  bool ready = false;
  double speedMultiplier = 1.0;
  int32_t speedIndex = 1;
  int32_t typeMapIndex = 0;
  // Restamped by every logic frame; tests may replace it before the world starts.
  std::unique_ptr<Timer> frameTimer;

  std::unique_ptr<InternalServerController> internalServer;
  // The internal server's refusal to start the world was passed on (pollServer).
  bool internalServerRefusalSeen = false;
  std::unique_ptr<NetworkClient> networkClient;
  std::unique_ptr<FileDownloader> fileDownloader;
  // Shared with every downloader the logic thread makes; the destructor cancels it (main thread).
  std::shared_ptr<DownloadCancellation> downloadCancellation;
  // Set once the server's initial world data has been decoded (logic thread only).
  bool initialWorldDataTaken = false;
  // The worlds the internal server makes (the engine's own unless a test replaced it before the
  // start).
  ServerWorldFactory serverWorlds;
  // Runs on the logic thread right after its Lua environment and mod manager are made, before any
  // script table is read (materials, object types, models): empty in the game; tests may set it
  // before the world starts to load modules of their own there.
  std::function<void(VXLuaEnvironment&)> environmentPrepared;

  std::unique_ptr<ClientPhysics> clientPhysics;
  std::unique_ptr<ClientObjectManagerInterface> clientGOM;
  std::unique_ptr<ClientTerrainInterface> clientTerrain;
  // Made with the client world; the world hands its batch queue to the particle thread.
  std::unique_ptr<ParticleManagerInterface> particleInterface;

  std::unique_ptr<VXLuaEnvironment> luaEnvironment;
  VXLuaModule* logicModule = nullptr;
  std::unique_ptr<RandomNumberGenerator> randomNumberGenerator;
  std::unique_ptr<MaterialTable> materialTable;
  std::unique_ptr<TerrainRiverGen> riverGenerator;
  // What the Lua state above was made for (logic thread only).
  struct PreparedWorld {
    std::string worldID;
    int32_t seed = 0;
    int32_t maxSubdivisionLevel = 0;
    std::string serializedWorldGenOptions;
    bool operator==(const PreparedWorld&) const = default;
  };
  std::optional<PreparedWorld> preparedWorld;
  // The world the server's initial data announced (logic thread only).
  std::optional<PreparedWorld> announcedWorld;
  // The native context the terrain's and the manager's initialisations and every library's
  // qbBiomeInit receive; slot 1 (objectManager) is the client object manager.
  NativeCallbackTable nativeModContext{};
  PhysicsSnapshot* physicsQueries = nullptr;
  glm::dvec3 playerDirection{0.0, 1.0, 0.0};

  // Script functions the main thread (local) and the server (net) may call, by name.
  std::map<std::string, std::unique_ptr<VXLuaRef>> localFunctions;
  std::map<std::string, std::unique_ptr<VXLuaRef>> netFunctions;
  int32_t nextServerCallID = 0;
  // The main thread's server calls that wait for their answer; their callbacks belong to the main
  // thread, which frees what is left here in the destructor.
  std::map<int32_t, std::unique_ptr<PendingFunctionCall>> pendingServerCalls;

  // What the internal server was last told of LAN connections (the controller's own flag belongs
  // to its thread once it runs).
  bool serverAllowsLanConnections = false;

 private:
  void startLogicThread();
  // Handles one message that began or continues a burst; false once the thread must end.
  bool handleBurstMessage(LogicThreadMessage& message, std::unique_ptr<LogicFrameInput>& heldUpdate);
  // Runs LOGIC_INPUT_DOWNLOAD_SERVER_FILES or LOGIC_INPUT_INITIALIZE (before the world is ready),
  // whether it starts a burst or waited in one; frees the download's list and the start record.
  void runStartMessage(LogicThreadMessage& message);
  // Adopts the client world and the values of a start record (a world left by a failed
  // initialisation goes first).
  void takeClientWorld(ClientWorldStart& start);
  // Deletes the client world's terrain, manager and physics world, in that order.
  void releaseClientWorld();
  // A message that cannot be handled before the world is ready: logged and freed.
  void dropBeforeReady(LogicThreadMessage& message);
  void pollServer();
  // The world's Lua state, mod manager, material table, generation options and river generator,
  // for the world they are asked for; nothing when they were made for it already. Logic thread.
  void prepareWorldLua(const std::string& id, int32_t seedHash, int32_t maxLevel, const std::string& options);
  // Lets the Lua state and what was made in it go (the client world's parts must be gone, or not
  // yet initialised), in the order the clean-up lets them go.
  void releaseWorldLua();
  // Once the world is reported ready to load: prepareWorldLua for the announced world, while the
  // main thread loads. A failure is logged and left for the initialisation to meet again.
  void prepareAnnouncedWorld();
  void initialise();
  void runFrame(LogicFrameInput& frame);
  void recordUploadsIfNeeded();
  void handOverAnimationChanges(int32_t mainThreadIndex);
  void updateRaster();
  void setLanConnections(bool allow);
  // Codes 3 to 5 once the world is ready.
  void handleCallMessage(LogicThreadMessage& message);
  void forwardServerCall(std::unique_ptr<PendingFunctionCall> call);
  void callLogicThreadFunction(std::unique_ptr<PendingFunctionCall> call);
  void mainThreadFunctionReturned(std::unique_ptr<FunctionCallResult> result);
  // The next call id for a server call with a callback: wraps to 0 after the largest and passes
  // over ids still waiting.
  int32_t takeServerCallID();
  // Calls a registered function with the argument (nil when the text is empty) and returns its
  // result; a script error is logged with this file and line and thrown on.
  LuaRef runRegisteredFunction(VXLuaRef& function, const std::string& serializedArgument);
  void postLoadState(const std::string& label, int32_t index, int32_t total);
  void handleInitialWorldData(const ServerData& message);
  void postOutput(uint8_t type, void* payload = nullptr);
  void refuseJoin(const std::string& reason);

  ClientWorldFactory clientWorldFactory_;
};
